#include "gateway.hpp"
namespace qiv3 {
void initialize_command(int, const mxArray*[]) { mexErrMsgTxt("Initialize is not available yet."); }
}

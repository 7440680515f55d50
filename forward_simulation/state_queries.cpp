#include "gateway.hpp"
namespace qiv3 {
void state_query_command(state_query, const double*, mxArray*[]) { mexErrMsgTxt("This command is not available yet."); }
}

#include "gateway.hpp"
namespace qiv3 {
void dynamics_command(const double*, const double*, const double*, int, int, int, int, int, const mxArray*[], mxArray*[]) {
    mexErrMsgTxt("Command 'Dynamics' is not available yet.");
}
}

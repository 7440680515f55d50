#include "gateway.hpp"
// placeholder until the command entry is written
extern "C" void mexFunction(int, mxArray*[], int, const mxArray*[]) { mexErrMsgTxt("Command entry is not available yet."); }

// Plain driver for instruction counts: `dynamics_callgrind N [NLHS] [raised]` makes N "Dynamics"
// calls with NLHS outputs (default 7) through mexFunction and the stand-in host, on the 138-muscle
// benchmark model; with `raised`, at the raised pose itself, where one joint angle is exactly 0.
// Run it under scripts/callgrind_per_call.sh (cases dynamics, dynamics_residual, dynamics_raised).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dynamics_state.hpp"
#include "mex.h"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1;
    const int nlhs = argc > 2 ? std::atoi(argv[2]) : 7;
    const bool raised = argc > 3 && std::string(argv[3]) == "raised";
    dynamics_bench::dynamics_inputs& in = dynamics_bench::benchmark_inputs(raised);
    double check = 0.0;
    for (long i = 0; i < calls; ++i) {
        qiv3_host::call_result r = qiv3_host::call(nlhs, in.inputs);
        if (r.failed) {
            std::fprintf(stderr, "Dynamics failed: %s\n", r.error.c_str());
            return 1;
        }
        check += mxGetPr(r.out(0))[22];
    }
    std::printf("%ld calls with %d outputs, residual[22] sum %.17g\n", calls, nlhs, check);
    return 0;
}

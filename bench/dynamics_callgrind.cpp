// Plain driver for instruction counts: `dynamics_callgrind N [NLHS]` makes N "Dynamics" calls
// with NLHS outputs (default 7) through mexFunction and the stand-in host, on the 138-muscle
// benchmark model. Run it under scripts/callgrind_per_call.sh (cases dynamics, dynamics_residual).
#include <cstdio>
#include <cstdlib>

#include "dynamics_state.hpp"
#include "mex.h"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1;
    const int nlhs = argc > 2 ? std::atoi(argv[2]) : 7;
    dynamics_bench::dynamics_inputs& in = dynamics_bench::benchmark_inputs();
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

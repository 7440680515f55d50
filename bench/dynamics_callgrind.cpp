// Plain driver for instruction counts: `dynamics_callgrind N [NLHS] [STATE]` makes N "Dynamics"
// calls with NLHS outputs (default 7) through mexFunction and the stand-in host. STATE:
//   (none)                  the 138-muscle benchmark model near its raised pose, every angle nonzero
//   raised                  the same model at the raised pose itself, where one joint angle is 0
//   worst_...               the costliest model that loading accepts, in one of the cases of
//                           dynamics_bench::worst_cases (dynamics_state.hpp), by name
// Run it under scripts/callgrind_per_call.sh (see its case table).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dynamics_state.hpp"
#include "mex.h"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1;
    const int nlhs = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string state = argc > 3 ? argv[3] : "";
    dynamics_bench::dynamics_inputs* in = nullptr;
    if (state.empty() || state == "raised") in = &dynamics_bench::benchmark_inputs(state == "raised");
    if (const dynamics_bench::worst_case* c = dynamics_bench::find_worst_case(state))
        in = &dynamics_bench::worst_case_inputs(*c);
    if (!in) {
        std::fprintf(stderr, "unknown state %s\n", state.c_str());
        return 2;
    }
    double check = 0.0;
    for (long i = 0; i < calls; ++i) {
        qiv3_host::call_result r = qiv3_host::call(nlhs, in->inputs);
        if (r.failed) {
            std::fprintf(stderr, "Dynamics failed: %s\n", r.error.c_str());
            return 1;
        }
        check += mxGetPr(r.out(0))[22];
    }
    std::printf("%ld calls with %d outputs, residual[22] sum %.17g\n", calls, nlhs, check);
    return 0;
}

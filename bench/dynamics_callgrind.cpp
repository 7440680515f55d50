// Plain driver for instruction counts: `dynamics_callgrind N [NLHS] [STATE]` makes N "Dynamics"
// calls with NLHS outputs (default 7) through mexFunction and the stand-in host. STATE:
//   (none)                  the 138-muscle benchmark model near its raised pose, every angle nonzero
//   raised                  the same model at the raised pose itself, where one joint angle is 0
//   worst_nonzero           the costliest model that loading accepts, every angle 0.5
//   worst_one_zero          the same with q1 exactly 0
//   worst_all_zero          the same with every angle exactly 0
//   worst_linear_one_zero   every term linear in q1, the rest as worst_one_zero
// Run it under scripts/callgrind_per_call.sh (see its case table).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dynamics_state.hpp"
#include "mex.h"

int main(int argc, char** argv) {
    using dynamics_bench::worst_pose;
    const long calls = argc > 1 ? std::atol(argv[1]) : 1;
    const int nlhs = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string state = argc > 3 ? argv[3] : "";
    dynamics_bench::dynamics_inputs* in = nullptr;
    if (state.empty() || state == "raised") in = &dynamics_bench::benchmark_inputs(state == "raised");
    if (state == "worst_nonzero") in = &dynamics_bench::worst_case_inputs(worst_pose::nonzero);
    if (state == "worst_one_zero") in = &dynamics_bench::worst_case_inputs(worst_pose::one_zero);
    if (state == "worst_all_zero") in = &dynamics_bench::worst_case_inputs(worst_pose::all_zero);
    if (state == "worst_linear_one_zero") in = &dynamics_bench::worst_case_inputs(worst_pose::one_zero, true);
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

// Plain driver for instruction counts: `mb_callgrind N` makes N multibody_dynamics calls on
// the benchmark's parameter set and state. Run it under scripts/callgrind_per_call.sh.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "../tests/cpp/multibody/mb_fixture.hpp"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1;
    const mbtest::params_t p = mbtest::realistic_parameters();
    std::mt19937 rng(2024);
    const mbtest::mb_state s = mbtest::random_state(rng, 5.0, 50.0);
    mbtest::mb_outputs o;
    double check = 0.0;
    for (long i = 0; i < calls; ++i) {
        mbtest::call(p, s, o);
        check += o.residual[0];
    }
    std::printf("%ld calls, residual[0] sum %.6g\n", calls, check);
    return 0;
}

// One multibody_dynamics call (residual, all three derivative blocks, GH force, contact,
// frames and angles) on a realistic parameter set and a moving, loaded state.
#include <benchmark/benchmark.h>

#include <random>

#include "../tests/cpp/multibody/mb_fixture.hpp"

namespace {

void BM_multibody_dynamics(benchmark::State& state) {
    const mbtest::params_t p = mbtest::realistic_parameters();
    std::mt19937 rng(2024);
    const mbtest::mb_state s = mbtest::random_state(rng, 5.0, 50.0);
    mbtest::mb_outputs o;
    for (auto _ : state) {
        mbtest::call(p, s, o);
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_multibody_dynamics);

}  // namespace

BENCHMARK_MAIN();

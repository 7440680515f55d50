// One "Dynamics" call through mexFunction and the stand-in host on the 138-muscle benchmark
// model, with seven outputs (residual, the three sparse Jacobians, GH force, contact forces,
// angles) and with the residual alone, near the raised pose and at it (one angle exactly 0); and,
// with four outputs, on the models at the loader's limits in each case of
// dynamics_bench::worst_cases (dynamics_state.hpp): angles of exactly 0 and the same angles
// non-zero, at products near and beyond overflow. The timings include the host's side of the
// call: the output arrays it creates and destroys, and the bookkeeping of qiv3_host::call.
//
// A replaced global operator new counts allocations; each benchmark reports those of one call
// (the host's own: the module allocates nothing).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "dynamics_state.hpp"
#include "allocation_counter.hpp"

using qiv3_support::allocations;

namespace {

void bench_call(benchmark::State& state, const dynamics_bench::dynamics_inputs& in, int nlhs) {
    in.make_current();
    const long before = allocations;
    {
        qiv3_host::call_result r = qiv3_host::call(nlhs, in.inputs);
        if (r.failed) state.SkipWithError(r.error.c_str());
    }
    const long per_call = allocations - before;
    for (auto _ : state) {
        qiv3_host::call_result r = qiv3_host::call(nlhs, in.inputs);
        benchmark::DoNotOptimize(r.outputs.data());
    }
    state.counters["host_allocations_per_call"] = static_cast<double>(per_call);
}

void dynamics_7_outputs(benchmark::State& state) { bench_call(state, dynamics_bench::benchmark_inputs(), 7); }
void dynamics_1_output(benchmark::State& state) { bench_call(state, dynamics_bench::benchmark_inputs(), 1); }
void dynamics_raised_7_outputs(benchmark::State& state) {
    bench_call(state, dynamics_bench::benchmark_inputs(true), 7);
}
void dynamics_raised_1_output(benchmark::State& state) {
    bench_call(state, dynamics_bench::benchmark_inputs(true), 1);
}

void worst_case(benchmark::State& state, const dynamics_bench::worst_case* c) {
    bench_call(state, dynamics_bench::worst_case_inputs(*c), 4);
}

// One benchmark per case of the costliest model, named after it.
const int worst_cases_registered = [] {
    for (const dynamics_bench::worst_case& c : dynamics_bench::worst_cases)
        benchmark::RegisterBenchmark(c.name, worst_case, &c)->Unit(benchmark::kMillisecond);
    return 0;
}();

BENCHMARK(dynamics_7_outputs);
BENCHMARK(dynamics_1_output);
BENCHMARK(dynamics_raised_7_outputs);
BENCHMARK(dynamics_raised_1_output);

}  // namespace

BENCHMARK_MAIN();

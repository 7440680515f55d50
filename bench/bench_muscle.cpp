// The muscle loop and the joint-moment loop on the 138-muscle benchmark model, with and without
// derivatives.
//
//   bench_muscle [benchmark options]          Google Benchmark timings
//   bench_muscle callgrind CASE N             N plain calls of CASE, for instruction counts:
//       scripts/callgrind_per_call.sh build/bench_muscle callgrind muscle_loop_derivatives {N}
//   CASE: muscle_loop, muscle_loop_derivatives, joint_moments, joint_moments_derivatives
//
// The model is loaded through "Initialize" like any user's model and then used through
// qiv3::model(). A replaced global operator new counts allocations; each benchmark reports
// those made by 100 untimed calls before it starts timing (they must stay 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "host_testing.hpp"
#include "joint_moments.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "muscle.hpp"
#include "allocation_counter.hpp"

using qiv3_support::allocations;

namespace {

struct bench_state {
    std::vector<double> x, xdot, u;
    qiv3::muscle_results muscles;
    qiv3::joint_results joints;
};

bench_state& setup() {
    static bench_state* s = nullptr;
    if (s) return *s;
    qiv3_host::array_ptr model = qiv3_host::load_model_file(qiv3_host::model_path("benchmark_138.json"));
    qiv3_host::call_result r = qiv3_host::call(0, "Initialize", {model.get()});
    if (r.failed) {
        std::fprintf(stderr, "Initialize failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    s = new bench_state;
    const qiv3::model_state& m = qiv3::model();
    const int n = m.n_muscles;
    // A moving state with angles inside their ranges and some beyond, fibres shortening and
    // lengthening, tendons mostly stretched.
    std::mt19937 rng(138);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    s->x.assign(static_cast<size_t>(m.n_states), 0.0);
    s->xdot.assign(static_cast<size_t>(m.n_states), 0.0);
    s->u.assign(static_cast<size_t>(n), 0.0);
    for (int j = 0; j < 11; ++j) {
        const qiv3::dof_properties& d = m.dofs[j];
        s->x[j] = d.range_mid + 0.6 * (d.range_max - d.range_min) * unit(rng);
        s->x[11 + j] = 2.0 * unit(rng);
        s->xdot[j] = s->x[11 + j];
        s->xdot[11 + j] = 10.0 * unit(rng);
    }
    for (int i = 0; i < n; ++i) {
        s->x[22 + i] = 1.0 + 0.3 * unit(rng);
        s->x[22 + n + i] = 0.5 + 0.4 * unit(rng);
        s->xdot[22 + i] = 3.0 * unit(rng);
        s->xdot[22 + n + i] = 5.0 * unit(rng);
        s->u[i] = 0.5 + 0.5 * unit(rng);
    }
    return *s;
}

void run_muscle_loop(bench_state& s, int flag) {
    qiv3::muscle_loop(qiv3::model(), s.x.data(), s.xdot.data(), s.u.data(), flag, s.muscles);
}
void run_joint_moments(bench_state& s, int flag) {
    qiv3::joint_moment_loop(qiv3::model(), s.x.data(), s.muscles, flag, s.joints);
}

template <void (*run)(bench_state&, int), int flag>
void bench(benchmark::State& state) {
    bench_state& s = setup();
    // The joint moments read the muscle results; form them once with the same flag.
    run_muscle_loop(s, flag);
    const long before = allocations;
    for (int i = 0; i < 100; ++i) run(s, flag);
    const long allocated = allocations - before;
    for (auto _ : state) {
        run(s, flag);
        benchmark::ClobberMemory();
    }
    state.counters["muscles"] = qiv3::model().n_muscles;
    state.counters["allocations_in_100_calls"] = static_cast<double>(allocated);
}

BENCHMARK(bench<run_muscle_loop, 0>)->Name("muscle_loop");
BENCHMARK(bench<run_muscle_loop, 1>)->Name("muscle_loop_derivatives");
BENCHMARK(bench<run_joint_moments, 0>)->Name("joint_moments");
BENCHMARK(bench<run_joint_moments, 1>)->Name("joint_moments_derivatives");

// Plain calls for callgrind: nothing but the case itself runs N times.
int callgrind_driver(const std::string& name, long calls) {
    bench_state& s = setup();
    void (*run)(bench_state&, int) = nullptr;
    int flag = 0;
    if (name == "muscle_loop" || name == "muscle_loop_derivatives") run = run_muscle_loop;
    if (name == "joint_moments" || name == "joint_moments_derivatives") run = run_joint_moments;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, "_derivatives") == 0) flag = 1;
    if (!run) {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    run_muscle_loop(s, flag);
    const long before = allocations;
    double check = 0.0;
    for (long i = 0; i < calls; ++i) {
        run(s, flag);
        check += s.muscles.muscle_force[0] + s.joints.joint_moment[0];
    }
    std::printf("%ld calls of %s, %ld allocations, check %.6g\n", calls, name.c_str(), allocations - before, check);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "callgrind") == 0) return callgrind_driver(argv[2], std::atol(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

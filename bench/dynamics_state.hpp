// The "Dynamics" call that the dynamics benchmark and its callgrind driver make: the 138-muscle
// benchmark model, loaded through "Initialize", at a moving state near the model's raised pose.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_testing.hpp"
#include "model.hpp"
#include "model_file.hpp"

namespace dynamics_bench {

struct dynamics_inputs {
    qiv3_host::array_ptr command, x, xdot, u;
    std::vector<const mxArray*> inputs;  // command, x, xdot, u: what qiv3_host::call takes
};

// Loads the model and builds the inputs once. The state: q a little off the raised pose (every
// angle nonzero, as in a simulation), qdot and the rates of q nonzero, fibres near their optimal
// length and lengthening or shortening, activations and excitations about 0.2. With
// at_raised_pose, q is the raised pose itself, where the GH axial angle is exactly 0 (where
// users start), and everything else the same.
inline dynamics_inputs& benchmark_inputs(bool at_raised_pose = false) {
    static dynamics_inputs* in = nullptr;
    if (in) return *in;
    const std::string file = qiv3_host::model_path("benchmark_138.json");
    qiv3_host::array_ptr model = qiv3_host::load_model_file(file);
    qiv3_host::call_result r = qiv3_host::call(0, "Initialize", {model.get()});
    if (r.failed) {
        std::fprintf(stderr, "Initialize failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    const nlohmann::ordered_json json = qiv3_host::read_model_json(file);
    const int n = qiv3::model().n_muscles;
    const size_t n_states = static_cast<size_t>(qiv3::model().n_states);
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> x(n_states), xdot(n_states), u(static_cast<size_t>(n));
    for (size_t j = 0; j < 11; ++j) {
        x[j] = json["raised_pose"][j].get<double>() + 0.02 + 0.03 * unit(rng);
        if (at_raised_pose) x[j] = json["raised_pose"][j].get<double>();
        x[11 + j] = 0.5 * unit(rng);
        xdot[j] = x[11 + j];
        xdot[11 + j] = 2.0 * unit(rng);
    }
    for (int m = 0; m < n; ++m) {
        x[22 + m] = 1.0 + 0.05 * unit(rng);
        x[22 + n + m] = 0.2 + 0.05 * unit(rng);
        xdot[22 + m] = 0.5 * unit(rng);
        xdot[22 + n + m] = 0.5 * unit(rng);
        u[m] = 0.2 + 0.1 * unit(rng);
    }
    in = new dynamics_inputs;
    in->command = qiv3_host::make_string("Dynamics");
    in->x = qiv3_host::make_column(x);
    in->xdot = qiv3_host::make_column(xdot);
    in->u = qiv3_host::make_column(u);
    in->inputs = {in->command.get(), in->x.get(), in->xdot.get(), in->u.get()};
    return *in;
}

}  // namespace dynamics_bench

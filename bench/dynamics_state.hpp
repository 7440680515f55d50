// The "Dynamics" calls that the dynamics benchmark and its callgrind driver make: the 138-muscle
// benchmark model at a moving state near the model's raised pose, and the costliest model that
// "Initialize" accepts. Each model is loaded through "Initialize" like any user's model.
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
    qiv3_host::array_ptr model;  // the struct "Initialize" takes
    qiv3_host::array_ptr command, x, xdot, u;
    std::vector<const mxArray*> inputs;  // command, x, xdot, u: what qiv3_host::call takes

    // The call's inputs: the command and the state.
    void set_state(const std::vector<double>& x_, const std::vector<double>& xdot_, const std::vector<double>& u_) {
        command = qiv3_host::make_string("Dynamics");
        x = qiv3_host::make_column(x_);
        xdot = qiv3_host::make_column(xdot_);
        u = qiv3_host::make_column(u_);
        inputs = {command.get(), x.get(), xdot.get(), u.get()};
    }

    // Loads the model, so that the calls that follow evaluate it; a benchmark does this before
    // it starts timing, since the model of another benchmark may be the one in use.
    void make_current() const {
        qiv3_host::call_result r = qiv3_host::call(0, "Initialize", {model.get()});
        if (r.failed) {
            std::fprintf(stderr, "Initialize failed: %s\n", r.error.c_str());
            std::exit(1);
        }
    }
};

// Loads the model and builds the inputs once. The state: q a little off the raised pose (every
// angle nonzero, as in a simulation), qdot and the rates of q nonzero, fibres near their optimal
// length and lengthening or shortening, activations and excitations about 0.2. With
// at_raised_pose, q is the raised pose itself, where the GH axial angle is exactly 0 (where
// users start), and everything else the same.
inline dynamics_inputs& benchmark_inputs(bool at_raised_pose = false) {
    static dynamics_inputs* cached[2] = {nullptr, nullptr};
    dynamics_inputs*& in = cached[at_raised_pose ? 1 : 0];
    if (in) return *in;
    in = new dynamics_inputs;
    const std::string file = qiv3_host::model_path("benchmark_138.json");
    in->model = qiv3_host::load_model_file(file);
    in->make_current();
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
    in->set_state(x, xdot, u);
    return *in;
}

// Models at the loader's limits: the example model's 24 muscles, each with a path of 70 terms,
// at angles that a case gives. The rest of the state: qdot and xdot 0, fibres at their optimal
// length, activations and excitations 0.1.
enum class worst_path {
    // Over all 11 DOFs, every exponent 1000, the largest that loading accepts: the costliest
    // model that loads.
    at_bound,
    // The same with every term's exponent at DOF 1 set to 1: an angle of exactly 0 there leaves
    // every term one zero factor to differentiate away, the most entries a zero angle can have.
    linear_at_dof1,
    // Over all 11 DOFs: term 1 is 0.5 q1^1000 q3^10, the others linear in every DOF.
    linear_beside_degree_1010,
    // Over DOFs 1 to 4, every term q1 q2 q3 q4.
    linear_in_four_dofs,
};

// The DOFs first to last (1-based) as a mask, bit d - 1 for DOF d.
constexpr unsigned dofs(int first, int last) { return ((1u << last) - 1) & ~((1u << (first - 1)) - 1); }

struct worst_case {
    const char* name;
    worst_path path;
    double coefficient;  // every term's; 0: term i has 0.001 i, from 0.001 to 0.07
    double q1, q2;       // the angles of DOFs 1 and 2
    double others;       // the angles of DOFs 3 to 11
    unsigned zeros;      // the DOFs whose angles are exactly 0 instead (dofs)
};

// Each case with zero angles follows the same model with those angles non-zero.
constexpr worst_case worst_cases[] = {
    {"worst_nonzero", worst_path::at_bound, 0.0, 0.5, 0.5, 0.5, 0},
    {"worst_one_zero", worst_path::at_bound, 0.0, 0.5, 0.5, 0.5, dofs(1, 1)},
    {"worst_all_zero", worst_path::at_bound, 0.0, 0.5, 0.5, 0.5, dofs(1, 11)},
    {"worst_linear_nonzero", worst_path::linear_at_dof1, 0.0, 0.5, 0.5, 0.5, 0},
    {"worst_linear_one_zero", worst_path::linear_at_dof1, 0.0, 0.5, 0.5, 0.5, dofs(1, 1)},
    // Products that come close to overflow before they meet a zero factor and stay finite: the
    // largest is 0.07 * 1000 * 1000 * 2^1000, about 1.5e306.
    {"worst_q1_two_nonzero", worst_path::at_bound, 0.0, 2.0, 0.5, 0.5, 0},
    {"worst_q1_two_zero", worst_path::at_bound, 0.0, 2.0, 0.5, 0.5, dofs(2, 11)},
    // Coefficients near the overflow limit, at angles that are all zero: the largest product is
    // 1e300 * 1000 * 1000.
    {"worst_huge_nonzero", worst_path::at_bound, 1e300, 0.5, 0.5, 0.5, 0},
    {"worst_huge_all_zero", worst_path::at_bound, 1e300, 0.5, 0.5, 0.5, dofs(1, 11)},
    // Products that do overflow before they meet a zero factor (1e300 * 2^1000): the results are
    // NaN.
    {"worst_overflow_nonzero", worst_path::at_bound, 1e300, 2.0, 0.5, 0.5, 0},
    {"worst_overflow_zero", worst_path::at_bound, 1e300, 2.0, 0.5, 0.5, dofs(2, 11)},
    // Terms of low degree beside one of high degree, which raises the bound of the muscle's
    // products: each term decides its own route.
    {"worst_linear_all_dofs_nonzero", worst_path::linear_beside_degree_1010, 0.0, 0.5, 1.2, 0.5, 0},
    {"worst_linear_all_dofs_zero", worst_path::linear_beside_degree_1010, 0.0, 0.5, 1.2, 0.5, dofs(9, 11)},
    // Terms of low degree beside a huge angle.
    {"worst_linear_four_dofs_nonzero", worst_path::linear_in_four_dofs, 0.0, 0x1p300, 0.5, 0.5, 0},
    {"worst_linear_four_dofs_zero", worst_path::linear_in_four_dofs, 0.0, 0x1p300, 0.5, 0.5, dofs(2, 4)},
};
constexpr int worst_case_count = sizeof worst_cases / sizeof worst_cases[0];

// The case of that name, or nullptr.
inline const worst_case* find_worst_case(const std::string& name) {
    for (const worst_case& c : worst_cases)
        if (name == c.name) return &c;
    return nullptr;
}

// The exponent of term i (0-based) at path position j of the case's path.
inline int worst_exponent(worst_path path, int i, int j) {
    switch (path) {
        case worst_path::at_bound: return 1000;
        case worst_path::linear_at_dof1: return j == 0 ? 1 : 1000;
        case worst_path::linear_beside_degree_1010:
            if (i > 0) return 1;
            return j == 0 ? 1000 : j == 2 ? 10 : 0;
        case worst_path::linear_in_four_dofs: return 1;
    }
    return 0;
}

inline dynamics_inputs& worst_case_inputs(const worst_case& c) {
    static dynamics_inputs* cached[worst_case_count] = {};
    dynamics_inputs*& in = cached[&c - worst_cases];
    if (in) return *in;
    in = new dynamics_inputs;
    nlohmann::ordered_json json = qiv3_host::read_model_json(qiv3_host::model_path("example.json"));
    const int path_dofs = c.path == worst_path::linear_in_four_dofs ? 4 : 11;
    for (nlohmann::ordered_json& muscle : json["muscles"]) {
        muscle["dof_count"] = path_dofs;
        muscle["dof_indeces"] = nlohmann::ordered_json::array();
        for (int d = 1; d <= path_dofs; ++d) muscle["dof_indeces"].push_back(d);
        muscle["lparam_count"] = 70;
        muscle["lcoefs"] = nlohmann::ordered_json::array();
        muscle["lparams"] = nlohmann::ordered_json::array();
        for (int i = 0; i < 70; ++i) {
            const double w = c.coefficient != 0.0 ? c.coefficient : 0.001 * (i + 1);
            muscle["lcoefs"].push_back(c.path == worst_path::linear_beside_degree_1010 && i == 0 ? 0.5 : w);
            nlohmann::ordered_json row = nlohmann::ordered_json::array();
            for (int j = 0; j < path_dofs; ++j) row.push_back(worst_exponent(c.path, i, j));
            muscle["lparams"].push_back(row);
        }
        muscle["crossesGH"] = 0;
    }
    in->model = qiv3_host::model_from_json(json);
    in->make_current();
    const size_t n_states = static_cast<size_t>(qiv3::model().n_states);
    const size_t n = static_cast<size_t>(qiv3::model().n_muscles);
    std::vector<double> x(n_states, 0.0), xdot(n_states, 0.0), u(n, 0.1);
    for (size_t j = 0; j < 11; ++j) x[j] = (c.zeros >> j) & 1 ? 0.0 : j == 0 ? c.q1 : j == 1 ? c.q2 : c.others;
    for (size_t m = 0; m < n; ++m) {
        x[22 + m] = 1.0;
        x[22 + n + m] = 0.1;
    }
    in->set_state(x, xdot, u);
    return *in;
}

}  // namespace dynamics_bench

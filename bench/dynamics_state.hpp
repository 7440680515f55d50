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

// The costliest model that "Initialize" accepts: the example model's 24 muscles, each with a path
// over all 11 DOFs of 70 terms whose exponents are all 1000, the largest that loading accepts.
// A case sets the coefficients, the angles and, with linear_at_dof1, every term's exponent at DOF
// 1 to 1 instead (an angle of exactly 0 there then leaves every term one zero factor to
// differentiate away: the most entries a zero angle can have). The rest of the state: qdot and
// xdot 0, fibres at their optimal length, activations and excitations 0.1.
struct worst_case {
    const char* name;
    double coefficient;  // every term's; 0: term i has 0.001 (i + 1), from 0.001 to 0.07
    double q1;           // the angle of DOF 1
    double others;       // the angles of DOFs 2 to 11
    bool linear_at_dof1;
};

// Each case with zero angles follows the same model with those angles non-zero.
constexpr worst_case worst_cases[] = {
    {"worst_nonzero", 0.0, 0.5, 0.5, false},
    {"worst_one_zero", 0.0, 0.0, 0.5, false},
    {"worst_all_zero", 0.0, 0.0, 0.0, false},
    {"worst_linear_nonzero", 0.0, 0.5, 0.5, true},
    {"worst_linear_one_zero", 0.0, 0.0, 0.5, true},
    // Products that come close to overflow before they meet a zero factor and stay finite: the
    // largest is 0.07 * 1000 * 1000 * 2^999, about 7.5e305.
    {"worst_q1_two_nonzero", 0.0, 2.0, 0.5, false},
    {"worst_q1_two_zero", 0.0, 2.0, 0.0, false},
    // Coefficients near the overflow limit, at angles that are all zero: the largest product is
    // 1e300 * 1000 * 1000.
    {"worst_huge_nonzero", 1e300, 0.5, 0.5, false},
    {"worst_huge_all_zero", 1e300, 0.0, 0.0, false},
    // Products that do overflow before they meet a zero factor (1e300 * 2^1000): the results are
    // NaN.
    {"worst_overflow_nonzero", 1e300, 2.0, 0.5, false},
    {"worst_overflow_zero", 1e300, 2.0, 0.0, false},
};
constexpr int worst_case_count = sizeof worst_cases / sizeof worst_cases[0];

// The case of that name, or nullptr.
inline const worst_case* find_worst_case(const std::string& name) {
    for (const worst_case& c : worst_cases)
        if (name == c.name) return &c;
    return nullptr;
}

inline dynamics_inputs& worst_case_inputs(const worst_case& c) {
    static dynamics_inputs* cached[worst_case_count] = {};
    dynamics_inputs*& in = cached[&c - worst_cases];
    if (in) return *in;
    in = new dynamics_inputs;
    nlohmann::ordered_json json = qiv3_host::read_model_json(qiv3_host::model_path("example.json"));
    for (nlohmann::ordered_json& muscle : json["muscles"]) {
        muscle["dof_count"] = 11;
        muscle["dof_indeces"] = nlohmann::ordered_json::array();
        for (int d = 1; d <= 11; ++d) muscle["dof_indeces"].push_back(d);
        muscle["lparam_count"] = 70;
        muscle["lcoefs"] = nlohmann::ordered_json::array();
        muscle["lparams"] = nlohmann::ordered_json::array();
        for (int i = 0; i < 70; ++i) {
            muscle["lcoefs"].push_back(c.coefficient != 0.0 ? c.coefficient : 0.001 * (i + 1));
            nlohmann::ordered_json row = nlohmann::ordered_json::array();
            for (int j = 0; j < 11; ++j) row.push_back(j == 0 && c.linear_at_dof1 ? 1 : 1000);
            muscle["lparams"].push_back(row);
        }
        muscle["crossesGH"] = 0;
    }
    in->model = qiv3_host::model_from_json(json);
    in->make_current();
    const size_t n_states = static_cast<size_t>(qiv3::model().n_states);
    const size_t n = static_cast<size_t>(qiv3::model().n_muscles);
    std::vector<double> x(n_states, 0.0), xdot(n_states, 0.0), u(n, 0.1);
    x[0] = c.q1;
    for (size_t j = 1; j < 11; ++j) x[j] = c.others;
    for (size_t m = 0; m < n; ++m) {
        x[22 + m] = 1.0;
        x[22 + n + m] = 0.1;
    }
    in->set_state(x, xdot, u);
    return *in;
}

}  // namespace dynamics_bench

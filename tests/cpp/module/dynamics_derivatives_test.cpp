// The three Jacobians of "Dynamics", as the module returns them through mexFunction, against
// complex-step derivatives of the whole residual f(x, xdot, u), on the example and the benchmark
// model at random states, and on the example at the poses where the humerus's Y-Z-Y angles are
// singular.
//
// The complex residual is assembled here from the module's own scalar-generic pieces (path
// polynomial, activation, contraction, equations of motion) plus the joint moments written out
// once more; the equations of motion take real accelerations, and f is linear in them, so the
// acceleration columns are checked by exact differences instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "host_testing.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "sparse_view.hpp"
#include "multibody/equations_of_motion.hpp"
#include "muscle.hpp"
#include "muscle_path.hpp"

namespace {

using cplx = std::complex<double>;
using qiv3_host::array_ptr;
constexpr double step = 1e-100;

struct complex_contraction {
    cplx ce_dres_da, ce_dres_dlce, ce_dres_dlcedot, ce_dres_dl, muscle_force, muscle_force_dl, muscle_force_dlce;
};

struct loads {
    double M[5], exF[2], handF[3];
};

// f(x, xdot, u) in complex arithmetic; qdd is taken from the real part of xdot.
std::vector<cplx> complex_residual(const qiv3::model_state& model, const std::vector<cplx>& x,
                                   const std::vector<cplx>& xdot, const std::vector<cplx>& u, const loads& l) {
    const int n = model.n_muscles;
    std::vector<cplx> f(static_cast<size_t>(model.n_states));
    std::vector<cplx> G(static_cast<size_t>(11 * n)), force(static_cast<size_t>(n));
    for (int m = 0; m < n; ++m) {
        const auto& muscle = model.muscles[m];
        cplx rate;
        f[22 + n + m] = qiv3::activation_residual_t<cplx>(muscle, x[22 + n + m], xdot[22 + n + m], u[m], rate);
        cplx H[121];
        const cplx L = qiv3::eval_path_polynomial_t<cplx>(muscle, x.data(), &G[11 * m], H);
        complex_contraction out;
        f[22 + m] = qiv3::muscle_contraction_t<cplx>(muscle, x[22 + n + m], x[22 + m], xdot[22 + m], L, out);
        force[m] = out.muscle_force;
    }
    qiv3::mb::chain_constants c;
    qiv3::mb::form_chain_constants(model.model_parameters, c);
    qiv3::mb::load_inputs in;
    for (int i = 0; i < 3; ++i) in.M[i] = l.M[i];
    in.exF[0] = l.exF[0];
    in.exF[1] = l.exF[1];
    for (int i = 0; i < 3; ++i) in.handF[i] = l.handF[i];
    double qdd[11];
    for (int i = 0; i < 11; ++i) qdd[i] = xdot[11 + i].real();
    auto eq = std::make_unique<qiv3::mb::equations_value<cplx>>();
    qiv3::mb::evaluate_equations(model.model_parameters, c, x.data(), x.data() + 11, qdd, in, *eq);
    for (int j = 0; j < 11; ++j) {
        const auto& dof = model.dofs[j];
        cplx tau = (-dof.k_linear) * (x[j] - dof.range_mid) - dof.damping * x[11 + j];
        cplx d = dof.range_min - x[j];
        if (d.real() > 0.0) tau = tau + dof.k_limit * d * d;
        d = x[j] - dof.range_max;
        if (d.real() > 0.0) tau = tau - dof.k_limit * d * d;
        for (int m = 0; m < n; ++m) tau = tau - G[11 * m + j] * force[m];
        if (j == 9) tau = tau + l.M[3];
        if (j == 10) tau = tau + l.M[4];
        f[j] = x[11 + j] - xdot[j];
        f[11 + j] = eq->residual[j] + tau;
    }
    return f;
}

std::vector<double> dense(const mxArray* a) { return qiv3_test::sparse_view(a).dense(); }

std::vector<double> column_of(const mxArray* a) {
    return std::vector<double>(mxGetPr(a), mxGetPr(a) + mxGetM(a));
}

// "Dynamics" at (x, xdot, u) with the loads l (passed as inputs when pass_loads, left out
// otherwise, when l must hold zeros): the residual and the three Jacobians are finite and agree
// with the complex assembly and its complex-step derivatives.
void expect_jacobians_match(const qiv3::model_state& model, const std::vector<double>& x,
                            const std::vector<double>& xdot, const std::vector<double>& u, const loads& l,
                            bool pass_loads, const std::string& what) {
    const int n = model.n_muscles, ns = model.n_states;
    array_ptr ax = qiv3_host::make_column(x), axd = qiv3_host::make_column(xdot), au = qiv3_host::make_column(u);
    array_ptr aM = qiv3_host::make_column({l.M, l.M + 5}), ae = qiv3_host::make_column({l.exF, l.exF + 2});
    array_ptr ah = qiv3_host::make_column({l.handF, l.handF + 3});
    std::vector<const mxArray*> loads_in;
    if (pass_loads) {
        loads_in = {aM.get(), ae.get()};
        // The 32-bit build takes no handF; its equations carry the hand's own weight instead.
#ifndef QIV3_32BIT
        loads_in.push_back(ah.get());
#endif
    }
    auto dynamics = [&](int nlhs, const mxArray* xdot_in) {
        std::vector<const mxArray*> args{ax.get(), xdot_in, au.get()};
        args.insert(args.end(), loads_in.begin(), loads_in.end());
        return qiv3_host::call(nlhs, "Dynamics", args);
    };
    auto r = dynamics(4, axd.get());
    ASSERT_FALSE(r.failed) << r.error;
    const std::vector<double> f = column_of(r.out(0));
    const std::vector<double> dfdx = dense(r.out(1)), dfdxdot = dense(r.out(2)), dfdu = dense(r.out(3));
    for (double v : f) ASSERT_TRUE(std::isfinite(v)) << what;
    for (const auto* jac : {&dfdx, &dfdxdot, &dfdu})
        for (double v : *jac) ASSERT_TRUE(std::isfinite(v)) << what;

    std::vector<cplx> cx(x.begin(), x.end()), cxd(xdot.begin(), xdot.end()), cu(u.begin(), u.end());
    // the complex assembly reproduces the residual itself
    const auto f0 = complex_residual(model, cx, cxd, cu, l);
    for (int i = 0; i < ns; ++i)
        EXPECT_NEAR(f0[i].real(), f[i], 1e-12 * (1 + std::fabs(f[i]))) << "row " << i << " (" << what << ")";

    // Entries below 1e-10 may be dropped; the rest must agree to rounding.
    auto expect_column = [&](const std::vector<double>& jac, int k, const std::vector<cplx>& fc, const char* which) {
        double scale = 1.0;
        for (int i = 0; i < ns; ++i) scale = std::max(scale, std::fabs(fc[i].imag() / step));
        for (int i = 0; i < ns; ++i) {
            const double exact = fc[i].imag() / step;
            EXPECT_NEAR(jac[static_cast<size_t>(k) * ns + i], exact, 1e-10 + 1e-13 * scale)
                << which << " row " << i << " column " << k << " (" << what << ")";
        }
    };
    for (int k = 0; k < ns; ++k) {
        auto xs = cx;
        xs[k] += cplx(0, step);
        expect_column(dfdx, k, complex_residual(model, xs, cxd, cu, l), "df_dx");
        if (k >= 11 && k < 22) continue;  // accelerations: below
        auto xds = cxd;
        xds[k] += cplx(0, step);
        expect_column(dfdxdot, k, complex_residual(model, cx, xds, cu, l), "df_dxdot");
    }
    for (int m = 0; m < n; ++m) {
        auto us = cu;
        us[m] += cplx(0, step);
        const auto fc = complex_residual(model, cx, cxd, us, l);
        for (int i = 0; i < ns; ++i)
            EXPECT_NEAR(dfdu[static_cast<size_t>(m) * ns + i], fc[i].imag() / step, 1e-12)
                << "df_du " << i << " (" << what << ")";
    }
    // f is linear in the accelerations, with exactly the coefficients of df_dxdot: a change
    // of 1 in one acceleration changes f by that column, up to the rounding of f itself.
    for (int k = 11; k < 22; ++k) {
        auto xd1 = xdot;
        xd1[k] += 1.0;
        array_ptr axd1 = qiv3_host::make_column(xd1);
        auto r1 = dynamics(1, axd1.get());
        const std::vector<double> f1 = column_of(r1.out(0));
        for (int i = 0; i < ns; ++i)
            EXPECT_NEAR(f1[i] - f[i], dfdxdot[static_cast<size_t>(k) * ns + i], 1e-12 * (1 + std::fabs(f[i])))
                << "df_dxdot row " << i << " column " << k << " (" << what << ")";
    }
}

// A moving state at the joint angles q: joint velocities and rates of the angles, fibres near
// their optimal length and changing, activations and excitations 0.3.
struct moving_state {
    std::vector<double> x, xdot, u;
};
moving_state moving_state_at(const qiv3::model_state& model, const double* q) {
    const int n = model.n_muscles, ns = model.n_states;
    moving_state st{std::vector<double>(ns), std::vector<double>(ns), std::vector<double>(n)};
    for (int j = 0; j < 11; ++j) {
        st.x[j] = q[j];
        st.x[11 + j] = 0.1 * (j - 5);
        st.xdot[j] = 0.2 * (3 - j);
    }
    for (int m = 0; m < n; ++m) {
        st.x[22 + m] = 0.95 + 0.005 * m;
        st.x[22 + n + m] = 0.3;
        st.xdot[22 + m] = 0.05 * ((m % 5) - 2);
        st.u[m] = 0.3;
    }
    return st;
}

// Loads a shipped model into the module.
::testing::AssertionResult initialize(const char* file) {
    array_ptr model_struct = qiv3_host::load_model_file(qiv3_host::model_path(file));
    auto init = qiv3_host::call(0, "Initialize", {model_struct.get()});
    if (init.failed) return ::testing::AssertionFailure() << file << ": " << init.error;
    return ::testing::AssertionSuccess();
}

class DynamicsDerivatives : public ::testing::TestWithParam<const char*> {};

TEST_P(DynamicsDerivatives, JacobiansAreTheDerivativesOfTheResidual) {
    ASSERT_TRUE(initialize(GetParam()));
    const qiv3::model_state& model = qiv3::model();
    const int n = model.n_muscles, ns = model.n_states;

    std::mt19937 rng(2024);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const double raised[11] = {0.02, 0.12, -0.1, 0.055, 0.2, 0.17, 0.6, 0.9, 0.3, 0.6, 1.0};

    for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> x(ns), xdot(ns), u(n);
        for (int j = 0; j < 11; ++j) {
            x[j] = raised[j] + uniform(-0.3, 0.3);
            x[11 + j] = uniform(-3, 3);
            xdot[j] = uniform(-3, 3);
            xdot[11 + j] = uniform(-30, 30);
        }
        for (int m = 0; m < n; ++m) {
            x[22 + m] = uniform(0.6, 1.4);
            x[22 + n + m] = uniform(0.02, 0.8);
            xdot[22 + m] = uniform(-1, 1);  // both force-velocity branches
            xdot[22 + n + m] = uniform(-2, 2);
            u[m] = uniform(0, 1);
        }
        const loads l{{0.5, -1.0, 0.8, 1.5, -0.7}, {0.1, 15.0}, {2.0, -5.0, 1.0}};
        expect_jacobians_match(model, x, xdot, u, l, true,
                               std::string(GetParam()) + " trial " + std::to_string(trial));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, DynamicsDerivatives, ::testing::Values("example.json", "benchmark_138.json"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

// Joint angles of exactly 0 where users start: the example's raised pose (its GH axial rotation is
// exactly 0), the same with the elbow at 0 (its lower range limit), and three angles 0 at once.
// The path polynomials reach df_dx through the moment arms and their derivatives there.
TEST(DynamicsDerivativesAtZeroAngles, ExactAtTheRaisedPoseAndTheElbowLimit) {
    ASSERT_TRUE(initialize("example.json"));
    const qiv3::model_state& model = qiv3::model();
    const nlohmann::ordered_json json = qiv3_host::read_model_json(qiv3_host::model_path("example.json"));
    double raised[11];
    for (int j = 0; j < 11; ++j) raised[j] = json["raised_pose"][j].get<double>();
    ASSERT_EQ(raised[8], 0.0);

    for (int c = 0; c < 3; ++c) {
        double q[11];
        for (int j = 0; j < 11; ++j) q[j] = raised[j];
        if (c >= 1) q[9] = 0.0;
        if (c == 2) q[4] = q[6] = -0.0;
        const moving_state st = moving_state_at(model, q);
        const loads l{{0.5, -1.0, 0.8, 1.5, -0.7}, {0.1, 15.0}, {2.0, -5.0, 1.0}};
        expect_jacobians_match(model, st.x, st.xdot, st.u, l, true, "zero angles, case " + std::to_string(c));
    }
}

// A path that names one DOF at two positions: the example with muscle 1's path set to
// L = 0.2 + 0.5 q10 q10, positions (10, 10), whose second derivative 1.0 takes the cross term of
// the two positions in both orders. At q10 = 0.7 and at exactly 0.
TEST(DynamicsDerivativesWithADofNamedTwice, ExactAtANonzeroAngleAndAtZero) {
    nlohmann::ordered_json json = qiv3_host::read_model_json(qiv3_host::model_path("example.json"));
    nlohmann::ordered_json& muscle = json["muscles"][0];
    muscle["dof_count"] = 2;
    muscle["dof_indeces"] = {10, 10};
    muscle["lparam_count"] = 2;
    muscle["lcoefs"] = {0.2, 0.5};
    muscle["lparams"] = {{0, 0}, {1, 1}};
    array_ptr model_struct = qiv3_host::model_from_json(json);
    auto init = qiv3_host::call(0, "Initialize", {model_struct.get()});
    ASSERT_FALSE(init.failed) << init.error;
    const qiv3::model_state& model = qiv3::model();
    for (double q10 : {0.7, 0.0}) {
        double q[11];
        for (int j = 0; j < 11; ++j) q[j] = json["raised_pose"][j].get<double>() + 0.01 * (j + 1);
        q[9] = q10;
        const moving_state st = moving_state_at(model, q);
        const loads l{{0.5, -1.0, 0.8, 1.5, -0.7}, {0.1, 15.0}, {2.0, -5.0, 1.0}};
        expect_jacobians_match(model, st.x, st.xdot, st.u, l, true, "q10 = " + std::to_string(q10));
    }
}

// The example model's first shoulder axis is the thorax Y axis, so the humerus's Y-Z-Y angles are
// singular (E(1, 0) = E(1, 2) = 0) at the zero pose and wherever the first angle alone is non-zero.
// Without M(1:3) the moment transform is left out there and "Dynamics" stays regular: finite, with
// exact Jacobians, whether the loads are left out or given with M(1:3) = 0. With a moment, rows 12
// to 20 are NaN and the others keep their values; so are the derivatives of those rows with
// respect to the nine shoulder angles, which df_dx leaves out, and it keeps all its other entries.
TEST(DynamicsDerivativesAtSingularPoses, RegularWithoutMomentsNaNRowsWithThem) {
    ASSERT_TRUE(initialize("example.json"));
    const qiv3::model_state& model = qiv3::model();
    const int n = model.n_muscles, ns = model.n_states;

    struct pose {
        const char* name;
        double q[11];
    };
    const pose poses[] = {
        {"zero pose", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"first angle alone", {1e-3, 0, 0, 0, 0, 0, 0, 0, 0, 0.6, 1.0}},
    };
    for (const pose& ps : poses) {
        std::vector<double> x(ns), xdot(ns), u(n);
        for (int j = 0; j < 11; ++j) {
            x[j] = ps.q[j];
            x[11 + j] = 0.2 * (j - 5);
            xdot[j] = 0.1 * (3 - j);
            xdot[11 + j] = 2.0 * (j % 4) - 3.0;
        }
        for (int m = 0; m < n; ++m) {
            x[22 + m] = 0.7 + 0.03 * m;
            x[22 + n + m] = 0.05 + 0.03 * m;
            xdot[22 + m] = 0.1 * ((m % 5) - 2);
            xdot[22 + n + m] = 0.2 * ((m % 3) - 1);
            u[m] = 0.02 + 0.04 * m;
        }
        const loads none{{0, 0, 0, 0, 0}, {0, 0}, {0, 0, 0}};
        const loads zero_M{{0, -0.0, 0, 1.5, -0.7}, {0.1, 15.0}, {2.0, -5.0, 1.0}};
        expect_jacobians_match(model, x, xdot, u, none, false, std::string(ps.name) + ", no loads");
        expect_jacobians_match(model, x, xdot, u, zero_M, true, std::string(ps.name) + ", M(1:3) = 0");

        // one moment is enough for the quotients 0/0
        array_ptr ax = qiv3_host::make_column(x), axd = qiv3_host::make_column(xdot), au = qiv3_host::make_column(u);
        array_ptr aM = qiv3_host::make_column({0.0, 0.0, 1.0, 0.0, 0.0});
        auto plain = qiv3_host::call(4, "Dynamics", {ax.get(), axd.get(), au.get()});
        auto moment = qiv3_host::call(4, "Dynamics", {ax.get(), axd.get(), au.get(), aM.get()});
        ASSERT_FALSE(plain.failed || moment.failed) << plain.error << moment.error;
        const std::vector<double> f = column_of(plain.out(0)), fm = column_of(moment.out(0));
        auto shoulder_row = [](int i) { return i >= 11 && i < 20; };  // rows 12 to 20
        for (int i = 0; i < ns; ++i) {
            if (shoulder_row(i)) {
                EXPECT_TRUE(std::isnan(fm[i])) << ps.name << " row " << i;
            } else {
                EXPECT_EQ(fm[i], f[i]) << ps.name << " row " << i;
            }
        }
        const qiv3_test::sparse_view J(plain.out(1)), Jm(moment.out(1));
        Jm.expect_well_formed();
        int left_out = 0;
        for (int c = 0; c < ns; ++c)
            for (size_t k = J.jc[c]; k < J.jc[c + 1]; ++k) {
                const int i = static_cast<int>(J.ir[k]);
                const double* v = Jm.at(J.ir[k], c);
                if (shoulder_row(i) && c < 9) {
                    EXPECT_EQ(v, nullptr) << ps.name << " df_dx(" << i << ", " << c << ")";
                    ++left_out;
                } else if (v == nullptr) {
                    ADD_FAILURE() << ps.name << " df_dx(" << i << ", " << c << ") left out";
                } else {
                    EXPECT_EQ(*v, J.pr[k]) << ps.name << " df_dx(" << i << ", " << c << ")";
                }
            }
        EXPECT_EQ(Jm.nnz() + left_out, J.nnz()) << ps.name;
        EXPECT_GT(left_out, 0) << ps.name;
    }
}

}  // namespace

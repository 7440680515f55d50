// Joint-moment loop: passive moments with their strict limit tests, muscle moments, and the three
// derivative arrays against complex-step derivatives of tau through the path polynomial, the
// contraction and the moment sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "joint_moments.hpp"
#include "muscle.hpp"
#include "muscle_fixture.hpp"
#include "muscle_path.hpp"

using namespace qiv3;
using namespace qiv3_test;

namespace {

// Quiet NaN used to poison one muscle state in the NaN-propagation test.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Receives every output of muscle_contraction_t for the complex scalar type; reference_tau reads
// only muscle_force from it.
struct cplx_outputs {
    cplx ce_dres_da, ce_dres_dlce, ce_dres_dlcedot, ce_dres_dl, muscle_force, muscle_force_dl, muscle_force_dlce;
};

// Three muscles over DOFs {0, 3}, {5} and {3, 8, 9}; DOF 7 has range_min > range_max.
model_state& test_model(int n_muscles = 3) {
    // One shared static model, handed out by reference. Each call rewrites the muscle count, the
    // three muscles and all 11 DOF records, so a test that edits the model gets it back in its
    // default form from the next call.
    static model_state model;
    model.n_muscles = n_muscles;
    // State layout: 11 angles, 11 velocities, then one contraction-element length and one
    // activation per muscle. With 3 muscles this gives 28, the ns of the tests.
    model.n_states = 22 + 2 * n_muscles;
    model.muscles[0] = make_muscle({0.09, 0.3, 600.0, 10.0, 0.01, 0.04, 0.11, 1.2, 0.1}, {0, 3},
                                   {{0.2, {0, 0}}, {0.03, {1, 0}}, {-0.01, {1, 2}}, {0.004, {0, 3}}});
    model.muscles[1] = make_muscle({0.125, 0.0, 400.0, 8.0, 0.015, 0.05, 0.25, 1.25, 0.2}, {5},
                                   {{0.4, {0}}, {0.05, {2}}, {-0.01, {3}}});
    model.muscles[2] = make_muscle({0.07, 0.1, 300.0, 12.0, 0.02, 0.06, 0.12, 1.1, 0.05}, {3, 8, 9},
                                   {{0.19, {0, 0, 0}}, {-0.02, {0, 1, 1}}, {0.01, {2, 0, 1}}, {0.003, {1, 2, 0}}});
    // DOF j spans [-1 + 0.05j, 1.2 - 0.03j]. For example, DOF 3 spans [-0.85, 1.11], so q3 = -1.05
    // in the second joint state lies below range_min.
    for (int j = 0; j < n_dofs; ++j) set_dof(model.dofs[j], -1.0 + 0.05 * j, 1.2 - 0.03 * j);
    // DOF 7 is reversed, with range_mid 0. Any angle in (-0.5, 0.5) is both below range_min and
    // above range_max.
    set_dof(model.dofs[7], 0.5, -0.5);
    return model;
}

// tau of every DOF from x, with the moment sums written out here and the path and force from the
// module's own scalar-generic functions. Only muscle_force enters tau; xdot is not needed.
void reference_tau(const model_state& model, const cplx* x, cplx* tau) {
    const int n = model.n_muscles;
    // G keeps one path gradient per muscle for the moment sums. H is scratch that each muscle's
    // evaluation overwrites and nothing reads.
    cplx G[3][n_dofs], H[n_dofs * n_dofs], F[3];
    for (int m = 0; m < n; ++m) {
        // The first 11 entries of x serve as the joint angles. The return value is the path
        // length, and G[m] receives dL/dq over all DOFs.
        const cplx L = eval_path_polynomial_t<cplx>(model.muscles[m], x, G[m], H);
        cplx_outputs o;
        // The activation comes from x[22 + n + m] and the contraction-element length from x[22 +
        // m], matching the layout the tests fill.
        muscle_contraction_t<cplx>(model.muscles[m], x[22 + n + m], x[22 + m], cplx(0.0), L, o);
        F[m] = o.muscle_force;
    }
    for (int j = 0; j < n_dofs; ++j) {
        const dof_properties& d = model.dofs[j];
        // Linear spring about range_mid plus damping on the DOF's own velocity x[11 + j].
        cplx t = (-d.k_linear) * (x[j] - d.range_mid) - d.damping * x[11 + j];
        const cplx below = d.range_min - x[j];
        // The tests are strict, so an angle exactly at a limit adds no term. For example, q0 =
        // -1.3 against range_min -1.0 gives below = 0.3, which adds 5000 * 0.09 = 450.
        if (below.real() > 0.0) t = t + d.k_limit * below * below;
        const cplx above = x[j] - d.range_max;
        if (above.real() > 0.0) t = t - d.k_limit * above * above;
        // Each muscle subtracts its moment, the path gradient times its force.
        for (int m = 0; m < n; ++m) t = t - G[m][j] * F[m];
        tau[j] = t;
    }
}

::testing::AssertionResult matches_derivative(double analytic, double exact) {
    // The tolerance is relative for magnitudes above 1 and absolute below 1.
    const double scale = std::fmax(1.0, std::fmax(std::fabs(analytic), std::fabs(exact)));
    if (std::fabs(analytic - exact) <= 1e-13 * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << analytic << " vs exact " << exact << " (difference "
                                         << analytic - exact << ")";
}

struct joint_state {
    const char* name;
    double q[n_dofs];
};

// The path DOFs (0, 3, 5, 8, 9) stay away from exactly 0, where the path derivatives are not
// exact by design.
const joint_state joint_states[] = {
    {"inside every range", {0.3, -0.2, 0.1, 0.45, -0.3, 0.6, 0.2, 0.7, -0.25, 0.35, 0.15}},
    {"below range_min on 0 and 3, above range_max on 5 and 9",
     {-1.3, 0.1, 0.2, -1.05, 0.4, 1.4, -0.2, -0.8, 0.5, 1.1, -0.1}},
    {"between the ends of a reversed range (DOF 7), above range_max on 8",
     {0.8, 0.0, -0.4, 0.25, 0.3, -0.5, 0.9, 0.2, 1.3, -0.6, 0.05}},
};

TEST(JointMoments, DerivativesMatchComplexStep) {
    model_state& model = test_model();
    // ns = 22 + 2 * 3 state entries.
    const int n = 3, ns = 28;
    for (const joint_state& s : joint_states) {
        SCOPED_TRACE(s.name);
        double x[ns];
        for (int j = 0; j < n_dofs; ++j) {
            x[j] = s.q[j];
            // Non-zero velocities make the damping term, and so the dqdot check, carry weight.
            x[11 + j] = 0.4 - 0.07 * j;
        }
        const double lce[3] = {1.02, 0.93, 1.25}, act[3] = {0.3, 0.8, 0.55};
        for (int m = 0; m < n; ++m) {
            x[22 + m] = lce[m];
            x[22 + n + m] = act[m];
        }
        double xdot[ns];
        // The pattern repeats -0.2, -0.1, 0, 0.1, 0.2. reference_tau ignores xdot, so tau and its
        // derivatives must not depend on it.
        for (int i = 0; i < ns; ++i) xdot[i] = 0.1 * (i % 5) - 0.2;
        const double u[3] = {0.2, 0.9, 0.5};

        static muscle_results mr;
        static joint_results jr;
        // Every byte is set to 0x7f, so an entry joint_moment_loop leaves unwritten fails the
        // comparisons instead of passing as zero.
        std::memset(&jr, 0x7f, sizeof jr);
        // The derivative flag is 1 in both calls. joint_moment_loop reads the muscle results, so
        // muscle_loop has to run first.
        muscle_loop(model, x, xdot, u, 1, mr);
        joint_moment_loop(model, x, mr, 1, jr);

        cplx xc[ns], tau[n_dofs];
        // With zero imaginary parts, the reference yields plain tau for the value check.
        for (int i = 0; i < ns; ++i) xc[i] = x[i];
        reference_tau(model, xc, tau);
        for (int i = 0; i < n_dofs; ++i)
            EXPECT_NEAR(jr.joint_moment[i], tau[i].real(), 1e-12 * std::fmax(1.0, std::fabs(tau[i].real())));

        // The perturbed states cover angles, velocities and contraction-element lengths.
        // Activations are not perturbed, since there is no activation derivative array to check.
        for (int k = 0; k < 22 + n; ++k) {
            for (int i = 0; i < ns; ++i) xc[i] = x[i];
            // A complex step perturbs state k with no subtraction, so cs_derivative recovers d tau
            // / d x_k free of cancellation.
            xc[k] += cplx(0.0, cs_step);
            reference_tau(model, xc, tau);
            for (int i = 0; i < n_dofs; ++i) {
                const double exact = cs_derivative(tau[i]);
                // k < 11 maps to dq[i][k], k in [11, 22) to the diagonal dqdot, and the rest to
                // dlce column k - 22.
                if (k < 11) {
                    EXPECT_TRUE(matches_derivative(jr.joint_moment_dq[i][k], exact)) << "dq[" << i << "][" << k << "]";
                } else if (k < 22) {
                    // tau_i depends on its own velocity only
                    if (k - 11 == i)
                        EXPECT_TRUE(matches_derivative(jr.joint_moment_dqdot[i], exact)) << "dqdot[" << i << "]";
                    else
                        EXPECT_EQ(exact, 0.0);
                } else {
                    EXPECT_TRUE(matches_derivative(jr.joint_moment_dlce[i][k - 22], exact))
                        << "dlce[" << i << "][" << k - 22 << "]";
                }
            }
        }
    }
}

// Bit patterns from contraction_reference.py, which evaluates the path polynomials, the SEE forces
// and the moment sums independently in the operation order the model fixes.
TEST(JointMoments, FollowsTheFixedOperationOrder) {
    // Expected results are stored as exact bit patterns. EXPECT_EQ below fails on any regrouping
    // of the sums, even one that changes only the last bit.
    static const double tau[n_dofs] = {
    0x1.c30182b7c2711p+8, -0x1.47ae147ae147cp-2, -0x1.5c28f5c28f5c4p-2, 0x1.91f6ad14aca7fp+7, -0x1.851eb851eb852p-2, -0x1.033e554434e30p+12, 0x1.851eb851eb853p-2, 0x1.08171eb851eb8p+13, -0x1.5084c54c24f1ap-3, -0x1.225c11e7def78p+7, 0x1.3333333333333p-1,
    };
    static const double dq[n_dofs][n_dofs] = {
    -0x1.77201d7ecf131p+11, 0x0.0p+0, 0x0.0p+0, 0x1.2d7a3c06408bep-7, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, -0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, -0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x1.2d7a3c06408bep-7, 0x0.0p+0, 0x0.0p+0, -0x1.f4403058ee030p+10, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.4ea43d618a5ebp-8, -0x1.ba4dd9a7a6a26p-9, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.2f1c4435b9f61p+13, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.9648000000000p+13, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.4ea43d618a5ebp-8, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.01e5612dc25b1p+0, -0x1.a00ce5c190587p-9, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.ba4dd9a7a6a26p-9, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.a00ce5c190587p-9, -0x1.a940002c11007p+10, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.0000000000000p+0,
    };
    static const double dlce[n_dofs][3] = {
    0x1.17cc39ffd60e9p-6, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    -0x1.9ef0f16f4384dp-7, 0x0.0p+0, -0x1.0053e2d6238dcp-6,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x1.08b096872b01fp+13, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    0x0.0p+0, 0x0.0p+0, -0x1.2070b8cfbfc66p-6,
    0x0.0p+0, 0x0.0p+0, 0x1.782d38476f2b1p-11,
    0x0.0p+0, 0x0.0p+0, 0x0.0p+0,
    };
    const model_state& model = test_model();
    // Zero xdot and zero excitation here, unlike the complex-step test.
    double x[28], xdot[28] = {}, u[3] = {};
    for (int j = 0; j < n_dofs; ++j) {
        // The second joint state, with limits active on DOFs 0, 3, 5 and 9.
        x[j] = joint_states[1].q[j];
        x[11 + j] = 0.4 - 0.07 * j;
    }
    const double lce[3] = {1.02, 0.93, 1.25}, act[3] = {0.3, 0.8, 0.55};
    for (int m = 0; m < 3; ++m) {
        x[22 + m] = lce[m];
        // x[25 + m] is x[22 + n + m] with n = 3, the activation slot.
        x[25 + m] = act[m];
    }
    static muscle_results mr;
    static joint_results jr;
    muscle_loop(model, x, xdot, u, 1, mr);
    joint_moment_loop(model, x, mr, 1, jr);
    for (int i = 0; i < n_dofs; ++i) {
        EXPECT_EQ(jr.joint_moment[i], tau[i]) << i;
        for (int k = 0; k < n_dofs; ++k) EXPECT_EQ(jr.joint_moment_dq[i][k], dq[i][k]) << i << "," << k;
        for (int m = 0; m < 3; ++m) EXPECT_EQ(jr.joint_moment_dlce[i][m], dlce[i][m]) << i << "," << m;
    }
}

TEST(JointMoments, LimitTestsAreStrict) {
    // With no muscles, tau reduces to the passive terms. The 22 states are angles and velocities
    // only, all velocities zero.
    model_state& model = test_model(0);
    static muscle_results mr;
    static joint_results jr;
    double x[22] = {};
    // Every angle sits at mid-range, so the linear term vanishes except where overwritten below.
    for (int j = 0; j < n_dofs; ++j) x[j] = model.dofs[j].range_mid;
    x[0] = model.dofs[0].range_min;              // at the lower end
    x[1] = model.dofs[1].range_max;              // at the upper end
    // An offset of 2^-20 lies just past the limit while staying exactly representable beside it.
    x[2] = model.dofs[2].range_min - 0x1p-20;    // just below
    x[3] = model.dofs[3].range_max + 0x1p-20;    // just above
    // A range of one point, at that point: a limit term would turn the passive -0.0 into +0.0.
    set_dof(model.dofs[10], 0.4, 0.4);
    x[10] = 0.4;
    joint_moment_loop(model, x, mr, 1, jr);
    // With a range of one point, -1 * (0.4 - 0.4) gives -0.0, and subtracting a zero damping term
    // keeps -0.0. Adding any limit term, even 0.0, would give +0.0.
    EXPECT_TRUE(std::signbit(jr.joint_moment[10]));
    for (int j : {0, 1}) {
        // At an exact limit, the moment and its slope equal the linear spring alone.
        EXPECT_EQ(jr.joint_moment[j], (-1.0) * (x[j] - model.dofs[j].range_mid)) << j;
        EXPECT_EQ(jr.joint_moment_dq[j][j], -1.0) << j;
    }
    // Past a limit, the limit slope -2 * k_limit * distance adds to -1.
    EXPECT_LT(jr.joint_moment_dq[2][2], -1.0);
    EXPECT_LT(jr.joint_moment_dq[3][3], -1.0);
    // Passive moment alone, zero at mid-range without velocity.
    for (int j = 4; j < n_dofs; ++j) {
        EXPECT_EQ(jr.joint_moment[j], 0.0) << j;
        // The slope with respect to velocity is -damping = -1.
        EXPECT_EQ(jr.joint_moment_dqdot[j], -1.0);
    }
    // A reversed range: between its ends both limit terms act.
    x[7] = 0.2;
    joint_moment_loop(model, x, mr, 1, jr);
    // below = 0.5 - 0.2 = 0.3 and above = 0.2 + 0.5 = 0.7, each adding a -2 * 5000 * distance
    // slope.
    EXPECT_EQ(jr.joint_moment_dq[7][7], (-1.0 - 2.0 * 5000.0 * 0.3) - 2.0 * 5000.0 * 0.7);
    // The model is shared static state, so the muscle count is restored for later tests.
    model.n_muscles = 3;
}

TEST(JointMoments, NanForceReachesEveryDof) {
    model_state& model = test_model();
    double x[28];
    // Every state entry is finite except the one set to NaN next.
    for (int i = 0; i < 28; ++i) x[i] = 0.3 + 0.01 * i;
    x[22] = nan;  // ce_length of muscle 0, whose path spans DOFs 0 and 3 only
    static muscle_results mr;
    static joint_results jr;
    muscle_loop(model, x, zero_vector, zero_vector, 0, mr);
    // The test stops here if the NaN length does not reach the force, since the rest would be
    // meaningless.
    ASSERT_TRUE(std::isnan(mr.muscle_force[0]));
    joint_moment_loop(model, x, mr, 0, jr);
    // Every DOF is expected to be NaN, including those off muscle 0's path. This holds only if the
    // force enters every DOF's sum, because 0 * NaN is NaN.
    for (int j = 0; j < n_dofs; ++j) EXPECT_TRUE(std::isnan(jr.joint_moment[j])) << j;
}

TEST(JointMoments, WithoutDerivativeFlagDerivativesAreNeitherClearedNorWritten) {
    model_state& model = test_model();
    double x[28];
    for (int j = 0; j < n_dofs; ++j) {
        x[j] = joint_states[1].q[j];
        x[11 + j] = 0.1 * j;
    }
    for (int m = 0; m < 3; ++m) {
        x[22 + m] = 1.0 + 0.1 * m;
        x[25 + m] = 0.5;
    }
    static muscle_results mr;
    static joint_results with, without, before;
    muscle_loop(model, x, zero_vector, zero_vector, 1, mr);
    joint_moment_loop(model, x, mr, 1, with);
    // before keeps this fill pattern, so any write by the flag-0 call shows up in the byte
    // comparisons below.
    std::memset(&without, 0x3c, sizeof without);
    before = without;
    joint_moment_loop(model, x, mr, 0, without);
    // The moments are bitwise the same whether or not derivatives are requested.
    EXPECT_EQ(0, std::memcmp(without.joint_moment, with.joint_moment, sizeof with.joint_moment));
    EXPECT_EQ(0, std::memcmp(without.joint_moment_dq, before.joint_moment_dq, sizeof before.joint_moment_dq));
    EXPECT_EQ(0, std::memcmp(without.joint_moment_dqdot, before.joint_moment_dqdot, sizeof before.joint_moment_dqdot));
    EXPECT_EQ(0, std::memcmp(without.joint_moment_dlce, before.joint_moment_dlce, sizeof before.joint_moment_dlce));
}

}  // namespace

// Path-length polynomial, GH force direction and normalize_vector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "muscle_fixture.hpp"
#include "muscle_path.hpp"

using namespace qiv3;
using namespace qiv3_test;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

struct path_eval {
    double L;
    double G[n_dofs];
    double H[n_dofs * n_dofs];
    double h(int a, int b) const { return H[n_dofs * a + b]; }
};

path_eval evaluate(const muscle_properties& m, const double* q) {
    path_eval e;
    // Garbage first: every element must be written.
    for (double& g : e.G) g = 99.0;
    for (double& h : e.H) h = 99.0;
    e.L = eval_path_polynomial(m, q, e.G, e.H);
    return e;
}

// The worked example: terms 0.5, 2*q2 and 3*q2*q6^2 over the path DOFs (2, 6).
muscle_properties worked_example() {
    return make_muscle({}, {2, 6}, {{0.5, {0, 0}}, {2.0, {1, 0}}, {3.0, {1, 2}}});
}

TEST(PathPolynomial, WorkedExampleAtNonzeroAngles) {
    double q[n_dofs] = {};
    q[2] = 0.5;
    q[6] = -1.0;
    const path_eval e = evaluate(worked_example(), q);
    EXPECT_EQ(e.L, 3.0);
    for (int a = 0; a < n_dofs; ++a) {
        const double g = a == 2 ? 5.0 : a == 6 ? -3.0 : 0.0;
        EXPECT_EQ(e.G[a], g) << "G[" << a << "]";
        for (int b = 0; b < n_dofs; ++b) {
            double h = 0.0;
            if ((a == 2 && b == 6) || (a == 6 && b == 2)) h = -6.0;
            if (a == 6 && b == 6) h = 3.0;
            EXPECT_EQ(e.h(a, b), h) << "H[" << a << "][" << b << "]";
        }
    }
}

TEST(PathPolynomial, WorkedExampleAngleOfExactlyZeroTakesNoPartInDerivatives) {
    for (double zero : {0.0, -0.0}) {
        double q[n_dofs] = {};
        q[2] = zero;
        q[6] = -1.0;
        const path_eval e = evaluate(worked_example(), q);
        EXPECT_EQ(e.L, 0.5);
        for (int a = 0; a < n_dofs; ++a) EXPECT_EQ(e.G[a], 0.0) << "G[" << a << "]";
        for (int a = 0; a < n_dofs * n_dofs; ++a) EXPECT_EQ(e.H[a], 0.0) << "H element " << a;
    }
}

TEST(PathPolynomial, DegeneratePolynomials) {
    double q[n_dofs];
    for (int a = 0; a < n_dofs; ++a) q[a] = 0.3 + 0.1 * a;
    struct case_t {
        const char* name;
        muscle_properties m;
        double L;
    } cases[] = {
        {"no terms", make_muscle({}, {1, 2}, {}), 0.0},
        {"no path DOFs: sum of coefficients", make_muscle({}, {}, {{0.25, {}}, {-1.5, {}}, {4.0, {}}}), 2.75},
        // Exponents 0 and below multiply nothing and give no derivative.
        {"constant and negative exponents", make_muscle({}, {3, 8}, {{0.75, {0, 0}}, {2.0, {-1, -3}}, {-0.5, {0, -2}}}), 2.25},
    };
    for (const case_t& c : cases) {
        const path_eval e = evaluate(c.m, q);
        EXPECT_EQ(e.L, c.L) << c.name;
        for (double g : e.G) EXPECT_EQ(g, 0.0) << c.name;
        for (double h : e.H) EXPECT_EQ(h, 0.0) << c.name;
    }
}

TEST(PathPolynomial, NegativeExponentActsAsZeroInValueAndDerivatives) {
    // 2*q1^2*q4^-1 behaves as 2*q1^2.
    const muscle_properties m = make_muscle({}, {1, 4}, {{2.0, {2, -1}}});
    double q[n_dofs] = {};
    q[1] = 1.5;
    q[4] = 0.7;
    const path_eval e = evaluate(m, q);
    EXPECT_EQ(e.L, 4.5);
    EXPECT_EQ(e.G[1], 6.0);
    EXPECT_EQ(e.G[4], 0.0);
    EXPECT_EQ(e.h(1, 1), 4.0);
    EXPECT_EQ(e.h(1, 4), 0.0);
    EXPECT_EQ(e.h(4, 4), 0.0);
}

TEST(PathPolynomial, NanAngleSpreadsOverTheDofsOfItsTerms) {
    // Term 1 uses q3 and q5; term 2 uses q7 alone. A NaN q3 poisons DOFs 3 and 5 only.
    const muscle_properties m = make_muscle({}, {3, 5, 7}, {{1.0, {1, 2, 0}}, {2.0, {0, 0, 2}}});
    double q[n_dofs] = {};
    q[3] = nan;
    q[5] = 0.5;
    q[7] = 0.25;
    const path_eval e = evaluate(m, q);
    EXPECT_TRUE(std::isnan(e.L));
    EXPECT_TRUE(std::isnan(e.G[3]));
    EXPECT_TRUE(std::isnan(e.G[5]));
    EXPECT_EQ(e.G[7], 1.0);
    for (int a : {3, 5})
        for (int b : {3, 5})
            if (!(a == 3 && b == 3)) {  // q3 enters linearly: no second derivative term
                EXPECT_TRUE(std::isnan(e.h(a, b))) << a << "," << b;
            }
    EXPECT_EQ(e.h(3, 3), 0.0);
    EXPECT_EQ(e.h(7, 7), 4.0);
    EXPECT_EQ(e.h(3, 7), 0.0);
    EXPECT_EQ(e.h(5, 7), 0.0);
}

// Gradient and Hessian against complex-step derivatives of the value and of the gradient, for a
// polynomial with mixed exponents over four of the eleven DOFs, at several angle sets. Where a
// path angle is exactly zero, the entries not involving it must still be exact.
TEST(PathPolynomial, DerivativesAreExactWhereNoAngleIsZero) {
    const std::vector<int> path = {1, 4, 7, 10};
    const muscle_properties m = make_muscle(
        {}, path,
        {{0.12, {0, 0, 0, 0}}, {-0.031, {1, 0, 0, 0}}, {0.017, {0, 2, 1, 0}}, {0.0042, {3, 0, 0, 1}},
         {-0.0095, {1, 1, 1, 1}}, {0.0011, {0, 0, 4, 2}}, {0.023, {2, -1, 0, 1}}, {-0.006, {0, 3, 0, 0}}});
    const double angle_sets[][4] = {
        {0.3, -0.8, 1.2, 0.45}, {-1.4, 0.2, -0.6, 2.1}, {2.5, -2.2, 0.05, -0.9}, {0.7, 0.0, -1.1, 0.6}};
    for (const auto& angles : angle_sets) {
        double q[n_dofs];
        for (int a = 0; a < n_dofs; ++a) q[a] = 0.05 * (a + 1);  // DOFs off the path
        for (int j = 0; j < 4; ++j) q[path[j]] = angles[j];
        const path_eval e = evaluate(m, q);

        for (int b = 0; b < n_dofs; ++b) {
            cplx qc[n_dofs], Gc[n_dofs], Hc[n_dofs * n_dofs];
            for (int a = 0; a < n_dofs; ++a) qc[a] = q[a];
            qc[b] += cplx(0.0, cs_step);
            const cplx Lc = eval_path_polynomial_t<cplx>(m, qc, Gc, Hc);
            EXPECT_EQ(Lc.real(), e.L);
            const bool b_zero = q[b] == 0.0;
            if (!b_zero) {
                EXPECT_TRUE(close_to_rounding(e.G[b], cs_derivative(Lc), 1.0)) << "G[" << b << "]";
            }
            for (int a = 0; a < n_dofs; ++a) {
                if (b_zero || q[a] == 0.0) continue;
                EXPECT_TRUE(close_to_rounding(e.h(a, b), cs_derivative(Gc[a]), 1.0))
                    << "H[" << a << "][" << b << "] = " << e.h(a, b) << " vs " << cs_derivative(Gc[a]);
            }
        }
        for (int a = 0; a < n_dofs; ++a) {
            const bool on_path = a == 1 || a == 4 || a == 7 || a == 10;
            if (!on_path) {
                EXPECT_EQ(e.G[a], 0.0);
            }
            for (int b = 0; b < n_dofs; ++b) {
                EXPECT_EQ(e.h(a, b), e.h(b, a));
                if (!on_path) {
                    EXPECT_EQ(e.h(a, b), 0.0);
                }
            }
        }
    }
}

// Bit patterns from contraction_reference.py, an independent evaluation in the fixed operation
// order (terms by repeated multiplication, derivatives by (e*t)/q). Regrouping shows up here.
TEST(PathPolynomial, FollowsTheFixedOperationOrder) {
    const std::vector<int> path = {1, 4, 7, 10};
    const muscle_properties m = make_muscle(
        {}, path,
        {{0.12, {0, 0, 0, 0}}, {-0.031, {1, 0, 0, 0}}, {0.017, {0, 2, 1, 0}}, {0.0042, {3, 0, 0, 1}},
         {-0.0095, {1, 1, 1, 1}}, {0.0011, {0, 0, 4, 2}}, {0.023, {2, -1, 0, 1}}, {-0.006, {0, 3, 0, 0}}});
    struct golden {
        double angles[4];
        double L;
        double G[4];
        double H[16];  // path block, row by row
    } cases[] = {
    {{-2.196, -2.275, 0.095, -2.144},
     0x1.130fb1bf01cefp-3,
     {0x1.a0fc61d7a9accp-5, -0x1.ad176dee64b40p-4, 0x1.84a09b34c23b3p-3, 0x1.fb5102736ee7ep-5},
     {0x1.480f9364d9f14p-6, 0x1.fb3cf7ad20344p-10, -0x1.7b9826d2d2a06p-5, -0x1.38effbf6bcfd6p-5, 0x1.fb3cf7ad20344p-10, 0x1.5cb1465e89225p-4, -0x1.f40831f51207cp-4, 0x1.03c53177f22a1p-9, -0x1.7b9826d2d2a06p-5, -0x1.f40831f51207cp-4, 0x1.1f1adb745bc27p-11, -0x1.84eef5c3b289dp-5, -0x1.38effbf6bcfd6p-5, 0x1.03c53177f22a1p-9, -0x1.84eef5c3b289dp-5, 0x1.80cf800d6c8efp-23}},
    {{-1.806, -2.491, -1.423, -1.053},
     0x1.b31f310e2e1d0p-8,
     {0x1.8ea7079539ecfp-5, 0x1.1aec3edc8b1fap-5, 0x1.17696e866aa5bp-3, 0x1.a021ff649ab02p-4},
     {-0x1.0ddab93d869c0p-11, -0x1.d273abda75122p-7, -0x1.9844ae4101b92p-6, -0x1.35e0efe88772cp-4, -0x1.d273abda75122p-7, 0x1.5247cb70ac3aap-5, -0x1.a4e801a057e88p-4, -0x1.90017632f3589p-6, -0x1.9844ae4101b92p-6, -0x1.a4e801a057e88p-4, 0x1.e5945f33916dbp-6, -0x1.06c0e0c3818eap-6, -0x1.35e0efe88772cp-4, -0x1.90017632f3589p-6, -0x1.06c0e0c3818eap-6, 0x1.279778cc95d88p-7}},
    };
    for (const golden& c : cases) {
        double q[n_dofs] = {};
        for (int j = 0; j < 4; ++j) q[path[j]] = c.angles[j];
        const path_eval e = evaluate(m, q);
        EXPECT_EQ(e.L, c.L);
        for (int a = 0; a < 4; ++a) {
            EXPECT_EQ(e.G[path[a]], c.G[a]) << a;
            for (int b = 0; b < 4; ++b) EXPECT_EQ(e.h(path[a], path[b]), c.H[4 * a + b]) << a << "," << b;
        }
    }
}

TEST(GhForceDirection, NormalizesTheThreeComponentSums) {
    muscle_properties m = make_muscle({}, {5, 9}, {});
    m.crossesGH = 1;
    // x: no terms; y: 1.5*q5 = 3; z: 2 + q5*q9^2 = 4.
    m.xparam_count = 0;
    m.yparam_count = 1;
    m.ycoefs[0] = 1.5;
    m.yparams[0][0] = 1;
    m.zparam_count = 2;
    m.zcoefs[0] = 2.0;
    m.zcoefs[1] = 1.0;
    m.zparams[1][0] = 1;
    m.zparams[1][1] = 2;
    double q[n_dofs] = {};
    q[5] = 2.0;
    q[9] = -1.0;
    double d[3] = {7.0, 7.0, 7.0};
    gh_force_direction(m, q, d);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], 0.6);
    EXPECT_EQ(d[2], 0.8);

    m.yparam_count = 0;
    m.zparam_count = 0;
    gh_force_direction(m, q, d);
    for (double c : d) EXPECT_TRUE(std::isnan(c));
}

TEST(NormalizeVector, ExactRoundingAndUnguardedCases) {
    struct case_t {
        double in[3];
        double out[3];
    } cases[] = {
        {{0.0, 0.0, 2.0}, {0.0, 0.0, 1.0}},
        // 7/9 differs from 7*(1/9) in the last bit.
        {{4.0, 4.0, 7.0}, {4.0 / 9.0, 4.0 / 9.0, 7.0 / 9.0}},
        // The sum (a1^2 + a2^2) + a3^2 rounds differently from a1^2 + (a2^2 + a3^2) here.
        {{-1.237, 1.613, 2.237}, {-0x1.a3128955f4f24p-2, 0x1.113a21debe04dp-1, 0x1.7aed44b75f231p-1}},
        {{0.0, 0.0, 0.0}, {nan, nan, nan}},
        {{1.0, inf, 0.0}, {0.0, nan, 0.0}},  // s is infinite: inf/inf
    };
    for (const case_t& c : cases) {
        double a1 = c.in[0], a2 = c.in[1], a3 = c.in[2];
        normalize_vector(&a1, &a2, &a3);
        const double got[3] = {a1, a2, a3};
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(c.out[k]) || std::isnan(got[k]))
                EXPECT_TRUE(std::isnan(c.out[k]) && std::isnan(got[k])) << k;
            else
                EXPECT_EQ(got[k], c.out[k]) << "component " << k << " of (" << c.in[0] << ", " << c.in[1]
                                            << ", " << c.in[2] << ")";
        }
    }
}

}  // namespace

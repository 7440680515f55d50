// Path-length polynomial, GH force direction and normalize_vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>

#include "muscle_fixture.hpp"
#include "gh_direction.hpp"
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

TEST(PathPolynomial, WorkedExampleAtAnAngleOfExactlyZero) {
    for (double zero : {0.0, -0.0}) {
        double q[n_dofs] = {};
        q[2] = zero;
        q[6] = -1.0;
        const path_eval e = evaluate(worked_example(), q);
        EXPECT_EQ(e.L, 0.5);
        for (int a = 0; a < n_dofs; ++a) {
            EXPECT_EQ(e.G[a], a == 2 ? 5.0 : 0.0) << "G[" << a << "]";
            for (int b = 0; b < n_dofs; ++b) {
                const bool cross = (a == 2 && b == 6) || (a == 6 && b == 2);
                EXPECT_EQ(e.h(a, b), cross ? -6.0 : 0.0) << "H[" << a << "][" << b << "]";
            }
        }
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

// dL/dq_a by the power rule, each power by repeated multiplication: no division, so that its
// complex-step derivative is exact at any angle, zero and tiny ones included.
cplx power_rule_gradient(const muscle_properties& m, const cplx* q, int a) {
    cplx sum = 0.0;
    for (int i = 0; i < m.lparam_count; ++i) {
        const int32_t* e = m.lparams[i];
        for (int j = 0; j < m.dof_count; ++j) {
            if (m.dof_indeces[j] != a || e[j] <= 0) continue;
            cplx t = m.lcoefs[i] * static_cast<double>(e[j]);
            for (int k = 0; k < m.dof_count; ++k)
                for (int r = 0; r < e[k] - (k == j ? 1 : 0); ++r) t = t * q[m.dof_indeces[k]];
            sum = sum + t;
        }
    }
    return sum;
}

// Every gradient entry against the complex-step derivative of L, and every Hessian entry against
// that of the power-rule gradient, at q; both the prepared program and the literal algorithm.
void expect_exact_derivatives(const muscle_properties& m, const double* q, const std::string& where) {
    muscle_properties prepared = m;
    prepare_muscle_programs(prepared);
    for (const muscle_properties* record : std::initializer_list<const muscle_properties*>{&m, &prepared}) {
        const path_eval e = evaluate(*record, q);
        double scale = 1.0;
        for (int i = 0; i < record->lparam_count; ++i) scale = std::max(scale, std::fabs(record->lcoefs[i]) * 100.0);
        for (int b = 0; b < n_dofs; ++b) {
            cplx qc[n_dofs], Gc[n_dofs], Hc[n_dofs * n_dofs];
            for (int a = 0; a < n_dofs; ++a) qc[a] = q[a];
            qc[b] += cplx(0.0, cs_step);
            const cplx Lc = eval_path_polynomial_t<cplx>(*record, qc, Gc, Hc);
            EXPECT_EQ(Lc.real(), e.L) << where;
            EXPECT_TRUE(close_to_rounding(e.G[b], cs_derivative(Lc), scale))
                << where << ": G[" << b << "] = " << e.G[b] << " vs " << cs_derivative(Lc);
            for (int a = 0; a < n_dofs; ++a) {
                const double exact = cs_derivative(power_rule_gradient(*record, qc, a));
                EXPECT_TRUE(close_to_rounding(e.h(a, b), exact, scale))
                    << where << ": H[" << a << "][" << b << "] = " << e.h(a, b) << " vs " << exact;
            }
        }
        for (int a = 0; a < n_dofs; ++a)
            for (int b = 0; b < n_dofs; ++b) EXPECT_EQ(e.h(a, b), e.h(b, a)) << where;
    }
}

// A polynomial with mixed exponents over four of the eleven DOFs, at several angle sets, one
// with a path angle of exactly 0.
TEST(PathPolynomial, DerivativesAreExactAtMixedExponents) {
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
        expect_exact_derivatives(m, q, "angles " + std::to_string(angles[0]) + " ...");
        const path_eval e = evaluate(m, q);
        for (int a = 0; a < n_dofs; ++a) {
            const bool on_path = a == 1 || a == 4 || a == 7 || a == 10;
            if (on_path) continue;
            EXPECT_EQ(e.G[a], 0.0);
            for (int b = 0; b < n_dofs; ++b) EXPECT_EQ(e.h(a, b), 0.0);
        }
    }
}

// Terms by exponent pattern over the path (3, 8, 5), with the angles named by `zero` at exactly
// 0.0, at -0.0 and near 0: G and H exact at all of them, where the quotients of the other angles
// cannot be formed for the zero ones.
TEST(PathPolynomial, DerivativesAreExactAtAndNearZeroAngles) {
    const std::vector<int> path = {3, 8, 5};
    struct case_t {
        const char* name;
        std::vector<term> terms;
        std::vector<int> zero;  // path positions set to the zero value
    } cases[] = {
        {"linear", {{0.7, {1, 0, 0}}, {-0.2, {0, 1, 0}}}, {0}},
        {"quadratic", {{0.7, {2, 0, 0}}, {0.3, {2, 1, 0}}}, {0}},
        {"cubic", {{-0.4, {3, 0, 0}}, {0.9, {3, 0, 1}}}, {0}},
        {"linear times quadratic, the linear angle zero", {{1.3, {1, 2, 0}}}, {0}},
        {"linear times quadratic, the quadratic angle zero", {{1.3, {1, 2, 0}}}, {1}},
        {"two zero angles in one term", {{0.6, {1, 1, 1}}, {-0.8, {2, 1, 0}}, {0.25, {1, 0, 3}}}, {0, 1}},
        {"every angle zero", {{0.6, {1, 1, 1}}, {-0.8, {2, 1, 0}}, {0.25, {1, 0, 3}}, {0.1, {0, 0, 0}}}, {0, 1, 2}},
        {"negative exponent beside a zero angle", {{0.5, {1, -2, 2}}, {0.2, {-1, 1, 0}}}, {0}},
        {"degree 5 (general code)", {{0.05, {2, 2, 1}}, {-0.03, {1, 3, 1}}}, {0}},
    };
    for (const case_t& c : cases) {
        const muscle_properties m = make_muscle({}, path, c.terms);
        for (double zero : {0.0, -0.0, 1e-9, -1e-150}) {
            double q[n_dofs];
            for (int a = 0; a < n_dofs; ++a) q[a] = 0.9 - 0.23 * a;  // q3 0.21, q8 -0.94, q5 -0.25
            for (int position : c.zero) q[path[static_cast<size_t>(position)]] = zero;
            std::ostringstream where;
            where << c.name << " at " << zero;
            expect_exact_derivatives(m, q, where.str());
        }
    }
}

// Paths that name one DOF at two positions: the cross entry of the two positions is that DOF's
// own second derivative, taken in both orders. At a non-zero angle, and at exactly 0.0 of either
// sign, where the entries are formed by multiplication.
TEST(PathPolynomial, DerivativesAreExactWhereAPathNamesADofTwice) {
    struct case_t {
        const char* name;
        std::vector<int> path;
        std::vector<term> terms;
    } cases[] = {
        {"0.2 + 0.5 q10 q10", {10, 10}, {{0.2, {0, 0}}, {0.5, {1, 1}}}},
        {"DOF 4 at positions 0 and 2",
         {4, 1, 4},
         {{1.0, {1, 1, 1}}, {-2.0, {2, 0, 1}}, {0.5, {0, 3, 2}}, {0.3, {1, 0, 0}}, {0.7, {1, 2, 1}}}},
    };
    for (const case_t& c : cases) {
        const muscle_properties m = make_muscle({}, c.path, c.terms);
        for (double value : {0.7, -1.3, 0.0, -0.0}) {
            double q[n_dofs];
            for (int a = 0; a < n_dofs; ++a) q[a] = 0.4 - 0.07 * a;
            q[c.path[0]] = value;
            std::ostringstream where;
            where << c.name << " at " << value;
            expect_exact_derivatives(m, q, where.str());
        }
    }
    // The example: H[10][10] = 2 * 0.5, not 0.5.
    double q[n_dofs] = {};
    q[10] = 0.7;
    const path_eval e = evaluate(make_muscle({}, {10, 10}, {{0.2, {0, 0}}, {0.5, {1, 1}}}), q);
    EXPECT_EQ(e.h(10, 10), 1.0);
    EXPECT_EQ(e.G[10], 0.7);
}

// A term with a zero and a NaN angle: L and every entry that holds the NaN factor or divides by
// the NaN angle are NaN; the cross entry of the zero angle, formed by multiplication with both
// factors differentiated away, holds none.
TEST(PathPolynomial, ZeroAndNanAngleInOneTerm) {
    const muscle_properties m = make_muscle({}, {2, 6}, {{0.5, {1, 1}}, {0.25, {0, 2}}});
    muscle_properties prepared = m;
    prepare_muscle_programs(prepared);
    for (const muscle_properties* record : std::initializer_list<const muscle_properties*>{&m, &prepared}) {
        double q[n_dofs] = {};
        q[2] = 0.0;
        q[6] = nan;
        const path_eval e = evaluate(*record, q);
        EXPECT_TRUE(std::isnan(e.L));
        EXPECT_TRUE(std::isnan(e.G[2]));  // 0.5 q6
        EXPECT_TRUE(std::isnan(e.G[6]));  // 0.5 q2 + 0.5 q6
        EXPECT_EQ(e.h(2, 6), 0.5);
        EXPECT_EQ(e.h(6, 2), 0.5);
        EXPECT_TRUE(std::isnan(e.h(6, 6)));  // a NaN angle still takes the quotients
        EXPECT_EQ(e.h(2, 2), 0.0);
    }
}

// Bit patterns from contraction_reference.py, an independent evaluation in the fixed operation
// order (terms by repeated multiplication, derivatives by (e*t)/q, or by multiplication at an angle
// of 0). Regrouping shows up here.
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
    // path angles of exactly 0.0 and -0.0: the entries of those angles by multiplication
    {{-1.806, 0.0, -1.423, -0.0},
     0x1.686b59146e4c1p-3,
     {-0x1.fbe76c8b43958p-6, 0x0.0p+0, 0x0.0p+0, 0x1.9bdf7d5a7c955p-5},
     {0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.57e5277636741p-5, 0x0.0p+0, -0x1.8c586876e1decp-5, 0x0.0p+0, -0x1.90017632f3589p-6, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, -0x1.57e5277636741p-5, -0x1.90017632f3589p-6, 0x0.0p+0, 0x1.279778cc95d88p-7}},
    {{0.0, -2.491, -0.0, -1.053},
     0x1.b3b1a08c04ee0p-3,
     {-0x1.fbe76c8b43958p-6, -0x1.c97cfb75a4137p-4, 0x1.b0127bb63767bp-4, 0x0.0p+0},
     {-0x1.8ccdd93c46d82p-5, 0x0.0p+0, -0x1.9844ae4101b92p-6, 0x0.0p+0, 0x0.0p+0, 0x1.6f5019f3c70cap-4, -0x1.5ae81882adc4dp-4, 0x0.0p+0, -0x1.9844ae4101b92p-6, -0x1.5ae81882adc4dp-4, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0}},
    };
    muscle_properties prepared = m;
    prepare_muscle_programs(prepared);
    for (const golden& c : cases)
        for (const muscle_properties* record : std::initializer_list<const muscle_properties*>{&m, &prepared}) {
            double q[n_dofs] = {};
            for (int j = 0; j < 4; ++j) q[path[j]] = c.angles[j];
            const path_eval e = evaluate(*record, q);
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

// The derivative outputs against complex-step derivatives of the residual, over random states
// that put the contact points inside or outside the thorax ellipsoid and the conoid ligament
// slack or taut, with fast motion and every external load non-zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>

#include "complex_step.hpp"
#include "mb_fixture.hpp"

using namespace mbtest;

namespace {

double largest_magnitude(const double* a, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i]));
    return m;
}

// Scales the thorax radii so that both contact sums sum((x-c)/r)^2 lie on the side of 1 that
// `target` lies on, and sets the ligament's slack length to `length_ratio`
// times its current length (taut for a ratio below 1).
params_t tuned(const params_t& base, const mb_state& s, double contact_target,
               double length_ratio) {
    params_t p = base;
    auto eq = complex_equations(p, s, nullptr, nullptr);
    // inside: the farther point decides; outside: the nearer one
    const double s0 = eq->contact.value[0].real() + 1.0, s1 = eq->contact.value[1].real() + 1.0;
    const double decisive = contact_target < 1.0 ? std::max(s0, s1) : std::min(s0, s1);
    const double factor = std::sqrt(decisive / contact_target);
    for (int i = 0; i < 3; ++i) p[qiv3::param::thorax_radii + i] *= factor;

    namespace P = qiv3::param;
    qiv3::mb::vec3<double> xo, xi;
    for (int i = 0; i < 3; ++i) {  // ligament ends from the frames of the value pass
        xo[i] = eq->g.O[4][i].real();
        xi[i] = eq->g.O[7][i].real();
        for (int j = 0; j < 3; ++j) {
            xo[i] += eq->g.A[4](i, j).real() * p[P::conoid_origin + j];
            xi[i] += eq->g.A[7](i, j).real() * p[P::conoid_insertion + j];
        }
    }
    const double L = std::sqrt(qiv3::mb::dot(xi - xo, xi - xo));
    p[P::conoid_length] = length_ratio * L;
    return p;
}

struct derivative_case {
    const char* name;
    double contact_target;  // < 1: both points inside the ellipsoid
    double length_ratio;    // < 1: ligament taut
    double max_velocity, max_acceleration;
};

void PrintTo(const derivative_case& c, std::ostream* os) { *os << c.name; }

class ResidualDerivatives : public ::testing::TestWithParam<derivative_case> {};

TEST_P(ResidualDerivatives, MatchComplexStep) {
    const derivative_case& dc = GetParam();
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 4; ++trial) {
        const mb_state s = random_state(rng, dc.max_velocity, dc.max_acceleration);
        const params_t p = tuned(realistic_parameters(), s, dc.contact_target, dc.length_ratio);
        const mb_outputs o = call(p, s);
        double dq[121], dqdot[121];
        complex_step_jacobians(p, s, dq, dqdot);

        const auto eq = complex_equations(p, s, nullptr, nullptr);
        for (int c = 0; c < 2; ++c) {  // the case sets up what it claims
            EXPECT_EQ(o.contact_values[c] < 0.0, dc.contact_target < 1.0) << "point " << c;
        }

        const double tol_q = 1e-13 * largest_magnitude(dq, 121);
        const double tol_qdot = 1e-13 * std::max(largest_magnitude(dqdot, 121), 1e-300);
        for (int k = 0; k < 121; ++k) {
            EXPECT_NEAR(o.dq[k], dq[k], tol_q) << dc.name << " trial " << trial << " dq["
                                               << k / 11 << "][" << k % 11 << "]";
            EXPECT_NEAR(o.dqdot[k], dqdot[k], tol_qdot)
                << dc.name << " trial " << trial << " dqdot[" << k / 11 << "][" << k % 11 << "]";
        }
        for (int i = 0; i < 11; ++i)
            EXPECT_NEAR(o.residual[i], eq->residual[i].real(),
                        1e-13 * largest_magnitude(o.residual, 11));
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, ResidualDerivatives,
    ::testing::Values(derivative_case{"inside_taut", 0.7, 0.9, 30.0, 300.0},
                      derivative_case{"inside_slack", 0.8, 1.1, 30.0, 300.0},
                      derivative_case{"outside_taut", 1.3, 0.95, 30.0, 300.0},
                      derivative_case{"outside_slack", 1.5, 1.2, 30.0, 300.0},
                      derivative_case{"slow_inside_taut", 0.9, 0.97, 0.5, 2.0}),
    [](const ::testing::TestParamInfo<derivative_case>& info) { return info.param.name; });

// The velocity derivative is a linear form in qdot: sum_j dqdot[i][j] qdot_j = -2 h_i,
// and it vanishes at rest.
TEST(VelocityDerivative, IsLinearFormOfTheVelocityTerms) {
    std::mt19937 rng(77);
    const params_t p = realistic_parameters();
    mb_state s = random_state(rng, 10.0, 50.0);
    const mb_outputs o = call(p, s);
    auto eq = complex_equations(p, s, nullptr, nullptr);
    double hmax = 0.0;
    for (int i = 0; i < 11; ++i) hmax = std::max(hmax, std::fabs(eq->h[i].real()));
    for (int i = 0; i < 11; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 11; ++j) sum += o.dqdot[11 * i + j] * s.qdot[j];
        EXPECT_NEAR(sum, -2.0 * eq->h[i].real(), 1e-13 * hmax) << "row " << i;
    }
    for (double& v : s.qdot) v = 0.0;
    const mb_outputs rest = call(p, s);
    for (double v : rest.dqdot) EXPECT_EQ(v, 0.0);
}

}  // namespace

namespace {

// ---- the poses where the moment transform is singular ----------------------------------------

// nu = sin(phi2) is exactly zero where E(1, 0) and E(1, 2) are: at the zero pose of the nine
// shoulder angles, and, when the first joint turns about the thorax Y axis exactly (as in the
// example model), wherever only that first angle is non-zero. The parameter set's own first
// axis is tilted, so there the first-angle-only pose is regular.
struct singular_case {
    const char* name;
    bool thorax_y_first_axis;
    double first_angle;
};

void PrintTo(const singular_case& c, std::ostream* os) { *os << c.name; }

class SingularPose : public ::testing::TestWithParam<singular_case> {};

params_t singular_case_parameters(const singular_case& c) {
    params_t p = realistic_parameters();
    if (c.thorax_y_first_axis) set3(p, qiv3::param::joint_vector(2), 0.0, 1.0, 0.0);
    return p;
}

mb_state singular_case_state(const singular_case& c) { return shoulder_pose_state(c.first_angle, 0.0); }

// Without moments the equations are regular there: the residual and both derivatives are
// finite, equal to complex-step derivatives, and predict the residual of a state 1e-7 away to
// first order.
TEST_P(SingularPose, WithoutMomentsDerivativesMatchComplexStepAndPredictNearbyStates) {
    const params_t p = singular_case_parameters(GetParam());
    const mb_state s = singular_case_state(GetParam());
    {   // the case is singular: a moment makes rows 1 to 9 NaN
        mb_state m = s;
        m.M[0] = 1.0;
        const mb_outputs o = call(p, m);
        for (int i = 0; i < 11; ++i) EXPECT_EQ(std::isnan(o.residual[i]), i < 9) << i;
    }
    const mb_outputs o = call(p, s);
    for (int k = 0; k < 121; ++k) {
        ASSERT_TRUE(std::isfinite(o.dq[k])) << "dq[" << k / 11 << "][" << k % 11 << "]";
        ASSERT_TRUE(std::isfinite(o.dqdot[k])) << "dqdot[" << k / 11 << "][" << k % 11 << "]";
    }
    double dq[121], dqdot[121];
    complex_step_jacobians(p, s, dq, dqdot);
    const auto eq = complex_equations(p, s, nullptr, nullptr);
    const double tol_q = 1e-13 * largest_magnitude(dq, 121);
    const double tol_qdot = 1e-13 * largest_magnitude(dqdot, 121);
    for (int k = 0; k < 121; ++k) {
        EXPECT_NEAR(o.dq[k], dq[k], tol_q) << "dq[" << k / 11 << "][" << k % 11 << "]";
        EXPECT_NEAR(o.dqdot[k], dqdot[k], tol_qdot) << "dqdot[" << k / 11 << "][" << k % 11 << "]";
    }
    const double scale = largest_magnitude(o.residual, 11);
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(std::isfinite(o.residual[i])) << i;
        EXPECT_NEAR(o.residual[i], eq->residual[i].real(), 1e-15 * scale) << i;
    }

    // f(x + d) = f(x) + J d + O(|d|^2), with every angle and rate moved by about 1e-7: the
    // error is far below the change and falls by 4 when d is halved (a wrong derivative entry
    // would leave an error that falls by 2 only)
    double error[2];
    for (int half = 0; half < 2; ++half) {
        const double size = half ? 0.5e-7 : 1e-7;
        mb_state t = s;
        double dx[22];
        for (int j = 0; j < 22; ++j) dx[j] = size * ((j * 7) % 5 - 2.0 + 0.3 * (j % 3));
        for (int j = 0; j < 11; ++j) {
            t.q[j] += dx[j];
            t.qdot[j] += dx[11 + j];
        }
        const mb_outputs ot = call(p, t);
        double worst = 0.0, change = 0.0;
        for (int i = 0; i < 11; ++i) {
            double predicted = o.residual[i];
            for (int j = 0; j < 11; ++j)
                predicted += o.dq[11 * i + j] * dx[j] + o.dqdot[11 * i + j] * dx[11 + j];
            worst = std::max(worst, std::fabs(ot.residual[i] - predicted));
            change = std::max(change, std::fabs(ot.residual[i] - o.residual[i]));
        }
        EXPECT_GT(change, 10.0 * size) << size;
        EXPECT_LT(worst, 1e-5 * change) << size;
        error[half] = worst;
    }
    EXPECT_GT(error[0] / error[1], 3.0);
    EXPECT_LT(error[0] / error[1], 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Poses, SingularPose,
    ::testing::Values(singular_case{"zero_pose", false, 0.0},
                      singular_case{"zero_pose_thorax_y_first_axis", true, 0.0},
                      singular_case{"first_angle_only", true, 1e-3},
                      singular_case{"first_angle_only_large", true, -0.8}),
    [](const ::testing::TestParamInfo<singular_case>& info) { return info.param.name; });

}  // namespace

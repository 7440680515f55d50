// The derivative outputs against complex-step derivatives of the residual, over random states
// that put the contact points inside or outside the thorax ellipsoid and the conoid ligament
// slack or taut, with fast motion and every external load non-zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

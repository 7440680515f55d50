// The parts of the residual checked against independent forms: the mass matrix against the
// kinetic energy, the velocity terms against the Coriolis terms of the mass matrix, the
// acceleration derivative against the residual itself, the GH force at rest, and the moment
// transform against the derivatives of the Y-Z-Y angles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "complex_step.hpp"
#include "mb_fixture.hpp"
#include "multibody/kinematics.hpp"

using namespace mbtest;
namespace mb = qiv3::mb;

namespace {

std::unique_ptr<mb::chain_geometry<cplx>> complex_geometry(const params_t& p, const double* q,
                                                           const double* dq) {
    mb::chain_constants c;
    mb::form_chain_constants(p.data(), c);
    cplx qc[11];
    for (int i = 0; i < 11; ++i) qc[i] = cplx(q[i], dq ? complex_step * dq[i] : 0.0);
    auto g = std::make_unique<mb::chain_geometry<cplx>>();
    mb::form_chain_geometry(p.data(), c, qc, *g);
    return g;
}

// 1/2 qdot' M qdot against sum 1/2 m v^2 + 1/2 w' I w, with the segment velocities taken
// by complex step of the mass centres and orientations along qdot ([w]x = dA/dt A^T).
TEST(MassMatrix, SymmetricAndEqualToTheKineticEnergy) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(11);
    for (int trial = 0; trial < 5; ++trial) {
        const mb_state s = random_state(rng, 4.0, 0.0);
        const mb_outputs o = call(p, s);
        for (int i = 0; i < 11; ++i)
            for (int j = 0; j < 11; ++j) EXPECT_EQ(o.dqdd[11 * i + j], o.dqdd[11 * j + i]);
        double quad = 0.0;
        for (int i = 0; i < 11; ++i)
            for (int j = 0; j < 11; ++j) quad += -o.dqdd[11 * i + j] * s.qdot[i] * s.qdot[j];

        const auto g = complex_geometry(p, s.q, s.qdot);
        double energy = 0.0;
        for (int i = 1; i <= 6; ++i) {
            const int f = mb::segment_frame[i];
            const double m = p[qiv3::param::segment_mass(i)];
            double v2 = 0.0, Adot[9], A[9];
            for (int k = 0; k < 3; ++k) v2 += std::pow(g->P[i][k].imag() / complex_step, 2);
            for (int k = 0; k < 9; ++k) {
                Adot[k] = g->A[f].m[k].imag() / complex_step;
                A[k] = g->A[f].m[k].real();
            }
            double W[9];  // dA/dt A^T
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    W[3 * a + b] = 0.0;
                    for (int k = 0; k < 3; ++k) W[3 * a + b] += Adot[3 * a + k] * A[3 * b + k];
                }
            const double w[3] = {W[7], W[2], W[3]};
            double Iw[3] = {0, 0, 0};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) Iw[a] += g->I[i](a, b).real() * w[b];
            energy += 0.5 * m * v2 + 0.5 * (w[0] * Iw[0] + w[1] * Iw[1] + w[2] * Iw[2]);
        }
        EXPECT_NEAR(0.5 * quad, energy, 1e-13 * energy) << "trial " << trial;
    }
}

// With a single joint velocity e non-zero, h equals the complete velocity terms of the mass
// matrix, hbar_d = (dM_de/dq_e - 1/2 dM_ee/dq_d) qdot_e^2; with two it does not.
TEST(VelocityTerms, EqualCompleteTermsForOneMovingJointOnly) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(21);
    const mb_state base = random_state(rng, 0.0, 0.0);
    double dM[11][121];  // dM[g] = d mass / d q_g
    for (int gq = 0; gq < 11; ++gq) {
        double e[11] = {};
        e[gq] = 1.0;
        auto g = complex_geometry(p, base.q, e);
        cplx mass[121];
        mb::form_mass_matrix(p.data(), *g, mass);
        for (int k = 0; k < 121; ++k) dM[gq][k] = mass[k].imag() / complex_step;
    }
    auto complete = [&](const double* qdot, double* hbar) {
        for (int d = 0; d < 11; ++d) {
            hbar[d] = 0.0;
            for (int e = 0; e < 11; ++e)
                for (int gq = 0; gq < 11; ++gq)
                    hbar[d] += (dM[gq][11 * d + e] - 0.5 * dM[d][11 * e + gq]) * qdot[e] * qdot[gq];
        }
    };
    for (int e = 0; e < 11; ++e) {
        mb_state s = base;
        s.qdot[e] = 3.0 + e;
        auto eq = complex_equations(p, s, nullptr, nullptr);
        double hbar[11], scale = 0.0;
        complete(s.qdot, hbar);
        for (int d = 0; d < 11; ++d) scale = std::max(scale, std::fabs(hbar[d]));
        for (int d = 0; d < 11; ++d)
            EXPECT_NEAR(eq->h[d].real(), hbar[d], 1e-12 * scale) << "velocity " << e << " row " << d;
    }
    mb_state s = base;
    s.qdot[4] = 3.0;
    s.qdot[8] = -5.0;
    auto eq = complex_equations(p, s, nullptr, nullptr);
    double hbar[11], diff = 0.0, scale = 0.0;
    complete(s.qdot, hbar);
    for (int d = 0; d < 11; ++d) {
        diff = std::max(diff, std::fabs(eq->h[d].real() - hbar[d]));
        scale = std::max(scale, std::fabs(hbar[d]));
    }
    EXPECT_GT(diff, 1e-3 * scale);
}

// The residual is linear in qdd with exactly the coefficients mb_dres_dqdd holds (negated):
// moving one acceleration by one moves the residual by exactly that column, up to the rounding
// of the products and subtractions.
TEST(AccelerationDerivative, IsTheCoefficientTheResidualMultiplies) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(31);
    const mb_state s = random_state(rng, 5.0, 100.0);
    const mb_outputs o = call(p, s);
    for (int e = 0; e < 11; ++e) {
        mb_state t = s;
        t.qdd[e] += 1.0;
        const mb_outputs u = call(p, t);
        for (int d = 0; d < 11; ++d) {
            // twelve roundings in each residual, each at most 1.1e-16 of the partial sums
            double partial = std::fabs(o.residual[d]) + std::fabs(o.dqdd[11 * d + e]);
            for (int k = 0; k < 11; ++k) partial += 2.0 * std::fabs(o.dqdd[11 * d + k] * t.qdd[k]);
            const double ulp = 2.0 * 12.0 * 1.1e-16 * partial;
            EXPECT_NEAR(u.residual[d] - o.residual[d], o.dqdd[11 * d + e], ulp) << d << "," << e;
        }
        EXPECT_LT(o.dqdd[11 * e + e], 0.0);
    }
}

// At rest the GH force is the weight of humerus, forearm and hand in scapula axes, whatever
// the other loads.
TEST(GHForce, AtRestIsTheArmWeightInScapulaAxes) {
    const params_t p = realistic_parameters();
    mb_state s = rest_state();
    s.M[0] = 4.0;
    s.exF[1] = 30.0;
    s.handF[0] = -10.0;
    const mb_outputs o = call(p, s);
    double m = 0.0;
    for (int i = 3; i <= 6; ++i) m += p[qiv3::param::segment_mass(i)];
    const double* A7 = o.frames + 12 * 6 + 3;
    for (int i = 0; i < 3; ++i) {
        double expected = 0.0;
        for (int k = 0; k < 3; ++k) expected += A7[3 * k + i] * m * p[qiv3::param::gravity + k];
        EXPECT_NEAR(o.gh[i], expected, 1e-14 * m * 9.81) << i;
    }
}

// Y-Z-Y angles of a complex E (two_argument_arctan's correction term is constant nearby).
void complex_yzy(const mb::mat3<cplx>& E, cplx phi[3]) {
    auto arctan = [](cplx y, cplx x) {
        const double c = 1.570796326794897;
        auto sgn = [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); };
        return std::atan(y / x) + (c * sgn(y.real())) * (1.0 - sgn(x.real()));
    };
    phi[0] = arctan(E(2, 1), -E(0, 1));
    phi[1] = std::acos(E(1, 1));
    phi[2] = arctan(E(1, 2), E(1, 0));
}

// With only M acting and the chain at rest, each moment does work on its own angle:
// F_d = M1 dphi1/dq_d + M2 dphi2/dq_d + M3 dphi3/dq_d, and rows 10, 11 are zero. Each moment
// alone takes effect too, and without any the residual is zero.
TEST(ThoracohumeralMoments, DoWorkOnTheirOwnYZYAngles) {
    params_t p = realistic_parameters();
    namespace P = qiv3::param;
    for (int i = 0; i < 3; ++i) p[P::gravity + i] = 0.0;
    p[P::scap_thorax_k] = 0.0;
    p[P::conoid_stiffness] = 0.0;
    const double moments[][3] = {
        {1.5, -2.5, 0.7}, {1.5, 0.0, 0.0}, {0.0, -2.5, 0.0}, {-0.0, 0.0, 0.7}, {0.0, 0.0, 0.0},
    };
    for (const auto& M : moments) {
        std::mt19937 rng(41);
        for (int trial = 0; trial < 3; ++trial) {
            mb_state s = random_state(rng, 0.0, 0.0);
            s.exF[1] = 0.0;
            for (double& f : s.handF) f = 0.0;
            for (int k = 0; k < 3; ++k) s.M[k] = M[k];
            SCOPED_TRACE(::testing::Message() << "M = " << M[0] << ", " << M[1] << ", " << M[2]);
            const mb_outputs o = call(p, s);
            double dphi[3][11];
            for (int d = 0; d < 11; ++d) {
                double e[11] = {};
                e[d] = 1.0;
                const auto g = complex_geometry(p, s.q, e);
                cplx phi[3];
                complex_yzy(mb::thoracohumeral_rotation(*g), phi);
                for (int k = 0; k < 3; ++k) dphi[k][d] = phi[k].imag() / complex_step;
                if (d == 0) {
                    for (int k = 0; k < 3; ++k) EXPECT_NEAR(phi[k].real(), o.yzy[k], 1e-14);
                }
            }
            for (int d = 0; d < 11; ++d) {
                const double expected =
                    s.M[0] * dphi[0][d] + s.M[1] * dphi[1][d] + s.M[2] * dphi[2][d];
                EXPECT_NEAR(o.residual[d], expected, 1e-13 * 5.0)
                    << "trial " << trial << " row " << d;
                if (expected == 0.0) {
                    EXPECT_EQ(o.residual[d], 0.0) << "trial " << trial << " row " << d;
                }
            }
            EXPECT_EQ(o.residual[9], 0.0);
            EXPECT_EQ(o.residual[10], 0.0);
        }
    }
}

}  // namespace

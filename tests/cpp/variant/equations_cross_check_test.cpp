// The variant's equations of motion against the 64-bit build's, both in this one program.
//
// The variant has no handF: the hand bears its own weight m_14*gravity instead, and its exF force
// acts along the thorax's Y axis (A_1*y) rather than the world's. So with handF = m_14*gravity
// and exF(2) = 0 the two builds solve the same equations, and with a turned thorax the exF force
// tells them apart. Outputs that no load reaches are the same bit for bit at any loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "build_flavour.hpp"
#include "model.hpp"
#include "multibody/mb_fixture.hpp"

namespace {

using variant_test::build_api;
using variant_test::chain_inputs;
using variant_test::chain_outputs;
using variant_test::full_build;
using variant_test::variant_build;
namespace P = qiv3::param;

constexpr int hand = 6;  // the hand's segment record (segment 14)

double largest(const double* a, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i]));
    return m;
}

bool same_bits(const double* a, const double* b, int n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

// a and b agree to `relative` times the largest magnitude of b, element by element.
void expect_close(const char* what, const double* a, const double* b, int n, double relative) {
    const double tol = relative * largest(b, n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], tol) << what << "[" << i << "]";
}

chain_inputs from_state(const mbtest::mb_state& s) {
    chain_inputs in;
    std::memcpy(in.q, s.q, sizeof in.q);
    std::memcpy(in.qdot, s.qdot, sizeof in.qdot);
    std::memcpy(in.qdd, s.qdd, sizeof in.qdd);
    std::memcpy(in.M, s.M, sizeof in.M);
    std::memcpy(in.exF, s.exF, sizeof in.exF);
    std::memcpy(in.handF, s.handF, sizeof in.handF);
    return in;
}

void set_hand_force_to_hand_weight(const mbtest::params_t& p, chain_inputs& in) {
    for (int i = 0; i < 3; ++i) in.handF[i] = p[P::segment_mass(hand)] * p[P::gravity + i];
}

chain_outputs evaluate(const build_api& b, const mbtest::params_t& p, const chain_inputs& in) {
    chain_outputs o;
    b.evaluate(p.data(), in, o);
    return o;
}

// States from rest to fast motion, each with non-zero M and exF position.
std::vector<chain_inputs> sample_states() {
    std::vector<chain_inputs> states;
    mbtest::mb_state rest = mbtest::rest_state();
    rest.M[0] = 1.5;
    rest.M[2] = -0.7;
    rest.exF[0] = 0.12;
    states.push_back(from_state(rest));
    std::mt19937 rng(4711);
    for (double speed : {0.5, 10.0, 30.0}) states.push_back(from_state(mbtest::random_state(rng, speed, 10 * speed)));
    return states;
}

TEST(BothBuilds, AgreeWhenHandForceIsTheHandsWeightAndExfIsZero) {
    const mbtest::params_t p = mbtest::realistic_parameters();  // thorax turned against the world
    for (chain_inputs in : sample_states()) {
        in.exF[1] = 0.0;
        set_hand_force_to_hand_weight(p, in);
        const chain_outputs v = evaluate(variant_build(), p, in);
        const chain_outputs f = evaluate(full_build(), p, in);
        expect_close("mb_residual", v.residual, f.residual, 11, 1e-12);
        expect_close("mb_dres_dq", v.dq, f.dq, 121, 1e-12);
        expect_close("mb_dres_dqdot", v.dqdot, f.dqdot, 121, 1e-12);
    }
}

// The loads reach only F and its derivative: the mass matrix, the GH force, the contact outputs,
// the frames and the angles are those of the 64-bit build at any handF and exF.
TEST(BothBuilds, OutputsThatNoLoadReachesAreBitwiseTheSame) {
    const mbtest::params_t p = mbtest::realistic_parameters();
    for (const chain_inputs& in : sample_states()) {  // exF(2) and handF non-zero in the moving states
        const chain_outputs v = evaluate(variant_build(), p, in);
        const chain_outputs f = evaluate(full_build(), p, in);
        EXPECT_TRUE(same_bits(v.dqdd, f.dqdd, 121)) << "mb_dres_dqdd";
        EXPECT_TRUE(same_bits(v.gh, f.gh, 3)) << "mb_gh_force";
        EXPECT_TRUE(same_bits(v.contact_forces, f.contact_forces, 6)) << "scapula_contact_forces";
        EXPECT_TRUE(same_bits(v.contact_values, f.contact_values, 2)) << "scapula_contact_values";
        EXPECT_TRUE(same_bits(v.contact_points, f.contact_points, 6)) << "scapula_contact_points";
        EXPECT_TRUE(same_bits(v.frames, f.frames, 156)) << "visualization_frames";
        EXPECT_TRUE(same_bits(v.yzy, f.yzy, 3)) << "yzy_angles";
        expect_close("mb_dres_dqdot", v.dqdot, f.dqdot, 121, 1e-13);
    }
}

// ---- the direction of the exF force -------------------------------------------------------

mbtest::params_t with_thorax_orientation(mbtest::params_t p, double x, double y, double z) {
    mbtest::set3(p, P::joint_vector(1), x, y, z);
    return p;
}

chain_inputs forearm_loaded_state() {
    std::mt19937 rng(99);
    chain_inputs in = from_state(mbtest::random_state(rng, 3.0, 20.0));
    in.exF[0] = 0.15;
    in.exF[1] = 40.0;
    return in;
}

TEST(VariantExf, AlongWorldYWhenTheThoraxIsNotTurned) {
    const mbtest::params_t p = with_thorax_orientation(mbtest::realistic_parameters(), 0.0, 0.0, 0.0);
    chain_inputs in = forearm_loaded_state();
    set_hand_force_to_hand_weight(p, in);
    const chain_outputs v = evaluate(variant_build(), p, in);
    const chain_outputs f = evaluate(full_build(), p, in);
    expect_close("mb_residual", v.residual, f.residual, 11, 1e-12);
    expect_close("mb_dres_dq", v.dq, f.dq, 121, 1e-12);
}

TEST(VariantExf, TurnsWithTheThorax) {
    const mbtest::params_t p = mbtest::realistic_parameters();  // orientation (0.1, -0.2, 0.05)
    chain_inputs in = forearm_loaded_state();
    set_hand_force_to_hand_weight(p, in);
    const chain_outputs v = evaluate(variant_build(), p, in);
    const chain_outputs f = evaluate(full_build(), p, in);
    // A force of 40 N turned by about 0.2 rad moves rows 1 to 10 visibly; exF does not reach
    // DOF 11, so row 11 differs by rounding only.
    double diff = 0.0;
    for (int i = 0; i < 10; ++i) diff = std::max(diff, std::fabs(v.residual[i] - f.residual[i]));
    EXPECT_GT(diff, 1e-3 * largest(f.residual, 11));
    EXPECT_NEAR(v.residual[10], f.residual[10], 1e-12 * largest(f.residual, 11));
    double ddiff = 0.0;
    for (int k = 0; k < 121; ++k) ddiff = std::max(ddiff, std::fabs(v.dq[k] - f.dq[k]));
    EXPECT_GT(ddiff, 1e-3 * largest(f.dq, 121));
}

// Turning the thorax (and with it the whole chain) against the world changes nothing in the
// variant but the direction of gravity relative to the chain: the variant with thorax
// orientation A_1 and gravity g equals the 64-bit build with the thorax upright, gravity A_1^T g,
// handF = m_14 A_1^T g, and the same exF, whose world Y axis is then the thorax's Y axis.
TEST(VariantExf, EqualsTheUprightChainUnderTurnedGravity) {
    const mbtest::params_t turned = mbtest::realistic_parameters();
    for (const chain_inputs& base : sample_states()) {
        chain_inputs in = base;
        in.exF[1] = 25.0;
        const chain_outputs v = evaluate(variant_build(), turned, in);
        double A1[9];  // frame 1's rotation matrix, row by row
        std::memcpy(A1, v.frames + 3, sizeof A1);

        mbtest::params_t upright = with_thorax_orientation(turned, 0.0, 0.0, 0.0);
        double g[3];
        for (int j = 0; j < 3; ++j) {
            g[j] = 0.0;
            for (int i = 0; i < 3; ++i) g[j] += A1[3 * i + j] * turned[P::gravity + i];
        }
        mbtest::set3(upright, P::gravity, g[0], g[1], g[2]);
        set_hand_force_to_hand_weight(upright, in);
        const chain_outputs f = evaluate(full_build(), upright, in);

        expect_close("mb_residual", v.residual, f.residual, 11, 1e-12);
        expect_close("mb_dres_dq", v.dq, f.dq, 121, 1e-12);
        expect_close("mb_dres_dqdot", v.dqdot, f.dqdot, 121, 1e-12);
        expect_close("mb_dres_dqdd", v.dqdd, f.dqdd, 121, 1e-12);
        expect_close("mb_gh_force", v.gh, f.gh, 3, 1e-12);
        // The contact force is the stiff contact (k ~ 2e4, weights ~ 5) times the rounding of
        // the point's position, which differs between the two ways of turning the chain.
        expect_close("scapula_contact_forces", v.contact_forces, f.contact_forces, 6, 1e-10);
        expect_close("yzy_angles", v.yzy, f.yzy, 3, 1e-12);
    }
}

// ---- the hand's own weight ------------------------------------------------------------------

struct hand_change {
    const char* name;
    int at;        // parameter changed
    double delta;  // by this much
};

// In the variant the hand's weight acts, so its mass and mass centre reach all 121 elements of
// mb_dres_dq, at rest and in motion. The 64-bit build (handF zero) has no hand weight: at rest
// they reach nothing, in motion they reach the inertial terms, which have no column 1.
TEST(VariantHandWeight, ReachesEveryElementOfTheAngleDerivative) {
    const hand_change changes[] = {{"mass", P::segment_mass(hand), 0.3},
                                   {"mass_center y", P::segment_mass_center(hand) + 1, -0.02}};
    std::mt19937 rng(5);
    mbtest::mb_state moving = mbtest::random_state(rng, 5.0, 30.0);
    mbtest::mb_state rest = mbtest::rest_state();
    for (mbtest::mb_state* s : {&rest, &moving}) {
        for (double& f : s->handF) f = 0.0;
        s->exF[1] = 0.0;
    }
    const bool at_rest[2] = {true, false};
    const mbtest::mb_state* states[2] = {&rest, &moving};
    for (const hand_change& c : changes) {
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(std::string(c.name) + (at_rest[k] ? ", at rest" : ", moving"));
            const chain_inputs in = from_state(*states[k]);
            const mbtest::params_t p = mbtest::realistic_parameters();
            mbtest::params_t changed = p;
            changed[c.at] += c.delta;

            const chain_outputs v0 = evaluate(variant_build(), p, in);
            const chain_outputs v1 = evaluate(variant_build(), changed, in);
            const chain_outputs f0 = evaluate(full_build(), p, in);
            const chain_outputs f1 = evaluate(full_build(), changed, in);
            double dv[121], df[121];
            for (int e = 0; e < 121; ++e) {
                dv[e] = v1.dq[e] - v0.dq[e];
                df[e] = f1.dq[e] - f0.dq[e];
            }
            const double scale = largest(v0.dq, 121);
            int changed_elements = 0;
            for (int e = 0; e < 121; ++e) {
                if (std::fabs(dv[e]) > 1e-9 * scale) ++changed_elements;
                else ADD_FAILURE() << "variant mb_dres_dq[" << e / 11 << "][" << e % 11 << "] unchanged";
            }
            EXPECT_EQ(changed_elements, 121);
            // the 64-bit build: column 1 only by rounding; nothing at all at rest
            for (int d = 0; d < 11; ++d) EXPECT_LE(std::fabs(df[11 * d]), 1e-13 * scale) << "row " << d;
            if (at_rest[k]) {
                for (int e = 0; e < 121; ++e) EXPECT_EQ(df[e], 0.0) << e;
                for (int d = 0; d < 11; ++d) EXPECT_EQ(f1.residual[d], f0.residual[d]) << d;
                double moved = 0.0;
                for (int d = 0; d < 11; ++d) moved = std::max(moved, std::fabs(v1.residual[d] - v0.residual[d]));
                EXPECT_GT(moved, 1e-3 * largest(v0.residual, 11));
            }
        }
    }
}

// ---- the variant's derivatives --------------------------------------------------------------

// The variant's mb_dres_dq and mb_dres_dqdot are the exact derivatives of its own residual:
// against the complex step of the variant's equations, with a turned thorax, a strong exF, a
// heavy hand and fast motion, so that both of the variant's differences weigh in.
TEST(VariantDerivatives, MatchComplexStepOfTheVariantsResidual) {
    mbtest::params_t p = mbtest::realistic_parameters();
    p[P::segment_mass(hand)] = 3.0;
    std::mt19937 rng(31);
    for (double speed : {0.0, 1.0, 30.0}) {
        SCOPED_TRACE(speed);
        chain_inputs in = from_state(mbtest::random_state(rng, speed, 10.0 * speed + 1.0));
        in.exF[0] = 0.2;
        in.exF[1] = -60.0;
        const chain_outputs v = evaluate(variant_build(), p, in);
        double residual[11], dq[121], dqdot[121];
        variant_build().complex_step(p.data(), in, residual, dq, dqdot);
        expect_close("mb_residual", v.residual, residual, 11, 1e-13);
        expect_close("mb_dres_dq", v.dq, dq, 121, 1e-13);
        const double tol_qdot = 1e-13 * std::max(largest(dqdot, 121), 1e-300);
        for (int e = 0; e < 121; ++e) EXPECT_NEAR(v.dqdot[e], dqdot[e], tol_qdot) << "mb_dres_dqdot[" << e << "]";
    }
}

}  // namespace

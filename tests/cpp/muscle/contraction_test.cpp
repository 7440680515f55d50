// Activation and contraction dynamics: every derivative output against complex-step derivatives
// of the residuals as computed, the branch points, and the NaN behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "muscle.hpp"
#include "muscle_fixture.hpp"
#include "muscle_path.hpp"

using namespace qiv3;
using namespace qiv3_test;

namespace {

// Quiet NaN and infinity used as inputs in NonFiniteInputs, where NaN makes every ordered
// comparison false and infinity times zero gives NaN.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Holds the same outputs as contraction_outputs but in cplx, so the templated
// muscle_contraction_t<cplx> can write every output; complex_step keeps only muscle_force from it.
struct cplx_outputs {
    cplx ce_dres_da, ce_dres_dlce, ce_dres_dlcedot, ce_dres_dl, muscle_force, muscle_force_dl, muscle_force_dlce;
};

// A pennated and an unpennated muscle. The second has lengths that are exact binary fractions,
// so that the branch points eP = 0 and eS = 0 can be hit exactly.
const muscle_properties pennated = make_muscle({0.09, 0.3, 600.0, 10.0, 0.01, 0.04, 0.11, 1.2, 0.1});
// Per the BranchPoints comments, 0.125 is lceopt, 0.25 is lslack and 1.25 is PEEslack, all exact
// in binary. So L = 1.0*0.125 + 0.25 = 0.375 gives eS exactly 0, and lce = 1.25 with no pennation
// gives lf - PEEslack exactly 0.
const muscle_properties unpennated = make_muscle({0.125, 0.0, 400.0, 8.0, 0.015, 0.05, 0.25, 1.25, 0.2});

// One evaluation point. lce is scaled by lceopt in the SEE elongation L - lce*lceopt - lslack, so
// it is in lceopt units while L is an absolute path length; name labels failures through
// SCOPED_TRACE.
struct contraction_state {
    const char* name;
    const muscle_properties* muscle;
    double a, lce, lcedot, L;
};

// Together these states set every flag checked at the end of
// DerivativesMatchComplexStepAcrossBranches. For example, lce = -1.4 with lcedot = -0.6 gives v =
// lcedot*lce/lf > 0, which is the eccentric branch despite the negative lcedot.
const contraction_state states[] = {
    {"concentric, PEE slack, SEE stretched", &pennated, 0.6, 1.0, -2.0, 0.203},
    {"eccentric, PEE and SEE stretched", &pennated, 0.3, 1.3, 1.5, 0.23},
    {"isometric, both slack", &pennated, 0.8, 0.9, 0.0, 0.17},
    {"isometric with lcedot -0.0", &pennated, 0.8, 0.9, -0.0, 0.17},
    {"negative lce, positive lcedot: concentric", &pennated, 0.5, -0.7, 0.8, 0.05},
    {"negative lce, negative lcedot: eccentric, PEE stretched", &pennated, 0.45, -1.4, -0.6, 0.0},
    {"activation 0", &pennated, 0.0, 1.1, -1.0, 0.21},
    {"unpennated near -vmax", &unpennated, 1.0, 1.1, -7.5, 0.4395},
    {"unpennated fast eccentric, SEE slack", &unpennated, 0.2, 0.8, 20.0, 0.3},
    {"unpennated eP = 0 exactly", &unpennated, 0.7, 1.25, 0.5, 0.5},
    {"unpennated eS = 0 exactly", &unpennated, 0.7, 1.0, -1.0, 0.375},
    {"unpennated lce = -1.5: cos = -1", &unpennated, 0.9, -1.5, 2.0, 0.1},
};

// Residual and SEE force with one of the four inputs carrying the complex step.
enum input { in_a, in_lce, in_lcedot, in_L };
// Evaluates the complex template with i*cs_step added to one input, so cs_derivative of each
// result gives its derivative with respect to that input. The enum values index v in the same
// order a, lce, lcedot, L.
void complex_step(const contraction_state& s, input which, cplx& residual, cplx& force) {
    cplx v[4] = {s.a, s.lce, s.lcedot, s.L};
    v[which] += cplx(0.0, cs_step);
    cplx_outputs o;
    residual = muscle_contraction_t<cplx>(*s.muscle, v[0], v[1], v[2], v[3], o);
    force = o.muscle_force;
}

// Derivatives are sums of terms of very different size (the quadratic SEE stiffness is ~5e4);
// compare to a few units of rounding of the larger of the two values, and at least of 1.
::testing::AssertionResult matches_derivative(const char* what, double analytic, double exact) {
    // The floor of 1 makes the tolerance absolute near zero. For example, a stiffness near 5e4
    // allows a difference of 5e-10, while values below 1 allow only 1e-14.
    const double scale = std::fmax(1.0, std::fmax(std::fabs(analytic), std::fabs(exact)));
    if (std::fabs(analytic - exact) <= 1e-14 * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << analytic << " vs exact " << exact
                                         << " (difference " << analytic - exact << ")";
}

TEST(MuscleContraction, DerivativesMatchComplexStepAcrossBranches) {
    bool concentric = false, eccentric = false, pee_slack = false, pee_stretched = false;
    bool see_slack = false, see_stretched = false, negative_lce = false;
    for (const contraction_state& s : states) {
        SCOPED_TRACE(s.name);
        contraction_outputs out;
        // All-ones bytes read as NaN doubles. Any output muscle_contraction fails to write would
        // then fail the equality and tolerance checks below.
        std::memset(&out, 0xff, sizeof out);
        const double residual = muscle_contraction(*s.muscle, s.a, s.lce, s.lcedot, s.L, out);

        cplx r, f;
        complex_step(s, in_a, r, f);
        // The real part of the complex evaluation must reproduce the double residual to relative
        // rounding, which shows that both instantiations compute the same function.
        EXPECT_NEAR(r.real(), residual, 1e-14 * std::fmax(1.0, std::fabs(residual)));
        EXPECT_TRUE(matches_derivative("ce_dres_da", out.ce_dres_da, cs_derivative(r)));
        // A single stepped evaluation gives both the residual and the SEE force derivative with
        // respect to lce. The force derivatives are checked only for lce and L.
        complex_step(s, in_lce, r, f);
        EXPECT_TRUE(matches_derivative("ce_dres_dlce", out.ce_dres_dlce, cs_derivative(r)));
        EXPECT_TRUE(matches_derivative("muscle_force_dlce", out.muscle_force_dlce, cs_derivative(f)));
        complex_step(s, in_lcedot, r, f);
        EXPECT_TRUE(matches_derivative("ce_dres_dlcedot", out.ce_dres_dlcedot, cs_derivative(r)));
        complex_step(s, in_L, r, f);
        EXPECT_TRUE(matches_derivative("ce_dres_dl", out.ce_dres_dl, cs_derivative(r)));
        EXPECT_TRUE(matches_derivative("muscle_force_dl", out.muscle_force_dl, cs_derivative(f)));
        // Exact equality: the step is purely imaginary, so the real part of the force follows the
        // same operations as the double evaluation.
        EXPECT_EQ(out.muscle_force, f.real());

        // Which branches this state visits.
        const double sp = std::sin(s.muscle->pennopt);
        // Repeats the branch tests with the test's own arithmetic. lce/lf is the cosine, and v = 0
        // counts as eccentric, because v < 0.0 is false for both +0 and -0.
        const double lf = std::sqrt(s.lce * s.lce + sp * sp);
        const double v = s.lcedot * (s.lce / lf);
        (v < 0.0 ? concentric : eccentric) = true;
        (lf - s.muscle->PEEslack > 0.0 ? pee_stretched : pee_slack) = true;
        ((s.L - s.lce * s.muscle->lceopt) - s.muscle->lslack > 0.0 ? see_stretched : see_slack) = true;
        negative_lce |= s.lce < 0.0;
    }
    // Every branch must be visited by at least one state. Removing the only state that reaches a
    // branch fails here, even if every derivative check still passes.
    EXPECT_TRUE(concentric && eccentric && pee_slack && pee_stretched && see_slack && see_stretched && negative_lce);
}

TEST(MuscleContraction, BranchPoints) {
    contraction_outputs at, above, below;

    // v = 0, of either sign, takes the eccentric branch. The two branches have the same slope
    // there in exact arithmetic, (fv_gmax - 1)/fv_ecc_constant = (1 + 1/fv_arel)/vmax; with vmax = 13
    // they differ in the last bit, which tells them apart. At lce = 1, a = 1 and no pennation,
    // F1 = cos = 1 and ce_dres_dlcedot = -dF2/dv - 0.001.
    const muscle_properties m13 = make_muscle({0.125, 0.0, 400.0, 13.0, 0.015, 0.05, 0.25, 1.25, 0.2});
    // 1.5 - 1.0 is the fv_gmax - 1 of the comment above, and 0.25 and 13.0 are fv_arel and vmax as
    // given to m13.
    const double eccentric_slope = (1.5 - 1.0) / m13.fv_ecc_constant;
    const double concentric_slope = (1.0 + 1.0 / 0.25) / 13.0;
    // The EXPECT_EQs below can tell the branches apart only if the two slopes differ in at least
    // one bit. This guards against a parameter change that makes them equal.
    ASSERT_NE(eccentric_slope, concentric_slope);
    // Both signed zeros must give the eccentric slope, so a sign-bit test in place of v < 0 would
    // fail here.
    for (double zero : {0.0, -0.0}) {
        muscle_contraction(m13, 1.0, 1.0, zero, 0.4, at);
        EXPECT_EQ(at.ce_dres_dlcedot, -eccentric_slope - 0.001) << zero;
    }
    // A negative velocity as small as -1e-300 already takes the concentric branch, so the switch
    // lies exactly at zero.
    muscle_contraction(m13, 1.0, 1.0, -1e-300, 0.4, below);
    EXPECT_EQ(below.ce_dres_dlcedot, -concentric_slope - 0.001);

    // eS = 0 exactly (L = 1.0*0.125 + 0.25): linear SEE alone, force 0.
    const muscle_properties& m = unpennated;
    muscle_contraction(m, 0.7, 1.0, 0.0, 0.375, at);
    // At eS = 0 the quadratic term adds no slope, so the derivatives come from the linear
    // stiffness kS alone. muscle_force_dlce carries the factor -lceopt because the SEE length
    // falls by lceopt per unit of lce.
    const double kS = 10.0 / m.fmax;
    EXPECT_EQ(at.muscle_force, 0.0);
    EXPECT_EQ(at.ce_dres_dl, kS);
    EXPECT_EQ(at.muscle_force_dl, m.fmax * kS);
    EXPECT_EQ(at.muscle_force_dlce, m.fmax * ((-kS) * m.lceopt));
    // Moving L 2^-40 past the kink turns on the quadratic term, whose slope adds to kS.
    muscle_contraction(m, 0.7, 1.0, 0.0, 0.375 + 0x1p-40, above);
    EXPECT_GT(above.ce_dres_dl, kS);

    // eP = 0 exactly (no pennation, lce = PEEslack): the PEE slope is kP, continuous with both
    // sides.
    muscle_contraction(m, 0.7, 1.25, 0.0, 0.5, at);
    muscle_contraction(m, 0.7, 1.25 + 0x1p-40, 0.0, 0.5, above);
    muscle_contraction(m, 0.7, 1.25 - 0x1p-40, 0.0, 0.5, below);
    // The neighbours lie 2^-40 away, so their slopes differ from the slope at the kink only by the
    // second derivative times that step, which is well inside 1e-9.
    EXPECT_NEAR(at.ce_dres_dlce, above.ce_dres_dlce, 1e-9);
    EXPECT_NEAR(at.ce_dres_dlce, below.ce_dres_dlce, 1e-9);
}

TEST(MuscleContraction, NonFiniteInputs) {
    const muscle_properties& m = pennated;
    const double kS = 10.0 / m.fmax;
    contraction_outputs o;

    // A NaN path length skips the quadratic SEE branch: the slopes stay linear.
    double r = muscle_contraction(m, 0.5, 1.0, 0.3, nan, o);
    EXPECT_TRUE(std::isnan(r));
    EXPECT_TRUE(std::isnan(o.muscle_force));
    EXPECT_EQ(o.ce_dres_dl, kS);
    // Written as fmax*(10/fmax) to match the bits of fmax*kS, which can differ from 10.0.
    EXPECT_EQ(o.muscle_force_dl, m.fmax * (10.0 / m.fmax));
    EXPECT_EQ(o.muscle_force_dlce, m.fmax * ((-kS) * m.lceopt));
    EXPECT_FALSE(std::isnan(o.ce_dres_da));

    // NaN or infinite activation: ce_dres_da is NaN through the zero activation term.
    for (double a : {nan, inf, -inf}) {
        muscle_contraction(m, a, 1.0, 0.3, 0.2, o);
        EXPECT_TRUE(std::isnan(o.ce_dres_da)) << a;
        EXPECT_FALSE(std::isnan(o.muscle_force)) << a;
    }
    // Finite activation: the activation term is a signed zero and leaves -F1*F2*cos alone.
    contraction_outputs o1, o2;
    muscle_contraction(m, 0.25, 1.0, 0.3, 0.2, o1);
    // Activations of 0.25 and 1e300 must give bit-identical ce_dres_da, which shows that the
    // finite activation term contributes only a signed zero.
    muscle_contraction(m, 1e300, 1.0, 0.3, 0.2, o2);
    EXPECT_EQ(o1.ce_dres_da, o2.ce_dres_da);

    // Lce = 0 without pennation: Lf = 0, cos = 0/0. The SEE force does not depend on it.
    r = muscle_contraction(unpennated, 0.5, 0.0, 0.0, 0.3, o);
    EXPECT_TRUE(std::isnan(r));
    EXPECT_TRUE(std::isnan(o.ce_dres_dlce));
    EXPECT_TRUE(std::isfinite(o.muscle_force));
}

// Bit patterns from contraction_reference.py, an independent evaluation in the operation order
// the model fixes. Any regrouping of products, quotients or sums shows up here.
TEST(MuscleContraction, FollowsTheFixedOperationOrder) {
    // Each field is compared bit for bit, so a mathematically equal regrouping inside
    // muscle_contraction fails this test.
    struct golden {
        double in[4];
        double out[8];  // residual, ce_dres_da, _dlce, _dlcedot, _dl, muscle_force, _dl, _dlce
    } cases[] = {
    {{0.6, 1.0, -2.0, 0.203}, {0x1.a4edc86fa98f8p-3, -0x1.be7fc5e1e2280p-2, -0x1.bd57bc1bcad52p+4, -0x1.6bdbd316929cep-4, 0x1.35ef1c117d65ep+8, 0x1.16f4a38061814p+8, 0x1.6b3434e47ef36p+17, -0x1.0581bfaec1cdfp+14}},
    {{0.3, 1.3, 1.5, 0.23}, {0x1.225d11b39dd3cp-3, -0x1.c68151a4483a7p-1, -0x1.c2a12b42b69ecp+4, -0x1.1ed656ac0c100p-6, 0x1.35ef1c117d65ep+8, 0x1.16f4a38061814p+8, 0x1.6b3434e47ef36p+17, -0x1.0581bfaec1cdfp+14}},
    {{0.45, -1.4, -0.6, 0.0}, {0x1.b5bc8fe0fb3e5p+3, 0x1.486b775fddbe4p-1, -0x1.2ad2a537aab65p+7, -0x1.8bc8fb3ccd7a7p-5, 0x1.9d3a30cd5d3b6p+10, 0x1.efe0b57151289p+12, 0x1.e4403130a9419p+19, -0x1.5ca9192d46aa1p+16}},
    {{0.5, -0.7, 0.8, 0.05}, {0x1.79b1e722d35b7p-1, 0x1.18bf685e32781p-1, -0x1.c52b8fc8a3eaep+4, -0x1.b3647528ed680p-4, 0x1.35ef1c117d644p+8, 0x1.16f4a380617e6p+8, 0x1.6b3434e47ef18p+17, -0x1.0581bfaec1ccap+14}},
    {{0.134, 1.112, 4.22, 0.077}, {-0x1.66d46b02610a6p-3, -0x1.42910d4e3eccbp+0, 0x1.255ebf13c3169p-3, -0x1.aaed4121f4c7dp-9, 0x1.1111111111111p-6, -0x1.54af4f0d844d0p+0, 0x1.4000000000000p+3, -0x1.ccccccccccccdp-1}},
    {{0.217, -0.249, -7.535, 0.067}, {0x1.0e257dcd301fbp-4, 0x1.190071668bafep-2, -0x1.306970288da1fp-2, -0x1.6dd87af38ee33p-10, 0x1.1111111111111p-6, -0x1.a5aee631f8a08p-3, 0x1.4000000000000p+3, -0x1.ccccccccccccdp-1}},
    {{0.771, 0.127, 5.765, 0.07}, {-0x1.9c502a06584acp-4, -0x1.f65c2351773afp-4, -0x1.acedf847eb062p-1, -0x1.2c423e47b3c82p-9, 0x1.1111111111111p-6, -0x1.07525460aa64bp-1, 0x1.4000000000000p+3, -0x1.ccccccccccccdp-1}},
    {{0.004, -0.993, -0.98, 0.006}, {0x1.579b889093473p-8, 0x1.2f86968d5945bp+0, -0x1.25cb8343369bcp-9, -0x1.85adf8b7ce876p-10, 0x1.1111111111111p-6, -0x1.2b9f559b3d07ep-3, 0x1.4000000000000p+3, -0x1.ccccccccccccdp-1}},
    };
    for (const golden& c : cases) {
        contraction_outputs o;
        // The order of got follows the layout commented on out.
        const double got[8] = {muscle_contraction(pennated, c.in[0], c.in[1], c.in[2], c.in[3], o),
                               o.ce_dres_da, o.ce_dres_dlce, o.ce_dres_dlcedot, o.ce_dres_dl,
                               o.muscle_force, o.muscle_force_dl, o.muscle_force_dlce};
        for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], c.out[k]) << "output " << k << " at a = " << c.in[0];
    }

    // Activation: residual, act_dres_da (the rate) and act_dres_du, through the muscle loop.
    struct golden_activation {
        double in[3];  // a, adot, u
        double out[3];
    } activation_cases[] = {
    {{0.61, 0.83, 0.37}, {0x1.afae147ae147bp+3, 0x1.a600000000000p+5, -0x1.1600000000000p+5}},
    {{0.05, -1.7, 0.93}, {-0x1.5451eb851eb85p+6, 0x1.7b00000000000p+6, -0x1.4180000000000p+7}},
    };
    // Static storage keeps the model and results out of the test's stack frame. Every field read
    // is set before each call.
    static model_state model;
    model.n_muscles = 1;
    // 24 = 22 + 2*1: with one muscle, x[22] holds lce and x[23] holds activation, which is the
    // layout in which the loop reads them.
    model.n_states = 24;
    model.muscles[0] = pennated;
    static muscle_results r;
    for (const golden_activation& c : activation_cases) {
        double x[24] = {}, xdot[24] = {};
        x[22] = 1.0;
        x[23] = c.in[0];
        xdot[23] = c.in[1];
        // &c.in[2] is the single excitation, and the flag 1 asks for the activation derivatives.
        muscle_loop(model, x, xdot, &c.in[2], 1, r);
        EXPECT_EQ(r.activation_residual[0], c.out[0]);
        EXPECT_EQ(r.act_dres_da[0], c.out[1]);
        EXPECT_EQ(r.act_dres_du[0], c.out[2]);
    }
}

// ---- the muscle loop ------------------------------------------------------------------------

model_state& three_muscle_model() {
    // The static model is rebuilt on every call, so a test that changes it does not affect the
    // next one. The inner exponent lists have one entry per coordinate listed in the second
    // argument.
    static model_state model;
    model.n_muscles = 3;
    // 28 = 22 + 2*3: lce values sit at 22..24 and activations at 25..27.
    model.n_states = 28;
    model.muscles[0] = make_muscle({0.09, 0.3, 600.0, 10.0, 0.01, 0.04, 0.11, 1.2, 0.1}, {0, 3},
                                   {{0.2, {0, 0}}, {0.03, {1, 0}}, {-0.01, {1, 2}}});
    model.muscles[1] = make_muscle({0.125, 0.0, 400.0, 8.0, 0.015, 0.05, 0.25, 1.25, 0.2}, {5},
                                   {{0.4, {0}}, {0.05, {2}}});
    model.muscles[2] = make_muscle({0.07, 0.1, 300.0, 12.0, 0.02, 0.06, 0.12, 1.1, 0.05}, {3, 8, 9},
                                   {{0.19, {0, 0, 0}}, {-0.02, {0, 1, 1}}, {0.01, {2, 0, 1}}});
    return model;
}

// x and xdot of length 28 for the model above.
struct loop_inputs {
    double x[28], xdot[28], u[3];
};
loop_inputs sample_inputs() {
    loop_inputs in;
    // Fills entries 0..21 of x with distinct values from -0.35 to 0.65 and from 0.2 down to -0.3,
    // so that a muscle reading the wrong entries gets a different path.
    for (int i = 0; i < 11; ++i) {
        in.x[i] = 0.1 * (i + 1) - 0.45;
        in.x[11 + i] = 0.2 - 0.05 * i;
        in.xdot[i] = 0.3;
        in.xdot[11 + i] = -0.1;
    }
    // The third muscle has lcedot 0, an isometric point, and activations span 0.05 to 0.9.
    const double lce[3] = {1.0, 0.95, 1.3}, act[3] = {0.4, 0.9, 0.05};
    const double lcedot[3] = {-1.5, 0.7, 0.0}, adot[3] = {2.0, -3.0, 0.5}, u[3] = {0.8, 0.1, 0.05};
    for (int m = 0; m < 3; ++m) {
        in.x[22 + m] = lce[m];
        in.x[25 + m] = act[m];
        in.xdot[22 + m] = lcedot[m];
        in.xdot[25 + m] = adot[m];
        in.u[m] = u[m];
    }
    return in;
}

TEST(MuscleLoop, EachMuscleReadsItsOwnStateElements) {
    const model_state& model = three_muscle_model();
    const loop_inputs in = sample_inputs();
    static muscle_results r;
    muscle_loop(model, in.x, in.xdot, in.u, 1, r);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE("muscle " + std::to_string(m));
        double G[n_dofs], H[n_dofs * n_dofs];
        // The loop must match an independent call per muscle, compared by memcmp for exact bits of
        // the gradient and Hessian, using x[25+m] as activation and x[22+m] as lce.
        const double L = eval_path_polynomial(model.muscles[m], in.x, G, H);
        EXPECT_EQ(r.path_length[m], L);
        EXPECT_EQ(0, std::memcmp(r.path_gradient[m], G, sizeof G));
        EXPECT_EQ(0, std::memcmp(r.path_hessian[m], H, sizeof H));
        contraction_outputs o;
        const double res = muscle_contraction(model.muscles[m], in.x[25 + m], in.x[22 + m], in.xdot[22 + m], L, o);
        EXPECT_EQ(r.contraction_residual[m], res);
        EXPECT_EQ(r.ce_dres_da[m], o.ce_dres_da);
        EXPECT_EQ(r.ce_dres_dlce[m], o.ce_dres_dlce);
        EXPECT_EQ(r.ce_dres_dlcedot[m], o.ce_dres_dlcedot);
        EXPECT_EQ(r.ce_dres_dl[m], o.ce_dres_dl);
        EXPECT_EQ(r.muscle_force[m], o.muscle_force);
        EXPECT_EQ(r.muscle_force_dl[m], o.muscle_force_dl);
        EXPECT_EQ(r.muscle_force_dlce[m], o.muscle_force_dlce);
    }
}

TEST(MuscleLoop, ActivationDerivativesMatchComplexStep) {
    model_state& model = three_muscle_model();
    loop_inputs in = sample_inputs();
    // Setting excitation equal to activation for the third muscle gives the special case checked
    // after the loop.
    in.u[2] = in.x[27];  // u = a for the third muscle
    static muscle_results r;
    muscle_loop(model, in.x, in.xdot, in.u, 1, r);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE("muscle " + std::to_string(m));
        const muscle_properties& mus = model.muscles[m];
        const double a = in.x[25 + m], adot = in.xdot[25 + m], u = in.u[m];
        cplx rate;
        const cplx step(0.0, cs_step);
        // rate is written by the call but not used here. Stepping adot must give a slope of
        // exactly 1, which the checks below compare with act_dres_dadot.
        const double d_a = cs_derivative(activation_residual_t<cplx>(mus, a + step, adot, u, rate));
        const double d_adot = cs_derivative(activation_residual_t<cplx>(mus, a, adot + step, u, rate));
        const cplx res_u = activation_residual_t<cplx>(mus, a, adot, u + step, rate);
        EXPECT_EQ(r.activation_residual[m], res_u.real());
        EXPECT_TRUE(matches_derivative("act_dres_da", r.act_dres_da[m], d_a));
        EXPECT_EQ(r.act_dres_dadot[m], 1.0);
        EXPECT_EQ(d_adot, 1.0);
        EXPECT_TRUE(matches_derivative("act_dres_du", r.act_dres_du[m], cs_derivative(res_u)));
    }
    // u = a: the residual is adot and the excitation slope is -r.
    EXPECT_EQ(r.activation_residual[2], in.xdot[27]);
    EXPECT_EQ(r.act_dres_du[2], -r.act_dres_da[2]);
}

TEST(MuscleLoop, WithoutDerivativeFlagActivationDerivativesAreNotWritten) {
    const model_state& model = three_muscle_model();
    const loop_inputs in = sample_inputs();
    static muscle_results with, without;
    muscle_loop(model, in.x, in.xdot, in.u, 1, with);
    // The 0x5a fill and its copy in before let memcmp detect any byte the flag-0 call writes to
    // the activation derivatives or past the third muscle.
    std::memset(&without, 0x5a, sizeof without);
    static muscle_results before;
    before = without;
    muscle_loop(model, in.x, in.xdot, in.u, 0, without);
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(0, std::memcmp(&without.act_dres_da[m], &before.act_dres_da[m], sizeof(double)));
        EXPECT_EQ(0, std::memcmp(&without.act_dres_dadot[m], &before.act_dres_dadot[m], sizeof(double)));
        EXPECT_EQ(0, std::memcmp(&without.act_dres_du[m], &before.act_dres_du[m], sizeof(double)));
        EXPECT_EQ(without.activation_residual[m], with.activation_residual[m]);
        EXPECT_EQ(without.contraction_residual[m], with.contraction_residual[m]);
        EXPECT_EQ(without.ce_dres_dlce[m], with.ce_dres_dlce[m]);
        EXPECT_EQ(without.muscle_force[m], with.muscle_force[m]);
    }
    // Entries past the loaded muscles are left alone too.
    EXPECT_EQ(0, std::memcmp(&without.muscle_force[3], &before.muscle_force[3], sizeof(double)));
}

TEST(MuscleLoop, QueryModeWithZeroRatesAndExcitations) {
    const model_state& model = three_muscle_model();
    const loop_inputs in = sample_inputs();
    static muscle_results r;
    // zero_vector supplies both the rates and the excitations, so every muscle sees adot = 0,
    // lcedot = 0 and u = 0.
    muscle_loop(model, in.x, zero_vector, zero_vector, 0, r);
    for (int m = 0; m < 3; ++m) {
        const muscle_properties& mus = model.muscles[m];
        // excitation 0: r = 1/tdeact, and with adot 0 the residual is r*a
        EXPECT_EQ(r.activation_residual[m], (1.0 / mus.tdeact) * in.x[25 + m]);
        contraction_outputs o;
        // The contraction residual must equal a direct call with lcedot 0.0 and the path length
        // the loop computed itself.
        EXPECT_EQ(r.contraction_residual[m],
                  muscle_contraction(mus, in.x[25 + m], in.x[22 + m], 0.0, r.path_length[m], o));
    }
}

}  // namespace

// Compiled twice: into the test program as part of this build, and into the other build's
// library with the namespaces renamed (qiv3 and mbtest) and the variant switch flipped. The
// complex-step reference is the multibody tests' own, so it follows this build's loads.
#include "build_flavour.hpp"

#include "multibody/complex_step.hpp"
#include "multibody/mb_fixture.hpp"

namespace qiv3 {
namespace build_flavour {

namespace {

mbtest::mb_state state_of(const variant_test::chain_inputs& in) {
    mbtest::mb_state s;
    for (int i = 0; i < 11; ++i) {
        s.q[i] = in.q[i];
        s.qdot[i] = in.qdot[i];
        s.qdd[i] = in.qdd[i];
    }
    for (int i = 0; i < 3; ++i) s.M[i] = in.M[i];
    for (int i = 0; i < 2; ++i) s.exF[i] = in.exF[i];
    for (int i = 0; i < 3; ++i) s.handF[i] = in.handF[i];
    return s;
}

mbtest::params_t params_of(const double* params) {
    mbtest::params_t p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = params[i];
    return p;
}

}  // namespace

bool takes_hand_force() {
#ifdef QIV3_32BIT
    return false;
#else
    return true;
#endif
}

void evaluate(const double* params, const variant_test::chain_inputs& in,
              variant_test::chain_outputs& out) {
    multibody_dynamics(params, in.q, in.qdot, in.qdd, in.M, in.exF,
#ifndef QIV3_32BIT
                       in.handF,
#endif
                       out.residual, out.dq, out.dqdot, out.dqdd, out.gh, out.contact_forces,
                       out.contact_values, out.contact_points, out.frames, out.yzy);
}

void complex_step(const double* params, const variant_test::chain_inputs& in,
                  double residual[11], double dq[121], double dqdot[121]) {
    const mbtest::params_t p = params_of(params);
    const mbtest::mb_state s = state_of(in);
    mbtest::complex_step_jacobians(p, s, dq, dqdot);
    const auto value = mbtest::complex_equations(p, s, nullptr, nullptr);
    for (int i = 0; i < 11; ++i) residual[i] = value->residual[i].real();
}

}  // namespace build_flavour
}  // namespace qiv3

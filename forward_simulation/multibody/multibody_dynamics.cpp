// The one entry point of the equations of motion: reads its inputs once, evaluates the value
// pass and the derivative passes, and writes each of the 550 output elements once.
#include "multibody_dynamics.hpp"

#include "equations_of_motion.hpp"
#include "kinematics.hpp"
#include "residual_derivatives.hpp"

namespace qiv3 {

// Evaluates everything in two stages: evaluate_equations fills value (geometry, mass matrix,
// residual, GH force, contact), then form_residual_derivatives reuses it for the q and qdot
// columns.
void multibody_dynamics(const double* params, const double* q, const double* qdot,
                        const double* qdd, const double* M, const double* exF,
#ifndef QIV3_32BIT
                        const double* handF,
#endif
                        double* mb_residual, double* mb_dres_dq, double* mb_dres_dqdot,
                        double* mb_dres_dqdd, double* mb_gh_force,
                        double* scapula_contact_forces, double* scapula_contact_values,
                        double* scapula_contact_points, double* visualization_frames,
                        double* yzy_angles) {
    using namespace mb;
    // The passes read these local copies of the angles, rates and accelerations rather than the
    // caller's arrays.
    double qv[11], qdotv[11], qddv[11];
    for (int i = 0; i < 11; ++i) {
        qv[i] = q[i];
        qdotv[i] = qdot[i];
        qddv[i] = qdd[i];
    }
    load_inputs in;
    for (int i = 0; i < 3; ++i) in.M[i] = M[i];
    in.exF[0] = exF[0];
    in.exF[1] = exF[1];
#ifndef QIV3_32BIT
    for (int i = 0; i < 3; ++i) in.handF[i] = handF[i];
#else
    // The 32-bit build takes no hand force, so it is zero here, and the derivative code uses plain
    // weight for the hand under the same switch.
    for (int i = 0; i < 3; ++i) in.handF[i] = 0.0;
#endif

    chain_constants c;
    form_chain_constants(params, c);
    equations_value<double> value;
    evaluate_equations(params, c, qv, qdotv, qddv, in, value);
    double dres_dq[121], dres_dqdot[121];
    // Must follow evaluate_equations, because it reads value.g, value.w, value.trace and
    // value.subtree from that pass.
    form_residual_derivatives(params, value, qdotv, in, dres_dq, dres_dqdot);

    for (int i = 0; i < 11; ++i) mb_residual[i] = value.residual[i];
    for (int i = 0; i < 121; ++i) mb_dres_dq[i] = dres_dq[i];
    for (int i = 0; i < 121; ++i) mb_dres_dqdot[i] = dres_dqdot[i];
    // The residual is F - h - mass*qdd, so its qdd derivative is the negated mass matrix, entry
    // for entry.
    for (int i = 0; i < 121; ++i) mb_dres_dqdd[i] = -value.mass[i];
    for (int i = 0; i < 3; ++i) mb_gh_force[i] = value.gh[i];
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < 3; ++i) {
            scapula_contact_forces[3 * p + i] = value.contact.force[p][i];
            scapula_contact_points[3 * p + i] = value.contact.point[p][i];
        }
        scapula_contact_values[p] = value.contact.value[p];
    }
    // The chain is formed from the thorax origin; the world origins add joint 1's location.
    const double* location = params + param::joint_location(1);
    // Frame k fills the 12-entry row starting at 12*(k-1): world origin, then the nine entries of
    // A_k. Frame 1's chain origin is zero, so its row holds the location alone.
    for (int k = 1; k <= 13; ++k) {
        double* row = visualization_frames + 12 * (k - 1);
        for (int i = 0; i < 3; ++i) row[i] = k == 1 ? location[i] : value.g.O[k][i] + location[i];
        for (int i = 0; i < 9; ++i) row[3 + i] = value.g.A[k].m[i];
    }
    // No clamping inside, so an E(1, 1) rounded past 1 gives NaN in yzy_angles[1].
    yzy_angles_of(value.g.E, yzy_angles);
}

}  // namespace qiv3

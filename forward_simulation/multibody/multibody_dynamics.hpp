// Equations of motion of the 13-frame shoulder-and-arm chain, with their exact derivatives.
//
// One call writes every element of the ten output buffers exactly once and reads none of them.
// Matrices are row-major: element [11*i + j] of an 11x11 block is d(mb_residual[i])/d(var[j]).
// No state survives a call and nothing is allocated.
#pragma once

namespace qiv3 {

void multibody_dynamics(const double* params,  // 174, the model_parameters record
                        const double* q,       // 11
                        const double* qdot,    // 11
                        const double* qdd,     // 11
                        const double* M,       // 3, thoracohumeral moments
                        const double* exF,     // 2, position and size of the forearm force
#ifndef QIV3_32BIT
                        const double* handF,   // 3, force at the hand, world axes
#endif
                        double* mb_residual,             // 11
                        double* mb_dres_dq,              // 121
                        double* mb_dres_dqdot,           // 121
                        double* mb_dres_dqdd,            // 121
                        double* mb_gh_force,             // 3, scapula axes
                        double* scapula_contact_forces,  // 2x3, thorax axes
                        double* scapula_contact_values,  // 2
                        double* scapula_contact_points,  // 2x3, thorax axes
                        double* visualization_frames,    // 13x12
                        double* yzy_angles);             // 3

// The ten output buffers of one call, kept together by the commands that call it.
struct multibody_outputs {
    double mb_residual[11];
    double mb_dres_dq[121];
    double mb_dres_dqdot[121];
    double mb_dres_dqdd[121];
    double mb_gh_force[3];
    double scapula_contact_forces[6];
    double scapula_contact_values[2];
    double scapula_contact_points[6];
    double visualization_frames[156];
    double yzy_angles[3];
};

inline void multibody_dynamics(const double* params, const double* q, const double* qdot, const double* qdd,
                               const double* M, const double* exF,
#ifndef QIV3_32BIT
                               const double* handF,
#endif
                               multibody_outputs& out) {
    multibody_dynamics(params, q, qdot, qdd, M, exF,
#ifndef QIV3_32BIT
                       handF,
#endif
                       out.mb_residual, out.mb_dres_dq, out.mb_dres_dqdot, out.mb_dres_dqdd, out.mb_gh_force,
                       out.scapula_contact_forces, out.scapula_contact_values, out.scapula_contact_points,
                       out.visualization_frames, out.yzy_angles);
}

}  // namespace qiv3

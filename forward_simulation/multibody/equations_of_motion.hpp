// The equations of motion as the residual is defined: generalized forces F, velocity terms h
// and the mass matrix formed explicitly, then F - h first and the eleven mass-matrix products
// subtracted one by one. Templated so that the tests can differentiate it by complex step.
#pragma once

#include "applied_loads.hpp"
#include "inertial_terms.hpp"
#include "kinematics.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

template <class T>
struct equations_value {
    chain_geometry<T> g;
    vec3<T> w[14];              // angular velocities
    T F[11];                    // generalized_forces
    T h[11];                    // velocity_terms
    T mass[121];                // mass_matrix
    T residual[11];             // F - h - mass * qdd
    contact_state<T> contact;   // scapulothoracic contact outputs
    segment_motion<T> motion;   // with the joint accelerations
    vec3<T> gh;                 // multibody GH force, scapula axes
    // what the derivative passes reuse (double only)
    motion_trace trace;                 // accelerations with the joint accelerations
    subtree_wrenches<T> subtree;        // of all loads, inertial ones included: F - h - mass*qdd
};

template <class T>
void evaluate_equations(const double* params, const chain_constants& c, const T* q,
                        const T* qdot, const double* qdd, const load_inputs& in,
                        equations_value<T>& out) {
    form_chain_geometry(params, c, q, out.g);
    form_angular_velocities(out.g, qdot, out.w);

    frame_wrenches<T> applied;
    clear_wrenches(applied);
    add_applied_loads(params, out.g, in, applied, out.contact);
    project_wrenches(out.g, applied, out.F);

    segment_motion<T> velocity_part;
    form_segment_motion(out.g, out.w, qdot, static_cast<const double*>(nullptr), velocity_part);
    frame_wrenches<T> inertial;
    clear_wrenches(inertial);
    add_inertial_loads(params, out.g, velocity_part, inertial);
    T minus_h[11];
    project_wrenches(out.g, inertial, minus_h);
    for (int i = 0; i < 11; ++i) out.h[i] = -minus_h[i];

    form_mass_matrix(params, out.g, out.mass);
    for (int i = 0; i < 11; ++i) {
        T r = out.F[i] - out.h[i];
        for (int e = 0; e < 11; ++e) r = r - out.mass[11 * i + e] * qdd[e];
        out.residual[i] = r;
    }

    form_segment_motion(out.g, out.w, qdot, qdd, out.motion, &out.trace);
    out.gh = gh_force(params, out.g, out.motion.acc);

    // The residual as one sweep (F + inertial forces with the joint accelerations); only its
    // subtree sums are kept, for the derivative passes.
    frame_wrenches<T> total = applied;
    add_inertial_loads(params, out.g, out.motion, total);
    T unused[11];
    project_wrenches(out.g, total, unused, &out.subtree);
}

}  // namespace mb
}  // namespace qiv3

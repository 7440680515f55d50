// Inertial terms of the six moving segments: accelerations, inertial forces and torques (added
// to the frame wrenches), the mass matrix and the multibody part of the GH joint force.
//
// The angular acceleration of frames 1 to 12 holds only its joint-acceleration terms; the hand
// uses the complete one (with beta = sum of w_{j-1} x n_j qdot_j) for its own torque and
// mass-centre offset. That is the model's definition, not an approximation to fix.
//
// G is the scalar of the geometry, T that of the velocities; they may differ (a complex
// step in qdot alone leaves the geometry real).
#pragma once

#include <type_traits>

#include "kinematics.hpp"
#include "model.hpp"
#include "vector_algebra.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

// Mass-centre accelerations and the torques I_s alpha_s + w_f x (I_s w_f) of the six segments.
template <class T>
struct segment_motion {
    vec3<T> acc[7];     // a_s, i = 1..6
    vec3<T> torque[7];  // I_s alpha_s + w_f x (I_s w_f)
};

// Intermediate values of the value pass that the derivative passes reuse.
struct motion_trace {
    vec3<double> a[14];      // origin accelerations
    vec3<double> alpha[14];  // simplified angular accelerations
    vec3<double> beta;       // velocity part of the hand's complete angular acceleration
};

// With qdd null the accelerations are their velocity parts alone. `record`, when given (double
// only), receives the intermediate values.
template <class T, class G, class V>
void form_segment_motion(const chain_geometry<G>& g, const vec3<T> w[14], const V* qdot,
                         const double* qdd, segment_motion<T>& out, motion_trace* record = nullptr) {
    vec3<T> a[14];  // origin accelerations, simplified angular accelerations inside
    vec3<G> alpha[14];
    a[2] = zero_vec3<T>();  // the thorax frame does not move
    if (qdd) alpha[2] = scale(g.n[2], qdd[0]);
    for (int k = 3; k <= 13; ++k) {
        a[k] = a[k - 1] + cross(w[k - 1], cross(w[k - 1], g.r[k]));
        if (qdd) {
            a[k] = a[k] + cross(alpha[k - 1], g.r[k]);
            alpha[k] = k <= 12 ? alpha[k - 1] + scale(g.n[k], qdd[k - 2]) : alpha[12];
        }
    }
    // velocity part of the hand's complete angular acceleration (w_1 = 0, so from j = 3)
    vec3<T> beta = scale(cross(w[2], g.n[3]), qdot[1]);
    for (int j = 4; j <= 12; ++j) beta = beta + scale(cross(w[j - 1], g.n[j]), qdot[j - 2]);
    if constexpr (std::is_same_v<T, double> && std::is_same_v<G, double>) {
        if (record) {
            for (int k = 2; k <= 13; ++k) {
                record->a[k] = a[k];
                if (qdd) record->alpha[k] = alpha[k];
            }
            record->beta = beta;
        }
    }

    for (int i = 1; i <= 6; ++i) {
        const int f = segment_frame[i];
        const auto& d = g.d[i];
        const auto& I = g.I[i];
        vec3<T> acc = a[f] + cross(w[f], cross(w[f], d));
        vec3<T> torque = cross(w[f], mul(I, w[f]));
        if (i == 6) {
            const vec3<T> hand_alpha = qdd ? beta + alpha[13] : beta;
            acc = acc + cross(hand_alpha, d);
            torque = torque + mul(I, hand_alpha);
        } else if (qdd) {
            acc = acc + cross(alpha[f], d);
            torque = torque + mul(I, alpha[f]);
        }
        out.acc[i] = acc;
        out.torque[i] = torque;
    }
}

// Adds the inertial force -m_s a_s at P_s and the inertial torque of each segment to the
// wrench of its frame.
template <class T, class G>
void add_inertial_loads(const double* params, const chain_geometry<G>& g,
                        const segment_motion<T>& motion, frame_wrenches<T>& wr) {
    for (int i = 1; i <= 6; ++i) {
        const int f = segment_frame[i];
        add_force(wr, f, g.d[i], scale(motion.acc[i], -params[param::segment_mass(i)]));
        add_torque(wr, f, -motion.torque[i]);
    }
}

// Mass matrix, M_de = sum over the segments beyond both joints of
// m_s (n_j x (P_s - O_j)).(n_k x (P_s - O_k)) + n_j.(I_s n_k), formed for j <= k and mirrored.
// With q_s = P_s - O_k the sum over s regroups as n_j . (H_k + (O_k - O_j) x p_k), where
// H_k = sum m_s q_s x (n_k x q_s) + I_s n_k and p_k = n_k x sum m_s q_s are the angular and
// linear momenta of the bodies beyond joint k for a unit rate of that joint alone.
template <class G>
void form_mass_matrix(const double* params, const chain_geometry<G>& g, G mass[121]) {
    for (int k = 2; k <= 12; ++k) {
        vec3<G> H = zero_vec3<G>();
        vec3<G> first_moment = zero_vec3<G>();
        for (int i = 1; i <= 6; ++i) {
            if (segment_frame[i] < k) continue;
            const double m = params[param::segment_mass(i)];
            const vec3<G> q = g.P[i] - g.O[k];
            H = H + scale(cross(q, cross(g.n[k], q)), m) + mul(g.I[i], g.n[k]);
            first_moment = first_moment + scale(q, m);
        }
        const vec3<G> p = cross(g.n[k], first_moment);
        const int e = k - 2;
        for (int j = 2; j <= k; ++j) {
            const int d = j - 2;
            const G value = dot(g.n[j], H + cross(g.O[k] - g.O[j], p));
            mass[11 * d + e] = value;
            mass[11 * e + d] = value;
        }
    }
}

// A_7^T sum over humerus, ulna, radius and hand of m_s (gravity - a_s).
template <class G>
vec3<G> gh_force(const double* params, const chain_geometry<G>& g, const vec3<G> seg_acc[7]) {
    const vec3<double> gravity = make_vec3<double>(params + param::gravity);
    vec3<G> sum = zero_vec3<G>();
    for (int i = 3; i <= 6; ++i)
        sum = sum + scale(gravity - seg_acc[i], params[param::segment_mass(i)]);
    return mul_transposed(g.A[7], sum);
}

}  // namespace mb
}  // namespace qiv3

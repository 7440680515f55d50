// Loads gathered per joint frame and their projection onto the degrees of freedom.
//
// The generalized force of the degree of freedom of joint j is the sum over every force G
// acting at X on a body of frame f >= j of G . (n_j x (X - O_j)), plus every torque on such a
// body dotted with n_j. Gathering the loads of each frame as one force and one moment about
// its origin turns this into a single sweep from the hand to the thorax:
//   W_j = W_{j+1} + r_{j+1} x F_{j+1} + (moment of frame j's own loads about O_j),
//   generalized force = n_j . W_j.
// A torque on frame f enters only W_j with j <= f, so the moments M act on rows 1 to 9 alone.
#pragma once

#include "kinematics.hpp"
#include "vector_algebra.hpp"

namespace qiv3 {
namespace mb {

// Frames that carry a body or a load: 4, 7, 10, 11, 12, 13.
constexpr bool loaded_frame[14] = {false, false, false, false, true,  false, false,
                                   true,  false, false, true,  true,  true,  true};

template <class T>
struct frame_wrenches {
    vec3<T> force[14];   // sum of the forces on the bodies of frame k
    vec3<T> moment[14];  // sum of their moments about O_k, torques included
};

template <class T>
inline void clear_wrenches(frame_wrenches<T>& w) {
    for (int k = 1; k <= 13; ++k) {
        if (!loaded_frame[k]) continue;
        w.force[k] = zero_vec3<T>();
        w.moment[k] = zero_vec3<T>();
    }
}

// Force G at the point O_f + offset.
template <class T, class O, class F>
inline void add_force(frame_wrenches<T>& w, int f, const vec3<O>& offset, const vec3<F>& G) {
    w.force[f] = w.force[f] + G;
    w.moment[f] = w.moment[f] + cross(offset, G);
}

template <class T, class M>
inline void add_torque(frame_wrenches<T>& w, int f, const vec3<M>& tau) {
    w.moment[f] = w.moment[f] + tau;
}

// Loads of the subtree beyond joint j: its total force, and its moment about O_j.
template <class T>
struct subtree_wrenches {
    vec3<T> force[14];   // j = 2..13
    vec3<T> moment[14];  // j = 2..12
};

// out[d-1] = generalized force of degree of freedom d. `record`, when given, receives the
// subtree sums (the derivative passes differentiate this sweep).
template <class T, class G>
void project_wrenches(const chain_geometry<G>& g, const frame_wrenches<T>& w, T out[11],
                      subtree_wrenches<T>* record = nullptr) {
    vec3<T> F = w.force[13];
    vec3<T> W = w.moment[13];
    if (record) record->force[13] = F;
    for (int j = 12; j >= 2; --j) {
        W = W + cross(g.r[j + 1], F);
        if (loaded_frame[j]) {
            W = W + w.moment[j];
            F = F + w.force[j];
        }
        out[j - 2] = dot(g.n[j], W);
        if (record) {
            record->force[j] = F;
            record->moment[j] = W;
        }
    }
}

}  // namespace mb
}  // namespace qiv3

// The applied loads on the chain: weights, the hand force, the forearm force, the conoid
// ligament, the scapulothoracic contact and the thoracohumeral moments. Each is added to the
// wrench of the frame that carries its body; none depends on the joint velocities.
#pragma once

#include "kinematics.hpp"
#include "model.hpp"
#include "smooth_functions.hpp"
#include "vector_algebra.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

// The load inputs of one call, copied once at its start.
struct load_inputs {
    double M[3];      // moments about the three Y-Z-Y axes of the humerus in the thorax
    double exF[2];    // position on the ulna and size of the forearm force
    double handF[3];  // force at the hand's mass centre, world axes (zero in the 32-bit build)
};

template <class T>
struct contact_state {
    vec3<T> force[2];  // f_t, thorax axes
    T value[2];        // ellipsoid function
    vec3<T> point[2];  // p_t, thorax axes, from the thorax mass centre
};

// Conoid ligament between the clavicle (frame 4) and the scapula (frame 7), pulling its two
// ends together along the line that joins them.
template <class T>
void add_conoid_ligament(const double* params, const chain_geometry<T>& g, frame_wrenches<T>& w) {
    const vec3<T>& D = g.conoid;  // X_i - X_o, clavicle axes
    using std::sqrt;
    const T L = sqrt(dot(D, D));
    const T s = L - params[param::conoid_length];
    const T Fc = params[param::conoid_stiffness] * smooth_ramp(s, params[param::conoid_eps]);
    const T c = Fc / L;
    const vec3<T> G = mul(g.A[4], scale(D, c));  // on the clavicle end; the scapula end gets -G
    add_force(w, 4, mul(g.A[4], make_vec3<double>(params + param::conoid_origin)), G);
    add_force(w, 7, mul(g.A[7], make_vec3<double>(params + param::conoid_insertion)), -G);
}

// Contact of the two scapular points with the thorax ellipsoid. The force direction is
// measured from the thorax mass centre while the contact value is measured from
// thorax_center; the model defines it so.
template <class T>
void add_scapula_contact(const double* params, const chain_geometry<T>& g, frame_wrenches<T>& w,
                         contact_state<T>& contact) {
    const double* radii = params + param::thorax_radii;
    const double* rho2 = params + param::segment_mass_center(0);
    const double r1s = radii[0] * radii[0], r2s = radii[1] * radii[1], r3s = radii[2] * radii[2];
    const double rs[3] = {r1s, r2s, r3s};
    const double weight[3] = {1.0 + (r2s + r3s) / r1s, 1.0 + (r1s + r3s) / r2s,
                              1.0 + (r1s + r2s) / r3s};
    const double k = params[param::scap_thorax_k];
    const double eps = params[param::scap_thorax_eps];
    const double kw[3] = {-k * weight[0], -k * weight[1], -k * weight[2]};
    const double b[3] = {params[param::thorax_center] - rho2[0],
                         params[param::thorax_center + 1] - rho2[1],
                         params[param::thorax_center + 2] - rho2[2]};
    const int where[2] = {param::TSprojection, param::AIprojection};
    for (int c = 0; c < 2; ++c) {
        const vec3<T> offset = mul(g.A[7], make_vec3<double>(params + where[c]));  // X - O_7
        const vec3<T> pt = mul_transposed(g.A[1], (g.O[7] - g.O[1]) + offset) -
                           make_vec3<double>(rho2);
        T v = -1.0;
        for (int i = 0; i < 3; ++i) {
            const T dev = b[i] - pt[i];
            v = v + dev * dev / rs[i];
        }
        const T eta = smooth_min(v, eps);
        const vec3<T> ft = make_vec3(kw[0] * eta * pt[0], kw[1] * eta * pt[1], kw[2] * eta * pt[2]);
        add_force(w, 7, offset, mul(g.A[1], ft));
        contact.force[c] = ft;
        contact.value[c] = v;
        contact.point[c] = pt;
    }
}

// The torque on the humerus whose projections on the three Y-Z-Y axes are the three moments.
// It divides by nu = sin(phi2), which is exactly zero where E(1, 0) and E(1, 2) are: where the
// humerus's long axis lies along the thorax's Y axis, as at the zero pose. There the quotients
// are 0/0. Without moments the torque is zero whatever the pose, so it is not formed at all:
// the equations stay regular at those poses, and the dual and complex passes, which run this
// same code, get no NaN either. Any other moment, NaN included, goes through the quotients and
// keeps their NaN at those poses.
template <class T>
void add_thoracohumeral_moments(const chain_geometry<T>& g, const double* M, frame_wrenches<T>& w) {
    if (M[0] == 0.0 && M[1] == 0.0 && M[2] == 0.0) return;  // -0.0 too; NaN compares unequal
    const mat3<T>& E = g.E;
    // E(i, j) 0-based; the model's E_ij is E(i-1, j-1).
    const T S = E(1, 0) * E(1, 0) + E(1, 2) * E(1, 2);  // nu^2, exactly zero at the zero pose
    const T zeta1 = E(0, 0) * E(1, 2) - E(0, 2) * E(1, 0);
    const T zeta3 = E(1, 0) * E(2, 2) - E(1, 2) * E(2, 0);
    const T gamma1 = root_quotient(zeta1, S);
    const T gamma3 = root_quotient(zeta3, S);
    const T mu = M[2] - M[0] * E(1, 1);
    const T delta = -E(0, 1) * gamma3 - E(2, 1) * gamma1;
    const vec3<T> Tt = make_vec3((M[1] * E(2, 1) - gamma3 * mu) / delta, T(M[0]),
                                 -((M[1] * E(0, 1) + gamma1 * mu) / delta));
    add_torque(w, 10, mul(g.A[1], Tt));
}

// The point of action of the exF force relative to O_11, and the force.
template <class T>
vec3<T> exf_offset(const chain_geometry<T>& g, const load_inputs& in) {
    return scale(column(g.A[11], 1), -in.exF[0]);  // X_e - O_11 = -exF(1) * (A_11 y)
}

template <class T>
vec3<T> exf_force(const chain_geometry<T>& g, const load_inputs& in) {
#ifdef QIV3_32BIT
    return scale(column(g.A[1], 1), in.exF[1]);  // along the thorax's Y axis
#else
    (void)g;
    return constant_vec3<T>(vec3<double>{{0.0, in.exF[1], 0.0}});  // along the world's Y axis
#endif
}

template <class T>
void add_applied_loads(const double* params, const chain_geometry<T>& g, const load_inputs& in,
                       frame_wrenches<T>& w, contact_state<T>& contact) {
    const double* gravity = params + param::gravity;
    for (int i = 1; i <= 5; ++i) {
        const double m = params[param::segment_mass(i)];
        const vec3<double> weight = {{m * gravity[0], m * gravity[1], m * gravity[2]}};
        add_force(w, segment_frame[i], g.d[i], weight);
    }
#ifdef QIV3_32BIT
    {   // no hand force: the hand bears its own weight
        const double m = params[param::segment_mass(6)];
        const vec3<double> weight = {{m * gravity[0], m * gravity[1], m * gravity[2]}};
        add_force(w, 13, g.d[6], weight);
    }
#else
    add_force(w, 13, g.d[6], make_vec3<double>(in.handF));
#endif
    add_force(w, 11, exf_offset(g, in), exf_force(g, in));
    add_conoid_ligament(params, g, w);
    add_scapula_contact(params, g, w, contact);
    add_thoracohumeral_moments(g, in.M, w);
}

}  // namespace mb
}  // namespace qiv3

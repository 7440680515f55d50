// A plausible shoulder-and-arm parameter set, random states, and a call wrapper that gathers
// the ten outputs of multibody_dynamics.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <random>

#include "model.hpp"
#include "multibody/multibody_dynamics.hpp"

namespace mbtest {

using cplx = std::complex<double>;
using params_t = std::array<double, qiv3::n_model_parameters>;

// Writes three consecutive parameters starting at index `at`; callers pass base indices from
// qiv3::param, and nothing checks that `at + 2` is within the array.
inline void set3(params_t& p, int at, double x, double y, double z) {
    p[at] = x;
    p[at + 1] = y;
    p[at + 2] = z;
}

// Stores the axis scaled to unit length, so the vector must be nonzero. For example, (0, 3, 4) has
// length 5 and is stored as (0, 0.6, 0.8).
inline void set_axis(params_t& p, int joint, double x, double y, double z) {
    const double m = std::sqrt(x * x + y * y + z * z);
    set3(p, qiv3::param::joint_vector(joint), x / m, y / m, z / m);
}

// The six inertia values go into two triples: the diagonal at segment_inertia(i) and the products
// three places later, in the order ixy, iyz, ixz.
inline void set_segment(params_t& p, int i, double mass, double cx, double cy, double cz,
                        double ixx, double iyy, double izz, double ixy, double iyz, double ixz) {
    namespace P = qiv3::param;
    p[P::segment_mass(i)] = mass;
    set3(p, P::segment_mass_center(i), cx, cy, cz);
    set3(p, P::segment_inertia(i), ixx, iyy, izz);
    set3(p, P::segment_inertia(i) + 3, ixy, iyz, ixz);
}

// Thorax frame turned slightly against the world, clavicle about 0.15 m, humerus about 0.3 m,
// forearm about 0.25 m, masses from 0.15 to 2 kg, unit axes in general directions.
inline params_t realistic_parameters() {
    namespace P = qiv3::param;
    // Value-initialising zeroes every parameter, so any index not set below stays 0.
    params_t p{};
    set3(p, P::gravity, 0.0, -9.81, 0.0);
    p[P::scap_thorax_eps] = 0.01;
    p[P::scap_thorax_k] = 2.0e4;
    set3(p, P::thorax_radii, 0.15, 0.2, 0.1);
    set3(p, P::thorax_center, 0.0, -0.14, 0.04);
    set3(p, P::TSprojection, -0.09, -0.01, -0.08);
    set3(p, P::AIprojection, -0.1, -0.12, -0.06);
    p[P::conoid_eps] = 0.002;
    p[P::conoid_stiffness] = 5.0e3;
    p[P::conoid_length] = 0.02;
    set3(p, P::conoid_origin, 0.12, 0.01, -0.02);
    set3(p, P::conoid_insertion, -0.01, 0.01, 0.02);

    set3(p, P::joint_location(1), 0.01, 0.02, 0.03);
    // Joints 1 and 13 take orientation angles rather than axes. They go in through set3, not
    // set_axis, so they are stored as given and not normalised.
    set3(p, P::joint_vector(1), 0.1, -0.2, 0.05);  // orientation
    set3(p, P::joint_location(2), 0.006, 0.007, 0.025);
    set_axis(p, 2, 0.1, 1.0, 0.05);
    set_axis(p, 3, 0.9, -0.1, 0.2);
    set_axis(p, 4, 0.05, 0.2, 1.0);
    set3(p, P::joint_location(5), -0.02, 0.025, 0.145);
    set_axis(p, 5, 0.2, 1.0, -0.1);
    set_axis(p, 6, 1.0, 0.1, 0.3);
    set_axis(p, 7, -0.1, 0.3, 1.0);
    set3(p, P::joint_location(8), -0.01, -0.035, 0.005);
    set_axis(p, 8, 0.05, 1.0, 0.1);
    set_axis(p, 9, 0.1, -0.05, 1.0);
    set_axis(p, 10, 0.0, 1.0, -0.1);
    set3(p, P::joint_location(11), 0.005, -0.29, -0.01);
    set_axis(p, 11, 0.95, 0.1, -0.2);
    set3(p, P::joint_location(12), 0.01, -0.01, 0.02);
    set_axis(p, 12, 0.1, 1.0, 0.15);
    set3(p, P::joint_location(13), 0.0, -0.24, 0.02);
    set3(p, P::joint_vector(13), 0.1, 0.2, -0.1);  // orientation

    set_segment(p, 0, 20.0, 0.0, -0.15, 0.05, 0.5, 0.3, 0.4, 0.01, 0.02, 0.03);
    set_segment(p, 1, 0.15, -0.01, 0.01, 0.07, 1.5e-4, 1.4e-4, 2.0e-5, 1e-6, 2e-6, -1e-6);
    set_segment(p, 2, 0.7, -0.05, -0.04, -0.02, 1.1e-3, 1.0e-3, 9.0e-4, 1e-5, -2e-5, 3e-5);
    set_segment(p, 3, 2.0, 0.002, -0.16, 0.003, 1.2e-2, 2.0e-3, 1.25e-2, 1e-4, -2e-4, 5e-5);
    set_segment(p, 4, 0.6, 0.001, -0.12, 0.01, 4.0e-3, 5.0e-4, 4.2e-3, 2e-5, 3e-5, -1e-5);
    set_segment(p, 5, 0.5, 0.01, -0.12, 0.015, 3.0e-3, 4.0e-4, 3.1e-3, -2e-5, 1e-5, 2e-5);
    set_segment(p, 6, 0.4, 0.0, -0.06, 0.005, 6.0e-4, 2.0e-4, 5.0e-4, 1e-5, -1e-5, 1e-5);
    return p;
}

// Eleven coordinates with their velocities and accelerations, then the moment, forearm and hand
// loads in the sizes multibody_dynamics reads.
struct mb_state {
    double q[11], qdot[11], qdd[11], M[3], exF[2], handF[3];
};

// Draws q, qdot and qdd index by index, then the loads. Changing this order changes the state a
// fixed seed produces. Angles lie within ±0.8, and exF[0] lies within [0, 0.2].
inline mb_state random_state(std::mt19937& rng, double max_velocity, double max_acceleration) {
    std::uniform_real_distribution<double> angle(-0.8, 0.8), unit(-1.0, 1.0);
    mb_state s;
    for (int i = 0; i < 11; ++i) {
        s.q[i] = angle(rng);
        s.qdot[i] = max_velocity * unit(rng);
        s.qdd[i] = max_acceleration * unit(rng);
    }
    for (int i = 0; i < 3; ++i) s.M[i] = 5.0 * unit(rng);
    s.exF[0] = 0.1 + 0.1 * unit(rng);
    s.exF[1] = 20.0 * unit(rng);
    for (int i = 0; i < 3; ++i) s.handF[i] = 15.0 * unit(rng);
    return s;
}

// `s{}` leaves velocities, accelerations and all loads at zero, so only the pose is set.
inline mb_state rest_state() {
    mb_state s{};
    const double q[11] = {-0.3, 0.1, 0.2, 0.3, -0.1, 0.2, 0.4, 0.5, -0.2, 0.6, 0.3};
    for (int i = 0; i < 11; ++i) s.q[i] = q[i];
    return s;
}

// A moving state at a shoulder pose near the one where the humerus's Y-Z-Y angles are singular:
// the first shoulder angle `first`, the other eight `others`, elbow and forearm bent, moving,
// with the forearm and hand loads on and no moments.
inline mb_state shoulder_pose_state(double first, double others) {
    // Velocities run from -2.5 at i = 0 to 2.5 at i = 10. Accelerations cycle through -4, -1, 2, 5
    // as i % 4 goes 0 to 3.
    mb_state s{};
    s.q[0] = first;
    for (int i = 1; i < 9; ++i) s.q[i] = others;
    s.q[9] = 0.7;
    s.q[10] = -0.4;
    for (int i = 0; i < 11; ++i) {
        s.qdot[i] = 0.5 * (i - 5);
        s.qdd[i] = 3.0 * (i % 4) - 4.0;
    }
    s.exF[0] = 0.1;
    s.exF[1] = 5.0;
    s.handF[1] = -4.0;
    return s;
}

// Ten buffers of doubles, 11 + 3·121 + 3 + 6 + 2 + 6 + 156 + 3 = 550 elements. Tests read the
// struct as one contiguous run of 550 doubles, so the members must stay doubles with no padding.
struct mb_outputs {
    double residual[11], dq[121], dqdot[121], dqdd[121], gh[3];
    double contact_forces[6], contact_values[2], contact_points[6], frames[156], yzy[3];
};

// In the QIV3_32BIT build, multibody_dynamics takes no hand force, so handF is passed only when
// that macro is not defined.
inline void call(const params_t& p, const mb_state& s, mb_outputs& o) {
    qiv3::multibody_dynamics(p.data(), s.q, s.qdot, s.qdd, s.M, s.exF,
#ifndef QIV3_32BIT
                             s.handF,
#endif
                             o.residual, o.dq, o.dqdot, o.dqdd, o.gh, o.contact_forces,
                             o.contact_values, o.contact_points, o.frames, o.yzy);
}

// Returns a fresh set of outputs by value, for tests that do not need to prefill the buffers.
inline mb_outputs call(const params_t& p, const mb_state& s) {
    mb_outputs o;
    call(p, s, o);
    return o;
}

}  // namespace mbtest

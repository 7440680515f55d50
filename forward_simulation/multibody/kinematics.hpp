// Joint-chain kinematics: rotations, frame orientations and origins, joint axes, segment mass
// centres and world inertia tensors, angular velocities, and the humerus-in-thorax rotation.
//
// Indices follow the model's numbering: joint k (1..13) has child frame k, degree of
// freedom d (1..11) belongs to joint d+1, so its angle is q[k-2]. Segments are indexed as they
// are stored (0 = thorax, 1..6 = clavicle, scapula, humerus, ulna, radius, hand).
// Every vector is in world axes.
#pragma once

#include <cmath>

#include "dual_vectors.hpp"  // its specialisations must be seen wherever the geometry is
#include "model.hpp"
#include "vector_algebra.hpp"

namespace qiv3 {
namespace mb {

// The frame that carries stored segment i.
constexpr int segment_frame[7] = {1, 4, 7, 10, 11, 12, 13};

// What depends on the parameters alone, formed once per call.
struct chain_constants {
    vec3<double> u[14];   // unit axis of joint k = 2..12, in frame k-1
    mat3<double> R1;      // fixed rotation of joint 1
    mat3<double> R13;     // fixed rotation of joint 13
};

template <class T>
struct chain_geometry {
    T kappa[14], sigma[14];  // cosine and sine of the angle of joint k
    mat3<T> R[14];           // rotation of joint k
    mat3<T> A[14];           // orientation of frame k (columns: its axes)
    vec3<T> O[14];           // origin of frame k
    vec3<T> r[14];           // r_k = O_k - O_{k-1} = A_{k-1} L_k, k = 2..13
    vec3<T> n[14];           // axis of joint k = 2..12
    vec3<T> P[7];            // mass centre of segment i = 1..6
    vec3<T> d[7];            // P_i - O_f(i)
    mat3<T> I[7];            // world inertia tensor of segment i = 1..6
    mat3<T> E;               // thoracohumeral_rotation, humerus frame in thorax axes
    vec3<T> conoid;          // conoid insertion minus origin, clavicle axes
};

// Rx(o1) * Ry(o2) * Rz(o3).
inline mat3<double> fixed_rotation(const double* o) {
    const double k1 = std::cos(o[0]), s1 = std::sin(o[0]);
    const double k2 = std::cos(o[1]), s2 = std::sin(o[1]);
    const double k3 = std::cos(o[2]), s3 = std::sin(o[2]);
    return {{k2 * k3, -k2 * s3, s2,
             k1 * s3 + s1 * s2 * k3, k1 * k3 - s1 * s2 * s3, -s1 * k2,
             s1 * s3 - k1 * s2 * k3, s1 * k3 + k1 * s2 * s3, k1 * k2}};
}

inline void form_chain_constants(const double* params, chain_constants& c) {
    for (int k = 2; k <= 12; ++k) {
        const double* a = params + param::joint_vector(k);
        // Normalised once more, unguarded: a zero axis gives 0/0.
        const double m = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        c.u[k] = {{a[0] / m, a[1] / m, a[2] / m}};
    }
    c.R1 = fixed_rotation(params + param::joint_vector(1));
    c.R13 = fixed_rotation(params + param::joint_vector(13));
}

template <class T>
inline void angle_cos_sin(const T& x, T& c, T& s) {
    using std::cos;
    using std::sin;
    c = cos(x);
    s = sin(x);
}

// Right-handed rotation by the angle with cosine k and sine s about the unit axis u.
// At angle 0 it is the identity exactly (off-diagonal entries are signed zeros).
template <class T>
inline mat3<T> axis_rotation(const vec3<double>& u, const T& k, const T& s) {
    const T v = 1.0 - k;
    const double u11 = u[0] * u[0], u22 = u[1] * u[1], u33 = u[2] * u[2];
    const double u12 = u[0] * u[1], u13 = u[0] * u[2], u23 = u[1] * u[2];
    return {{k + u11 * v, u12 * v - u[2] * s, u13 * v + u[1] * s,
             u12 * v + u[2] * s, k + u22 * v, u23 * v - u[0] * s,
             u13 * v - u[1] * s, u23 * v + u[0] * s, k + u33 * v}};
}

template <class T>
inline mat3<T> as_scalar(const mat3<double>& a) {
    mat3<T> r;
    for (int i = 0; i < 9; ++i) r.m[i] = T(a.m[i]);
    return r;
}

template <class T>
inline mat3<T> inertia_in_world(const mat3<T>& A, const double* j) {
    // J rows (Ixx, Ixy, Ixz), (Ixy, Iyy, Iyz), (Ixz, Iyz, Izz); stored Ixx, Iyy, Izz, Ixy, Iyz, Ixz
    const mat3<double> J = {{j[0], j[3], j[5], j[3], j[1], j[4], j[5], j[4], j[2]}};
    const auto AJ = mul(A, J);
    mat3<T> I;
    for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) {
            I.m[3 * a + b] = AJ.m[3 * a] * A.m[3 * b] + AJ.m[3 * a + 1] * A.m[3 * b + 1] +
                             AJ.m[3 * a + 2] * A.m[3 * b + 2];
            I.m[3 * b + a] = I.m[3 * a + b];
        }
    return I;
}

// Rotation of the humerus frame relative to the thorax frame, from the nine rotations of
// degrees of freedom 1 to 9 alone and in this grouping, so that it is exactly the identity
// when those nine angles are zero (A_1^T A_10 would not be).
template <class T>
mat3<T> thoracohumeral_rotation(const chain_geometry<T>& g) {
    const auto& R = g.R;
    return mul(mul(mul(R[2], mul(R[3], R[4])), mul(mul(R[5], R[6]), R[7])),
               mul(R[8], mul(R[9], R[10])));
}

// The vector from the conoid's clavicle end to its scapula end, in clavicle axes. There it
// depends on degrees of freedom 4 to 6 only, so the ligament length carries no derivative for
// the other angles.
template <class T>
vec3<T> conoid_vector(const double* params, const chain_geometry<T>& g) {
    const vec3<double> L5 = make_vec3<double>(params + param::joint_location(5));
    const vec3<double> L6 = make_vec3<double>(params + param::joint_location(6));
    const vec3<double> L7 = make_vec3<double>(params + param::joint_location(7));
    const auto B = mul(mul(g.R[5], g.R[6]), g.R[7]);  // scapula frame in clavicle axes
    const auto p = L5 + mul(g.R[5], L6 + mul(g.R[6], L7));
    return p + mul(B, make_vec3<double>(params + param::conoid_insertion)) -
           make_vec3<double>(params + param::conoid_origin);
}

constexpr double zero_location[3] = {0.0, 0.0, 0.0};

// The chain, its segments, E and the conoid vector. q holds the eleven angles.
template <class T>
void form_chain_geometry(const double* params, const chain_constants& c, const T* q,
                         chain_geometry<T>& g) {
    g.A[1] = as_scalar<T>(c.R1);
    // Positions are measured from the thorax origin: joints{1}.location enters only the frame
    // origins that are returned, so no other output depends on where the model stands, not
    // even in its rounding.
    g.O[1] = make_vec3<T>(zero_location);
    g.R[1] = g.A[1];
    for (int k = 2; k <= 13; ++k) {
        if (k <= 12) {
            angle_cos_sin(q[k - 2], g.kappa[k], g.sigma[k]);
            g.R[k] = axis_rotation(c.u[k], g.kappa[k], g.sigma[k]);
            g.n[k] = mul(g.A[k - 1], c.u[k]);
        } else {
            g.R[k] = as_scalar<T>(c.R13);
        }
        const vec3<double> L = make_vec3<double>(params + param::joint_location(k));
        g.r[k] = mul(g.A[k - 1], L);
        g.O[k] = g.O[k - 1] + g.r[k];
        g.A[k] = mul(g.A[k - 1], g.R[k]);
    }
    for (int i = 1; i <= 6; ++i) {
        const int f = segment_frame[i];
        g.d[i] = mul(g.A[f], make_vec3<double>(params + param::segment_mass_center(i)));
        g.P[i] = g.O[f] + g.d[i];
        g.I[i] = inertia_in_world(g.A[f], params + param::segment_inertia(i));
    }
    g.E = thoracohumeral_rotation(g);
    g.conoid = conoid_vector(params, g);
}

// Angular velocities: w[1] = 0, w[k] = w[k-1] + n_k * qdot, w[13] = w[12].
template <class T, class G, class V>
void form_angular_velocities(const chain_geometry<G>& g, const V* qdot, vec3<T> w[14]) {
    w[1] = zero_vec3<T>();
    w[2] = scale(g.n[2], qdot[0]);
    for (int k = 3; k <= 12; ++k) w[k] = w[k - 1] + scale(g.n[k], qdot[k - 2]);
    w[13] = w[12];
}

// atan(y/x) + (pi/2)*sgn(y)*(1 - sgn(x)), the quadrant-completing arc tangent of the Y-Z-Y
// angles, with its own values at zero arguments (not atan2's).
double two_argument_arctan(double y, double x);

// Y-Z-Y angles of E = Ry(phi1) Rz(phi2) Ry(phi3).
void yzy_angles_of(const mat3<double>& E, double angles[3]);

}  // namespace mb
}  // namespace qiv3

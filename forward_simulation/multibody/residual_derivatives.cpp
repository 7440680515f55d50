// Each derivative column is one forward-mode pass with dual numbers seeded in one direction,
// through the same load, inertia and projection code as the residual. The inertial part is
// differentiated in its recursive form (accelerations, inertial forces, projections), which
// equals -(mass * qdd + h) exactly, so no derivative of the mass matrix is formed.
//
// The geometry of a joint-angle pass is seeded rather than differentiated through the chain:
// turning joint l turns every frame beyond it rigidly about the axis n_l through O_l, so a
// vector v fixed in those frames has the tangent n_l x v, a point P has n_l x (P - O_l), and an
// inertia tensor I has [n_l]x I - I [n_l]x. These are the exact derivatives of the chain
// (equal to the chain rule through the rotations up to rounding) at a fraction of its cost.
// Whatever does not depend on the angle is left without a tangent, so a NaN among those
// quantities (the moment transform at the zero pose) stays out of the column.
#include "residual_derivatives.hpp"

#include "dual_number.hpp"
#include "dual_vectors.hpp"
#include "inertial_terms.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

namespace {

double tangent(const dual& x) { return x.live ? x.d : 0.0; }

// x fixed in a frame beyond the turning joint: tangent s x x.
dvec turning(const vec3<double>& x, const vec3<double>& s) {
    dvec r = lift(x);
    dv::cross(s.c, x.c, r.d);
    r.live = true;
    return r;
}

// Point P beyond the turning joint at c: tangent s x (P - c).
dvec turning_point(const vec3<double>& P, const vec3<double>& s, const vec3<double>& c) {
    dvec r = lift(P);
    const double arm[3] = {P.c[0] - c.c[0], P.c[1] - c.c[1], P.c[2] - c.c[2]};
    dv::cross(s.c, arm, r.d);
    r.live = true;
    return r;
}

// Orientation beyond the turning joint: tangent [s]x A, column by column.
dmat turning_orientation(const mat3<double>& A, const vec3<double>& s) {
    dmat r = lift(A);
    for (int j = 0; j < 3; ++j) {
        const double col[3] = {A.m[j], A.m[3 + j], A.m[6 + j]};
        double t[3];
        dv::cross(s.c, col, t);
        for (int i = 0; i < 3; ++i) r.d[3 * i + j] = t[i];
    }
    r.live = true;
    return r;
}

// Symmetric inertia beyond the turning joint: tangent [s]x I - I [s]x = S + S^T, S = [s]x I.
dmat turning_inertia(const mat3<double>& I, const vec3<double>& s) {
    dmat r = turning_orientation(I, s);
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            const double sum = r.d[3 * i + j] + r.d[3 * j + i];
            r.d[3 * i + j] = sum;
            r.d[3 * j + i] = sum;
        }
    return r;
}

// The geometry of the pass for the angle of joint l, as the loads, the inertial terms and
// the projections read it: the orientations of frames 1, 4, 7 and 11, the origins of frames
// 1 and 7, every r_k, n_k, segment offset and inertia, E and the conoid vector.
void seed_angle_geometry(const double* params, const chain_geometry<double>& g, int l,
                         chain_geometry<dual>& t) {
    const vec3<double>& s = g.n[l];
    for (int k : {1, 4, 7, 11}) t.A[k] = k >= l ? turning_orientation(g.A[k], s) : lift(g.A[k]);
    t.O[1] = lift(g.O[1]);
    t.O[7] = 7 > l ? turning_point(g.O[7], s, g.O[l]) : lift(g.O[7]);
    for (int k = 2; k <= 13; ++k) t.r[k] = k > l ? turning(g.r[k], s) : lift(g.r[k]);
    for (int k = 2; k <= 12; ++k) t.n[k] = k > l ? turning(g.n[k], s) : lift(g.n[k]);
    for (int i = 1; i <= 6; ++i) {
        const bool moves = segment_frame[i] >= l;
        t.d[i] = moves ? turning(g.d[i], s) : lift(g.d[i]);
        t.I[i] = moves ? turning_inertia(g.I[i], s) : lift(g.I[i]);
    }
    // E = A_1^T A_10 turns with [A_1^T n_l]x for the joints of degrees of freedom 1 to 9
    if (l <= 10) {
        t.E = turning_orientation(g.E, mul_transposed(g.A[1], s));
    } else {
        t.E = lift(g.E);
    }
    // the conoid vector moves only with degrees of freedom 4 to 6 (joints 5 to 7): its
    // scapula end turns about n_l, seen in clavicle axes
    if (l >= 5 && l <= 7) {
        const vec3<double> Xi =
            g.O[7] + mul(g.A[7], make_vec3<double>(params + param::conoid_insertion));
        t.conoid = lift(g.conoid);
        const vec3<double> moved = cross(s, Xi - g.O[l]);
        const vec3<double> in_clavicle = mul_transposed(g.A[4], moved);
        for (int i = 0; i < 3; ++i) t.conoid.d[i] = in_clavicle.c[i];
        t.conoid.live = true;
    } else {
        t.conoid = lift(g.conoid);
    }
}

// Column g of d residual / d q.
void angle_column(const double* params, const equations_value<double>& value,
                  const double* qdot, const double* qdd, const load_inputs& in, int g,
                  double dres_dq[121]) {
    const int l = g + 2;
    chain_geometry<dual> geo;
    seed_angle_geometry(params, value.g, l, geo);
    vec3<dual> w[14];
    form_angular_velocities(geo, qdot, w);

    frame_wrenches<dual> wr;
    clear_wrenches(wr);
    contact_state<dual> contact;
    add_applied_loads(params, geo, in, wr, contact, l);
    segment_motion<dual> motion;
    form_segment_motion(geo, w, qdot, qdd, motion, pass_start{l, l + 1, &value.acceleration_trace});
    add_inertial_loads(params, geo, motion, wr, l);

    dual col[11];
    project_wrenches(geo, wr, col);
    for (int i = 0; i < 11; ++i) dres_dq[11 * i + g] = tangent(col[i]);
}

// Column g of d residual / d qdot: only the velocity terms depend on qdot.
void velocity_column(const double* params, const equations_value<double>& value,
                     const double* qdot, int g, double dres_dqdot[121]) {
    const int l = g + 2;
    const chain_geometry<double>& geometry = value.g;
    dual qdotd[11];
    for (int i = 0; i < 11; ++i) qdotd[i] = dual(qdot[i]);
    qdotd[g] = dual(qdot[g], 1.0);

    vec3<dual> w[14];
    form_angular_velocities(geometry, qdotd, w);
    segment_motion<dual> motion;
    form_segment_motion(geometry, w, qdotd, static_cast<const double*>(nullptr), motion,
                        pass_start{l, l, &value.velocity_trace});
    frame_wrenches<dual> wr;
    clear_wrenches(wr);
    add_inertial_loads(params, geometry, motion, wr, l);

    dual col[11];
    project_wrenches(geometry, wr, col);
    for (int i = 0; i < 11; ++i) dres_dqdot[11 * i + g] = tangent(col[i]);
}

}  // namespace

void form_residual_derivatives(const double* params, const chain_constants&,
                               const equations_value<double>& value, const double*,
                               const double* qdot, const double* qdd, const load_inputs& in,
                               double dres_dq[121], double dres_dqdot[121]) {
    for (int g = 0; g < 11; ++g) angle_column(params, value, qdot, qdd, in, g, dres_dq);
    for (int g = 0; g < 11; ++g) velocity_column(params, value, qdot, g, dres_dqdot);
}

}  // namespace mb
}  // namespace qiv3

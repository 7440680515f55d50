// Exact derivatives of the residual, one column per joint angle and per joint velocity.
//
// The residual is differentiated in its recursive form, F plus the projections of the inertial
// forces and torques with the joint accelerations, which equals F - h - mass*qdd exactly; so
// no derivative of the mass matrix is formed. Each column differentiates the value pass by the
// product rule, reusing its intermediate values (kinematics, accelerations, subtree sums).
//
// Turning the joint of column l turns every frame beyond it rigidly about the axis s = n_l
// through O_l. A vector v fixed in those frames therefore has the tangent s x v, a point P has
// s x (P - O_l), an inertia tensor I has [s]x I - I [s]x, and an angular velocity or
// acceleration w_k (k > l) has s x (w_k - w_l). These equal the chain rule through the joint
// rotations up to rounding and cost a cross product each.
//
// A quantity that does not depend on the column's angle or rate gets no tangent at all (not a
// zero times its value), so a NaN among such quantities (the moment transform with moments
// applied where E is the identity) stays out of the column. The scapulothoracic contact, the
// conoid ligament and the moment transform, whose derivatives have fixed forms, run through
// the same templated code as the value pass, with dual numbers.
#include "residual_derivatives.hpp"

#include "dual_number.hpp"
#include "dual_vectors.hpp"
#include "inertial_terms.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

namespace {

using v3 = vec3<double>;
using m3 = mat3<double>;
constexpr v3 zero = {{0.0, 0.0, 0.0}};

// Tangents of the loads gathered per frame, like frame_wrenches.
struct frame_tangents {
    v3 force[14];
    v3 moment[14];  // about O_k
    bool live[14];
};

void clear_tangents(frame_tangents& t) {
    for (bool& b : t.live) b = false;
}

void add_tangent(frame_tangents& t, int f, const v3& dG, const v3& dM) {
    if (t.live[f]) {
        t.force[f] = t.force[f] + dG;
        t.moment[f] = t.moment[f] + dM;
    } else {
        t.force[f] = dG;
        t.moment[f] = dM;
        t.live[f] = true;
    }
}

// [s]x A, column by column.
m3 turned(const m3& A, const v3& s) {
    m3 r;
    for (int j = 0; j < 3; ++j) {
        const v3 c = cross(s, column(A, j));
        for (int i = 0; i < 3; ++i) r.m[3 * i + j] = c.c[i];
    }
    return r;
}

// [s]x I - I [s]x = S + S^T with S = [s]x I, for a symmetric I.
m3 turned_inertia(const m3& I, const v3& s) {
    m3 r = turned(I, s);
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            const double sum = r.m[3 * i + j] + r.m[3 * j + i];
            r.m[3 * i + j] = sum;
            r.m[3 * j + i] = sum;
        }
    return r;
}

// The sweep of project_wrenches, differentiated:
//   W_j = W_{j+1} + r_{j+1} x F_{j+1} + M_j,  F_j = F_{j+1} + G_j,  residual = n_j . W_j.
// Beyond the turning joint (j > turning) r_j and n_j turn, with tangents dr[j] and dn[j];
// turning = 14 for a column in which the geometry stays put.
void sweep_tangents(const chain_geometry<double>& g, const subtree_wrenches<double>& sub,
                    const frame_tangents& t, int turning, const v3* dr, const v3* dn,
                    double* column) {
    v3 dF = t.live[13] ? t.force[13] : zero;
    v3 dW = t.live[13] ? t.moment[13] : zero;
    for (int j = 12; j >= 2; --j) {
        dW = dW + cross(g.r[j + 1], dF);
        if (j + 1 > turning) dW = dW + cross(dr[j + 1], sub.force[j + 1]);
        if (t.live[j]) {
            dW = dW + t.moment[j];
            dF = dF + t.force[j];
        }
        double v = dot(g.n[j], dW);
        if (j > turning) v = v + dot(dn[j], sub.moment[j]);
        column[11 * (j - 2)] = v;
    }
}

// Contact, ligament and moment transform for the angle of joint l (l <= 10), through the
// templated loads with dual numbers on a seeded geometry: the orientations of frames 1, 4
// and 7, the origins of frames 1 and 7, E and the conoid vector are all they read.
void add_fixed_form_load_tangents(const double* params, const chain_geometry<double>& g,
                                  const load_inputs& in, int l, frame_tangents& t) {
    const v3& s = g.n[l];
    chain_geometry<dual> geo;
    auto orientation = [&](int k) {
        dmat r = lift(g.A[k]);
        if (k >= l) {
            const m3 d = turned(g.A[k], s);
            for (int i = 0; i < 9; ++i) r.d[i] = d.m[i];
            r.live = true;
        }
        return r;
    };
    geo.A[1] = lift(g.A[1]);
    geo.A[4] = orientation(4);
    geo.A[7] = orientation(7);
    geo.O[1] = lift(g.O[1]);
    geo.O[7] = lift(g.O[7]);
    if (7 > l) {
        const v3 d = cross(s, g.O[7] - g.O[l]);
        for (int i = 0; i < 3; ++i) geo.O[7].d[i] = d.c[i];
        geo.O[7].live = true;
    }
    // E = A_1^T A_10 turns with [A_1^T s]x
    geo.E = lift(g.E);
    {
        const m3 d = turned(g.E, mul_transposed(g.A[1], s));
        for (int i = 0; i < 9; ++i) geo.E.d[i] = d.m[i];
        geo.E.live = true;
    }
    // the conoid vector (clavicle axes) moves only with degrees of freedom 4 to 6: its scapula
    // end turns about s
    geo.conoid = lift(g.conoid);
    if (l >= 5 && l <= 7) {
        const v3 Xi = g.O[7] + mul(g.A[7], make_vec3<double>(params + param::conoid_insertion));
        const v3 d = mul_transposed(g.A[4], cross(s, Xi - g.O[l]));
        for (int i = 0; i < 3; ++i) geo.conoid.d[i] = d.c[i];
        geo.conoid.live = true;
    }

    frame_wrenches<dual> wr;
    clear_wrenches(wr);
    if (l <= 7) {
        add_conoid_ligament(params, geo, wr);
        contact_state<dual> contact;
        add_scapula_contact(params, geo, wr, contact);
    }
    add_thoracohumeral_moments(geo, in.M, wr);
    for (int f : {4, 7, 10}) {
        const dvec& G = wr.force[f];
        const dvec& M = wr.moment[f];
        if (!(G.live | M.live)) continue;
        v3 dG = zero, dM = zero;
        if (G.live) dG = {{G.d[0], G.d[1], G.d[2]}};
        if (M.live) dM = {{M.d[0], M.d[1], M.d[2]}};
        add_tangent(t, f, dG, dM);
    }
}

// Column g of d residual / d q: the angle of joint l = g + 2.
void angle_column(const double* params, const equations_value<double>& value,
                  const double* qdot, const load_inputs& in, int g, double* column) {
    const int l = g + 2;
    const chain_geometry<double>& G = value.g;
    const v3* w = value.w;
    const motion_trace& tr = value.trace;
    const v3& s = G.n[l];

    // beyond the joint: r_k, n_k (k > l); w_k, alpha_k (min(k, 12) > l)
    v3 dr[14], dn[14], dw[14], dalpha[14], da[14];
    for (int k = l + 1; k <= 13; ++k) dr[k] = cross(s, G.r[k]);
    for (int k = l + 1; k <= 12; ++k) {
        dn[k] = cross(s, G.n[k]);
        dw[k] = cross(s, w[k] - w[l]);
        dalpha[k] = cross(s, tr.alpha[k] - tr.alpha[l]);
    }
    const bool hand_turns = 12 > l;  // w_13 = w_12, alpha_13 = alpha_12
    if (hand_turns) {
        dw[13] = dw[12];
        dalpha[13] = dalpha[12];
    }

    // origin accelerations: a_k = a_{k-1} + alpha_{k-1} x r_k + w_{k-1} x (w_{k-1} x r_k)
    for (int k = l + 1; k <= 13; ++k) {
        const v3& r = G.r[k];
        const v3& wk = w[k - 1];
        v3 t = cross(tr.alpha[k - 1], dr[k]) + cross(wk, cross(wk, dr[k]));
        if (k - 1 > l) {
            t = t + cross(dalpha[k - 1], r) + cross(dw[k - 1], cross(wk, r)) +
                cross(wk, cross(dw[k - 1], r));
            da[k] = da[k - 1] + t;
        } else {
            da[k] = t;
        }
    }
    // beta = sum of w_{j-1} x n_j qdot_j
    v3 dbeta = zero;
    for (int j = l + 1; j <= 12; ++j) {
        v3 t = cross(w[j - 1], dn[j]);
        if (j - 1 > l) t = t + cross(dw[j - 1], G.n[j]);
        dbeta = dbeta + scale(t, qdot[j - 2]);
    }

    frame_tangents T;
    clear_tangents(T);
    const v3 gravity = make_vec3<double>(params + param::gravity);
    for (int i = 1; i <= 6; ++i) {
        const int f = segment_frame[i];
        if (f < l) continue;
        const v3& d = G.d[i];
        const m3& I = G.I[i];
        const double m = params[param::segment_mass(i)];
        const v3 dd = cross(s, d);
        const m3 dI = turned_inertia(I, s);
        const bool frame_turns = (f <= 12 ? f : 12) > l;  // w_f and alpha_f depend on the angle
        const bool hand = i == 6;
        const v3 alpha = hand ? tr.alpha[13] + tr.beta : tr.alpha[f];
        v3 dalpha_s = frame_turns ? dalpha[f] : zero;
        if (hand) dalpha_s = dalpha_s + dbeta;
        const v3& wf = w[f];

        // a_s = a_f + alpha x d + w_f x (w_f x d)
        v3 dacc = cross(dalpha_s, d) + cross(alpha, dd) + cross(wf, cross(wf, dd));
        if (f > l) dacc = dacc + da[f];
        if (frame_turns) dacc = dacc + cross(dw[f], cross(wf, d)) + cross(wf, cross(dw[f], d));
        // torque I alpha + w_f x (I w_f)
        v3 dtorque = mul(dI, alpha) + mul(I, dalpha_s) + cross(wf, mul(dI, wf));
        if (frame_turns) dtorque = dtorque + cross(dw[f], mul(I, wf)) + cross(wf, mul(I, dw[f]));

        // the force at the mass centre: weight (or, for the hand, handF) plus inertial force
        const v3& acc = value.motion.acc[i];
#ifdef QIV3_32BIT
        const v3 at_mass_centre = scale(gravity - acc, m);
#else
        const v3 at_mass_centre =
            hand ? make_vec3<double>(in.handF) - scale(acc, m) : scale(gravity - acc, m);
#endif
        const v3 dG = scale(dacc, -m);
        add_tangent(T, f, dG, cross(dd, at_mass_centre) + cross(d, dG) - dtorque);
    }
    if (l <= 11) {  // the exF point turns with the ulna; the force does not
        const v3 de = cross(s, exf_offset(G, in));
        add_tangent(T, 11, zero, cross(de, exf_force(G, in)));
    }
    if (l <= 10) add_fixed_form_load_tangents(params, G, in, l, T);

    sweep_tangents(G, value.subtree, T, l, dr, dn, column);
}

// Column g of d residual / d qdot: the rate of joint l = g + 2. Only the velocity terms
// depend on it, through w_k = ... + n_l qdot_l for k >= l.
void velocity_column(const double* params, const equations_value<double>& value,
                     const double* qdot, int g, double* column) {
    const int l = g + 2;
    const chain_geometry<double>& G = value.g;
    const v3* w = value.w;
    const v3& nl = G.n[l];

    v3 da[14];
    for (int k = l + 1; k <= 13; ++k) {
        const v3& r = G.r[k];
        const v3& wk = w[k - 1];
        const v3 t = cross(nl, cross(wk, r)) + cross(wk, cross(nl, r));
        da[k] = k - 1 > l ? da[k - 1] + t : t;
    }
    v3 dbeta = l >= 3 ? cross(w[l - 1], nl) : zero;  // w_1 = 0
    for (int j = l + 1; j <= 12; ++j) dbeta = dbeta + scale(cross(nl, G.n[j]), qdot[j - 2]);

    frame_tangents T;
    clear_tangents(T);
    for (int i = 1; i <= 6; ++i) {
        const int f = segment_frame[i];
        if (f < l) continue;
        const v3& d = G.d[i];
        const m3& I = G.I[i];
        const v3& wf = w[f];
        v3 dacc = cross(nl, cross(wf, d)) + cross(wf, cross(nl, d));
        if (f > l) dacc = dacc + da[f];
        v3 dtorque = cross(nl, mul(I, wf)) + cross(wf, mul(I, nl));
        if (i == 6) {
            dacc = dacc + cross(dbeta, d);
            dtorque = dtorque + mul(I, dbeta);
        }
        const v3 dG = scale(dacc, -params[param::segment_mass(i)]);
        add_tangent(T, f, dG, cross(d, dG) - dtorque);
    }
    sweep_tangents(G, value.subtree, T, 14, nullptr, nullptr, column);
}

}  // namespace

void form_residual_derivatives(const double* params, const equations_value<double>& value,
                               const double* qdot, const load_inputs& in, double dres_dq[121],
                               double dres_dqdot[121]) {
    for (int g = 0; g < 11; ++g) angle_column(params, value, qdot, in, g, dres_dq + g);
    for (int g = 0; g < 11; ++g) velocity_column(params, value, qdot, g, dres_dqdot + g);
}

}  // namespace mb
}  // namespace qiv3

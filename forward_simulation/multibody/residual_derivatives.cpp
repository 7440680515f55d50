// Each derivative column is one forward-mode pass of the chain with a dual number seeded in
// one direction. The inertial part is differentiated in its recursive form (accelerations,
// inertial forces, projections), which equals -(mass * qdd + h) exactly; it needs no
// derivative of the mass matrix. Quantities that do not depend on the direction carry no
// tangent, so a NaN among them (the moment transform at the zero pose) stays out of the
// column.
#include "residual_derivatives.hpp"

#include "dual_number.hpp"
#include "inertial_terms.hpp"
#include "wrenches.hpp"

namespace qiv3 {
namespace mb {

namespace {

double tangent(const dual& x) { return x.live ? x.d : 0.0; }

// Column g of d residual / d q.
void angle_column(const double* params, const chain_constants& c, const double* q,
                  const double* qdot, const double* qdd, const load_inputs& in, int g,
                  double dres_dq[121]) {
    dual qd[11], qdotd[11];
    for (int i = 0; i < 11; ++i) {
        qd[i] = dual(q[i]);
        qdotd[i] = dual(qdot[i]);
    }
    qd[g] = dual(q[g], 1.0);

    chain_geometry<dual> geo;
    form_chain_geometry(params, c, qd, geo);
    vec3<dual> w[14];
    form_angular_velocities(geo, qdotd, w);
    const mat3<dual> E = thoracohumeral_rotation(geo);

    frame_wrenches<dual> wr;
    clear_wrenches(wr);
    contact_state<dual> contact;
    add_applied_loads(params, geo, E, in, wr, contact);
    segment_motion<dual> motion;
    form_segment_motion(geo, w, qdotd, qdd, motion);
    add_inertial_loads(params, geo, motion, wr);

    dual col[11];
    project_wrenches(geo, wr, col);
    for (int i = 0; i < 11; ++i) dres_dq[11 * i + g] = tangent(col[i]);
}

// Column g of d residual / d qdot: only the velocity terms depend on qdot.
void velocity_column(const double* params, const equations_value<double>& value,
                     const double* qdot, int g, double dres_dqdot[121]) {
    dual qdotd[11];
    for (int i = 0; i < 11; ++i) qdotd[i] = dual(qdot[i]);
    qdotd[g] = dual(qdot[g], 1.0);

    vec3<dual> w[14];
    form_angular_velocities(value.g, qdotd, w);
    segment_motion<dual> motion;
    form_segment_motion(value.g, w, qdotd, nullptr, motion);
    frame_wrenches<dual> wr;
    clear_wrenches(wr);
    add_inertial_loads(params, value.g, motion, wr);

    dual col[11];
    project_wrenches(value.g, wr, col);
    for (int i = 0; i < 11; ++i) dres_dqdot[11 * i + g] = tangent(col[i]);
}

}  // namespace

void form_residual_derivatives(const double* params, const chain_constants& c,
                               const equations_value<double>& value, const double* q,
                               const double* qdot, const double* qdd, const load_inputs& in,
                               double dres_dq[121], double dres_dqdot[121]) {
    for (int g = 0; g < 11; ++g) angle_column(params, c, q, qdot, qdd, in, g, dres_dq);
    for (int g = 0; g < 11; ++g) velocity_column(params, value, qdot, g, dres_dqdot);
}

}  // namespace mb
}  // namespace qiv3

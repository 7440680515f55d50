#include "joint_moments.hpp"

#include <cmath>

namespace qiv3 {

namespace {

// The literal derivative updates of one muscle: every DOF row j, every column k.
void add_muscle_derivatives_literal(const muscle_results& muscles, int m, joint_results& r) {
    const double* g = muscles.path_gradient[m];
    const double force = muscles.muscle_force[m];
    const double force_dl = muscles.muscle_force_dl[m];
    for (int j = 0; j < n_dofs; ++j) {
        const double gj = g[j];
        const double* h = muscles.path_hessian[m] + n_dofs * j;
        double* dq = r.joint_moment_dq[j];
        for (int k = 0; k < n_dofs; ++k) dq[k] = (dq[k] - gj * force_dl * g[k]) - h[k] * force;
        r.joint_moment_dlce[j][m] = r.joint_moment_dlce[j][m] - gj * muscles.muscle_force_dlce[m];
    }
}

}  // namespace

// The moments are summed muscle by muscle; every element still receives its terms in muscle
// order, after the passive terms, as in a loop over DOFs with the muscles inside.
//
// tau is summed over every muscle and every DOF: a NaN force reaches all DOFs, and tau enters
// the residual directly, zero signs included.
//
// The derivative updates are restricted, for a muscle whose force, force derivatives and path
// gradient are all finite, to the rows and columns of its path DOFs. Outside them the gradient
// and the Hessian are exactly 0.0, so an update there subtracts a zero from the element and can
// change at most the sign of a zero. Such signs do not show: joint_moment_dq reaches the
// results only through mb_dres_dq + joint_moment_dq in df_dx, where zeros of either sign are
// dropped, and joint_moment_dlce[j][m] outside the path stays exactly +0.0 (0.0 - (+-0.0)).
// A muscle with any non-finite value among those takes the literal updates, so that its NaN
// reaches every element as it does there.
void joint_moment_loop(const model_state& model, const double* x, const muscle_results& muscles,
                       int derivative_flag, joint_results& r) {
    const int n_muscles = model.n_muscles;
    double tau[n_dofs];
    for (int j = 0; j < n_dofs; ++j) {
        const dof_properties& dof = model.dofs[j];
        const double q = x[state_q + j];
        const double qdot = x[state_qdot + j];
        double* dq = r.joint_moment_dq[j];

        if (derivative_flag) {
            for (int k = 0; k < n_dofs; ++k) dq[k] = 0.0;
            double* dlce = r.joint_moment_dlce[j];
            for (int m = 0; m < n_muscles; ++m) dlce[m] = 0.0;
            r.joint_moment_dqdot[j] = 0.0;
        }

        // Weak linear spring towards the middle of the range, and damping.
        double t = (-dof.k_linear) * (q - dof.range_mid) - dof.damping * qdot;
        if (derivative_flag) {
            dq[j] = -dof.k_linear;
            r.joint_moment_dqdot[j] = -dof.damping;
        }

        // Stiff quadratic springs outside the range. The tests are strict, and both can hold
        // when range_min > range_max.
        double d = dof.range_min - q;
        if (d > 0.0) {
            t = t + dof.k_limit * d * d;
            if (derivative_flag) dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }
        d = q - dof.range_max;
        if (d > 0.0) {
            t = t - dof.k_limit * d * d;
            if (derivative_flag) dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }
        tau[j] = t;
    }

    for (int m = 0; m < n_muscles; ++m) {
        const double* g = muscles.path_gradient[m];
        const double force = muscles.muscle_force[m];
        // Every muscle enters every DOF, spanned or not.
        for (int j = 0; j < n_dofs; ++j) tau[j] = tau[j] - g[j] * force;
        if (!derivative_flag) continue;

        const polynomial_programs& programs = model.muscles[m].programs;
        const double force_dl = muscles.muscle_force_dl[m];
        const double force_dlce = muscles.muscle_force_dlce[m];
        bool finite = programs.prepared && std::isfinite(force) && std::isfinite(force_dl) &&
                      std::isfinite(force_dlce);
        const int n = programs.path_dof_set_count;
        const int32_t* set = programs.path_dof_set;
        for (int a = 0; a < n && finite; ++a) finite = std::isfinite(g[set[a]]);
        if (!finite) {
            add_muscle_derivatives_literal(muscles, m, r);
            continue;
        }
        for (int a = 0; a < n; ++a) {
            const int j = set[a];
            const double gj = g[j];
            const double* h = muscles.path_hessian[m] + n_dofs * j;
            double* dq = r.joint_moment_dq[j];
            for (int b = 0; b < n; ++b) {
                const int k = set[b];
                dq[k] = (dq[k] - gj * force_dl * g[k]) - h[k] * force;
            }
            r.joint_moment_dlce[j][m] = r.joint_moment_dlce[j][m] - gj * force_dlce;
        }
    }
    for (int j = 0; j < n_dofs; ++j) r.joint_moment[j] = tau[j];
}

}  // namespace qiv3

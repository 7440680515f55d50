#include "joint_moments.hpp"

namespace qiv3 {

void joint_moment_loop(const model_state& model, const double* x, const muscle_results& muscles,
                       int derivative_flag, joint_results& r) {
    const int n_muscles = model.n_muscles;
    for (int j = 0; j < n_dofs; ++j) {
        const dof_properties& dof = model.dofs[j];
        const double q = x[state_q + j];
        const double qdot = x[state_qdot + j];
        double* dq = r.joint_moment_dq[j];
        double* dlce = r.joint_moment_dlce[j];

        if (derivative_flag) {
            for (int k = 0; k < n_dofs; ++k) dq[k] = 0.0;
            for (int m = 0; m < n_muscles; ++m) dlce[m] = 0.0;
            r.joint_moment_dqdot[j] = 0.0;
        }

        // Weak linear spring towards the middle of the range, and damping.
        double tau = (-dof.k_linear) * (q - dof.range_mid) - dof.damping * qdot;
        if (derivative_flag) {
            dq[j] = -dof.k_linear;
            r.joint_moment_dqdot[j] = -dof.damping;
        }

        // Stiff quadratic springs outside the range. The tests are strict, and both can hold
        // when range_min > range_max.
        double d = dof.range_min - q;
        if (d > 0.0) {
            tau = tau + dof.k_limit * d * d;
            if (derivative_flag) dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }
        d = q - dof.range_max;
        if (d > 0.0) {
            tau = tau - dof.k_limit * d * d;
            if (derivative_flag) dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }

        // Every muscle enters every DOF, spanned or not: a NaN force reaches all of them.
        for (int m = 0; m < n_muscles; ++m) {
            const double gj = muscles.path_gradient[m][j];
            const double force = muscles.muscle_force[m];
            tau = tau - gj * force;
            if (derivative_flag) {
                const double* g = muscles.path_gradient[m];
                const double* h = muscles.path_hessian[m] + n_dofs * j;
                const double force_dl = muscles.muscle_force_dl[m];
                for (int k = 0; k < n_dofs; ++k) dq[k] = (dq[k] - gj * force_dl * g[k]) - h[k] * force;
                dlce[m] = dlce[m] - gj * muscles.muscle_force_dlce[m];
            }
        }
        r.joint_moment[j] = tau;
    }
}

}  // namespace qiv3

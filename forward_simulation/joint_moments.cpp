#include "joint_moments.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// tau[j] = tau[j] - g[j] * force for every DOF j and every muscle, muscle after muscle, with the
// 11 sums held in registers throughout.
void subtract_muscle_moments(double* tau, const muscle_results& muscles, int n_muscles) {
#if defined(__SSE2__)
    __m128d t0 = _mm_loadu_pd(tau), t1 = _mm_loadu_pd(tau + 2), t2 = _mm_loadu_pd(tau + 4);
    __m128d t3 = _mm_loadu_pd(tau + 6), t4 = _mm_loadu_pd(tau + 8);
    double t5 = tau[10];
    for (int m = 0; m < n_muscles; ++m) {
        const double* g = muscles.path_gradient[m];
        const double force = muscles.muscle_force[m];
        const __m128d f2 = _mm_set1_pd(force);
        t0 = _mm_sub_pd(t0, _mm_mul_pd(_mm_loadu_pd(g), f2));
        t1 = _mm_sub_pd(t1, _mm_mul_pd(_mm_loadu_pd(g + 2), f2));
        t2 = _mm_sub_pd(t2, _mm_mul_pd(_mm_loadu_pd(g + 4), f2));
        t3 = _mm_sub_pd(t3, _mm_mul_pd(_mm_loadu_pd(g + 6), f2));
        t4 = _mm_sub_pd(t4, _mm_mul_pd(_mm_loadu_pd(g + 8), f2));
        t5 = t5 - g[10] * force;
    }
    _mm_storeu_pd(tau, t0);
    _mm_storeu_pd(tau + 2, t1);
    _mm_storeu_pd(tau + 4, t2);
    _mm_storeu_pd(tau + 6, t3);
    _mm_storeu_pd(tau + 8, t4);
    tau[10] = t5;
#else
    for (int m = 0; m < n_muscles; ++m)
        for (int j = 0; j < n_dofs; ++j) tau[j] = tau[j] - muscles.path_gradient[m][j] * muscles.muscle_force[m];
#endif
}

// dq[k] = (dq[k] - gj_force_dl * g[k]) - h[k] * force for the 11 columns k, where
// gj_force_dl = g[j] * force_dl is the left-hand product of g[j] * force_dl * g[k].
inline void update_row(double* dq, double gj_force_dl, const double* g, const double* h, double force) {
    int k = 0;
#if defined(__SSE2__)
    const __m128d a2 = _mm_set1_pd(gj_force_dl);
    const __m128d f2 = _mm_set1_pd(force);
#pragma GCC unroll 5
    for (; k + 1 < n_dofs; k += 2) {
        const __m128d d = _mm_sub_pd(_mm_loadu_pd(dq + k), _mm_mul_pd(a2, _mm_loadu_pd(g + k)));
        _mm_storeu_pd(dq + k, _mm_sub_pd(d, _mm_mul_pd(_mm_loadu_pd(h + k), f2)));
    }
#endif
    for (; k < n_dofs; ++k) dq[k] = (dq[k] - gj_force_dl * g[k]) - h[k] * force;
}

}  // namespace

// The moments, and then their derivatives, are summed muscle by muscle; every element still
// receives its terms in muscle order, after the passive terms, as in a loop over DOFs with the
// muscles inside.
//
// tau is summed over every muscle and every DOF: a NaN force reaches all DOFs, and tau enters
// the residual directly, zero signs included.
//
// The derivative updates are restricted, for a muscle whose force, force derivatives and path
// gradient are all finite, to the rows of its path DOFs. Outside its path the gradient and the
// Hessian are exactly 0.0, so an update there subtracts a zero from the element and can change
// at most the sign of a zero. Such signs do not show: joint_moment_dq reaches the results only through
// mb_dres_dq + joint_moment_dq in df_dx, where zeros of either sign are dropped, and
// joint_moment_dlce[j][m] outside the path stays exactly +0.0 (0.0 - (+-0.0)). A muscle with
// any non-finite value among those takes the literal updates, so that its NaN reaches every
// element as it does there.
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

    // Every muscle enters every DOF, spanned or not.
    subtract_muscle_moments(tau, muscles, n_muscles);
    for (int j = 0; j < n_dofs; ++j) r.joint_moment[j] = tau[j];
    if (!derivative_flag) return;

    for (int m = 0; m < n_muscles; ++m) {
        const double* g = muscles.path_gradient[m];
        const double force = muscles.muscle_force[m];
        const polynomial_programs& programs = model.muscles[m].programs;
        const double force_dl = muscles.muscle_force_dl[m];
        const double force_dlce = muscles.muscle_force_dlce[m];
        const int n = programs.path_dof_set_count;
        const int32_t* set = programs.path_dof_set;
        // v * 0.0 is NaN exactly when v is infinite or NaN, and every sum with a NaN is NaN.
        double nonfinite = (force * 0.0 + force_dl * 0.0) + force_dlce * 0.0;
        for (int a = 0; a < n; ++a) nonfinite = nonfinite + g[set[a]] * 0.0;
        if (!programs.prepared || nonfinite != nonfinite) {
            add_muscle_derivatives_literal(muscles, m, r);
            continue;
        }
        // The rows of the path DOFs, every column: straight code for the whole row costs less
        // than finding the path's columns in it.
        for (int a = 0; a < n; ++a) {
            const int j = set[a];
            const double gj = g[j];
            update_row(r.joint_moment_dq[j], gj * force_dl, g, muscles.path_hessian[m] + n_dofs * j, force);
            r.joint_moment_dlce[j][m] = r.joint_moment_dlce[j][m] - gj * force_dlce;
        }
    }
}

}  // namespace qiv3

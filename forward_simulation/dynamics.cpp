// "Dynamics": the residual f(x, xdot, u) of the implicit model and its dense outputs.
#include <cstring>

#include "gateway.hpp"
#include "jacobians.hpp"
#include "joint_moments.hpp"
#include "model.hpp"
#include "multibody/multibody_dynamics.hpp"
#include "muscle.hpp"
#include "gh_direction.hpp"
#include "muscle_path.hpp"

namespace qiv3 {

namespace {

// Per-call working storage, file-static because the path Hessians alone are 200 x 121 doubles.
// Nothing here carries over between calls: every element that a call reads it has written.
muscle_results muscles;
joint_results joints;

multibody_outputs mb;

double directions[max_muscles][3];

mxArray* column_copy(const double* values, int rows, int cols) {
    mxArray* a = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
    std::memcpy(mxGetPr(a), values, sizeof(double) * static_cast<size_t>(rows * cols));
    return a;
}

}  // namespace

void dynamics_command(const double* x, const double* xdot, const double* u, int derivative_flag, int out5,
                      int out6, int out7, int nrhs, const mxArray* prhs[], mxArray* plhs[]) {
    const model_state& model = qiv3::model();
    const int n_mus = model.n_muscles;

    muscle_loop(model, x, xdot, u, derivative_flag, muscles);
    joint_moment_loop(model, x, muscles, derivative_flag, joints);

    // Optional loads, read after the joint moments; absent ones act as zeros.
    double moments[3] = {0.0, 0.0, 0.0};
    double exF[2] = {0.0, 0.0};
    if (nrhs > 4) {
        const double* M = get_input_vector(prhs, 5, 5);
        moments[0] = M[0];
        moments[1] = M[1];
        moments[2] = M[2];
        joints.joint_moment[9] = joints.joint_moment[9] + M[3];
        joints.joint_moment[10] = joints.joint_moment[10] + M[4];
    }
    if (nrhs > 5) {
        const double* e = get_input_vector(prhs, 6, 2);
        exF[0] = e[0];
        exF[1] = e[1];
    }
#ifndef QIV3_32BIT
    double handF[3] = {0.0, 0.0, 0.0};
    if (nrhs > 6) {
        const double* h = get_input_vector(prhs, 7, 3);
        handF[0] = h[0];
        handF[1] = h[1];
        handF[2] = h[2];
    }
#endif

    multibody_dynamics(model.model_parameters, x, x + 11, xdot + 11, moments, exF,
#ifndef QIV3_32BIT
                       handF,
#endif
                       mb);

    // Outputs 5, 6, 7 first, then the residual, then the Jacobians.
    if (out5) {
        mxArray* a = column_copy(mb.mb_gh_force, 3, 1);
        double* gh_force = mxGetPr(a);
        gh_force_directions(model, x, directions);
        for (int m = 0; m < n_mus; ++m) {
            if (model.muscles[m].crossesGH != 1) continue;
            const double* d = directions[m];
            for (int k = 0; k < 3; ++k) gh_force[k] = gh_force[k] + muscles.muscle_force[m] * d[k];
        }
        plhs[4] = a;
    }
    // Column p of the 3 x 2 result is row p of the row-major contact forces: the same order.
    if (out6) plhs[5] = column_copy(mb.scapula_contact_forces, 3, 2);
    if (out7) plhs[6] = column_copy(mb.yzy_angles, 3, 1);

    mxArray* residual = mxCreateDoubleMatrix(static_cast<mwSize>(model.n_states), 1, mxREAL);
    double* f = mxGetPr(residual);
    for (int j = 0; j < n_dofs; ++j) f[j] = x[11 + j] - xdot[j];
    for (int j = 0; j < n_dofs; ++j) f[11 + j] = mb.mb_residual[j] + joints.joint_moment[j];
    for (int m = 0; m < n_mus; ++m) f[22 + m] = muscles.contraction_residual[m];
    for (int m = 0; m < n_mus; ++m) f[22 + n_mus + m] = muscles.activation_residual[m];
    plhs[0] = residual;

    if (!derivative_flag) return;
    create_jacobians(model, muscles, joints, mb.mb_dres_dq, mb.mb_dres_dqdot, mb.mb_dres_dqdd, plhs);
}

}  // namespace qiv3

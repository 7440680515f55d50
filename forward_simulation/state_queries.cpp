// The six commands that evaluate the model at a state x alone: "Musclelengths", "Momentarms",
// "Muscleforces", "Jointmoments", "Visualization" and "Scapulacontact".
//
// They run the stages of "Dynamics" in the same order, with xdot, u and the external loads all
// zero, and return as soon as their own stage has its result.
#include "gateway.hpp"
#include "joint_moments.hpp"
#include "model.hpp"
#include "multibody/multibody_dynamics.hpp"
#include "muscle.hpp"

namespace qiv3 {

namespace {

// Per-call working storage. File-static because the path Hessians alone are 200 x 121 doubles;
// every element a call reads has been written earlier in the same call.
muscle_results muscles;
joint_results joints;

multibody_outputs mb;

mxArray* muscle_column(const model_state& model, const double* values) {
    mxArray* result = mxCreateDoubleMatrix(static_cast<mwSize>(model.n_muscles), 1, mxREAL);
    double* out = mxGetPr(result);
    for (int m = 0; m < model.n_muscles; ++m) out[m] = values[m];
    return result;
}

// Moment arms, -path_gradient, as a sparse n_muscles x 11 matrix in compressed-column form.
// Entries that are exactly zero are never stored (a muscle has none off its own path DOFs), so
// total_path_dofs is room enough; a NaN is not equal to 0.0 and is stored.
mxArray* moment_arms(const model_state& model) {
    mxArray* result = mxCreateSparse(static_cast<mwSize>(model.n_muscles), static_cast<mwSize>(n_dofs),
                                     static_cast<mwSize>(model.total_path_dofs), mxREAL);
    double* pr = mxGetPr(result);
    mwIndex* ir = mxGetIr(result);
    mwIndex* jc = mxGetJc(result);
    mwIndex count = 0;
    for (int j = 0; j < n_dofs; ++j) {
        jc[j] = count;
        for (int m = 0; m < model.n_muscles; ++m) {
            const double g = muscles.path_gradient[m][j];
            if (g != 0.0) {
                ir[count] = static_cast<mwIndex>(m);
                pr[count] = -g;
                ++count;
            }
        }
    }
    jc[n_dofs] = count;
    return result;
}

}  // namespace

void state_query_command(state_query command, const double* x, mxArray* plhs[]) {
    const model_state& model = qiv3::model();

    // Muscle stage; xdot and u are zero.
    muscle_loop(model, x, zero_vector, zero_vector, 0, muscles);
    switch (command) {
        case state_query::Musclelengths: plhs[0] = muscle_column(model, muscles.path_length); return;
        case state_query::Momentarms: plhs[0] = moment_arms(model); return;
        case state_query::Muscleforces: plhs[0] = muscle_column(model, muscles.muscle_force); return;
        default: break;
    }

    // Joint-moment stage, without any external moment.
    joint_moment_loop(model, x, muscles, 0, joints);
    if (command == state_query::Jointmoments) {
        mxArray* result = mxCreateDoubleMatrix(static_cast<mwSize>(n_dofs), 1, mxREAL);
        double* out = mxGetPr(result);
        for (int j = 0; j < n_dofs; ++j) out[j] = joints.joint_moment[j];
        plhs[0] = result;
        return;
    }

    // Multibody stage: qdd (the rates of qdot in a zero xdot) and every load are zero.
    multibody_dynamics(model.model_parameters, x + state_q, x + state_qdot, zero_vector + state_qdot,
                       zero_vector, zero_vector,
#ifndef QIV3_32BIT
                       zero_vector,
#endif
                       mb);

    if (command == state_query::Visualization) {
        // Row i of the row-major frames becomes row i of the 13 x 12 result, filled column by column.
        mxArray* result = mxCreateDoubleMatrix(13, 12, mxREAL);
        double* out = mxGetPr(result);
        for (int k = 0; k < 12; ++k)
            for (int i = 0; i < 13; ++i) out[13 * k + i] = mb.visualization_frames[12 * i + k];
        plhs[0] = result;
        return;
    }

    // "Scapulacontact": the ellipsoid value of each contact point against thorax_radii. The
    // points are relative to the thorax mass centre; thorax_center is deliberately not used.
    const double* r = model.model_parameters + param::thorax_radii;
    mxArray* result = mxCreateDoubleMatrix(2, 1, mxREAL);
    double* out = mxGetPr(result);
    for (int i = 0; i < 2; ++i) {
        const double* p = mb.scapula_contact_points + 3 * i;
        out[i] = (p[0] / r[0]) * (p[0] / r[0]) + (p[1] / r[1]) * (p[1] / r[1]) + (p[2] / r[2]) * (p[2] / r[2]) - 1.0;
    }
    plhs[0] = result;
}

}  // namespace qiv3

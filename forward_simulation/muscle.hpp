// Activation and contraction dynamics of the Hill-type muscles, and the per-call muscle loop.
#pragma once

#include "model.hpp"

namespace qiv3 {

constexpr double elastic_linear_stiffness = 10.0;
constexpr double ce_damping = 0.001;

// Per-call results of the muscle loop, entry m for muscle m (valid for m < n_muscles).
struct muscle_results {
    double activation_residual[max_muscles];
    double act_dres_da[max_muscles];     // only with derivative_flag
    double act_dres_dadot[max_muscles];  // only with derivative_flag
    double act_dres_du[max_muscles];     // only with derivative_flag
    double path_length[max_muscles];
    double path_gradient[max_muscles][n_dofs];
    double path_hessian[max_muscles][n_dofs * n_dofs];  // row-major
    double contraction_residual[max_muscles];
    double ce_dres_da[max_muscles];
    double ce_dres_dlce[max_muscles];
    double ce_dres_dlcedot[max_muscles];
    double ce_dres_dl[max_muscles];
    double muscle_force[max_muscles];
    double muscle_force_dl[max_muscles];
    double muscle_force_dlce[max_muscles];
};

// Outputs of muscle_contraction other than its return value.
struct contraction_outputs {
    double ce_dres_da;
    double ce_dres_dlce;
    double ce_dres_dlcedot;
    double ce_dres_dl;
    double muscle_force;
    double muscle_force_dl;
    double muscle_force_dlce;
};

// Contraction residual of one muscle at activation a, ce_length lce, its rate lcedot and path
// length L. Writes all seven outputs on every call.
double muscle_contraction(const muscle_properties& muscle, double a, double lce, double lcedot,
                          double L, contraction_outputs& out);

// The muscle loop over the loaded model's muscles: activation step, path polynomial,
// contraction. x and xdot hold n_states values, u n_muscles values.
void muscle_loop(const model_state& model, const double* x, const double* xdot, const double* u,
                 int derivative_flag, muscle_results& r);

}  // namespace qiv3

// Passive and muscle joint moments of the 11 DOFs, with their derivatives on request.
#pragma once

#include "model.hpp"
#include "muscle.hpp"

namespace qiv3 {

struct joint_results {
    double joint_moment[n_dofs];
    double joint_moment_dq[n_dofs][n_dofs];            // only with derivative_flag
    double joint_moment_dqdot[n_dofs];                 // only with derivative_flag
    double joint_moment_dlce[n_dofs][max_muscles];     // only with derivative_flag
};

// x holds n_states values (q and qdot are read); muscle results from muscle_loop.
void joint_moment_loop(const model_state& model, const double* x, const muscle_results& muscles,
                       int derivative_flag, joint_results& r);

}  // namespace qiv3

// The three sparse Jacobians of "Dynamics": df_dx, df_dxdot and df_du.
#pragma once

#include "joint_moments.hpp"
#include "mex.h"
#include "model.hpp"
#include "muscle.hpp"

namespace qiv3 {

constexpr double jacobian_drop_threshold = 1e-10;

// Creates outputs 2, 3 and 4 (plhs[1..3]) in that order, each filled in one pass in
// compressed-column order.
void create_jacobians(const model_state& model, const muscle_results& muscles, const joint_results& joints,
                      const double* mb_dres_dq, const double* mb_dres_dqdot, const double* mb_dres_dqdd,
                      mxArray* plhs[]);

}  // namespace qiv3

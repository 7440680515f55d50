// Exact derivatives of the residual with respect to the joint angles and velocities.
#pragma once

#include "applied_loads.hpp"
#include "equations_of_motion.hpp"
#include "kinematics.hpp"

namespace qiv3 {
namespace mb {

// dres_dq[11*i + j] = d residual_i / d q_j and likewise for qdot, at the state whose value
// pass is `value` (made with the same params, qdot and loads).
void form_residual_derivatives(const double* params, const equations_value<double>& value,
                               const double* qdot, const load_inputs& in, double dres_dq[121],
                               double dres_dqdot[121]);

}  // namespace mb
}  // namespace qiv3

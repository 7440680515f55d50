// The hand-offs between the command entry and the commands that it dispatches to.
// Only the gateway files include mex.h; this header works with it included.
#pragma once

#include "mex.h"

namespace qiv3 {

enum class state_query { Jointmoments, Muscleforces, Musclelengths, Momentarms, Visualization, Scapulacontact };

// Input k (1-based, the command string being input 1) as a real double column of n rows.
// Fails through mexErrMsgTxt otherwise.
const double* get_input_vector(const mxArray* prhs[], int k, int n);

// "Initialize": prints the banner, checks and loads the model struct.
void initialize_command(int nrhs, const mxArray* prhs[]);

// The six state queries; x has been read. Fills plhs[0].
void state_query_command(state_query command, const double* x, mxArray* plhs[]);

// "Dynamics"; x, xdot and u have been read. out5..out7 tell which optional outputs to create.
void dynamics_command(const double* x, const double* xdot, const double* u, int derivative_flag,
                      int out5, int out6, int out7, int nrhs, const mxArray* prhs[], mxArray* plhs[]);

}  // namespace qiv3

// Path-length and GH force-direction polynomials of one muscle, and normalize_vector.
// Pure functions: they read the record and the joint angles and write only their outputs.
#pragma once

#include "model.hpp"

namespace qiv3 {

// Returns the path length L; writes its gradient G (11) and row-major Hessian H (11x11) with
// respect to the 11 joint angles q = x[0..10]. Every element of G and H is written.
double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H);

// Unit direction (3) of the muscle's GH force; meant for muscles whose crossesGH is 1.
void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction);

// Scales (a1, a2, a3) to unit length in place, with three divisions. No guard against zero.
void normalize_vector(double* a1, double* a2, double* a3);

}  // namespace qiv3

// The unit direction of a GH-crossing muscle's force at the GH joint: three polynomials (x, y, z)
// over the muscle's path DOFs, summed and normalised. No derivatives.
//
// Each sum is formed by repeated multiplication, term by term in term order, exactly as the
// literal algorithm (gh_force_direction_literal) forms it; the programs below form many sums at
// once without changing a bit.
#pragma once

#include "model.hpp"

namespace qiv3 {

// Unit direction (3) of the muscle's GH force; meant for muscles whose crossesGH is 1.
void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction);

// The literal algorithm, term by term over every path position: the reference that the programs
// must match, and the evaluation of records without a usable program.
void gh_force_direction_literal(const muscle_properties& muscle, const double* q, double* direction);

// muscle.programs.direction[0..2], the value programs of the three GH direction polynomials of a
// muscle whose crossesGH is 1, after prepare_muscle_programs (prepare_path_polynomials).
void prepare_direction_values(muscle_properties& muscle);

// model.directions from the muscles' prepared programs (prepare_path_polynomials): the three GH
// direction sums of every GH-crossing muscle whose direction polynomials have programs.
void prepare_direction_program(model_state& model);

// The GH direction sums, not yet normalised, of every muscle m that model.directions covers,
// into sums[m][0..2]: bit for bit the sums that gh_force_direction normalises. Other rows of
// sums are left as they were.
void gh_direction_sums(const model_state& model, const double* q, double (*sums)[3]);

// The unit GH force direction of every muscle whose crossesGH is 1, into directions[m][0..2]:
// from the model-wide sums where they cover the muscle, from gh_force_direction otherwise; bit
// for bit gh_force_direction either way. Rows of other muscles are left as they were.
void gh_force_directions(const model_state& model, const double* q, double (*directions)[3]);

}  // namespace qiv3

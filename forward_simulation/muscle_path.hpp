// Path-length and GH force-direction polynomials of one muscle, and normalize_vector.
// Pure functions: they read the record and the joint angles and write only their outputs.
//
// The polynomial evaluation is written once as a template on the scalar type. The module uses
// it with double; the tests instantiate it with std::complex<double> to take complex-step
// derivatives of exactly the operations the module performs. Branch tests look at the real
// part only (std::real), which for a double is the value itself.
#pragma once

#include <complex>

#include "model.hpp"

namespace qiv3 {

// Returns the path length L; writes its gradient G (11) and row-major Hessian H (11x11) with
// respect to the 11 joint angles q = x[0..10]. Every element of G and H is written.
//
// A prepared record (prepare_path_polynomials) whose path lists each DOF once is evaluated from
// its program: the same operations on the same values in the same order as the literal
// algorithm below, skipping only what it skips, so every result is bit for bit the same.
// Any other record is evaluated by the literal algorithm.
double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H);

// Bit d set when q[d] is exactly 0.0, of either sign: the angles that fail the exact test
// q != 0.0 of the literal algorithm (a NaN passes it).
int zero_angle_mask(const double* q);
// eval_path_polynomial with zero_angles = zero_angle_mask(q) formed by the caller, once for all
// the muscles at the same angles.
double eval_path_polynomial(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                            double* H);

// Unit direction (3) of the muscle's GH force; meant for muscles whose crossesGH is 1.
void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction);

// The literal algorithms, term by term over every path position: the reference that the
// programs must match, and the evaluation of records without a usable program.
double eval_path_polynomial_literal(const muscle_properties& muscle, const double* q, double* G, double* H);
void gh_force_direction_literal(const muscle_properties& muscle, const double* q, double* direction);

// Fills muscle.programs from the record's path and polynomials. Called for every loaded muscle
// when a model becomes current. A record changed after that must be prepared again.
void prepare_muscle_programs(muscle_properties& muscle);
// Every muscle's programs, then the model's direction program and its lists of the muscles of
// each DOF.
void prepare_path_polynomials(model_state& model);
// model.directions from the muscles' prepared programs: the three GH direction sums of every
// GH-crossing muscle whose direction polynomials have programs.
void prepare_direction_program(model_state& model);
// model.dof_muscles from the muscles' paths.
void prepare_dof_muscle_lists(model_state& model);

// The GH direction sums, not yet normalised, of every muscle m that model.directions covers,
// into sums[m][0..2]: bit for bit the sums that gh_force_direction normalises. Other rows of
// sums are left as they were.
void gh_direction_sums(const model_state& model, const double* q, double (*sums)[3]);

// The unit GH force direction of every muscle whose crossesGH is 1, into directions[m][0..2]:
// from the model-wide sums where they cover the muscle, from gh_force_direction otherwise; bit
// for bit gh_force_direction either way. Rows of other muscles are left as they were.
void gh_force_directions(const model_state& model, const double* q, double (*directions)[3]);

// Scales (a1, a2, a3) to unit length in place, with three divisions. No guard against zero.
void normalize_vector(double* a1, double* a2, double* a3);

// ---- scalar-generic bodies ------------------------------------------------------------------

// w * prod_j qp[j]^e_j over the path positions j, with qp[j] = q[d_j] gathered by the caller.
// Each power is formed by repeated multiplication (never pow), so that the rounding is fixed;
// an exponent of 0 or less multiplies nothing.
template <class T>
inline T path_term(double w, const int32_t* exponents, const T* qp, int dof_count) {
    T t = w;
    for (int j = 0; j < dof_count; ++j)
        for (int32_t e = 0; e < exponents[j]; ++e) t = t * qp[j];
    return t;
}

// The derivative of the term w * prod_j qp[j]^e_j with respect to the factor of path position
// a (b < 0), twice with respect to it (b == a), or with respect to the factors of positions a
// and b: the coefficient times the exponents that come down (e_a, then e_a - 1 or e_b), times
// the remaining factors in path order, each by repeated multiplication. Exact where the
// quotients of eval_path_polynomial_t cannot be formed, at an angle of exactly 0.0.
template <class T>
T path_term_derivative(double w, const int32_t* e, const T* qp, int dof_count, int a, int b) {
    double c = w * static_cast<double>(e[a]);
    if (b >= 0) c = c * static_cast<double>(b == a ? e[a] - 1 : e[b]);
    T t = c;
    for (int m = 0; m < dof_count; ++m) {
        const int32_t remaining = e[m] - (m == a ? 1 : 0) - (m == b ? 1 : 0);
        for (int32_t k = 0; k < remaining; ++k) t = t * qp[m];
    }
    return t;
}

template <class T>
T eval_path_polynomial_t(const muscle_properties& muscle, const T* q, T* G, T* H) {
    for (int a = 0; a < n_dofs; ++a) G[a] = 0.0;
    for (int a = 0; a < n_dofs * n_dofs; ++a) H[a] = 0.0;
    T L = 0.0;
    const int n = muscle.dof_count;
    const int32_t* d = muscle.dof_indeces;

    // The path angles, and whether each can be divided by: an angle of exactly 0.0 (either
    // sign) cannot, and the entries that involve it are formed by multiplication instead; a
    // NaN is not equal to 0.0 and spreads through the quotients.
    T qp[max_path_dofs];
    bool divisible[max_path_dofs];
    for (int j = 0; j < n; ++j) {
        qp[j] = q[d[j]];
        divisible[j] = std::real(qp[j]) != 0.0;
    }

    for (int i = 0; i < muscle.lparam_count; ++i) {
        const double w = muscle.lcoefs[i];
        const int32_t* e = muscle.lparams[i];
        const T t = path_term(w, e, qp, n);
        L = L + t;
        // Derivatives come from dividing the term by its angles, where they are not zero.
        for (int j = 0; j < n; ++j) {
            if (e[j] <= 0) continue;
            const T g = divisible[j] ? (static_cast<double>(e[j]) * t) / qp[j]
                                     : path_term_derivative(w, e, qp, n, j, -1);
            G[d[j]] = G[d[j]] + g;
            T* Hj = H + n_dofs * d[j];
            for (int k = 0; k < j; ++k) {
                if (e[k] > 0)
                    Hj[d[k]] = Hj[d[k]] + (divisible[j] && divisible[k] ? (static_cast<double>(e[k]) * g) / qp[k]
                                                                        : path_term_derivative(w, e, qp, n, j, k));
                // Mirrored unconditionally: keeps H symmetric, also when a path lists a DOF twice.
                H[n_dofs * d[k] + d[j]] = Hj[d[k]];
            }
            if (e[j] > 1)
                Hj[d[j]] = Hj[d[j]] + (divisible[j] ? (static_cast<double>(e[j] - 1) * g) / qp[j]
                                                    : path_term_derivative(w, e, qp, n, j, j));
        }
    }
    return L;
}

}  // namespace qiv3

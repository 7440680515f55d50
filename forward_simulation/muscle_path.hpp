// The path-length polynomial of one muscle: its value, gradient and Hessian in the joint angles;
// its programs, prepared when a model becomes current; and normalize_vector. The GH force
// directions, polynomials over the same path, are in gh_direction.hpp.
//
// Pure functions: they read the record and the joint angles and write only their outputs.
//
// The algorithm is written once, term by term, as templates on the scalar type (below). The
// module uses them with double; the tests instantiate them with std::complex<double> to take
// complex-step derivatives of exactly the operations the module performs. Tests of an angle
// look at its real part only (std::real), which for a double is the value itself.
#pragma once

#include <complex>
#include <cstdint>

#include "model.hpp"

namespace qiv3 {

// Returns the path length L; writes its gradient G (11) and row-major Hessian H (11x11) with
// respect to the 11 joint angles q = x[0..10]. Every element of G and H is written.
//
// Bit for bit the result of eval_path_polynomial_literal, by the fastest route the record
// allows: the program of a prepared record whose path lists each DOF once (prepare_path_
// polynomials), or the record's terms one by one. Either route leaves out only additions of
// +-0.0, which change no bit: those of the terms that hold an angle of exactly 0.0, where their
// products stay finite (add_zero_angle_term, muscle_path.cpp).
double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H);

// Bit d set when q[d] is exactly 0.0, of either sign: the angles that cannot be divided by (a NaN
// is not equal to 0.0 and is divided by).
int zero_angle_mask(const double* q);
// eval_path_polynomial with zero_angles = zero_angle_mask(q) formed by the caller, once for all
// the muscles at the same angles.
double eval_path_polynomial(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                            double* H);

// The literal algorithm, every addition of every term made (eval_path_polynomial_t<double>): the
// reference that eval_path_polynomial matches.
double eval_path_polynomial_literal(const muscle_properties& muscle, const double* q, double* G, double* H);

// How eval_path_polynomial adds a term that holds an angle of exactly 0.0: in full, or by its
// short route, which leaves out the term's products that are +-0.0 (add_zero_angle_term,
// muscle_path.cpp), where the first of its three tests shows them to stay finite. Either route
// gives the same bits.
enum class zero_angle_route { full, short_by_muscle_bound, short_by_term_bound, short_by_term_walk };
// The route of term i of the record at the angles q; full for a term that holds no such angle.
// For the tests: it tells which route a term takes, and which test chose it.
zero_angle_route zero_angle_term_route(const muscle_properties& muscle, int i, const double* q);

// Fills muscle.programs from the record's path and its length polynomial, and clears the rest of
// it (the GH direction programs, gh_direction.hpp, are prepared after it). Called for every loaded
// muscle when a model becomes current (prepare_path_polynomials). A record changed after that
// must be prepared again.
void prepare_muscle_programs(muscle_properties& muscle);
// model.dof_muscles from the muscles' paths.
void prepare_dof_muscle_lists(model_state& model);

// Scales (a1, a2, a3) to unit length in place, with three divisions. No guard against zero.
void normalize_vector(double* a1, double* a2, double* a3);

// ---- the algorithm, term by term, on any scalar type -----------------------------------------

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

// One term w * prod_b q[dof[b]]^exponent[b] over the `size` positions of the path that take part
// in it (exponent above 0), in path order: positions of exponent 0 or less multiply nothing and
// have no derivative, so leaving them out changes no operation. The exponent type is the
// record's int32_t or a program's uint8_t.
template <class E>
struct path_term_positions {
    int size;
    const uint8_t* dof;
    const E* exponent;
};

// Term i of the record's path polynomial as the positions that take part in it; dof and exponent
// are the caller's storage of max_path_dofs elements. Returns the mask of its DOFs.
inline int record_term_positions(const muscle_properties& muscle, int i, uint8_t* dof, int32_t* exponent,
                                 path_term_positions<int32_t>& term) {
    int size = 0, dofs = 0;
    for (int j = 0; j < muscle.dof_count; ++j) {
        const int32_t e = muscle.lparams[i][j];
        if (e <= 0) continue;
        dof[size] = static_cast<uint8_t>(muscle.dof_indeces[j]);
        exponent[size] = e;
        dofs |= 1 << muscle.dof_indeces[j];
        ++size;
    }
    term = {size, dof, exponent};
    return dofs;
}

// H[dj][dk] += v for the path positions j > k of DOFs dj and dk, and the mirror image
// H[dk][dj] = H[dj][dk]. Where both positions name one DOF, the entry is its own mirror and
// receives v twice: the second derivative of q^a * q^b holds the cross term 2ab q^(a+b-2).
template <class T>
inline void add_cross_entry(T* H, int dj, int dk, const T& v) {
    T& lower = H[n_dofs * dj + dk];
    lower = lower + v;
    if (dj == dk) lower = lower + v;
    H[n_dofs * dk + dj] = lower;
}

// ---- angles of exactly 0.0 ---------------------------------------------------------------------
//
// A term cannot be divided by an angle of exactly 0.0. The derivatives that involve its factor at
// such a position a are each the product that the power rule writes: the coefficient times the
// exponents that come down (the later position's first), times the term's factors in path order
// without the occurrences differentiated away. They are the gradient entry of a, the second
// derivative in a (when its exponent is above 1), and the cross entries of a with every other
// position of the term but a later zero one, which forms that pair itself. add_zero_angle_entries
// adds them; add_path_term calls it for every zero position of a term. Where most of them are
// +-0.0, the module leaves those out (add_zero_angle_term, muscle_path.cpp).
//
// The products are formed side by side, one lane each, in a single pass over the factors, so that
// a term of high degree takes about the time of one product however many entries it has.

// The lanes of add_zero_angle_entries_in_lanes at path position m of the term: each multiplied by
// the position's factor `count` times, but one of them once fewer: lane m, or at a the second
// derivative (the last lane).
template <int lanes, class T, class E>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void multiply_lanes_at(int m, const path_term_positions<E>& term, const T* q, int a, T* lane) {
    const int32_t count = static_cast<int32_t>(term.exponent[m]) - (m == a ? 1 : 0);
    if (count <= 0) return;
    const T f = q[term.dof[m]];
#pragma GCC unroll 2
    for (int32_t r = 1; r < count; ++r)
#pragma GCC unroll 12
        for (int b = 0; b < lanes; ++b) lane[b] = lane[b] * f;
    const int fewer = m == a ? lanes - 1 : m;
    if constexpr (lanes <= 4) {
#pragma GCC unroll 4
        for (int b = 0; b < lanes; ++b)
            if (b != fewer) lane[b] = lane[b] * f;
    } else {
        // Many lanes: setting one aside and back costs less than choosing lane by lane.
        const T kept = lane[fewer];
#pragma GCC unroll 12
        for (int b = 0; b < lanes; ++b) lane[b] = lane[b] * f;
        lane[fewer] = kept;
    }
}

// add_zero_angle_entries in `lanes` lanes, at least the number of entries: fixed, so that each
// step over the lanes is straight code, and each lane has a fixed place, which keeps the lanes
// in registers.
template <int lanes, class T, class E>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_zero_angle_entries_in_lanes(double w, const path_term_positions<E>& term, const T* q,
                                            int zero_angles, int a, T* G, T* H) {
    const int size = term.size;
    const uint8_t* dof = term.dof;
    const E* exponent = term.exponent;
    // Lane b < size: the cross entry of a and b, and for b == a the gradient entry; the last
    // lane, with an exponent of a above 1 (size < lanes then): the second derivative in a. The
    // other lanes are multiplied along unused.
    constexpr int second = lanes - 1;
    const int32_t ea = static_cast<int32_t>(exponent[a]);
    const double wa = w * static_cast<double>(ea);
    T lane[lanes];
#pragma GCC unroll 12
    for (int b = 0; b < lanes; ++b) {
        const double eb = b < size ? static_cast<double>(exponent[b]) : 0.0;
        lane[b] = b < a ? wa * eb : b == a ? wa : (w * eb) * static_cast<double>(ea);
    }
    if (ea > 1) lane[second] = wa * static_cast<double>(ea - 1);
    if constexpr (lanes <= 4) {
        // Each position in its own code, where the lane that takes a factor fewer is known.
#pragma GCC unroll 4
        for (int m = 0; m < lanes; ++m) {
            if (m == size) break;
            multiply_lanes_at<lanes>(m, term, q, a, lane);
        }
    } else {
        // One loop, whose code for the repeated factors over all the lanes stays vectorized.
        for (int m = 0; m < size; ++m) multiply_lanes_at<lanes>(m, term, q, a, lane);
    }
    const int da = dof[a];
#pragma GCC unroll 12
    for (int b = 0; b < lanes; ++b) {
        if (b == size) break;
        if (b == a) {
            G[da] = G[da] + lane[b];
        } else if (b < a) {
            add_cross_entry(H, da, dof[b], lane[b]);
        } else if (!((zero_angles >> dof[b]) & 1)) {
            add_cross_entry(H, dof[b], da, lane[b]);
        }
    }
    if (ea > 1) H[(n_dofs + 1) * da] = H[(n_dofs + 1) * da] + lane[second];
}

// Terms of more than 4 entries, out of line, so that the code of the short ones, which are most,
// keeps its registers.
template <class T, class E>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void add_zero_angle_entries_of_long_term(double w, const path_term_positions<E>& term, const T* q, int zero_angles,
                                         int a, T* G, T* H) {
    add_zero_angle_entries_in_lanes<max_path_dofs + 1>(w, term, q, zero_angles, a, G, H);
}

// Adds the derivatives of the term w * prod q^exponent that involve its factor at position a,
// whose angle is exactly 0.0 (bit set in zero_angles, as the angles of every other zero position).
template <class T, class E>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_zero_angle_entries(double w, const path_term_positions<E>& term, const T* q, int zero_angles, int a,
                                   T* G, T* H) {
    if (term.size + (term.exponent[a] > 1 ? 1 : 0) <= 4)
        add_zero_angle_entries_in_lanes<4>(w, term, q, zero_angles, a, G, H);
    else
        add_zero_angle_entries_of_long_term(w, term, q, zero_angles, a, G, H);
}

// ---- one term, and the literal algorithm ------------------------------------------------------

// Adds one term's derivatives to G and H and returns its value, every addition made: the
// algorithm of the module. Each derivative comes from dividing the term by its angles,
// (e_b * t) / q_b for the gradient and (e_c * g_b) / q_c or ((e_b - 1) * g_b) / q_b for the
// Hessian, but those that involve an angle of exactly 0.0 (bit set in zero_angles), which
// add_zero_angle_entries forms.
template <class T, class E>
T add_path_term(double w, const path_term_positions<E>& term, const T* q, int zero_angles, T* G, T* H) {
    const int size = term.size;
    const uint8_t* dof = term.dof;
    const E* exponent = term.exponent;
    T t = w;
    for (int b = 0; b < size; ++b)
        for (int32_t r = 0; r < static_cast<int32_t>(exponent[b]); ++r) t = t * q[dof[b]];
    for (int b = 0; b < size; ++b) {
        const int db = dof[b];
        if ((zero_angles >> db) & 1) {
            add_zero_angle_entries(w, term, q, zero_angles, b, G, H);
            continue;
        }
        const T g = (static_cast<double>(exponent[b]) * t) / q[db];
        G[db] = G[db] + g;
        for (int c = 0; c < b; ++c) {
            const int dc = dof[c];
            if (!((zero_angles >> dc) & 1))
                add_cross_entry(H, db, dc, (static_cast<double>(exponent[c]) * g) / q[dc]);
        }
        if (exponent[b] > 1)
            H[(n_dofs + 1) * db] = H[(n_dofs + 1) * db] + (static_cast<double>(exponent[b] - 1) * g) / q[db];
    }
    return t;
}

// The literal algorithm: L = 0 and G, H cleared, then add_path_term for every term in order.
template <class T>
T eval_path_polynomial_t(const muscle_properties& muscle, const T* q, T* G, T* H) {
    for (int a = 0; a < n_dofs; ++a) G[a] = 0.0;
    for (int a = 0; a < n_dofs * n_dofs; ++a) H[a] = 0.0;
    int zero_angles = 0;
    for (int a = 0; a < n_dofs; ++a)
        if (std::real(q[a]) == 0.0) zero_angles |= 1 << a;
    T L = 0.0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        uint8_t dof[max_path_dofs];
        int32_t exponent[max_path_dofs];
        path_term_positions<int32_t> term;
        record_term_positions(muscle, i, dof, exponent, term);
        L = L + add_path_term(muscle.lcoefs[i], term, q, zero_angles, G, H);
    }
    return L;
}

}  // namespace qiv3

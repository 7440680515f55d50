#include "muscle_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qiv3 {

namespace {

// ---- the program of a path polynomial ---------------------------------------------------------
//
// A program runs, term by term, the operations of add_path_term, written out for the term's
// exponents (pattern_term) or by add_path_term itself (the general code). With every DOF listed
// once, the updates of different positions touch different elements of G and H, so each element
// receives the same additions in the same (term) order as in the literal algorithm, whatever
// order a term makes its own updates in.
//
// add_path_term keeps H symmetric after each addition to a lower element (path order). An
// element never added to is 0.0 on both sides, so mirroring, at the end, the lower elements that
// some term adds to leaves H as the literal algorithm does.

// A term's operations by its exponents. The patterns: every tuple of up to four positive
// exponents of degree at most 4 (path order). Other terms take the general code, and a constant
// only adds its coefficient.
// label, index, exponents E0 E1 E2 E3: the one list from which the table below and the
// dispatcher are written.
#define QIV3_PATTERN_TERMS(X)                                                                     \
    X(p1, 0, 1, 0, 0, 0) X(p2, 1, 2, 0, 0, 0) X(p3, 2, 3, 0, 0, 0) X(p4, 3, 4, 0, 0, 0)            \
    X(p11, 4, 1, 1, 0, 0) X(p12, 5, 1, 2, 0, 0) X(p21, 6, 2, 1, 0, 0) X(p13, 7, 1, 3, 0, 0)        \
    X(p22, 8, 2, 2, 0, 0) X(p31, 9, 3, 1, 0, 0) X(p111, 10, 1, 1, 1, 0) X(p112, 11, 1, 1, 2, 0)    \
    X(p121, 12, 1, 2, 1, 0) X(p211, 13, 2, 1, 1, 0) X(p1111, 14, 1, 1, 1, 1)
#define QIV3_PATTERN_ROW(label, k, e0, e1, e2, e3) {e0, e1, e2, e3},
constexpr int8_t patterns[][4] = {QIV3_PATTERN_TERMS(QIV3_PATTERN_ROW)};
#undef QIV3_PATTERN_ROW
constexpr int pattern_count = sizeof patterns / sizeof patterns[0];
// Operation codes of path_program::code.
constexpr uint8_t op_end = 0;
constexpr uint8_t op_constant = 1;
constexpr uint8_t op_pattern = 2;  // + the pattern's index
constexpr uint8_t op_general = op_pattern + pattern_count;

// The length of a term's code, its operation code included: a constant has no operands, a
// general term its index, a pattern its DOFs, its pairs and its diagonal elements (pattern_term).
constexpr int term_code_length(int op) {
    if (op == op_constant) return 1;
    if (op == op_general) return 2;
    int size = 0, squares = 0;
    for (int b = 0; b < 4; ++b) {
        size += patterns[op - op_pattern][b] > 0;
        squares += patterns[op - op_pattern][b] > 1;
    }
    return 1 + size + size * (size - 1) / 2 + squares;
}

// (e * v) / q with e as a double; e is 1 in most terms, and 1.0 * v is v.
template <int e>
inline double scaled_quotient(double v, double q) {
    if (e == 1) return v / q;
    return (static_cast<double>(e) * v) / q;
}

// One term of a pattern with exponents E0 E1 E2 E3 (0: no position), none of its angles 0.0: the
// operations of add_path_term, written out. Its code: the DOFs of its positions, then the lower
// elements 11 d_b + d_c of H for the pairs c < b in the order (1,0), (2,0), (2,1), (3,0), (3,1),
// (3,2), then the diagonal elements 12 d_b of its exponents above 1. Returns the code of the next
// term.
template <int E0, int E1, int E2, int E3>
#if defined(__GNUC__)
__attribute__((always_inline))  // a call would cost more than the term
#endif
inline const uint8_t* pattern_term(const uint8_t* code, double w, const double* q, const double* G, const double* H,
                                   double* Gs, double* Hs, double& L) {
    constexpr int S = (E0 > 0) + (E1 > 0) + (E2 > 0) + (E3 > 0);
    const uint8_t* pair = code + S;
    const uint8_t* diag = pair + S * (S - 1) / 2;
    const int d0 = code[0];
    const double q0 = q[d0];
    int d1 = 0, d2 = 0, d3 = 0;
    double q1 = 0.0, q2 = 0.0, q3 = 0.0;
    if constexpr (S > 1) {
        d1 = code[1];
        q1 = q[d1];
    }
    if constexpr (S > 2) {
        d2 = code[2];
        q2 = q[d2];
    }
    if constexpr (S > 3) {
        d3 = code[3];
        q3 = q[d3];
    }

    double t = w;
    for (int k = 0; k < E0; ++k) t = t * q0;
    for (int k = 0; k < E1; ++k) t = t * q1;
    for (int k = 0; k < E2; ++k) t = t * q2;
    for (int k = 0; k < E3; ++k) t = t * q3;
    L = L + t;

    const double g0 = scaled_quotient<E0>(t, q0);
    Gs[d0] = G[d0] + g0;
    if constexpr (E0 > 1) {
        Hs[*diag] = H[*diag] + scaled_quotient<E0 - 1>(g0, q0);
        ++diag;
    }
    if constexpr (S > 1) {
        const double g1 = scaled_quotient<E1>(t, q1);
        Gs[d1] = G[d1] + g1;
        Hs[pair[0]] = H[pair[0]] + scaled_quotient<E0>(g1, q0);
        if constexpr (E1 > 1) {
            Hs[*diag] = H[*diag] + scaled_quotient<E1 - 1>(g1, q1);
            ++diag;
        }
    }
    if constexpr (S > 2) {
        const double g2 = scaled_quotient<E2>(t, q2);
        Gs[d2] = G[d2] + g2;
        Hs[pair[1]] = H[pair[1]] + scaled_quotient<E0>(g2, q0);
        Hs[pair[2]] = H[pair[2]] + scaled_quotient<E1>(g2, q1);
        if constexpr (E2 > 1) {
            Hs[*diag] = H[*diag] + scaled_quotient<E2 - 1>(g2, q2);
            ++diag;
        }
    }
    if constexpr (S > 3) {
        const double g3 = scaled_quotient<E3>(t, q3);
        Gs[d3] = G[d3] + g3;
        Hs[pair[3]] = H[pair[3]] + scaled_quotient<E0>(g3, q0);
        Hs[pair[4]] = H[pair[4]] + scaled_quotient<E1>(g3, q1);
        Hs[pair[5]] = H[pair[5]] + scaled_quotient<E2>(g3, q2);
        if constexpr (E3 > 1) {
            Hs[*diag] = H[*diag] + scaled_quotient<E3 - 1>(g3, q3);
            ++diag;
        }
    }
    return diag;
}

// Term i of a program as the positions that take part in it.
inline path_term_positions<uint8_t> program_term(const path_program& p, int i) {
    return {p.size[i], p.dof[i], p.exponent[i]};
}

// ---- angles of exactly 0.0 ------------------------------------------------------------------
//
// A term cannot be divided by an angle of exactly 0.0: add_path_term forms the entries that
// involve one by multiplication instead (add_zero_angle_entries). Where the term's products stay
// finite until they meet a zero factor, most of what it adds is then +-0.0, which leaves L, G and
// H as they are, and only the rest need be formed: the short route of add_zero_angle_term.
//
// The products that the short route leaves out are the term's value and the entries of
// add_zero_angle_entries but those of the zero position that it forms itself
// (formed_zero_position). Each is the coefficient, times the exponents that come down, times the
// term's factors in path order with one fewer at each position it is differentiated at, up to the
// first zero factor that it keeps. The short route is taken where the first of three tests shows
// them all to stay finite there, each dearer and closer than the one before (route_of):
// - the muscle bound, once per muscle and call, in powers of 2 (muscle_products_stay_finite);
// - the term bound, one pass over the term's positions, in powers of 2;
// - the term walk, which follows the products exactly, in log2 (term_walk_route).

// An integer k with |v| < 2^k for every finite v: its binary exponent plus one (-1022 for 0.0
// and the subnormal numbers); 1025 for infinity and NaN.
inline int magnitude_exponent(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<int>((bits >> 52) & 0x7ff) - 1022;
}

// The largest E(w) + 2 E(e) and the largest degree n over the muscle's path terms, E as
// magnitude_exponent and e the term's largest exponent. A term of one position and degree 1 or 2
// leaves out only its value: the short route forms every other product of its one zero position.
path_term_bounds path_term_bounds_of(const muscle_properties& muscle) {
    path_term_bounds bounds = {0, 0};
    for (int i = 0; i < muscle.lparam_count; ++i) {
        int64_t degree = 0;
        int32_t largest = 0, size = 0;
        for (int j = 0; j < muscle.dof_count; ++j) {
            if (muscle.lparams[i][j] <= 0) continue;
            degree += muscle.lparams[i][j];
            largest = std::max(largest, muscle.lparams[i][j]);
            ++size;
        }
        const int64_t start = magnitude_exponent(muscle.lcoefs[i]) +
                              (size > 1 || degree > 2 ? 2 * magnitude_exponent(static_cast<double>(largest)) : 0);
        bounds.start_exponent = std::max(bounds.start_exponent, start);
        bounds.degree = std::max(bounds.degree, degree);
    }
    return bounds;
}

// The muscle bound: whether every product that the short route leaves out, of any of the
// muscle's path terms, stays at most 2^1023 at the angles q. Such a product starts from a term's
// coefficient times at most two of its exponents and goes on with at most `degree` factors, each
// below 2^k in magnitude for the least k >= 0 that bounds the path angles q[dofs[j]]; rounded, a
// product stays at most the power of 2 that bounds it exactly, so `bounds` (path_term_bounds_of)
// bounds them all. That holds at moderate coefficients with every path angle below 1 in
// magnitude, or with low degrees; one term of degree 1000 beside one path angle of 1 or more
// fails it, and so does an infinite or NaN angle (k = 1025), as the bounds are at least 0 and 1.
bool muscle_products_stay_finite(const path_term_bounds& bounds, const double* q, const int32_t* dofs, int count) {
    int k = 0;
    for (int j = 0; j < count; ++j) k = std::max(k, magnitude_exponent(q[dofs[j]]));
    return bounds.start_exponent + bounds.degree * k <= 1023;
}

// log2 of the exponents up to the largest that loading accepts, formed when the module loads.
struct exponent_log2_table {
    double value[max_path_exponent + 1];
    exponent_log2_table() {
        for (int e = 0; e <= max_path_exponent; ++e) value[e] = std::log2(static_cast<double>(e));
    }
};
const exponent_log2_table exponent_logs;

inline double exponent_log2(int32_t e) {
    return e <= max_path_exponent ? exponent_logs.value[e] : std::log2(static_cast<double>(e));
}

// The path angles of a muscle at one call, for the term tests.
struct path_angle_bounds {
    int exponent[n_dofs];           // the least k >= 0 with |q[d]| < 2^k (magnitude_exponent)
    double log2_magnitude[n_dofs];  // log2 |q[d]|
};

// What route_of needs at one call: formed once per muscle and call (form_zero_factor_bounds).
struct zero_factor_bounds {
    bool muscle_products_stay_finite;
    path_angle_bounds angles;  // of the path angles, formed only where muscle_products_stay_finite fails
};

// The angle bounds of q[dofs[j]].
#if defined(__GNUC__)
__attribute__((noinline))  // rare: kept out of the evaluation's own code
#endif
void form_path_angle_bounds(const double* q, const int32_t* dofs, int count, path_angle_bounds& angles) {
    for (int j = 0; j < count; ++j) {
        const int d = dofs[j];
        angles.exponent[d] = std::max(magnitude_exponent(q[d]), 0);
        angles.log2_magnitude[d] = std::log2(std::fabs(q[d]));
    }
}

// `bounds` for the muscle whose path DOFs are dofs[0 ... count - 1] and whose term bounds are
// term_bounds, at the angles q.
inline void form_zero_factor_bounds(const path_term_bounds& term_bounds, const double* q, const int32_t* dofs,
                                    int count, zero_factor_bounds& bounds) {
    bounds.muscle_products_stay_finite = muscle_products_stay_finite(term_bounds, q, dofs, count);
    if (!bounds.muscle_products_stay_finite) form_path_angle_bounds(q, dofs, count, bounds.angles);
}

// The same for a record read term by term, prepared or not.
inline void form_zero_factor_bounds(const muscle_properties& muscle, const double* q, zero_factor_bounds& bounds) {
    form_zero_factor_bounds(muscle.programs.prepared ? muscle.programs.term_bounds : path_term_bounds_of(muscle), q,
                            muscle.dof_indeces, muscle.dof_count, bounds);
}

// The zero position of a term whose entries the short route forms itself, -1 for none, from its
// last zero position and the sum of its zero exponents. Differentiation removes at most two zero
// factors, so only a term whose zero exponents add up to 1 or 2 has entries without one, and they
// all involve its last zero position.
inline int formed_zero_position(int last_zero, int64_t zero_exponent) { return zero_exponent <= 2 ? last_zero : -1; }

template <class E>
inline int formed_zero_position(const path_term_positions<E>& term, int zero_angles) {
    int last = -1;
    int64_t exponent = 0;
#pragma GCC unroll 4
    for (int b = 0; b < term.size; ++b) {
        if (!((zero_angles >> term.dof[b]) & 1)) continue;
        last = b;
        exponent += static_cast<int32_t>(term.exponent[b]);
    }
    return formed_zero_position(last, exponent);
}

// The term walk holds every product to 2^1023, half the overflow threshold, in log2. That leaves
// room for what it does not follow exactly: the rounding of the products (each multiplication
// moves a normal product by at most 2^-53 of itself, which over the 11,000 factors of the longest
// term that loads is about 1.2e-12 relative) and of the logarithms (below 1e-6 in the exponent
// over a whole term).
constexpr double log2_product_limit = 1023.0;
// Below the smallest normal double, 2^-1022, a product no longer rounds in proportion to itself:
// 0.75 times the smallest subnormal number rounds back to it, so a product can stay where its
// factors would take it further down. A bound never goes below 2^-1022, but where the factors
// take a product to exactly 0.0 (after_run).
constexpr double log2_smallest_normal = -1022.0;
// The bound of no product, or of products that are exactly 0.0.
constexpr double no_product = -std::numeric_limits<double>::infinity();

// The bound of products that start at 2^log2_start.
inline double start_bound(double log2_start) {
    return log2_start == no_product ? no_product : std::max(log2_start, log2_smallest_normal);
}

// A bound, in log2, on products of at most 2^bound after a run of `count` equal factors of
// magnitude 2^l: their exact magnitude, but never less than 2^-1022, or no_product where they are
// exactly 0.0, which they stay. A factor of magnitude at most 1/2 at least halves a product, and
// rounds a subnormal one by at most half the smallest subnormal number, 2^-1075: these roundings
// add up to less than 2^-1074. So where the run takes a product below 2^-1076, its last factor
// meets a product of at most 2^-1074 (or so small already that it cannot round up) and rounds it
// to 0.0, ties going to even. With a margin m, only where it takes products 2^m times larger
// there too.
inline double after_run(double bound, int32_t count, double l, double margin = 0.0) {
    if (count <= 0 || bound == no_product) return bound;
    const double exact = bound + static_cast<double>(count) * l;
    if (l <= -1.0 && exact + margin <= -1076.0) return no_product;
    return std::max(exact, log2_smallest_normal);
}

// Whether the products that stop at the zero position `end` vanish: one class, followed over the
// non-zero positions before `end` in three bounds, from the largest starts 2^plain and 2^fewer.
// u: the products that take every factor. b: those that take one factor fewer at a non-zero
// position f, but without the exponent e_f that comes down there; such a product is at most
// 2^(b + log2 e_f) before f, also where f lies beyond `end` and the product never reaches it. v:
// those products from their f on. b vanishes only where it would with the term's largest
// exponent as e_f.
template <class E>
bool class_vanishes(int end, double plain, double fewer, double log2_largest, const path_term_positions<E>& term,
                    int zero_angles, const path_angle_bounds& angles) {
    double u = start_bound(plain), b = start_bound(fewer), v = no_product, b_largest = b;
    if (!(u <= log2_product_limit)) return false;
    for (int j = 0; j < term.size; ++j) {
        const int d = term.dof[j];
        if ((zero_angles >> d) & 1) continue;
        const int32_t e = static_cast<int32_t>(term.exponent[j]);
        const double l = angles.log2_magnitude[d], f = exponent_log2(e);
        if (!(b_largest + f <= log2_product_limit)) return false;
        if (j > end) continue;
        v = std::max(after_run(v, e, l), after_run(b + f, e - 1, l));
        u = after_run(u, e, l);
        b = after_run(b, e, l, log2_largest);
        b_largest = std::max(b_largest, b);
        if (!(std::max(u, v) <= log2_product_limit)) return false;
    }
    return true;
}

// The term walk: the short route where every product that it leaves out vanishes, the products
// that stop at the same zero position followed together (class_vanishes), from their largest
// starts; else the full route.
template <class E>
#if defined(__GNUC__)
__attribute__((noinline))  // rare: kept out of the code of the common terms
#endif
zero_angle_route term_walk_route(double w, int largest, const path_term_positions<E>& term, int zero_angles,
                                 const int* at, int zero_count, int formed, const path_angle_bounds& angles) {
    // The class of a product differentiated at positions a and b (-1 for none; b == a for the
    // second derivative): k for the k-th zero position, the first that keeps a factor. There is
    // one, since a product that keeps none is an entry of the formed position; and k <= 2.
    const auto class_of = [&](int a, int b) {
        int k = 0;
        while (static_cast<int32_t>(term.exponent[at[k]]) - (at[k] == a) - (at[k] == b) <= 0) ++k;
        return k;
    };
    const double log2_w = std::log2(std::fabs(w));
    double plain[3] = {log2_w, no_product, no_product};  // the term's value
    double fewer[3] = {no_product, no_product, no_product};
    for (int z = 0; z < zero_count; ++z) {
        const int a = at[z];
        if (a == formed) continue;
        const int32_t ea = static_cast<int32_t>(term.exponent[a]);
        const double wa = log2_w + exponent_log2(ea);
        const int k = class_of(a, -1);
        plain[k] = std::max(plain[k], wa);  // the gradient entry
        fewer[k] = std::max(fewer[k], wa);  // the cross entries with the non-zero positions
        if (ea > 1) {
            const int k2 = class_of(a, a);
            plain[k2] = std::max(plain[k2], wa + exponent_log2(ea - 1));
        }
        // The cross entries with the earlier zero positions; a later one forms that pair itself.
        for (int y = 0; y < z; ++y) {
            const int k2 = class_of(a, at[y]);
            plain[k2] = std::max(plain[k2], wa + exponent_log2(static_cast<int32_t>(term.exponent[at[y]])));
        }
    }
    for (int k = 0; k < 3 && k < zero_count; ++k)
        if ((plain[k] != no_product || fewer[k] != no_product) &&
            !class_vanishes(at[k], plain[k], fewer[k], exponent_log2(largest), term, zero_angles, angles))
            return zero_angle_route::full;
    return zero_angle_route::short_by_term_walk;
}

// The route of a term that holds an angle of exactly 0.0 (a bit of zero_angles) where the muscle
// bound fails: the term bound, or else the term walk. Sets `formed` (formed_zero_position).
template <class E>
#if defined(__GNUC__)
__attribute__((always_inline))  // so that a pattern's exponents are known in its code
#endif
inline zero_angle_route term_route(double w, const path_term_positions<E>& term, int zero_angles,
                                   const path_angle_bounds& angles, int& formed) {
    // The term bound: as the muscle bound, but from the term's own coefficient, the exponents that
    // come down in the products that it leaves out, and its angles up to the zero position where
    // its last products stop, the third at the latest.
    int at[max_path_dofs];  // the zero positions
    int zeros = 0, last_zero = 0, largest = 0, largest_angle = 0, last_zero_exponent = 0, earlier_zero_exponent = 0;
    int64_t exponent = 0, exponent_to_end = 0, zero_exponent = 0, degree = 0;
#pragma GCC unroll 4
    for (int j = 0; j < term.size; ++j) {
        const int e = static_cast<int32_t>(term.exponent[j]), k = angles.exponent[term.dof[j]];
        largest = std::max(largest, e);
        largest_angle = std::max(largest_angle, k);
        degree += e;
        if ((zero_angles >> term.dof[j]) & 1) {
            if (zeros < 3) exponent_to_end = exponent;
            at[zeros++] = last_zero = j;
            zero_exponent += e;
            earlier_zero_exponent = std::max(earlier_zero_exponent, last_zero_exponent);
            last_zero_exponent = e;
        } else {
            exponent += static_cast<int64_t>(e) * k;
        }
    }
    formed = formed_zero_position(last_zero, zero_exponent);
    // The exponents that come down in a product that keeps a zero factor: one of a zero position
    // that the short route does not form, times at most the term's largest. Where it forms the
    // only zero position, the term's value is all that it leaves out.
    const int unformed = std::max(earlier_zero_exponent, formed >= 0 ? 0 : last_zero_exponent);
    int64_t start = magnitude_exponent(w);
    if (unformed > 0)
        start += magnitude_exponent(static_cast<double>(unformed)) + magnitude_exponent(static_cast<double>(largest));
    // An infinite or NaN factor makes NaN of a product that meets 0.0, before or after it. An
    // infinite or NaN coefficient fails both tests: its magnitude exponent is 1025, its log2 not
    // finite.
    if (largest_angle > 1024) return zero_angle_route::full;
    if (start + exponent_to_end <= 1023) return zero_angle_route::short_by_term_bound;
    // The walk costs more than the whole of a short term: one of degree 4 or less is added in full.
    if (degree <= 4) return zero_angle_route::full;
    return term_walk_route(w, largest, term, zero_angles, at, zeros, formed, angles);
}

// The route of a term that holds an angle of exactly 0.0; sets `formed`.
template <class E>
inline zero_angle_route route_of(double w, const path_term_positions<E>& term, int zero_angles,
                                 const zero_factor_bounds& bounds, int& formed) {
    if (!bounds.muscle_products_stay_finite) return term_route(w, term, zero_angles, bounds.angles, formed);
    formed = formed_zero_position(term, zero_angles);
    return zero_angle_route::short_by_muscle_bound;
}

// The short route's entries: those of the formed zero position, if any (formed_zero_position).
// For a term of a pattern (`pattern`), each of its positions has its own code, in which the formed
// position is known: a short term costs little in the program, and choosing at run time, position
// by position, would be a large part of its cost here.
template <bool pattern, class E>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_formed_entries(int formed, double w, const path_term_positions<E>& term, const double* q,
                               int zero_angles, double* G, double* H) {
    if constexpr (!pattern) {
        if (formed >= 0) add_zero_angle_entries(w, term, q, zero_angles, formed, G, H);
    } else {
        switch (formed) {
            case 0: add_zero_angle_entries(w, term, q, zero_angles, 0, G, H); break;
            case 1: if (term.size > 1) add_zero_angle_entries(w, term, q, zero_angles, 1, G, H); break;
            case 2: if (term.size > 2) add_zero_angle_entries(w, term, q, zero_angles, 2, G, H); break;
            case 3: if (term.size > 3) add_zero_angle_entries(w, term, q, zero_angles, 3, G, H); break;
            default: break;  // none
        }
    }
}

// Adds one term that holds an angle of exactly 0.0 (a bit of zero_angles) to L, G and H by its
// route, bit for bit as add_path_term does. The short route, where the products that it leaves
// out stay finite: those products are the term's value, its quotients and each product that keeps
// a zero factor, all +-0.0, and adding +-0.0 leaves a sum as it is (the sums start at +0.0, and a
// sum is -0.0 only when both addends are). What remains are the entries without a zero factor,
// which the formed zero position forms with its other entries; a term with more than two zero
// factors adds nothing. Elsewhere add_path_term itself, whose value is then not +-0.0, or close
// to overflow: one pass over the term's factors, and one more for each position of a zero angle.
template <class E>
#if defined(__GNUC__)
__attribute__((always_inline))  // so that a pattern's exponents are known in its code
#endif
inline void add_zero_angle_term_by(zero_angle_route route, int formed, double w, const path_term_positions<E>& term,
                                   const double* q, int zero_angles, double& L, double* G, double* H) {
    if (route == zero_angle_route::full)
        L = L + add_path_term(w, term, q, zero_angles, G, H);
    else
        add_formed_entries<false>(formed, w, term, q, zero_angles, G, H);
}

// Term i of a program, of the pattern with exponents E0 E1 E2 E3, with its exponents known in the
// code.
template <int E0, int E1, int E2, int E3>
inline path_term_positions<uint8_t> pattern_term_positions(const uint8_t* dof) {
    static constexpr uint8_t exponent[max_path_dofs] = {E0, E1, E2, E3};
    return {(E0 > 0) + (E1 > 0) + (E2 > 0) + (E3 > 0), dof, exponent};
}

// add_zero_angle_term_by where the muscle bound fails, out of line: for a term of any shape, and
// for one of a pattern, whose code is then written out for its exponents.
template <class E>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void add_zero_angle_term_by_term_route(double w, const path_term_positions<E>& term, const double* q,
                                       int zero_angles, const path_angle_bounds& angles, double& L, double* G,
                                       double* H) {
    int formed;
    const zero_angle_route route = term_route(w, term, zero_angles, angles, formed);
    add_zero_angle_term_by(route, formed, w, term, q, zero_angles, L, G, H);
}

template <int E0, int E1, int E2, int E3>
#if defined(__GNUC__)
__attribute__((noinline, flatten))
#endif
void add_zero_angle_pattern_term_by_term_route(double w, const uint8_t* dof, const double* q, int zero_angles,
                                               const path_angle_bounds& angles, double& L, double* G, double* H) {
    const path_term_positions<uint8_t> term = pattern_term_positions<E0, E1, E2, E3>(dof);
    int formed;
    const zero_angle_route route = term_route(w, term, zero_angles, angles, formed);
    add_zero_angle_term_by(route, formed, w, term, q, zero_angles, L, G, H);
}

// Adds one term that holds an angle of exactly 0.0 to L, G and H by its route, chosen as route_of
// chooses it: here where the muscle bound holds, else by add_by_term_route(), one of the two above.
template <bool pattern, class E, class AddByTermRoute>
#if defined(__GNUC__)
__attribute__((always_inline))  // so that a pattern's exponents are known in its code
#endif
inline void add_zero_angle_term(double w, const path_term_positions<E>& term, const double* q, int zero_angles,
                                const zero_factor_bounds& bounds, double* G, double* H,
                                AddByTermRoute add_by_term_route) {
    if (!bounds.muscle_products_stay_finite) return add_by_term_route();
    add_formed_entries<pattern>(formed_zero_position(term, zero_angles), w, term, q, zero_angles, G, H);
}

template <class E>
inline void add_zero_angle_term(double w, const path_term_positions<E>& term, const double* q, int zero_angles,
                                const zero_factor_bounds& bounds, double& L, double* G, double* H) {
    add_zero_angle_term<false>(w, term, q, zero_angles, bounds, G, H, [&] {
        add_zero_angle_term_by_term_route(w, term, q, zero_angles, bounds.angles, L, G, H);
    });
}

// ---- the routes of eval_path_polynomial -----------------------------------------------------

// Every element of G (11) and H (121) set to 0.0.
inline void clear_outputs(double* G, double* H) {
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
#pragma GCC unroll 5
    for (int a = 0; a < 10; a += 2) _mm_storeu_pd(G + a, zero);
    G[10] = 0.0;
#pragma GCC unroll 60
    for (int a = 0; a < 120; a += 2) _mm_storeu_pd(H + a, zero);
    H[120] = 0.0;
#else
    for (int a = 0; a < n_dofs; ++a) G[a] = 0.0;
    for (int a = 0; a < n_dofs * n_dofs; ++a) H[a] = 0.0;
#endif
}

void mirror_hessian(const path_program& p, double* H) {
    const int n = p.mirror_count;
#pragma GCC unroll 4
    for (int k = 0; k < n; ++k) H[p.mirror_to[k]] = H[p.mirror_from[k]];
}

// Where the evaluation of a program stands: the code and the coefficient of the next term, and
// the sum of the terms so far.
struct program_position {
    const uint8_t* code;
    const double* w;
    double L;
};

// The terms from `at` on that hold an angle of exactly 0.0, up to the next term that holds none
// (or the end): each added by add_zero_angle_term, its code passed over. Returns the position at
// that next term.
#if defined(__GNUC__)
__attribute__((noinline))  // kept out of the registers of the program's own code
#endif
program_position add_zero_angle_terms(const muscle_properties& muscle, program_position at, const double* q,
                                      int zero_angles, const zero_factor_bounds& bounds, double* G, double* H) {
    static constexpr uint8_t code_length[op_general + 1] = {
        0, term_code_length(op_constant),
#define QIV3_PATTERN_LENGTH(label, k, e0, e1, e2, e3) term_code_length(op_pattern + k),
        QIV3_PATTERN_TERMS(QIV3_PATTERN_LENGTH)
#undef QIV3_PATTERN_LENGTH
        term_code_length(op_general)};
    const path_program& p = muscle.programs.length;
    // Apart from `at`, whose L the term route's calls see, so that they stay in registers.
    const uint8_t* code = at.code;
    const double* w = at.w;
    double L = at.L;
    for (int i = static_cast<int>(w - muscle.lcoefs); p.term_dofs[i] & zero_angles; ++i, ++w) {
        // A term of a pattern with its exponents known, so that its code is written out for them.
        switch (*code) {
#define QIV3_ZERO_ANGLE_PATTERN_CASE(label, k, e0, e1, e2, e3)                                                  \
    case op_pattern + k:                                                                                       \
        add_zero_angle_term<true>(*w, pattern_term_positions<e0, e1, e2, e3>(p.dof[i]), q, zero_angles, bounds, \
                                  G, H, [&] {                                                                  \
                                      add_zero_angle_pattern_term_by_term_route<e0, e1, e2, e3>(               \
                                          *w, p.dof[i], q, zero_angles, bounds.angles, L, G, H);               \
                                  });                                                                          \
        break;
            QIV3_PATTERN_TERMS(QIV3_ZERO_ANGLE_PATTERN_CASE)
#undef QIV3_ZERO_ANGLE_PATTERN_CASE
            default:
                add_zero_angle_term(*w, program_term(p, i), q, zero_angles, bounds, L, G, H);
        }
        code += code_length[*code];
    }
    return {code, w, L};
}

// The program's code, term by term: each term's code ends with the operation code of the next,
// which chooses the next piece of code directly. with_zero_angles: some path angle is exactly
// 0.0, and the terms that hold one are added by add_zero_angle_terms instead of their code.
template <bool with_zero_angles>
double path_from_program(const muscle_properties& muscle, const double* q, int zero_angles, double* G, double* H) {
    const path_program& p = muscle.programs.length;
    const uint8_t* code = p.code;
    const double* w = muscle.lcoefs;
    double L = 0.0;
    // The elements of G and H are read through G and H and written through Gs and Hs, the same
    // addresses. A compiler that sees one address read and written forms it in a register first,
    // an instruction more for each of the many updates; through a copy that it cannot see
    // through, each access takes its address directly.
    double* Gs = G;
    double* Hs = H;
#if defined(__GNUC__)
    __asm__("" : "+r"(Gs), "+r"(Hs));
#endif
    zero_factor_bounds bounds;
    if constexpr (with_zero_angles)
        form_zero_factor_bounds(muscle.programs.term_bounds, q, muscle.programs.path_dof_set,
                                muscle.programs.path_dof_set_count, bounds);
#define QIV3_ZERO_ANGLE_TERMS                                                                        \
    if constexpr (with_zero_angles) {                                                                \
        if (p.term_dofs[w - muscle.lcoefs] & zero_angles) {                                          \
            const program_position next =                                                            \
                add_zero_angle_terms(muscle, {code, w, L}, q, zero_angles, bounds, G, H);            \
            code = next.code;                                                                        \
            w = next.w;                                                                              \
            L = next.L;                                                                              \
        }                                                                                            \
    }
#if defined(__GNUC__)
#define QIV3_PATTERN_LABEL(label, k, e0, e1, e2, e3) &&label,
    static const void* const next_term[op_general + 1] = {
        &&end, &&constant, QIV3_PATTERN_TERMS(QIV3_PATTERN_LABEL) &&general};
#undef QIV3_PATTERN_LABEL
#define QIV3_TERM(label, op) label:
#define QIV3_NEXT           \
    QIV3_ZERO_ANGLE_TERMS;  \
    goto* next_term[*code++]
    QIV3_NEXT;
#else
#define QIV3_TERM(label, op) case op:
#define QIV3_NEXT continue
    for (;;) {
        QIV3_ZERO_ANGLE_TERMS;
        switch (*code++) {
#endif
    QIV3_TERM(constant, op_constant) L = L + *w++;
    QIV3_NEXT;
#define QIV3_PATTERN_CASE(label, k, e0, e1, e2, e3)                                                      \
    QIV3_TERM(label, op_pattern + k) code = pattern_term<e0, e1, e2, e3>(code, *w++, q, G, H, Gs, Hs, L); \
    QIV3_NEXT;
    QIV3_PATTERN_TERMS(QIV3_PATTERN_CASE)
#undef QIV3_PATTERN_CASE
    QIV3_TERM(general, op_general) {
        const int i = *code++;
        L = L + add_path_term(*w++, program_term(p, i), q, 0, G, H);
    }
    QIV3_NEXT;
#if defined(__GNUC__)
end:
#else
        default: goto end;  // op_end: prepare_path writes no other code
        }
    }
end:
#endif
#undef QIV3_TERM
#undef QIV3_NEXT
#undef QIV3_ZERO_ANGLE_TERMS
    mirror_hessian(p, H);
    return L;
}

// A record without a usable program (a path that lists a DOF twice, a term of degree above 8,
// a record never prepared): term by term as the literal algorithm, the terms that hold an angle
// of exactly 0.0 by add_zero_angle_term.
#if defined(__GNUC__)
__attribute__((noinline))  // rare: kept out of eval_path_polynomial, which the programs run through
#endif
double path_from_terms(const muscle_properties& muscle, const double* q, int zero_angles, double* G, double* H) {
    clear_outputs(G, H);
    zero_factor_bounds bounds;
    if (zero_angles != 0) form_zero_factor_bounds(muscle, q, bounds);
    double L = 0.0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        uint8_t dof[max_path_dofs];
        int32_t exponent[max_path_dofs];
        path_term_positions<int32_t> term;
        const int dofs = record_term_positions(muscle, i, dof, exponent, term);
        if (dofs & zero_angles)
            add_zero_angle_term(muscle.lcoefs[i], term, q, zero_angles, bounds, L, G, H);
        else
            L = L + add_path_term(muscle.lcoefs[i], term, q, zero_angles, G, H);
    }
    return L;
}

// ---- preparation ------------------------------------------------------------------------------

// The program of a path whose terms are of degree max_program_degree at most.
void prepare_path(const muscle_properties& muscle, path_program& p) {
    bool added[n_dofs * n_dofs] = {};
    int n_code = 0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        int size = 0;
        for (int j = 0; j < muscle.dof_count; ++j) {
            if (muscle.lparams[i][j] <= 0) continue;
            p.dof[i][size] = static_cast<uint8_t>(muscle.dof_indeces[j]);
            p.exponent[i][size] = static_cast<uint8_t>(muscle.lparams[i][j]);
            ++size;
        }
        p.size[i] = static_cast<uint8_t>(size);
        p.term_dofs[i] = 0;
        for (int b = 0; b < size; ++b) p.term_dofs[i] = static_cast<uint16_t>(p.term_dofs[i] | 1u << p.dof[i][b]);
        for (int b = 0; b < size; ++b)
            for (int c = 0; c < b; ++c) added[n_dofs * p.dof[i][b] + p.dof[i][c]] = true;

        int pattern = -1;
        for (int k = 0; k < pattern_count && size > 0 && size <= 4; ++k) {
            bool match = true;
            for (int b = 0; b < 4; ++b) match = match && patterns[k][b] == (b < size ? p.exponent[i][b] : 0);
            if (match) pattern = k;
        }
        uint8_t* code = p.code + n_code;
        int n = 0;
        if (size == 0) {
            code[n++] = op_constant;
        } else if (pattern < 0) {
            code[n++] = op_general;
            code[n++] = static_cast<uint8_t>(i);
        } else {
            code[n++] = static_cast<uint8_t>(op_pattern + pattern);
            for (int b = 0; b < size; ++b) code[n++] = p.dof[i][b];
            for (int b = 1; b < size; ++b)
                for (int c = 0; c < b; ++c) code[n++] = static_cast<uint8_t>(n_dofs * p.dof[i][b] + p.dof[i][c]);
            for (int b = 0; b < size; ++b)
                if (p.exponent[i][b] > 1) code[n++] = static_cast<uint8_t>((n_dofs + 1) * p.dof[i][b]);
        }
        n_code += n;
    }
    p.code[n_code] = op_end;
    p.term_dofs[muscle.lparam_count] = 0;
    p.valid = 1;
    // The lower elements (in path order) that some term adds to, and their mirror images.
    for (int j = 1; j < muscle.dof_count; ++j)
        for (int k = 0; k < j; ++k) {
            const int lower = n_dofs * muscle.dof_indeces[j] + muscle.dof_indeces[k];
            if (!added[lower]) continue;
            p.mirror_from[p.mirror_count] = static_cast<uint8_t>(lower);
            p.mirror_to[p.mirror_count] = static_cast<uint8_t>(n_dofs * muscle.dof_indeces[k] + muscle.dof_indeces[j]);
            ++p.mirror_count;
        }
}

}  // namespace

// ---- evaluation -------------------------------------------------------------------------------

int zero_angle_mask(const double* q) {
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    int mask = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(q), zero));
    mask |= _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(q + 2), zero)) << 2;
    mask |= _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(q + 4), zero)) << 4;
    mask |= _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(q + 6), zero)) << 6;
    mask |= _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(q + 8), zero)) << 8;
    return mask | (q[10] == 0.0 ? 1 << 10 : 0);
#else
    int mask = 0;
    for (int d = 0; d < n_dofs; ++d)
        if (q[d] == 0.0) mask |= 1 << d;
    return mask;
#endif
}

double eval_path_polynomial(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                            double* H) {
    const polynomial_programs& programs = muscle.programs;
    if (!(programs.prepared && programs.distinct_dofs && programs.length.valid))
        return path_from_terms(muscle, q, zero_angles, G, H);
    clear_outputs(G, H);
    if ((zero_angles & programs.path_dof_mask) == 0) return path_from_program<false>(muscle, q, 0, G, H);
    return path_from_program<true>(muscle, q, zero_angles, G, H);
}

double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H) {
    return eval_path_polynomial(muscle, q, zero_angle_mask(q), G, H);
}

double eval_path_polynomial_literal(const muscle_properties& muscle, const double* q, double* G, double* H) {
    return eval_path_polynomial_t<double>(muscle, q, G, H);
}

zero_angle_route zero_angle_term_route(const muscle_properties& muscle, int i, const double* q) {
    uint8_t dof[max_path_dofs];
    int32_t exponent[max_path_dofs];
    path_term_positions<int32_t> term;
    const int zero_angles = zero_angle_mask(q);
    if (!(record_term_positions(muscle, i, dof, exponent, term) & zero_angles)) return zero_angle_route::full;
    zero_factor_bounds bounds;
    form_zero_factor_bounds(muscle, q, bounds);
    int formed;
    return route_of(muscle.lcoefs[i], term, zero_angles, bounds, formed);
}

void normalize_vector(double* a1, double* a2, double* a3) {
    const double s = std::sqrt((*a1 * *a1 + *a2 * *a2) + *a3 * *a3);
    // Three divisions, not one reciprocal and three products: the rounding differs.
    *a1 = *a1 / s;
    *a2 = *a2 / s;
    *a3 = *a3 / s;
}

// ---- preparation ------------------------------------------------------------------------------

void prepare_muscle_programs(muscle_properties& muscle) {
    polynomial_programs& p = muscle.programs;
    p = polynomial_programs{};
    const int n = muscle.dof_count;
    p.distinct_dofs = 1;
    bool seen[n_dofs] = {};
    for (int j = 0; j < n; ++j) {
        const int d = muscle.dof_indeces[j];
        if (seen[d]) p.distinct_dofs = 0;
        seen[d] = true;
    }
    for (int d = 0; d < n_dofs; ++d)
        if (seen[d]) {
            p.path_dof_set[p.path_dof_set_count++] = d;
            p.path_dof_mask |= 1 << d;
        }
    p.term_bounds = path_term_bounds_of(muscle);
    if (p.term_bounds.degree <= max_program_degree) prepare_path(muscle, p.length);
    p.pennation_height = std::sin(muscle.pennopt);
    p.pennation_height_of = muscle.pennopt;
    p.prepared = 1;
}

void prepare_dof_muscle_lists(model_state& model) {
    dof_muscle_lists& lists = model.dof_muscles;
    for (int d = 0; d < n_dofs; ++d) lists.count[d] = 0;
    for (int m = 0; m < model.n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];
        bool listed[n_dofs] = {};
        for (int j = 0; j < muscle.dof_count; ++j) listed[muscle.dof_indeces[j]] = true;
        for (int d = 0; d < n_dofs; ++d)
            if (listed[d]) lists.muscle[d][lists.count[d]++] = static_cast<uint8_t>(m);
    }
    lists.prepared = 1;
}

}  // namespace qiv3

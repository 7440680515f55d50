#include "muscle_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qiv3 {

namespace {

// e as a double for every exponent a program holds: the value static_cast<double>(e) gives.
constexpr double exponent_as_double[max_program_degree + 1] = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};

// One term by repeated multiplication, as path_term does it: the factors are the path angles of
// its positive exponents, each as often as its exponent, in path order. They are stored at the
// end of the row, so that the cases fall through in that order.
inline double term_value(double coefficient, int degree, const uint8_t* factor, const double* q) {
    double t = coefficient;
    switch (degree) {
        case 8: t = t * q[factor[0]]; [[fallthrough]];
        case 7: t = t * q[factor[1]]; [[fallthrough]];
        case 6: t = t * q[factor[2]]; [[fallthrough]];
        case 5: t = t * q[factor[3]]; [[fallthrough]];
        case 4: t = t * q[factor[4]]; [[fallthrough]];
        case 3: t = t * q[factor[5]]; [[fallthrough]];
        case 2: t = t * q[factor[6]]; [[fallthrough]];
        case 1: t = t * q[factor[7]]; [[fallthrough]];
        default: break;
    }
    return t;
}

// Path polynomial from its program. The literal algorithm visits every term and every path
// position; here a term visits only its positive exponents, in path order, which are exactly
// the positions where the literal algorithm multiplies or differentiates. With every DOF listed
// once, the updates of different positions touch different elements of G and H, so each element
// receives the same additions in the same (term) order as there, whatever order a term makes
// its own updates in.
//
// The literal algorithm mirrors H[d_k][d_j] = H[d_j][d_k] after each lower element that it
// visits, added to or not. Each addition to a lower element is followed by its mirror, and an
// element never added to is 0.0 on both sides, so mirroring, at the end, the lower elements
// that some term adds to leaves H as the literal algorithm does.

// A term's operations by its exponents. The patterns: every tuple of up to four positive
// exponents of degree at most 4 (path order). Other terms take the general code, and a constant
// only adds its coefficient.
// label, index, exponents E0 E1 E2 E3: the one list from which the table below and the two
// dispatchers are written.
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

// (e * v) / q with e as a double; e is 1 in most terms, and 1.0 * v is v.
template <int e>
inline double scaled_quotient(double v, double q) {
    if (e == 1) return v / q;
    return (static_cast<double>(e) * v) / q;
}

// One term of a pattern with exponents E0 E1 E2 E3 (0: no position). Its code: the DOFs of its
// positions, then the lower elements 11 d_b + d_c of H for the pairs c < b in the order
// (1,0), (2,0), (2,1), (3,0), (3,1), (3,2), then the diagonal elements 12 d_b of its exponents
// above 1. Returns the code of the next term.
template <int E0, int E1, int E2, int E3>
#if defined(__GNUC__)
__attribute__((always_inline))  // in both dispatchers: a call would cost more than the term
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

// path_term_derivative from a program: the coefficient times the exponents, then the term's
// factors (its path angles in path order, each as often as its exponent) without one occurrence
// of position a's angle and one of position b's (or two of a's): the same multiplications in
// the same order, since the occurrences of one position's angle stand together.
inline double program_term_derivative(double w, const uint8_t* dof, const uint8_t* e, const uint8_t* factor,
                                      int degree, const double* q, int a, int b) {
    double c = w * exponent_as_double[e[a]];
    if (b >= 0) c = c * exponent_as_double[b == a ? e[a] - 1 : e[b]];
    int skip_a = dof[a], skip_b = b >= 0 ? dof[b] : -1;
    for (int s = 0; s < degree; ++s) {
        const int d = factor[s];
        if (d == skip_a) {
            skip_a = -1;
        } else if (d == skip_b) {
            skip_b = -1;
        } else {
            c = c * q[d];
        }
    }
    return c;
}

// Any term, coefficient w and value t, with the exact test q != 0.0 of every angle it would
// divide by (bit d of zero_angles set when q[d] failed it): the entries that involve such an
// angle are formed by multiplication. all_divisible drops the tests when every path angle passed.
template <bool all_divisible>
inline void any_term(double w, double t, int size, const uint8_t* dof, const uint8_t* e, const uint8_t* factor,
                     int degree, const double* q, int zero_angles, double* G, double* H) {
    for (int b = 0; b < size; ++b) {
        const int db = dof[b];
        const bool b_zero = !all_divisible && ((zero_angles >> db) & 1);
        const double qb = q[db];
        const double g = b_zero ? program_term_derivative(w, dof, e, factor, degree, q, b, -1)
                                : (exponent_as_double[e[b]] * t) / qb;
        G[db] = G[db] + g;
        double* Hb = H + n_dofs * db;
        for (int c = 0; c < b; ++c) {
            const int dc = dof[c];
            if (!all_divisible && (b_zero || ((zero_angles >> dc) & 1)))
                Hb[dc] = Hb[dc] + program_term_derivative(w, dof, e, factor, degree, q, b, c);
            else
                Hb[dc] = Hb[dc] + (exponent_as_double[e[c]] * g) / q[dc];
        }
        if (e[b] > 1)
            Hb[db] = Hb[db] + (b_zero ? program_term_derivative(w, dof, e, factor, degree, q, b, b)
                                      : (exponent_as_double[e[b] - 1] * g) / qb);
    }
}

}  // namespace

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

namespace {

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

// Every path angle divisible: the program's code, term by term. Each term's code ends with the
// operation code of the next, which chooses the next piece of code directly.
double path_all_divisible(const muscle_properties& muscle, const double* q, double* G, double* H) {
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
#if defined(__GNUC__)
#define QIV3_PATTERN_LABEL(label, k, e0, e1, e2, e3) &&label,
    static const void* const next_term[op_general + 1] = {
        &&end, &&constant, QIV3_PATTERN_TERMS(QIV3_PATTERN_LABEL) &&general};
#undef QIV3_PATTERN_LABEL
#define QIV3_TERM(label, op) label:
#define QIV3_NEXT goto* next_term[*code++]
    QIV3_NEXT;
#else
#define QIV3_TERM(label, op) case op:
#define QIV3_NEXT continue
    for (;;) switch (*code++) {
#endif
    QIV3_TERM(constant, op_constant) L = L + *w++; QIV3_NEXT;
#define QIV3_PATTERN_CASE(label, k, e0, e1, e2, e3)                                              \
    QIV3_TERM(label, op_pattern + k) code = pattern_term<e0, e1, e2, e3>(code, *w++, q, G, H, Gs, Hs, L); \
    QIV3_NEXT;
    QIV3_PATTERN_TERMS(QIV3_PATTERN_CASE)
#undef QIV3_PATTERN_CASE
    QIV3_TERM(general, op_general) {
        const int i = *code++;
        const double coefficient = *w++;
        const double t = term_value(coefficient, p.value.degree[i], p.value.factor[i], q);
        L = L + t;
        any_term<true>(coefficient, t, p.size[i], p.dof[i], p.exponent[i], nullptr, 0, q, 0, G, H);
    }
    QIV3_NEXT;
#if defined(__GNUC__)
end:
#else
    case op_end: goto end;
    default: goto end;  // prepare_path writes no other code
    }
end:
#endif
#undef QIV3_TERM
#undef QIV3_NEXT
    mirror_hessian(p, H);
    return L;
}

// A term with an angle of exactly 0.0 among its factors, where every path angle and the coefficient are at most
// bound_for_zero_terms in magnitude. Then every product that keeps a factor 0.0 is finite and
// so exactly +-0.0: its quotients ((e*t)/q with t = +-0.0) and its multiplication forms alike.
// Adding +-0.0 to an element of G or H leaves its bits as they are (an element starts at +0.0
// and never becomes -0.0), so only the entries in which every zero factor is differentiated
// away are formed, by multiplication as any_term forms them; the rest are left out.
constexpr double bound_for_zero_terms = 1e30;  // 1e30 * 8 * 8 * (1e30)^8 is far from overflow

inline void zero_term(double w, int size, const uint8_t* dof, const uint8_t* e, const uint8_t* factor, int degree,
                      const double* q, int zero_angles, double* G, double* H) {
    int zeros = 0, zero_degree = 0, z[2] = {0, 0};
    for (int b = 0; b < size; ++b) {
        if (!((zero_angles >> dof[b]) & 1)) continue;
        zero_degree += e[b];
        if (zeros < 2) z[zeros] = b;
        ++zeros;
    }
    if (zero_degree > 2) return;
    if (zeros == 2) {  // two zero angles, each linear: the cross entry of the two alone
        double* H1 = H + n_dofs * dof[z[1]];
        H1[dof[z[0]]] = H1[dof[z[0]]] + program_term_derivative(w, dof, e, factor, degree, q, z[1], z[0]);
        return;
    }
    const int a = z[0];
    const int da = dof[a];
    double* Ha = H + n_dofs * da;
    if (e[a] == 2) {  // quadratic: the diagonal entry alone
        Ha[da] = Ha[da] + program_term_derivative(w, dof, e, factor, degree, q, a, a);
        return;
    }
    // linear: the gradient entry and the cross entries with every other position
    G[da] = G[da] + program_term_derivative(w, dof, e, factor, degree, q, a, -1);
    for (int c = 0; c < size; ++c) {
        if (c == a) continue;
        const int dc = dof[c];
        if (c < a) {
            Ha[dc] = Ha[dc] + program_term_derivative(w, dof, e, factor, degree, q, a, c);
        } else {
            double* Hc = H + n_dofs * dc;
            Hc[da] = Hc[da] + program_term_derivative(w, dof, e, factor, degree, q, c, a);
        }
    }
}

// Some path angle is exactly 0.0. A term without such an angle runs its own code, as in
// path_all_divisible; a term with one forms the entries of that angle by multiplication, through
// zero_term where the angles and its coefficient are bounded, else through any_term. Kept out of
// line: inlined, it costs the common case of eval_path_polynomial registers and instructions.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
double path_some_divisible(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                           double* H) {
    const polynomial_programs& programs = muscle.programs;
    const path_program& p = programs.length;
    // Whether the shortcut of zero_term holds for the angles (a NaN fails the test).
    bool bounded = true;
    for (int k = 0; k < programs.path_dof_set_count; ++k)
        bounded = bounded && std::fabs(q[programs.path_dof_set[k]]) <= bound_for_zero_terms;
    double L = 0.0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        const double w = muscle.lcoefs[i];
        const int size = p.size[i];
        const uint8_t* dof = p.dof[i];
        if ((zero_angles & p.term_dofs[i]) != 0) {
            const int degree = p.value.degree[i];
            const uint8_t* factor = p.value.factor[i] + (max_program_degree - degree);
            const double t = term_value(w, degree, p.value.factor[i], q);
            L = L + t;
            if (bounded && std::fabs(w) <= bound_for_zero_terms)
                zero_term(w, size, dof, p.exponent[i], factor, degree, q, zero_angles, G, H);
            else
                any_term<false>(w, t, size, dof, p.exponent[i], factor, degree, q, zero_angles, G, H);
            continue;
        }
        const uint8_t* code = p.code + p.code_start[i];
        switch (*code++) {
            case op_constant: L = L + w; break;
#define QIV3_PATTERN_CASE(label, k, e0, e1, e2, e3) \
    case op_pattern + k: pattern_term<e0, e1, e2, e3>(code, w, q, G, H, G, H, L); break;
            QIV3_PATTERN_TERMS(QIV3_PATTERN_CASE)
#undef QIV3_PATTERN_CASE
            default: {  // op_general
                const double t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                L = L + t;
                any_term<true>(w, t, size, dof, p.exponent[i], nullptr, 0, q, 0, G, H);
            }
        }
    }
    mirror_hessian(p, H);
    return L;
}

// Sum of one polynomial's terms from its program (value only). The terms are formed a degree
// at a time, each by its own repeated multiplication, and then summed in term order.
double polynomial_value(const value_program& p, int count, const double* coefs, const double* q) {
    double t[max_poly_terms];
    const uint8_t* order = p.order;
    int k = 0;
    for (; k < p.class_end[0]; ++k) t[order[k]] = coefs[order[k]];
#pragma GCC unroll 2
    for (; k < p.class_end[1]; ++k) {
        const uint8_t* f = p.sorted_factor[k];
        t[order[k]] = coefs[order[k]] * q[f[0]];
    }
#pragma GCC unroll 2
    for (; k < p.class_end[2]; ++k) {
        const uint8_t* f = p.sorted_factor[k];
        t[order[k]] = coefs[order[k]] * q[f[0]] * q[f[1]];
    }
#pragma GCC unroll 2
    for (; k < p.class_end[3]; ++k) {
        const uint8_t* f = p.sorted_factor[k];
        t[order[k]] = coefs[order[k]] * q[f[0]] * q[f[1]] * q[f[2]];
    }
#pragma GCC unroll 2
    for (; k < p.class_end[4]; ++k) {
        const uint8_t* f = p.sorted_factor[k];
        t[order[k]] = coefs[order[k]] * q[f[0]] * q[f[1]] * q[f[2]] * q[f[3]];
    }
    for (int degree = 5; degree <= max_program_degree; ++degree)
        for (; k < p.class_end[degree]; ++k) {
            const uint8_t* f = p.sorted_factor[k];
            double v = coefs[order[k]];
            for (int s = 0; s < degree; ++s) v = v * q[f[s]];
            t[order[k]] = v;
        }
    double sum = 0.0;
    int i = 0;
    for (; i + 3 < count; i += 4) sum = (((sum + t[i]) + t[i + 1]) + t[i + 2]) + t[i + 3];
    for (; i < count; ++i) sum = sum + t[i];
    return sum;
}

// Sum of one GH direction polynomial over the muscle's path DOFs, literally.
double direction_component(const muscle_properties& muscle, int count, const double* coefs,
                           const int32_t (*params)[max_path_dofs], const double* q) {
    double qp[max_path_dofs];
    for (int j = 0; j < muscle.dof_count; ++j) qp[j] = q[muscle.dof_indeces[j]];
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum = sum + path_term(coefs[i], params[i], qp, muscle.dof_count);
    return sum;
}

// Fills the value program of one polynomial; false when a term's degree exceeds the program's.
bool prepare_value(const muscle_properties& muscle, int count, const int32_t (*params)[max_path_dofs],
                   value_program& p) {
    for (int i = 0; i < count; ++i) {
        int64_t degree = 0;
        for (int j = 0; j < muscle.dof_count; ++j)
            if (params[i][j] > 0) degree += params[i][j];
        if (degree > max_program_degree) return false;
        int slot = max_program_degree - static_cast<int>(degree);
        for (int j = 0; j < muscle.dof_count; ++j)
            for (int32_t c = 0; c < params[i][j]; ++c) p.factor[i][slot++] = static_cast<uint8_t>(muscle.dof_indeces[j]);
        p.degree[i] = static_cast<uint8_t>(degree);
    }
    int k = 0;
    for (int degree = 0; degree <= max_program_degree; ++degree) {
        for (int i = 0; i < count; ++i) {
            if (p.degree[i] != degree) continue;
            p.order[k] = static_cast<uint8_t>(i);
            for (int s = 0; s < degree; ++s)
                p.sorted_factor[k][s] = p.factor[i][max_program_degree - degree + s];
            ++k;
        }
        p.class_end[degree] = static_cast<uint8_t>(k);
    }
    p.valid = 1;
    return true;
}

void prepare_path(const muscle_properties& muscle, path_program& p) {
    if (!prepare_value(muscle, muscle.lparam_count, muscle.lparams, p.value)) return;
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
        p.code_start[i] = static_cast<uint16_t>(n_code);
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

double eval_path_polynomial_literal(const muscle_properties& muscle, const double* q, double* G, double* H) {
    return eval_path_polynomial_t<double>(muscle, q, G, H);
}

double eval_path_polynomial(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                            double* H) {
    const polynomial_programs& programs = muscle.programs;
    if (!(programs.prepared && programs.distinct_dofs && programs.length.value.valid))
        return eval_path_polynomial_literal(muscle, q, G, H);
    clear_outputs(G, H);
    if ((zero_angles & programs.path_dof_mask) == 0) return path_all_divisible(muscle, q, G, H);
    return path_some_divisible(muscle, q, zero_angles, G, H);
}

double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H) {
    return eval_path_polynomial(muscle, q, zero_angle_mask(q), G, H);
}

void gh_force_direction_literal(const muscle_properties& muscle, const double* q, double* direction) {
    direction[0] = direction_component(muscle, muscle.xparam_count, muscle.xcoefs, muscle.xparams, q);
    direction[1] = direction_component(muscle, muscle.yparam_count, muscle.ycoefs, muscle.yparams, q);
    direction[2] = direction_component(muscle, muscle.zparam_count, muscle.zcoefs, muscle.zparams, q);
    normalize_vector(&direction[0], &direction[1], &direction[2]);
}

void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction) {
    const polynomial_programs& programs = muscle.programs;
    if (!(programs.prepared && programs.direction[0].valid && programs.direction[1].valid &&
          programs.direction[2].valid)) {
        gh_force_direction_literal(muscle, q, direction);
        return;
    }
    direction[0] = polynomial_value(programs.direction[0], muscle.xparam_count, muscle.xcoefs, q);
    direction[1] = polynomial_value(programs.direction[1], muscle.yparam_count, muscle.ycoefs, q);
    direction[2] = polynomial_value(programs.direction[2], muscle.zparam_count, muscle.zcoefs, q);
    normalize_vector(&direction[0], &direction[1], &direction[2]);
}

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
    prepare_path(muscle, p.length);
    if (muscle.crossesGH == 1) {
        prepare_value(muscle, muscle.xparam_count, muscle.xparams, p.direction[0]);
        prepare_value(muscle, muscle.yparam_count, muscle.yparams, p.direction[1]);
        prepare_value(muscle, muscle.zparam_count, muscle.zparams, p.direction[2]);
    }
    p.pennation_height = std::sin(muscle.pennopt);
    p.pennation_height_of = muscle.pennopt;
    p.prepared = 1;
}

namespace {

// One GH direction polynomial of the model: muscle m's component c.
struct direction_sum {
    int m, c, count, degree;  // degree: the highest of its terms
    const double* coefs;
    const value_program* program;
};

// Factors of term k of a lane (index of the joint angle, or n_dofs for 1.0), padded to degree.
void lane_factors(const direction_sum* lane, int k, int degree, int* factors) {
    int s = 0;
    if (lane && k >= 0) {
        const int d = lane->program->degree[k];
        for (; s < d; ++s) factors[s] = lane->program->factor[k][max_program_degree - d + s];
    }
    for (; s < degree; ++s) factors[s] = n_dofs;
}

}  // namespace

void prepare_direction_program(model_state& model) {
    direction_program& p = model.directions;
    p.prepared = 0;
    p.pair_count = 0;
    for (int m = 0; m < max_muscles; ++m) p.covered[m] = 0;

    direction_sum sums[max_direction_sums];
    int n_sums = 0;
    for (int m = 0; m < model.n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];
        const polynomial_programs& programs = muscle.programs;
        if (muscle.crossesGH != 1 || !programs.prepared || !programs.direction[0].valid ||
            !programs.direction[1].valid || !programs.direction[2].valid)
            continue;
        const int counts[3] = {muscle.xparam_count, muscle.yparam_count, muscle.zparam_count};
        const double* coefs[3] = {muscle.xcoefs, muscle.ycoefs, muscle.zcoefs};
        for (int c = 0; c < 3; ++c) {
            direction_sum& d = sums[n_sums++];
            d = {m, c, counts[c], 0, coefs[c], &programs.direction[c]};
            for (int k = 0; k < d.count; ++k) d.degree = std::max<int>(d.degree, d.program->degree[k]);
        }
        p.covered[m] = 1;
    }
    // Pairs of like degree and length waste the least on padding. A stable insertion sort: it
    // needs no buffer (std::stable_sort takes one from the heap), and at most 600 sums are
    // sorted once per model.
    auto before = [](const direction_sum& a, const direction_sum& b) {
        return a.degree != b.degree ? a.degree > b.degree : a.count > b.count;
    };
    for (int i = 1; i < n_sums; ++i) {
        const direction_sum moving = sums[i];
        int k = i;
        for (; k > 0 && before(moving, sums[k - 1]); --k) sums[k] = sums[k - 1];
        sums[k] = moving;
    }
    int bytes = 0;
    for (int i = 0; i < n_sums; i += 2) {
        const direction_sum* lane[2] = {&sums[i], i + 1 < n_sums ? &sums[i + 1] : nullptr};
        direction_pair& pair = p.pairs[p.pair_count++];
        pair.degree = std::max(lane[0]->degree, lane[1] ? lane[1]->degree : 0);
        pair.step_count = std::max(lane[0]->count, lane[1] ? lane[1]->count : 0);
        pair.first_byte = bytes;
        for (int l = 0; l < 2; ++l) pair.target[l] = lane[l] ? 3 * lane[l]->m + lane[l]->c : -1;
        for (int s = 0; s < pair.step_count; ++s) {
            unsigned char* step = p.steps + bytes;
            double coef[2];
            int f[2][max_program_degree];
            for (int l = 0; l < 2; ++l) {
                // Lane l's term k, aligned so that its last term comes at the pair's last step.
                const int k = lane[l] ? s - (pair.step_count - lane[l]->count) : -1;
                coef[l] = k >= 0 ? lane[l]->coefs[k] : 0.0;
                lane_factors(k >= 0 ? lane[l] : nullptr, k, pair.degree, f[l]);
            }
            std::memcpy(step, coef, sizeof coef);
            for (int e = 0; e < pair.degree; ++e) {
                const uint16_t offset = static_cast<uint16_t>(16 * (direction_table_size * f[0][e] + f[1][e]));
                std::memcpy(step + 16 + 2 * e, &offset, sizeof offset);
            }
            bytes += direction_step_bytes(pair.degree);
        }
    }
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

void prepare_path_polynomials(model_state& model) {
    for (int m = 0; m < model.n_muscles; ++m) prepare_muscle_programs(model.muscles[m]);
    prepare_direction_program(model);
    prepare_dof_muscle_lists(model);
}

namespace {

#if defined(__SSE2__)
// The two sums of one pair; each step multiplies both lanes' coefficients by `degree` pairs of
// factors from the table, left to right, and adds the two terms to their sums.
template <int degree>
__m128d pair_sums(const unsigned char* step, int steps, const char* table) {
    __m128d sum = _mm_setzero_pd();
#pragma GCC unroll 4
    for (int s = 0; s < steps; ++s) {
        __m128d t = _mm_loadu_pd(reinterpret_cast<const double*>(step));
#pragma GCC unroll 8
        for (int e = 0; e < degree; ++e) {
            uint16_t offset;
            std::memcpy(&offset, step + 16 + 2 * e, sizeof offset);
            t = _mm_mul_pd(t, _mm_load_pd(reinterpret_cast<const double*>(table + offset)));
        }
        step += direction_step_bytes(degree);
        sum = _mm_add_pd(sum, t);
    }
    return sum;
}
#endif

}  // namespace

void gh_direction_sums(const model_state& model, const double* q, double (*sums)[3]) {
    const direction_program& p = model.directions;
    double* out = &sums[0][0];
#if defined(__SSE2__)
    // table[a][b] = (q_a, q_b), with q_11 = 1.0.
    alignas(16) double angles[direction_table_size];
    for (int a = 0; a < n_dofs; ++a) angles[a] = q[a];
    angles[n_dofs] = 1.0;
    alignas(16) double table[direction_table_size * direction_table_size][2];
    for (int a = 0; a < direction_table_size; ++a) {
        const __m128d qa = _mm_set1_pd(angles[a]);
        double(*row)[2] = table + direction_table_size * a;
        for (int b = 0; b < direction_table_size; b += 2) {
            const __m128d qb = _mm_load_pd(angles + b);
            _mm_store_pd(row[b], _mm_unpacklo_pd(qa, qb));
            _mm_store_pd(row[b + 1], _mm_unpackhi_pd(qa, qb));
        }
    }
    const char* bytes = reinterpret_cast<const char*>(table);
    for (int i = 0; i < p.pair_count; ++i) {
        const direction_pair& pair = p.pairs[i];
        const unsigned char* step = p.steps + pair.first_byte;
        const int steps = pair.step_count;
        __m128d s;
        switch (pair.degree) {
            case 0: s = pair_sums<0>(step, steps, bytes); break;
            case 1: s = pair_sums<1>(step, steps, bytes); break;
            case 2: s = pair_sums<2>(step, steps, bytes); break;
            case 3: s = pair_sums<3>(step, steps, bytes); break;
            case 4: s = pair_sums<4>(step, steps, bytes); break;
            case 5: s = pair_sums<5>(step, steps, bytes); break;
            case 6: s = pair_sums<6>(step, steps, bytes); break;
            case 7: s = pair_sums<7>(step, steps, bytes); break;
            default: s = pair_sums<8>(step, steps, bytes); break;
        }
        if (pair.target[0] >= 0) _mm_storel_pd(out + pair.target[0], s);
        if (pair.target[1] >= 0) _mm_storeh_pd(out + pair.target[1], s);
    }
#else
    // Without SSE2 (and so perhaps with wider intermediate values) each muscle's sums are formed
    // as gh_force_direction forms them.
    for (int m = 0; m < model.n_muscles; ++m) {
        if (!p.covered[m]) continue;
        const muscle_properties& muscle = model.muscles[m];
        const polynomial_programs& programs = muscle.programs;
        out[3 * m] = polynomial_value(programs.direction[0], muscle.xparam_count, muscle.xcoefs, q);
        out[3 * m + 1] = polynomial_value(programs.direction[1], muscle.yparam_count, muscle.ycoefs, q);
        out[3 * m + 2] = polynomial_value(programs.direction[2], muscle.zparam_count, muscle.zcoefs, q);
    }
#endif
}

void gh_force_directions(const model_state& model, const double* q, double (*directions)[3]) {
    const direction_program& program = model.directions;
    if (program.prepared) gh_direction_sums(model, q, directions);
    for (int m = 0; m < model.n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];
        if (muscle.crossesGH != 1) continue;
        double* d = directions[m];
        if (program.prepared && program.covered[m] && muscle.programs.prepared)
            normalize_vector(&d[0], &d[1], &d[2]);
        else
            gh_force_direction(muscle, q, d);
    }
}

void normalize_vector(double* a1, double* a2, double* a3) {
    const double s = std::sqrt((*a1 * *a1 + *a2 * *a2) + *a3 * *a3);
    // Three divisions, not one reciprocal and three products: the rounding differs.
    *a1 = *a1 / s;
    *a2 = *a2 / s;
    *a3 = *a3 / s;
}

}  // namespace qiv3

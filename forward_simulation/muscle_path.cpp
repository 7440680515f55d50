#include "muscle_path.hpp"

#include <cmath>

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

// Kinds of terms (path_program::kind): a constant; 1 to 4 positive exponents, all of them 1;
// 1 to 4 positive exponents, some above 1; more than 4.
constexpr uint8_t kind_constant = 0;
constexpr uint8_t kind_ones = 0;     // + size, 1 ... 4
constexpr uint8_t kind_general = 4;  // + size, 5 ... 8
constexpr uint8_t kind_long = 9;

// A term whose exponents are all 1: t = w q_0 q_1 ..., and 1.0 * t = t, so the literal
// (1.0 * t) / q and (1.0 * g) / q are t / q and g / q.
template <int S>
inline double ones_term(double w, const uint8_t* dof, const uint8_t* pair, const double* q, double* G, double* H) {
    double qv[S];
#pragma GCC unroll 4
    for (int b = 0; b < S; ++b) qv[b] = q[dof[b]];
    double t = w;
#pragma GCC unroll 4
    for (int b = 0; b < S; ++b) t = t * qv[b];
    int k = 0;
#pragma GCC unroll 4
    for (int b = 0; b < S; ++b) {
        const double g = t / qv[b];
        G[dof[b]] = G[dof[b]] + g;
#pragma GCC unroll 4
        for (int c = 0; c < b; ++c, ++k) H[pair[k]] = H[pair[k]] + g / qv[c];
    }
    return t;
}

template <int S>
inline void general_term(double t, const uint8_t* dof, const uint8_t* e, const uint8_t* pair, const double* q,
                         double* G, double* H) {
    double qv[S], ev[S];
#pragma GCC unroll 4
    for (int b = 0; b < S; ++b) {
        qv[b] = q[dof[b]];
        ev[b] = exponent_as_double[e[b]];
    }
    int k = 0;
#pragma GCC unroll 4
    for (int b = 0; b < S; ++b) {
        const double g = (ev[b] * t) / qv[b];
        G[dof[b]] = G[dof[b]] + g;
#pragma GCC unroll 4
        for (int c = 0; c < b; ++c, ++k) H[pair[k]] = H[pair[k]] + (ev[c] * g) / qv[c];
        if (e[b] > 1) H[(n_dofs + 1) * dof[b]] = H[(n_dofs + 1) * dof[b]] + (exponent_as_double[e[b] - 1] * g) / qv[b];
    }
}

// Any term, with the exact test q != 0.0 of every angle it would divide by (bit d of
// zero_angles set when q[d] failed it); all_divisible drops the tests when every path angle passed.
template <bool all_divisible>
inline void any_term(double t, int size, const uint8_t* dof, const uint8_t* e, const double* q, int zero_angles,
                     double* G, double* H) {
    for (int b = 0; b < size; ++b) {
        const int db = dof[b];
        if (!all_divisible && ((zero_angles >> db) & 1)) continue;
        const double qb = q[db];
        const double g = (exponent_as_double[e[b]] * t) / qb;
        G[db] = G[db] + g;
        double* Hb = H + n_dofs * db;
        for (int c = 0; c < b; ++c) {
            const int dc = dof[c];
            if (!all_divisible && ((zero_angles >> dc) & 1)) continue;
            Hb[dc] = Hb[dc] + (exponent_as_double[e[c]] * g) / q[dc];
        }
        if (e[b] > 1) Hb[db] = Hb[db] + (exponent_as_double[e[b] - 1] * g) / qb;
    }
}

// Bit d set when q[d] == 0.0, of either sign: the angles that fail the exact test q != 0.0 of
// the literal algorithm (a NaN passes it).
inline int zero_angle_mask(const double* q) {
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
    for (int k = 0; k < p.mirror_count; ++k) H[p.mirror_to[k]] = H[p.mirror_from[k]];
}

// Every path angle divisible: each term by its kind.
double path_all_divisible(const muscle_properties& muscle, const double* q, double* G, double* H) {
    const path_program& p = muscle.programs.length;
    double L = 0.0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        const double w = muscle.lcoefs[i];
        const uint8_t* dof = p.dof[i];
        const uint8_t* pair = p.pair_index[i];
        double t;
        switch (p.kind[i]) {
            case kind_constant: t = w; break;
            case kind_ones + 1: t = ones_term<1>(w, dof, pair, q, G, H); break;
            case kind_ones + 2: t = ones_term<2>(w, dof, pair, q, G, H); break;
            case kind_ones + 3: t = ones_term<3>(w, dof, pair, q, G, H); break;
            case kind_ones + 4: t = ones_term<4>(w, dof, pair, q, G, H); break;
            case kind_general + 1:
                t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                general_term<1>(t, dof, p.exponent[i], pair, q, G, H);
                break;
            case kind_general + 2:
                t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                general_term<2>(t, dof, p.exponent[i], pair, q, G, H);
                break;
            case kind_general + 3:
                t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                general_term<3>(t, dof, p.exponent[i], pair, q, G, H);
                break;
            case kind_general + 4:
                t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                general_term<4>(t, dof, p.exponent[i], pair, q, G, H);
                break;
            case kind_long:
                t = term_value(w, p.value.degree[i], p.value.factor[i], q);
                any_term<true>(t, p.size[i], dof, p.exponent[i], q, 0, G, H);
                break;
            default:  // prepare_path gives every term one of the kinds above
#if defined(__GNUC__)
                __builtin_unreachable();
#else
                t = 0.0;
                break;
#endif
        }
        L = L + t;
    }
    mirror_hessian(p, H);
    return L;
}

// Some path angle is exactly 0.0: the terms with the per-angle tests.
double path_some_divisible(const muscle_properties& muscle, const double* q, int zero_angles, double* G,
                           double* H) {
    const path_program& p = muscle.programs.length;
    double L = 0.0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        const double t = term_value(muscle.lcoefs[i], p.value.degree[i], p.value.factor[i], q);
        L = L + t;
        any_term<false>(t, p.size[i], p.dof[i], p.exponent[i], q, zero_angles, G, H);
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
    for (int i = 0; i < muscle.lparam_count; ++i) {
        int size = 0;
        bool ones = true;
        for (int j = 0; j < muscle.dof_count; ++j) {
            if (muscle.lparams[i][j] <= 0) continue;
            p.dof[i][size] = static_cast<uint8_t>(muscle.dof_indeces[j]);
            p.exponent[i][size] = static_cast<uint8_t>(muscle.lparams[i][j]);
            ones = ones && muscle.lparams[i][j] == 1;
            ++size;
        }
        p.size[i] = static_cast<uint8_t>(size);
        if (size == 0) p.kind[i] = kind_constant;
        else if (size > 4) p.kind[i] = kind_long;
        else p.kind[i] = static_cast<uint8_t>((ones ? kind_ones : kind_general) + size);
        int k = 0;
        for (int b = 0; b < size; ++b)
            for (int c = 0; c < b; ++c, ++k) {
                const int lower = n_dofs * p.dof[i][b] + p.dof[i][c];
                if (k < 6) p.pair_index[i][k] = static_cast<uint8_t>(lower);
                added[lower] = true;
            }
    }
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

double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H) {
    const polynomial_programs& programs = muscle.programs;
    if (!(programs.prepared && programs.distinct_dofs && programs.length.value.valid))
        return eval_path_polynomial_literal(muscle, q, G, H);
    clear_outputs(G, H);
    const int zero_angles = zero_angle_mask(q);
    if ((zero_angles & programs.path_dof_mask) == 0) return path_all_divisible(muscle, q, G, H);
    return path_some_divisible(muscle, q, zero_angles, G, H);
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
    p.prepared = 1;
}

void prepare_path_polynomials(model_state& model) {
    for (int m = 0; m < model.n_muscles; ++m) prepare_muscle_programs(model.muscles[m]);
}

void normalize_vector(double* a1, double* a2, double* a3) {
    const double s = std::sqrt((*a1 * *a1 + *a2 * *a2) + *a3 * *a3);
    // Three divisions, not one reciprocal and three products: the rounding differs.
    *a1 = *a1 / s;
    *a2 = *a2 / s;
    *a3 = *a3 / s;
}

}  // namespace qiv3

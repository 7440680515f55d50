/*
 * Evaluates the three direction polynomials of each GH-crossing muscle and normalises them, by
 * three routes that must agree bit for bit: the literal term sum, a per-polynomial value program
 * that groups terms by degree, and a model-wide program that evaluates two polynomials at once in
 * SSE2 lanes. prepare_direction_values builds a muscle's value programs, and
 * prepare_direction_program then reads them to build the model-wide program. gh_force_directions
 * uses the model-wide sums for covered muscles and falls back muscle by muscle otherwise. Every
 * route multiplies a coefficient by its factors left to right and adds the terms in term order
 * from +0.0, which is what keeps the results identical.
 */
#include "gh_direction.hpp"

#include <algorithm>
#include <cstring>

#include "muscle_path.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qiv3 {

namespace {

// Fills the value program of one polynomial; leaves it not valid when a term's degree exceeds
// the program's.
void prepare_value(const muscle_properties& muscle, int count, const int32_t (*params)[max_path_dofs],
                   value_program& p) {
    // Each term's factors are stored right-aligned in factor[i], one DOF index per unit of
    // exponent. For example, path DOFs {3, 7} with exponents {2, 1} give degree 3, and the last
    // three slots hold 3, 3, 7. Non-positive exponents contribute nothing.
    for (int i = 0; i < count; ++i) {
        int64_t degree = 0;
        for (int j = 0; j < muscle.dof_count; ++j)
            if (params[i][j] > 0) degree += params[i][j];
        // Returns before valid is set, so gh_force_direction and prepare_direction_program treat
        // this polynomial as having no usable program.
        if (degree > max_program_degree) return;
        int slot = max_program_degree - static_cast<int>(degree);
        for (int j = 0; j < muscle.dof_count; ++j)
            for (int32_t c = 0; c < params[i][j]; ++c) p.factor[i][slot++] = static_cast<uint8_t>(muscle.dof_indeces[j]);
        p.degree[i] = static_cast<uint8_t>(degree);
    }
    // Lists the terms by ascending degree, keeping term order within a degree. class_end[d] is the
    // end of the degree-d group, so polynomial_value can run one loop per degree.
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
}

// Sum of one polynomial's terms from its program (value only). The terms are formed a degree
// at a time, each by its own repeated multiplication, and then summed in term order.
double polynomial_value(const value_program& p, int count, const double* coefs, const double* q) {
    // t is indexed by term, not by program position, so the final summation sees the terms in
    // their original order whatever degree group formed them.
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
    // Degrees above 4 share one generic loop; its products still run left to right, as in the
    // specialised loops.
    for (int degree = 5; degree <= max_program_degree; ++degree)
        for (; k < p.class_end[degree]; ++k) {
            const uint8_t* f = p.sorted_factor[k];
            double v = coefs[order[k]];
            for (int s = 0; s < degree; ++s) v = v * q[f[s]];
            t[order[k]] = v;
        }
    double sum = 0.0;
    int i = 0;
    // The grouping in fours still adds one term at a time from the left, so the result equals a
    // plain sequential sum.
    for (; i + 3 < count; i += 4) sum = (((sum + t[i]) + t[i + 1]) + t[i + 2]) + t[i + 3];
    for (; i < count; ++i) sum = sum + t[i];
    return sum;
}

// Sum of one GH direction polynomial over the muscle's path DOFs, literally.
double direction_component(const muscle_properties& muscle, int count, const double* coefs,
                           const int32_t (*params)[max_path_dofs], const double* q) {
    // Gathers the path DOFs' angles, so that path_term indexes them by path position rather than
    // by model DOF.
    double qp[max_path_dofs];
    for (int j = 0; j < muscle.dof_count; ++j) qp[j] = q[muscle.dof_indeces[j]];
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum = sum + path_term(coefs[i], params[i], qp, muscle.dof_count);
    return sum;
}

// One GH direction polynomial of the model: muscle m's component c.
struct direction_sum {
    // c is 0, 1 or 2 for the x, y or z polynomial; count is its number of terms.
    int m, c, count, degree;  // degree: the highest of its terms
    const double* coefs;
    const value_program* program;
};

// Factors of term k of a lane (index of the joint angle, or n_dofs for 1.0), padded to degree.
void lane_factors(const direction_sum* lane, int k, int degree, int* factors) {
    // Programs store factors right-aligned, so the last d entries are read. The padding index
    // n_dofs selects the table's 1.0, and multiplying by 1.0 leaves a product unchanged, so a
    // padded term equals the unpadded one bit for bit.
    int s = 0;
    if (lane && k >= 0) {
        const int d = lane->program->degree[k];
        for (; s < d; ++s) factors[s] = lane->program->factor[k][max_program_degree - d + s];
    }
    for (; s < degree; ++s) factors[s] = n_dofs;
}

#if defined(__SSE2__)
// The two sums of one pair; each step multiplies both lanes' coefficients by `degree` pairs of
// factors from the table, left to right, and adds the two terms to their sums.
template <int degree>
__m128d pair_sums(const unsigned char* step, int steps, const char* table) {
    // Each lane's sum starts at +0.0, as the scalar sum does.
    __m128d sum = _mm_setzero_pd();
#pragma GCC unroll 4
    for (int s = 0; s < steps; ++s) {
        __m128d t = _mm_loadu_pd(reinterpret_cast<const double*>(step));
#pragma GCC unroll 8
        for (int e = 0; e < degree; ++e) {
            uint16_t offset;
            // A step is two coefficient doubles followed by degree uint16 offsets at 2-byte
            // positions, hence the memcpy.
            std::memcpy(&offset, step + 16 + 2 * e, sizeof offset);
            // Offsets are multiples of 16 into a 16-aligned table, so the aligned load holds; the
            // low half carries lane 0's factor and the high half lane 1's.
            t = _mm_mul_pd(t, _mm_load_pd(reinterpret_cast<const double*>(table + offset)));
        }
        step += direction_step_bytes(degree);
        sum = _mm_add_pd(sum, t);
    }
    return sum;
}
#endif

}  // namespace

void prepare_direction_values(muscle_properties& muscle) {
    polynomial_programs& p = muscle.programs;
    // Each polynomial gets its own program, but gh_force_direction uses the programs only when all
    // three are valid.
    prepare_value(muscle, muscle.xparam_count, muscle.xparams, p.direction[0]);
    prepare_value(muscle, muscle.yparam_count, muscle.yparams, p.direction[1]);
    prepare_value(muscle, muscle.zparam_count, muscle.zparams, p.direction[2]);
}

void gh_force_direction_literal(const muscle_properties& muscle, const double* q, double* direction) {
    direction[0] = direction_component(muscle, muscle.xparam_count, muscle.xcoefs, muscle.xparams, q);
    direction[1] = direction_component(muscle, muscle.yparam_count, muscle.ycoefs, muscle.yparams, q);
    direction[2] = direction_component(muscle, muscle.zparam_count, muscle.zcoefs, muscle.zparams, q);
    normalize_vector(&direction[0], &direction[1], &direction[2]);
}

void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction) {
    const polynomial_programs& programs = muscle.programs;
    // Takes the literal route unless the programs are prepared and all three are valid.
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

void prepare_direction_program(model_state& model) {
    direction_program& p = model.directions;
    // Cleared first, so that covered and pairs describe only the build that follows, and prepared
    // stays 0 until the build ends.
    p.prepared = 0;
    p.pair_count = 0;
    for (int m = 0; m < max_muscles; ++m) p.covered[m] = 0;

    direction_sum sums[max_direction_sums];
    int n_sums = 0;
    for (int m = 0; m < model.n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];
        const polynomial_programs& programs = muscle.programs;
        // A muscle with any invalid program stays uncovered, and gh_force_directions evaluates it
        // through gh_force_direction.
        if (muscle.crossesGH != 1 || !programs.prepared || !programs.direction[0].valid ||
            !programs.direction[1].valid || !programs.direction[2].valid)
            continue;
        const int counts[3] = {muscle.xparam_count, muscle.yparam_count, muscle.zparam_count};
        const double* coefs[3] = {muscle.xcoefs, muscle.ycoefs, muscle.zcoefs};
        for (int c = 0; c < 3; ++c) {
            direction_sum& d = sums[n_sums++];
            d = {m, c, counts[c], 0, coefs[c], &programs.direction[c]};
            // A sum's degree is its highest term degree; every term of the sum is later padded up
            // to its pair's degree.
            for (int k = 0; k < d.count; ++k) d.degree = std::max<int>(d.degree, d.program->degree[k]);
        }
        p.covered[m] = 1;
    }
    // Pairs of like degree and length waste the least on padding. A stable insertion sort: it
    // needs no buffer (std::stable_sort takes one from the heap), and at most 600 sums are
    // sorted once per model.
    auto before = [](const direction_sum& a, const direction_sum& b) {
        // Orders by descending degree, then by descending term count.
        return a.degree != b.degree ? a.degree > b.degree : a.count > b.count;
    };
    for (int i = 1; i < n_sums; ++i) {
        const direction_sum moving = sums[i];
        int k = i;
        // The strict comparison stops at equal keys, so sums with equal keys keep their original
        // order.
        for (; k > 0 && before(moving, sums[k - 1]); --k) sums[k] = sums[k - 1];
        sums[k] = moving;
    }
    int bytes = 0;
    // Adjacent sorted sums form a pair; with an odd count the last pair has a null second lane,
    // whose target is -1.
    for (int i = 0; i < n_sums; i += 2) {
        const direction_sum* lane[2] = {&sums[i], i + 1 < n_sums ? &sums[i + 1] : nullptr};
        direction_pair& pair = p.pairs[p.pair_count++];
        // A pair's degree and length are the larger of its lanes', and the shorter lane is padded.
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
                // Padding steps come before a lane's first term and carry coefficient 0.0 with
                // factors 1.0. Their +0.0 terms keep the running sum at +0.0, whereas padding
                // after the last term would turn a -0.0 sum into +0.0. For example, with counts 5
                // and 3 the second lane has k = s - 2, so steps 0 and 1 are padding.
                coef[l] = k >= 0 ? lane[l]->coefs[k] : 0.0;
                lane_factors(k >= 0 ? lane[l] : nullptr, k, pair.degree, f[l]);
            }
            std::memcpy(step, coef, sizeof coef);
            for (int e = 0; e < pair.degree; ++e) {
                // The byte offset of table entry (f0, f1): entries are 16 bytes and each row holds
                // direction_table_size entries, so the offset is 16 * (size * f0 + f1).
                const uint16_t offset = static_cast<uint16_t>(16 * (direction_table_size * f[0][e] + f[1][e]));
                std::memcpy(step + 16 + 2 * e, &offset, sizeof offset);
            }
            // Steps are packed back to back; first_byte records where each pair's steps start.
            bytes += direction_step_bytes(pair.degree);
        }
    }
    // Set last, so a program still being built is never read as prepared.
    p.prepared = 1;
}

void gh_direction_sums(const model_state& model, const double* q, double (*sums)[3]) {
    const direction_program& p = model.directions;
    double* out = &sums[0][0];
#if defined(__SSE2__)
    // table[a][b] = (q_a, q_b), with q_11 = 1.0.
    alignas(16) double angles[direction_table_size];
    // The extra entry, 1.0 at index n_dofs, is the padding factor.
    for (int a = 0; a < n_dofs; ++a) angles[a] = q[a];
    angles[n_dofs] = 1.0;
    alignas(16) double table[direction_table_size * direction_table_size][2];
    for (int a = 0; a < direction_table_size; ++a) {
        const __m128d qa = _mm_set1_pd(angles[a]);
        double(*row)[2] = table + direction_table_size * a;
        // Each load takes two adjacent angles: unpacklo gives (q_a, q_b) and unpackhi gives (q_a,
        // q_b+1).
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
        // A template per degree lets the loop over factors unroll to a fixed length.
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
        // The target is the flat index 3 * m + c into sums; the low half belongs to lane 0 and the
        // high half to lane 1.
        if (pair.target[0] >= 0) _mm_storel_pd(out + pair.target[0], s);
        if (pair.target[1] >= 0) _mm_storeh_pd(out + pair.target[1], s);
    }
#else
    // Without SSE2 (and so perhaps with wider intermediate values) each muscle's sums are formed
    // as gh_force_direction forms them.
    for (int m = 0; m < model.n_muscles; ++m) {
        // Uncovered rows are left untouched, as in the SSE2 path.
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
    // The raw sums of all covered muscles are written first, and each covered row is then
    // normalised in place.
    if (program.prepared) gh_direction_sums(model, q, directions);
    for (int m = 0; m < model.n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];
        if (muscle.crossesGH != 1) continue;
        double* d = directions[m];
        // covered is set only for muscles with prepared, valid programs. Any other GH-crossing
        // muscle goes through gh_force_direction, which may fall back to the literal algorithm.
        if (program.prepared && program.covered[m] && muscle.programs.prepared)
            normalize_vector(&d[0], &d[1], &d[2]);
        else
            gh_force_direction(muscle, q, d);
    }
}

}  // namespace qiv3

// The prepared evaluation of the path and GH polynomials and the joint-moment loop against the
// literal algorithms, bit for bit, on random muscles: exponents of every sign, angles of exactly
// +-0.0, NaN and infinite angles, paths that list a DOF twice, terms too long for a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "joint_moments.hpp"
#include "muscle.hpp"
#include "muscle_fixture.hpp"
#include "gh_direction.hpp"
#include "muscle_path.hpp"

using namespace qiv3;
using namespace qiv3_test;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Same bits, or both NaN (the payload of a NaN is not part of the result).
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Equal as numbers, NaN matching NaN: allows only the sign of a zero to differ.
bool same_but_zero_sign(double a, double b) { return same(a, b) || (a == 0.0 && b == 0.0); }

std::string show(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

struct random_muscles {
    std::mt19937 rng;
    explicit random_muscles(unsigned seed) : rng(seed) {}
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    bool chance(double p) { return real(0.0, 1.0) < p; }

    // Exponents: 0 where the term does not use the angle (with the given density of the others),
    // mostly 1, some 2 to 4, some negative; with allow_large now and then one of 5 to 12, which
    // leaves the polynomial to the literal algorithm.
    int32_t exponent(double density, bool allow_large) {
        if (!chance(density)) return 0;
        const double r = real(0.0, 1.0);
        if (r < 0.6) return 1;
        if (r < 0.8) return uniform(2, 4);
        if (r < 0.97 || !allow_large) return -uniform(1, 3);
        return uniform(5, 12);
    }

    void polynomial(int n, int32_t& count, double* coefs, int32_t (*params)[max_path_dofs]) {
        count = chance(0.05) ? 0 : uniform(1, max_poly_terms);
        const double density = real(0.05, 0.6);
        const bool allow_large = chance(0.2);
        for (int i = 0; i < count; ++i) {
            coefs[i] = real(-2.0, 2.0);
            for (int j = 0; j < max_path_dofs; ++j) params[i][j] = j < n ? exponent(density, allow_large) : 0;
        }
    }

    muscle_properties muscle() {
        muscle_properties m = make_muscle({});
        const int n = uniform(0, max_path_dofs);
        m.dof_count = n;
        // Distinct DOFs in random order, or (one time in four) a path that lists a DOF twice.
        int order[n_dofs];
        for (int d = 0; d < n_dofs; ++d) order[d] = d;
        std::shuffle(order, order + n_dofs, rng);
        for (int j = 0; j < n; ++j) m.dof_indeces[j] = order[j];
        if (n >= 2 && chance(0.25)) m.dof_indeces[uniform(1, n - 1)] = m.dof_indeces[0];
        polynomial(n, m.lparam_count, m.lcoefs, m.lparams);
        m.crossesGH = 1;
        polynomial(n, m.xparam_count, m.xcoefs, m.xparams);
        polynomial(n, m.yparam_count, m.ycoefs, m.yparams);
        polynomial(n, m.zparam_count, m.zcoefs, m.zparams);
        prepare_muscle_programs(m);
        prepare_direction_values(m);
        return m;
    }

    // Angles of moderate size; some exactly +-0.0, an occasional NaN or infinity.
    void angles(double* q, bool special) {
        for (int a = 0; a < n_dofs; ++a) {
            q[a] = real(-1.5, 1.5);
            if (!special) continue;
            const double r = real(0.0, 1.0);
            if (r < 0.15) q[a] = 0.0;
            else if (r < 0.3) q[a] = -0.0;
            else if (r < 0.33) q[a] = nan;
            else if (r < 0.35) q[a] = chance(0.5) ? inf : -inf;
        }
    }
};

bool uses_program(const muscle_properties& m) {
    return m.programs.prepared && m.programs.distinct_dofs && m.programs.length.valid;
}

struct path_values {
    double L;
    double G[n_dofs];
    double H[n_dofs * n_dofs];
};

void expect_same_path(const muscle_properties& m, const double* q, const std::string& where) {
    path_values fast, literal;
    std::memset(&fast, 0x5a, sizeof fast);  // garbage: every element must be written
    std::memset(&literal, 0xa5, sizeof literal);
    fast.L = eval_path_polynomial(m, q, fast.G, fast.H);
    literal.L = eval_path_polynomial_literal(m, q, literal.G, literal.H);
    EXPECT_TRUE(same(fast.L, literal.L)) << where << ": L " << show(fast.L) << " vs " << show(literal.L);
    for (int a = 0; a < n_dofs; ++a)
        EXPECT_TRUE(same(fast.G[a], literal.G[a])) << where << ": G[" << a << "] " << show(fast.G[a]) << " vs "
                                                   << show(literal.G[a]);
    for (int a = 0; a < n_dofs * n_dofs; ++a)
        EXPECT_TRUE(same(fast.H[a], literal.H[a])) << where << ": H[" << a / n_dofs << "][" << a % n_dofs << "] "
                                                   << show(fast.H[a]) << " vs " << show(literal.H[a]);
}

void expect_same_direction(const muscle_properties& m, const double* q, const std::string& where) {
    double fast[3], literal[3];
    gh_force_direction(m, q, fast);
    gh_force_direction_literal(m, q, literal);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(same(fast[k], literal[k])) << where << ": direction[" << k << "] " << show(fast[k]) << " vs "
                                               << show(literal[k]);
}

TEST(PreparedPolynomials, RandomMusclesMatchTheLiteralAlgorithmBitForBit) {
    random_muscles gen(20240611);
    int with_program = 0, duplicate_dofs = 0, too_long = 0, zero_or_nan_angles = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const muscle_properties m = gen.muscle();
        if (uses_program(m)) ++with_program;
        if (!m.programs.distinct_dofs) ++duplicate_dofs;
        if (m.programs.distinct_dofs && !m.programs.length.valid) ++too_long;
        for (int k = 0; k < 4; ++k) {
            double q[n_dofs];
            gen.angles(q, k > 0);
            for (int j = 0; j < m.dof_count; ++j) {
                const double v = q[m.dof_indeces[j]];
                if (v == 0.0 || std::isnan(v)) {
                    ++zero_or_nan_angles;
                    break;
                }
            }
            const std::string where = "trial " + std::to_string(trial) + " angles " + std::to_string(k);
            expect_same_path(m, q, where);
            expect_same_direction(m, q, where);
        }
        if (HasFailure()) break;
    }
    // Every kind of record was met, the programs most often.
    EXPECT_GT(with_program, 500);
    EXPECT_GT(duplicate_dofs, 100);
    EXPECT_GT(too_long, 50);
    EXPECT_GT(zero_or_nan_angles, 1000);
}

TEST(PreparedPolynomials, ExactCasesOfTheLiteralAlgorithm) {
    // The worked example, at a nonzero angle and at an angle of exactly 0.0 of either sign.
    muscle_properties m = make_muscle({}, {2, 6}, {{0.5, {0, 0}}, {2.0, {1, 0}}, {3.0, {1, 2}}});
    prepare_muscle_programs(m);
    ASSERT_TRUE(uses_program(m));
    for (double q2 : {0.5, 0.0, -0.0, nan}) {
        double q[n_dofs] = {};
        q[2] = q2;
        q[6] = -1.0;
        double G[n_dofs], H[n_dofs * n_dofs];
        const double L = eval_path_polynomial(m, q, G, H);
        if (q2 == 0.5) {
            EXPECT_EQ(L, 3.0);
            EXPECT_EQ(G[2], 5.0);
            EXPECT_EQ(G[6], -3.0);
            EXPECT_EQ(H[n_dofs * 6 + 2], -6.0);
            EXPECT_EQ(H[n_dofs * 2 + 6], -6.0);
            EXPECT_EQ(H[n_dofs * 6 + 6], 3.0);
        }
        expect_same_path(m, q, "worked example, q2 = " + show(q2));
    }
    // A path that lists DOF 4 twice keeps the literal algorithm, mirror and all.
    muscle_properties twice = make_muscle({}, {4, 1, 4}, {{1.0, {1, 1, 1}}, {-2.0, {2, 0, 1}}, {0.5, {0, 3, 2}}});
    prepare_muscle_programs(twice);
    EXPECT_FALSE(uses_program(twice));
    double q[n_dofs];
    for (int a = 0; a < n_dofs; ++a) q[a] = 0.1 * (a + 1);
    expect_same_path(twice, q, "DOF listed twice");
    // A record never prepared is evaluated literally.
    const muscle_properties plain = make_muscle({}, {0, 3}, {{1.0, {1, 2}}});
    EXPECT_FALSE(uses_program(plain));
    expect_same_path(plain, q, "unprepared record");
}

// Every exponent pattern that has its own code, at scattered path positions of an unsorted path,
// among zero and negative exponents, next to terms of the general code (five positions, degree
// 5) and constants; at ordinary angles and with a path angle of +-0.0, NaN or infinity.
TEST(PreparedPolynomials, EveryExponentPatternMatchesTheLiteralAlgorithm) {
    const std::vector<std::vector<int>> patterns = {
        {1}, {2}, {3}, {4}, {1, 1}, {1, 2}, {2, 1}, {1, 3}, {2, 2}, {3, 1},
        {1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 1, 1}, {1, 1, 1, 1}};
    const std::vector<int> dofs = {7, 2, 9, 0, 5, 10};
    // Where the pattern's exponents go among the six path positions (the others 0 or -1).
    const std::vector<std::vector<int>> placements = {{0, 1, 2, 3}, {5, 3, 1, 0}, {1, 2, 4, 5}};
    for (const std::vector<int>& pattern : patterns) {
        std::vector<term> terms = {{0.25, {0, 0, 0, 0, 0, 0}}, {-1.5, {1, 1, 1, 1, 1, 0}}};
        for (const std::vector<int>& places : placements) {
            std::vector<int> e = {0, -1, 0, -1, 0, 0};
            // Positions in path order, so that the pattern's exponents keep their order.
            std::vector<int> at(places.begin(), places.begin() + static_cast<long>(pattern.size()));
            std::sort(at.begin(), at.end());
            for (size_t b = 0; b < pattern.size(); ++b) e[static_cast<size_t>(at[b])] = pattern[b];
            terms.push_back({0.7 - 0.1 * static_cast<double>(terms.size()), e});
        }
        terms.push_back({3.0, {0, 0, 2, 0, 0, 0}});
        terms.push_back({-0.125, {2, 0, 0, 1, 1, 1}});
        muscle_properties m = make_muscle({}, dofs, terms);
        prepare_muscle_programs(m);
        ASSERT_TRUE(uses_program(m));
        for (double special : {0.3, 0.0, -0.0, nan, inf}) {
            for (int at = 0; at < 6; ++at) {
                double q[n_dofs];
                for (int a = 0; a < n_dofs; ++a) q[a] = 0.9 - 0.17 * a;
                q[dofs[static_cast<size_t>(at)]] = special;
                std::string where = "pattern";
                for (int x : pattern) where += " " + std::to_string(x);
                expect_same_path(m, q, where + ", q" + std::to_string(dofs[static_cast<size_t>(at)]) + " = " + show(special));
            }
        }
        if (HasFailure()) break;
    }
}

// A path angle of exactly 0.0 beside huge angles or a huge coefficient: the products that keep
// the zero factor may overflow first (infinity times 0.0 is NaN), so they must be formed as the
// literal algorithm forms them; beside moderate ones they are +-0.0 and may be left out. Every
// pattern of the program and the general code; and, with a term of degree 303, a record that
// is evaluated term by term.
TEST(PreparedPolynomials, ZeroAngleBesideHugeValuesMatchesTheLiteralAlgorithm) {
    const std::vector<int> dofs = {7, 2, 9, 0, 5, 10};
    const std::vector<std::vector<int>> exponents = {
        {1, 1, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 0}, {1, 1, 1, 1, 0, 0},
        {0, 3, 1, 0, 0, 0}, {1, 0, 2, 0, 0, 2}, {2, 2, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 2}};
    for (bool high_degree : {false, true}) {
        for (double coefficient : {0.7, 1e300, -1e31}) {
            std::vector<term> terms;
            for (const std::vector<int>& e : exponents) terms.push_back({coefficient, e});
            if (high_degree) terms.push_back({coefficient, {1, 0, 300, 0, 2, 0}});
            muscle_properties m = make_muscle({}, dofs, terms);
            prepare_muscle_programs(m);
            ASSERT_EQ(uses_program(m), !high_degree);
            for (double huge : {1.5, 1e31, -1e200, 1e300}) {
                for (int zero_at = 0; zero_at < 3; ++zero_at) {
                    for (int huge_at = 0; huge_at < 6; ++huge_at) {
                        if (huge_at == zero_at) continue;
                        double q[n_dofs];
                        for (int a = 0; a < n_dofs; ++a) q[a] = 0.9 - 0.17 * a;
                        q[dofs[static_cast<size_t>(zero_at)]] = 0.0;
                        q[dofs[static_cast<size_t>(huge_at)]] = huge;
                        expect_same_path(m, q,
                                         std::string(high_degree ? "degree 303, " : "") + "coefficient " +
                                             show(coefficient) + ", 0 at " + std::to_string(zero_at) + ", " +
                                             show(huge) + " at " + std::to_string(huge_at));
                    }
                }
            }
            if (HasFailure()) return;
        }
    }
}

// Terms that hold an angle of exactly 0.0 at the edge of overflow. A term takes the short route
// only where every product that it leaves out stays finite until it meets a zero factor, or
// underflows to exactly 0.0 first; and it takes it there but within a factor of 2 of overflow.
// Three tests decide, the first that holds: the muscle bound and the term bound, in powers of 2
// (|v| < 2^E(v), E(v) the binary exponent plus one), and the term walk, in log2, which holds
// every product to 2^1023. Each record has one term, and the rows come in pairs on either side
// of each limit and each start that decides, at most a unit or half a bit apart, so that a
// change of any of them changes a route. Where a product overflows, the literal algorithm gives
// NaN (infinity times 0.0), which the short route would leave out.
TEST(PreparedPolynomials, ZeroAngleRouteAtTheEdgeOfOverflow) {
    struct edge_case {
        const char* what;
        std::vector<int> dofs;
        std::vector<int> exponents;
        double coefficient;
        std::vector<double> angles;  // q[dofs[j]]
        zero_angle_route route;
        bool nan;  // some result of the literal algorithm is NaN
    };
    const zero_angle_route full = zero_angle_route::full, muscle = zero_angle_route::short_by_muscle_bound,
                           term = zero_angle_route::short_by_term_bound, walk = zero_angle_route::short_by_term_walk;
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<double> two_then_zeros(11, 0.0);
    two_then_zeros[0] = 2.0;
    const std::vector<int> thousands(11, 1000);
    const double above_half = std::nextafter(0.5, 1.0);
    const std::vector<edge_case> cases = {
        // The muscle bound, E(w) + 2 E(largest exponent) + degree * E(largest path angle, at
        // least 1), where a term of one position and degree 1 or 2 leaves out only its value.
        {"muscle bound 1019 + 2 + 2 * 1", {0, 1}, {1, 1}, 0x1p1018, {1.5, 0.0}, muscle, false},
        {"muscle bound 1020 + 2 + 2 * 1", {0, 1}, {1, 1}, 0x1p1019, {1.5, 0.0}, term, false},
        {"muscle bound 1021 + 2, angles below 1", {0, 1}, {1, 1}, 0x1p1020, {0.5, 0.0}, muscle, false},
        {"muscle bound 1022 + 2, angles below 1/2", {0, 1, 2}, {1, 1, 1}, 0x1p1021, {0.25, 0.0, 0.0}, full, false},
        {"muscle bound of z^2, 1023", {0}, {2}, 0x1p1022, {0.0}, muscle, false},
        {"muscle bound of z^2, 1024: its own entries overflow", {0}, {2}, 0x1p1023, {0.0}, full, true},
        {"muscle bound of z^3, 1019 + 2 * 2", {0}, {3}, 0x1p1018, {0.0}, muscle, false},
        {"muscle bound of z^3, 1020 + 2 * 2", {0}, {3}, 0x1p1019, {0.0}, full, false},
        {"muscle bound with an infinite angle outside the term", {0, 1}, {1, 0}, 0x1p-7, {0.0, inf}, term, false},
        // The term bound: from the term's own coefficient, the exponents that come down in the
        // products that keep a zero factor (none where only its value does), and its angles up
        // to the zero position where its last products stop.
        {"term bound of the value, 1022 + 1", {0, 1, 2}, {1, 1, 1}, 0x1p1021, {1.5, 0.0, 1.2}, term, false},
        {"term bound of the value, 1023 + 1", {0, 1, 2}, {1, 1, 1}, 0x1p1022, {1.5, 0.0, 1.2}, full, false},
        {"term bound 1020 + 1 + 2 + 3 * 0", {0, 1, 2}, {3, 1, 1}, 0x1p1019, {0.5, 0.0, 0.0}, term, false},
        {"term bound 1021 + 1 + 2 + 3 * 0", {0, 1, 2}, {3, 1, 1}, 0x1p1020, {0.5, 0.0, 0.0}, walk, false},
        {"term bound of q0 z^3, 1018 + 2 + 2 + 1", {0, 1}, {1, 3}, 0x1p1017, {1.5, 0.0}, term, false},
        {"term bound of q0 z^3, 1019 + 2 + 2 + 1", {0, 1}, {1, 3}, 0x1p1018, {1.5, 0.0}, full, false},
        {"term bound to the third zero, 1019 + 2 + 2", {0, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1, 1}, 0x1p1018,
         {0.0, 1.5, 0.0, 1.5, 0.0, 0x1p500, 0.0}, term, false},
        {"term bound to the third zero, 1020 + 2 + 2", {0, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1, 1}, 0x1p1019,
         {0.0, 1.5, 0.0, 1.5, 0.0, 0x1p500, 0.0}, walk, false},
        {"term bound with 2^1023 after the zero", {0, 1}, {1, 1}, 0x1p-100, {0.0, 0x1p1023}, term, false},
        {"infinite factor after the zero factor", {0, 3}, {1, 1}, 1.0, {0.0, inf}, full, true},
        {"zero factor first, large ones after", {2, 6}, {1000, 1000}, 1e299, {0.0, 2.0}, term, false},
        {"the first zero factor differentiated away, finite", {3, 5, 7, 9}, {1, 1, 1, 1}, 1e300,
         {0.0, 1024.0, 0.0, 0.0}, term, false},
        {"a factor 1e-300 differentiated away, finite", {1, 4, 8}, {1, 2, 3}, 1.0, {1e-300, 1e150, 0.0}, term, false},
        // The term walk's limit: w * 1000 * 1000 * 2^1000, the cross entries of two zero angles
        // before their zero factors.
        {"largest product 0.07 * 1e6 * 2^1000 = 1.5e306", all, thousands, 0.07, two_then_zeros, walk, false},
        {"largest product 2^1022.993", {4, 7, 9}, {1000, 1000, 1000}, 8.35, {2.0, 0.0, 0.0}, walk, false},
        {"largest product 2^1023.002, finite", {4, 7, 9}, {1000, 1000, 1000}, 8.4, {2.0, 0.0, 0.0}, full, false},
        {"largest product 2^1024.02, overflows", {4, 7, 9}, {1000, 1000, 1000}, 17.0, {2.0, 0.0, 0.0}, full, true},
        {"a factor below 1 before a large one", {0, 3, 9}, {3, 1, 1}, 1e300, {1e-100, 1e300, 0.0}, walk, false},
        // A term of degree 4 or less is added in full where the term bound fails. The walk's
        // starts: the exponents that come down. q0^2 z^3: the second derivative in z, 6 w q0^2;
        // z0^3 z1^3: their cross entry, 9 w; q0^3 z^3: the cross entry of q0 and z, 9 w q0^2, and
        // before a run that lowers it, q0 q1^3 z^3: 9 w q0; beyond the zero, z^3 q1^3: 9 w.
        {"second derivative 6 w q0^2 = 2^1022.8", {0, 1}, {2, 3}, std::exp2(1022.8) / 9.0, {std::sqrt(1.5), 0.0}, walk,
         false},
        {"second derivative 6 w q0 = 2^1022.8, degree 4", {0, 1}, {1, 3}, std::exp2(1022.8) / 9.0, {1.5, 0.0}, full,
         false},
        {"second derivative 6 w q0^2 = 2^1023.2", {0, 1}, {2, 3}, std::exp2(1023.2) / 9.0, {std::sqrt(1.5), 0.0}, full,
         false},
        {"cross entry of two zeros 9 w = 2^1022.8", {0, 1}, {3, 3}, std::exp2(1022.8) / 9.0, {0.0, 0.0}, walk, false},
        {"cross entry of two zeros 9 w = 2^1023.2", {0, 1}, {3, 3}, std::exp2(1023.2) / 9.0, {0.0, 0.0}, full, false},
        {"cross entry 9 w q0^2 = 2^1022.8", {0, 1}, {3, 3}, std::exp2(1022.8) / 12.96, {1.2, 0.0}, walk, false},
        {"cross entry 9 w q0^2 = 2^1023.2", {0, 1}, {3, 3}, std::exp2(1023.2) / 12.96, {1.2, 0.0}, full, false},
        {"cross entry 9 w q0 before a factor 1/2 = 2^1022.8", {0, 1, 2}, {1, 3, 3}, std::exp2(1012.8) / 9.0,
         {1024.0, 0.5, 0.0}, walk, false},
        {"cross entry 9 w q0 before a factor 1/2 = 2^1023.2", {0, 1, 2}, {1, 3, 3}, std::exp2(1013.2) / 9.0,
         {1024.0, 0.5, 0.0}, full, false},
        {"cross entry beyond the zero 9 w = 2^1022.8", {0, 1}, {3, 3}, std::exp2(1022.8) / 9.0, {0.0, 1.2}, walk,
         false},
        {"cross entry beyond the zero 9 w = 2^1023.2", {0, 1}, {3, 3}, std::exp2(1023.2) / 9.0, {0.0, 1.2}, full,
         false},
        {"w * 1e6 = 1e312", {2, 6}, {1000, 1000}, 1e306, {0.5, 0.0}, full, true},
        {"w * 1e6 * 2^999 after the zero factor", {2, 6}, {1000, 1000}, 1e305, {0.0, 2.0}, full, true},
        {"w * 3 * 1000, the exponent of a non-zero factor", {2, 6}, {3, 1000}, 1e306, {0.0, 2.0}, full, true},
        // Products that differentiate zero factors away, and those that the short route forms
        // itself: z0 q1 z1^2 has none, and its products w q1 and 2 w q1 (z1 with z0) pass q1.
        {"the first zero factor differentiated away", {3, 5, 7}, {1, 2, 1}, 1.0, {0.0, 1e200, 0.0}, full, true},
        {"the first zero factor differentiated away, w q1^3 = 2^1022.9", {0, 1, 2}, {1, 3, 1}, std::exp2(122.9),
         {0.0, 0x1p300, 0.0}, walk, false},
        {"the first zero factor differentiated away, w q1^3 = 2^1023.1", {0, 1, 2}, {1, 3, 1}, std::exp2(123.1),
         {0.0, 0x1p300, 0.0}, full, false},
        {"the first zero factor, named twice in the path", {4, 1, 4}, {1, 2, 1}, 1.0, {0.0, 1e200, 0.0}, full, true},
        {"two zero factors differentiated away", {0, 1, 6, 10}, {1, 1, 2, 1}, 1.0, {0.0, 0.0, 1e200, 0.0}, full, true},
        {"second derivative in a zero angle", {2, 5, 9}, {2, 3, 1}, 1.0, {0.0, 1e200, 0.0}, full, true},
        {"a factor 1e-300 differentiated away", {1, 4, 8}, {1, 2, 3}, 1.0, {1e-300, 1e300, 0.0}, full, true},
        {"three zero factors, 2 w q1 = 2^1023.9", {0, 1, 2}, {1, 1, 2}, 1.0, {0.0, std::exp2(1022.9), 0.0}, full,
         false},
        // Underflow. A product never counts below 2^-1022: the smallest subnormal times 0.75
        // rounds back to itself. A run of factors of at most 1/2 that takes it to 2^-1076 takes it
        // to 0.0.
        {"held at the smallest subnormal, then 2^2100", {0, 3, 9}, {1000, 700, 1}, 0x1p-1074, {0.75, 8.0, 0.0},
         full, true},
        {"a coefficient below 2^-1022 counts as 2^-1022", {0, 1}, {4, 1}, 0x1p-1060, {std::exp2(520.5), 0.0}, full,
         false},
        {"held at the subnormals, then 2^-1022 * 2^2045", {0, 1, 2}, {1000, 5, 1}, 0x1p-700,
         {0.75, 0x1p409, 0.0}, walk, false},
        {"held at the subnormals, then 2^-1022 * 2^2045.5", {0, 1, 2}, {1000, 5, 1}, 0x1p-700,
         {0.75, std::exp2(409.1), 0.0}, full, false},
        {"0.0 by underflow, then 2^2100", {0, 3, 9}, {1000, 700, 1}, 0x1p-1074, {0.25, 8.0, 0.0}, walk, false},
        {"2^-1200 rounds to 0.0, then 2^2400", {0, 3, 9}, {2, 4, 1}, 1.0, {0x1p-600, 0x1p600, 0.0}, walk, false},
        {"2^-1074 is the smallest subnormal, then 2^3000", {0, 3, 9}, {2, 3, 1}, 1.0, {0x1p-537, 0x1p1000, 0.0},
         full, true},
        {"a run to 2^-1076 gives 0.0", {0, 1, 2}, {2, 3, 1}, 1.0, {0x1p-538, 0x1p1000, 0.0}, walk, false},
        {"a run to 2^-1075.x may not give 0.0", {0, 1, 2}, {73, 3, 1}, 0x1.bd2f1a9fbe76cp-949,
         {0.3, 0x1p1000, 0.0}, full, true},
        {"factors 1/2 to 2^-1076 give 0.0", {0, 1, 2}, {1000, 3, 1}, 0x1p-76, {0.5, 0x1p1000, 0.0}, walk, false},
        {"factors just above 1/2 hold it at 2^-1074", {0, 1, 2}, {1000, 3, 1}, 0x1p-80, {above_half, 0x1p1000, 0.0},
         full, true},
        // A product with a factor fewer at a later position f: 1000 w 0.5^65 before it, 2^9.97
        // times the products without, whose runs take them to 0.0 first.
        {"a factor fewer later: 1000 w 0.5^65 = 2^-1076.5", {0, 1, 2, 3}, {65, 1000, 1, 1}, std::exp2(-1021.47),
         {0.5, std::exp2(2.1), 0.0, 0.0}, walk, false},
        {"a factor fewer later: 1000 w 0.5^65 = 2^-1075.5", {0, 1, 2, 3}, {65, 1000, 1, 1}, std::exp2(-1020.47),
         {0.5, std::exp2(2.1), 0.0, 0.0}, full, false},
        {"a factor fewer later: 1000 w 0.5^65 = 2^-1073.5, then 2^2098", {0, 1, 2, 3}, {65, 1000, 1, 1},
         std::exp2(-1018.47), {0.5, std::exp2(2.1), 0.0, 0.0}, full, true},
        {"coefficient 0.0 beside 1e300^1000", {0, 3}, {1000, 1000}, 0.0, {1e300, 0.0}, walk, false},
    };
    auto name = [](zero_angle_route r) {
        return r == zero_angle_route::full                    ? "full"
               : r == zero_angle_route::short_by_muscle_bound ? "muscle bound"
               : r == zero_angle_route::short_by_term_bound   ? "term bound"
                                                              : "term walk";
    };
    for (const edge_case& c : cases) {
        muscle_properties m = make_muscle({}, c.dofs, {{c.coefficient, c.exponents}});
        prepare_muscle_programs(m);
        double q[n_dofs];
        for (int a = 0; a < n_dofs; ++a) q[a] = 0.5;
        for (size_t j = 0; j < c.dofs.size(); ++j) q[c.dofs[j]] = c.angles[j];
        const zero_angle_route route = zero_angle_term_route(m, 0, q);
        EXPECT_EQ(route, c.route) << c.what << ": " << name(route) << " instead of " << name(c.route);
        path_values literal;
        literal.L = eval_path_polynomial_literal(m, q, literal.G, literal.H);
        bool nan_found = std::isnan(literal.L);
        for (double v : literal.G) nan_found = nan_found || std::isnan(v);
        for (double v : literal.H) nan_found = nan_found || std::isnan(v);
        EXPECT_EQ(nan_found, c.nan) << c.what;
        expect_same_path(m, q, c.what);
    }
}

// ---- GH direction sums of a whole model -----------------------------------------------------

// The sum of one direction polynomial exactly as gh_force_direction forms it before normalising.
double literal_direction_sum(const muscle_properties& m, int count, const double* coefs,
                             const int32_t (*params)[max_path_dofs], const double* q) {
    double qp[max_path_dofs];
    for (int j = 0; j < m.dof_count; ++j) qp[j] = q[m.dof_indeces[j]];
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum = sum + path_term(coefs[i], params[i], qp, m.dof_count);
    return sum;
}

// Models of random muscles: GH-crossing or not (and crossesGH values other than 1), direction
// polynomials of 0 to 70 terms, terms too long for a program, paths listing a DOF twice; angles
// with +-0.0, NaN and infinities. Every sum of a covered muscle has the literal bits, the
// normalised direction is gh_force_direction's, and no other row of the result is touched.
TEST(PreparedDirections, ModelSumsMatchTheLiteralSums) {
    random_muscles gen(314159);
    int covered_muscles = 0, uncovered_gh = 0;
    for (int trial = 0; trial < 40; ++trial) {
        auto model = std::make_unique<model_state>();
        const int n = gen.uniform(0, trial == 0 ? max_muscles : 30);
        model->n_muscles = n;
        model->n_states = 22 + 2 * n;
        for (int m = 0; m < n; ++m) {
            model->muscles[m] = gen.muscle();
            const double r = gen.real(0.0, 1.0);
            model->muscles[m].crossesGH = r < 0.7 ? 1 : r < 0.85 ? 0 : 2;
        }
        prepare_path_polynomials(*model);
        ASSERT_TRUE(model->directions.prepared);
        for (int k = 0; k < 3; ++k) {
            double q[n_dofs];
            gen.angles(q, k > 0);
            static double sums[max_muscles][3];
            std::memset(sums, 0x5a, sizeof sums);
            double untouched;
            std::memset(&untouched, 0x5a, sizeof untouched);
            gh_direction_sums(*model, q, sums);
            for (int m = 0; m < n; ++m) {
                const muscle_properties& mu = model->muscles[m];
                const polynomial_programs& p = mu.programs;
                const bool expect_covered = mu.crossesGH == 1 && p.direction[0].valid && p.direction[1].valid &&
                                            p.direction[2].valid;
                ASSERT_EQ(model->directions.covered[m] == 1, expect_covered) << "muscle " << m;
                const std::string where = "trial " + std::to_string(trial) + " angles " + std::to_string(k) +
                                          " muscle " + std::to_string(m);
                if (!expect_covered) {
                    if (mu.crossesGH == 1 && k == 0) ++uncovered_gh;
                    for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(sums[m][c], untouched)) << where;
                    continue;
                }
                if (k == 0) ++covered_muscles;
                const double literal[3] = {
                    literal_direction_sum(mu, mu.xparam_count, mu.xcoefs, mu.xparams, q),
                    literal_direction_sum(mu, mu.yparam_count, mu.ycoefs, mu.yparams, q),
                    literal_direction_sum(mu, mu.zparam_count, mu.zcoefs, mu.zparams, q)};
                for (int c = 0; c < 3; ++c)
                    EXPECT_TRUE(same(sums[m][c], literal[c]))
                        << where << " component " << c << ": " << show(sums[m][c]) << " vs " << show(literal[c]);
                double d[3] = {sums[m][0], sums[m][1], sums[m][2]}, expected[3];
                normalize_vector(&d[0], &d[1], &d[2]);
                gh_force_direction_literal(mu, q, expected);
                for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(d[c], expected[c])) << where << " direction " << c;
            }
            for (int m = n; m < max_muscles; ++m)
                for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(sums[m][c], untouched)) << "row " << m;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(covered_muscles, 150);
    EXPECT_GT(uncovered_gh, 20);
}

// A sum of 70 terms paired with an empty one and with one of a single constant; a pair of degree
// 0; an odd number of sums, so that one lane has no partner. Infinite and NaN angles reach only
// the terms that use them.
TEST(PreparedDirections, UnequalAndEmptyLanes) {
    auto model = std::make_unique<model_state>();
    model->n_muscles = 3;
    model->n_states = 28;
    muscle_properties& a = model->muscles[0];
    a = make_muscle({}, {3, 8, 1});
    a.crossesGH = 1;
    a.xparam_count = max_poly_terms;
    for (int i = 0; i < max_poly_terms; ++i) {
        a.xcoefs[i] = 0.01 * (i + 1) * (i % 3 == 0 ? -1.0 : 1.0);
        a.xparams[i][0] = i % 3;
        a.xparams[i][1] = (i / 3) % 3;
        a.xparams[i][2] = (i / 9) % 3;
    }
    a.yparam_count = 0;
    a.zparam_count = 1;
    a.zcoefs[0] = -0.0;
    muscle_properties& b = model->muscles[1];
    b = make_muscle({}, {4});
    b.crossesGH = 1;
    b.xparam_count = b.yparam_count = b.zparam_count = 2;
    b.xcoefs[0] = 1.0;
    b.xcoefs[1] = 2.0;
    b.ycoefs[0] = 0.0;
    b.ycoefs[1] = -0.0;
    b.zcoefs[0] = 3.0;
    b.zcoefs[1] = 4.0;
    b.zparams[1][0] = 1;
    model->muscles[2] = make_muscle({}, {2});
    model->muscles[2].crossesGH = 0;
    prepare_path_polynomials(*model);
    EXPECT_EQ(model->directions.pair_count, 3);  // six sums
    for (double special : {0.5, -0.0, inf, -inf, nan}) {
        for (int at : {1, 3, 4, 8}) {
            double q[n_dofs];
            for (int d = 0; d < n_dofs; ++d) q[d] = 0.2 * (d + 1) - 1.0;
            q[at] = special;
            double sums[max_muscles][3] = {};
            gh_direction_sums(*model, q, sums);
            for (int m = 0; m < 2; ++m) {
                const muscle_properties& mu = model->muscles[m];
                const double literal[3] = {
                    literal_direction_sum(mu, mu.xparam_count, mu.xcoefs, mu.xparams, q),
                    literal_direction_sum(mu, mu.yparam_count, mu.ycoefs, mu.yparams, q),
                    literal_direction_sum(mu, mu.zparam_count, mu.zcoefs, mu.zparams, q)};
                for (int c = 0; c < 3; ++c)
                    EXPECT_TRUE(same(sums[m][c], literal[c]))
                        << "muscle " << m << " component " << c << " q" << at << " = " << show(special) << ": "
                        << show(sums[m][c]) << " vs " << show(literal[c]);
            }
        }
    }
    // The empty y sum of muscle 0 is +0.0, and so is muscle 1's sum of 0.0 and -0.0.
    double q[n_dofs] = {};
    double sums[max_muscles][3] = {};
    gh_direction_sums(*model, q, sums);
    EXPECT_TRUE(same(sums[0][1], 0.0));
    EXPECT_TRUE(same(sums[1][1], 0.0));
}

// ---- pennation ------------------------------------------------------------------------------

// The prepared sin(pennopt) gives the contraction of the unprepared record, and a record whose
// pennopt changed after preparing gives that of its new pennopt.
TEST(PreparedContraction, PennationHeightFollowsPennopt) {
    muscle_properties plain = make_muscle({});
    muscle_properties prepared = plain;
    prepare_muscle_programs(prepared);
    ASSERT_TRUE(prepared.programs.prepared);
    auto contraction = [](const muscle_properties& m, contraction_outputs& out) {
        return muscle_contraction(m, 0.3, 0.95, -0.4, 0.2, out);
    };
    auto expect_same_contraction = [&](const muscle_properties& a, const muscle_properties& b, const char* where) {
        contraction_outputs oa, ob;
        EXPECT_TRUE(same(contraction(a, oa), contraction(b, ob))) << where;
        const double* va = &oa.ce_dres_da;
        const double* vb = &ob.ce_dres_da;
        for (int k = 0; k < 7; ++k) EXPECT_TRUE(same(va[k], vb[k])) << where << ", output " << k;
    };
    expect_same_contraction(prepared, plain, "as prepared");
    prepared.pennopt = 0.45;
    plain.pennopt = 0.45;
    expect_same_contraction(prepared, plain, "pennopt changed after preparing");
    contraction_outputs before, after;
    muscle_properties old = make_muscle({});
    prepare_muscle_programs(old);
    EXPECT_FALSE(same(contraction(prepared, after), contraction(old, before)));
    // A pennopt of -0.0 after +0.0 is a change of bits too.
    prepared.pennopt = 0.0;
    prepare_muscle_programs(prepared);
    prepared.pennopt = -0.0;
    plain.pennopt = -0.0;
    expect_same_contraction(prepared, plain, "pennopt -0.0");
}

// ---- joint moments --------------------------------------------------------------------------

// The joint-moment loop exactly as written for every DOF and every muscle, all 121 entries.
void literal_joint_moments(const model_state& model, const double* x, const muscle_results& mr, joint_results& r) {
    for (int j = 0; j < n_dofs; ++j) {
        const dof_properties& dof = model.dofs[j];
        const double q = x[j], qdot = x[11 + j];
        double* dq = r.joint_moment_dq[j];
        for (int k = 0; k < n_dofs; ++k) dq[k] = 0.0;
        for (int m = 0; m < model.n_muscles; ++m) r.joint_moment_dlce[j][m] = 0.0;
        double tau = (-dof.k_linear) * (q - dof.range_mid) - dof.damping * qdot;
        dq[j] = -dof.k_linear;
        r.joint_moment_dqdot[j] = -dof.damping;
        double d = dof.range_min - q;
        if (d > 0.0) {
            tau = tau + dof.k_limit * d * d;
            dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }
        d = q - dof.range_max;
        if (d > 0.0) {
            tau = tau - dof.k_limit * d * d;
            dq[j] = dq[j] - 2.0 * dof.k_limit * d;
        }
        for (int m = 0; m < model.n_muscles; ++m) {
            const double gj = mr.path_gradient[m][j];
            tau = tau - gj * mr.muscle_force[m];
            for (int k = 0; k < n_dofs; ++k)
                dq[k] = (dq[k] - gj * mr.muscle_force_dl[m] * mr.path_gradient[m][k]) -
                        mr.path_hessian[m][n_dofs * j + k] * mr.muscle_force[m];
            r.joint_moment_dlce[j][m] = r.joint_moment_dlce[j][m] - gj * mr.muscle_force_dlce[m];
        }
        r.joint_moment[j] = tau;
    }
}

struct jm_fixture {
    std::unique_ptr<model_state> model = std::make_unique<model_state>();
    std::unique_ptr<muscle_results> mr = std::make_unique<muscle_results>();
    std::unique_ptr<joint_results> fast = std::make_unique<joint_results>();
    std::unique_ptr<joint_results> literal = std::make_unique<joint_results>();
    double x[max_states] = {}, xdot[max_states] = {}, u[max_muscles] = {};
};

TEST(PreparedJointMoments, MatchTheLiteralLoop) {
    random_muscles gen(7);
    int nonfinite_muscles = 0;
    for (int trial = 0; trial < 60; ++trial) {
        jm_fixture f;
        model_state& model = *f.model;
        const int n = gen.uniform(1, 40);
        model.n_muscles = n;
        model.n_states = 22 + 2 * n;
        for (int j = 0; j < n_dofs; ++j) set_dof(model.dofs[j], -0.8 + 0.02 * j, 0.9 - 0.05 * j);
        for (int m = 0; m < n; ++m) {
            model.muscles[m] = gen.muscle();
            model.muscles[m].lcoefs[0] = 0.2;  // keep most paths near a physical length
        }
        gen.angles(f.x, trial % 3 == 2);
        for (int j = 0; j < n_dofs; ++j) {
            if (trial % 3 == 1 && j % 4 == 0) f.x[j] = 0.0;
            f.x[11 + j] = gen.real(-2.0, 2.0);
        }
        for (int m = 0; m < n; ++m) {
            f.x[22 + m] = gen.real(0.6, 1.4);
            f.x[22 + n + m] = gen.real(0.0, 1.0);
            f.xdot[22 + m] = gen.real(-1.0, 1.0);
        }
        if (trial % 5 == 4) f.x[22 + gen.uniform(0, n - 1)] = nan;  // a NaN force derivative
        muscle_loop(model, f.x, f.xdot, f.u, 1, *f.mr);
        for (int m = 0; m < n; ++m)
            if (!std::isfinite(f.mr->muscle_force[m]) || !std::isfinite(f.mr->muscle_force_dl[m]) ||
                !std::isfinite(f.mr->muscle_force_dlce[m]))
                ++nonfinite_muscles;
        std::memset(f.fast.get(), 0x5a, sizeof(joint_results));
        joint_moment_loop(model, f.x, *f.mr, 1, *f.fast);
        literal_joint_moments(model, f.x, *f.mr, *f.literal);
        const std::string where = "trial " + std::to_string(trial);
        for (int j = 0; j < n_dofs; ++j) {
            // tau reaches the residual: every bit, zero signs included.
            EXPECT_TRUE(same(f.fast->joint_moment[j], f.literal->joint_moment[j]))
                << where << ": tau " << j << " " << show(f.fast->joint_moment[j]) << " vs "
                << show(f.literal->joint_moment[j]);
            EXPECT_TRUE(same(f.fast->joint_moment_dqdot[j], f.literal->joint_moment_dqdot[j])) << where;
            for (int k = 0; k < n_dofs; ++k)
                EXPECT_TRUE(same_but_zero_sign(f.fast->joint_moment_dq[j][k], f.literal->joint_moment_dq[j][k]))
                    << where << ": dq[" << j << "][" << k << "] " << show(f.fast->joint_moment_dq[j][k]) << " vs "
                    << show(f.literal->joint_moment_dq[j][k]);
            for (int m = 0; m < n; ++m)
                EXPECT_TRUE(same(f.fast->joint_moment_dlce[j][m], f.literal->joint_moment_dlce[j][m]))
                    << where << ": dlce[" << j << "][" << m << "] " << show(f.fast->joint_moment_dlce[j][m])
                    << " vs " << show(f.literal->joint_moment_dlce[j][m]);
        }
        // Without the flag, tau alone, the same.
        joint_moment_loop(model, f.x, *f.mr, 0, *f.fast);
        for (int j = 0; j < n_dofs; ++j) EXPECT_TRUE(same(f.fast->joint_moment[j], f.literal->joint_moment[j]));
        if (HasFailure()) break;
    }
    EXPECT_GT(nonfinite_muscles, 10);
}

// A muscle whose force is finite but whose gradient is not (inf - inf): the literal loop spreads
// 0 * NaN = NaN into rows outside its path, and so must the prepared one.
TEST(PreparedJointMoments, InfiniteGradientWithFiniteForceReachesEveryRow) {
    jm_fixture f;
    model_state& model = *f.model;
    model.n_muscles = 2;
    model.n_states = 26;
    for (int j = 0; j < n_dofs; ++j) set_dof(model.dofs[j], -1.0, 1.0);
    // L = 1e308 q3^2 - 1e308 q3^2 + 0.2 is finite at q3 = 1; its gradient overflows to inf - inf.
    model.muscles[0] = make_muscle({}, {3}, {{1e308, {2}}, {-1e308, {2}}, {0.2, {0}}});
    model.muscles[1] = make_muscle({}, {5, 6}, {{0.2, {0, 0}}, {0.01, {1, 1}}});
    prepare_muscle_programs(model.muscles[0]);
    prepare_muscle_programs(model.muscles[1]);
    f.x[3] = 1.0;
    f.x[5] = 0.3;
    f.x[6] = -0.4;
    f.x[22] = f.x[23] = 1.0;
    f.x[24] = f.x[25] = 0.5;
    muscle_loop(model, f.x, f.xdot, f.u, 1, *f.mr);
    ASSERT_TRUE(std::isfinite(f.mr->muscle_force[0]));
    ASSERT_FALSE(std::isfinite(f.mr->path_gradient[0][3]));
    joint_moment_loop(model, f.x, *f.mr, 1, *f.fast);
    literal_joint_moments(model, f.x, *f.mr, *f.literal);
    EXPECT_TRUE(std::isnan(f.literal->joint_moment_dq[0][3]));
    for (int j = 0; j < n_dofs; ++j)
        for (int k = 0; k < n_dofs; ++k)
            EXPECT_TRUE(same_but_zero_sign(f.fast->joint_moment_dq[j][k], f.literal->joint_moment_dq[j][k]))
                << "dq[" << j << "][" << k << "]";
}

}  // namespace

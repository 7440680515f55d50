// The search for the costliest angles of exactly 0: `zero_angle_search SEED COUNT [MUSCLES [K]]`
// builds COUNT random models at and near the loader's limits (MUSCLES muscles, default 24), each
// with a pose that holds angles of exactly 0, and makes one "Dynamics" call (4 outputs) at that
// pose and one at the same pose with those angles made non-zero; with K, only for model K. Run it
// under callgrind (scripts/zero_angle_cost_search.sh does): each call is counted on its own, and
// so are the path polynomials of all the muscles at each pose (client requests dump the counts
// under the labels "SEED:K zero call", "... zero path", "... nonzero call" and "... nonzero
// path"), and the rest of the program runs uninstrumented. It prints one line per model that it
// measures: its name, whether the residual is finite at both poses, and what the model is.
//
// A model is measured only where every path product stays below 2^1023, the bound below which
// the zero angles are to cost at most about what the same call costs without them: where the
// literal algorithm, with every coefficient doubled, gives finite lengths and derivatives at the
// pose. Half the models are at that edge: their coefficients scaled so that their largest
// products come within a factor of 4 of overflow.
//
// Each model gives all its muscles one path (the DOFs and the exponents of its terms), so that
// what one term costs shows in the call: 1 to 11 path DOFs, sometimes one named twice; 1 to 70
// terms, each with its own exponents or all of one or two shapes; exponents mostly 1, some up to
// 8, now and then one up to 1000; coefficients of one magnitude class (moderate, near overflow,
// near underflow, or spread over all). The angles:
// some path angles exactly 0 (one to all), the others moderate, near 1, huge or tiny; at the
// other pose those are 2^-40 instead.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_testing.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "muscle_path.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label)
#endif

namespace {

struct generator {
    std::mt19937_64 rng;
    explicit generator(uint64_t seed) : rng(seed) {}
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    bool chance(double p) { return real(0.0, 1.0) < p; }
    double sign() { return chance(0.5) ? 1.0 : -1.0; }

    int exponent(double density) {
        if (!chance(density)) return 0;
        const double r = real(0.0, 1.0);
        if (r < 0.6) return 1;
        if (r < 0.9) return uniform(2, 8);
        if (r < 0.97) return uniform(9, 1000);
        return -uniform(1, 3);
    }

    // A magnitude class for the coefficients: 2^x with x in [lo, hi].
    void coefficient_class(double& lo, double& hi) {
        switch (uniform(0, 3)) {
            case 0: lo = -10.0, hi = 0.0; break;
            case 1: lo = 900.0, hi = 1023.0; break;
            case 2: lo = -1074.0, hi = -900.0; break;
            default: lo = -1074.0, hi = 1023.0; break;
        }
    }

    double angle() {
        switch (uniform(0, 4)) {
            case 0: return sign() * real(0.05, 1.0);
            case 1: return sign() * real(1.0, 2.0);
            case 2: return sign() * std::ldexp(real(1.0, 2.0), uniform(1, 1022));
            case 3: return sign() * std::ldexp(real(1.0, 2.0), uniform(-1074, -1));
            default: return sign() * 0.5;
        }
    }
};

struct model_case {
    std::string what;
    nlohmann::ordered_json json;
    std::vector<double> q, q_nonzero;  // the pose with its zeros, and with them made non-zero
};

model_case random_case(generator& g, int muscles) {
    model_case c;
    c.json = qiv3_host::read_model_json(qiv3_host::model_path("example.json"));
    nlohmann::ordered_json& list = c.json["muscles"];
    while (static_cast<int>(list.size()) > muscles) list.erase(list.size() - 1);
    while (static_cast<int>(list.size()) < muscles) list.push_back(list[list.size() % 24]);
    c.json["nMus"] = muscles;

    const int n = g.uniform(1, qiv3::max_path_dofs);
    std::vector<int> dofs(11);
    for (int d = 0; d < 11; ++d) dofs[static_cast<size_t>(d)] = d + 1;
    std::shuffle(dofs.begin(), dofs.end(), g.rng);
    dofs.resize(static_cast<size_t>(n));
    if (n >= 2 && g.chance(0.2)) dofs[static_cast<size_t>(g.uniform(1, n - 1))] = dofs[0];
    const int terms = g.chance(0.7) ? qiv3::max_poly_terms : g.uniform(1, qiv3::max_poly_terms);
    const double density = g.real(0.3, 1.0);
    double lo, hi;
    g.coefficient_class(lo, hi);
    // The terms' exponents: each its own, or (one model in two) one or two shapes that every term
    // repeats, so that the cost of one kind of term shows undiluted.
    const int shapes = g.chance(0.5) ? terms : g.uniform(1, 2);
    std::vector<std::vector<int>> exponents(static_cast<size_t>(terms));
    std::vector<double> coefs(static_cast<size_t>(terms));
    for (int i = 0; i < terms; ++i) {
        if (i < shapes) {
            for (int j = 0; j < n; ++j) exponents[static_cast<size_t>(i)].push_back(g.exponent(density));
        } else {
            exponents[static_cast<size_t>(i)] = exponents[static_cast<size_t>(i % shapes)];
        }
        coefs[static_cast<size_t>(i)] = g.sign() * std::ldexp(g.real(1.0, 2.0), static_cast<int>(g.real(lo, hi)));
    }
    for (nlohmann::ordered_json& muscle : list) {
        muscle["dof_count"] = n;
        muscle["dof_indeces"] = dofs;
        muscle["lparam_count"] = terms;
        muscle["lcoefs"] = coefs;
        muscle["lparams"] = exponents;
        muscle["crossesGH"] = 0;
    }

    c.q.assign(11, 0.0);
    for (double& v : c.q) v = g.angle();
    const double zero_share = g.real(0.0, 1.0);
    int zeros = 0;
    for (int d : dofs)
        if (g.chance(zero_share) && c.q[static_cast<size_t>(d - 1)] != 0.0) {
            c.q[static_cast<size_t>(d - 1)] = g.chance(0.5) ? 0.0 : -0.0;
            ++zeros;
        }
    if (zeros == 0) {
        c.q[static_cast<size_t>(dofs[0] - 1)] = 0.0;
        zeros = 1;
    }
    // The zeros made tiny, so that the call does about what it does at the zeros (where its
    // results are finite or not, say), and only the path terms take another route.
    c.q_nonzero = c.q;
    for (double& v : c.q_nonzero)
        if (v == 0.0) v = std::copysign(0x1p-40, v);

    char text[200];
    std::snprintf(text, sizeof text,
                  "%d muscles, %d DOFs, %d terms of %d shapes, density %.2f, coefficients 2^%.0f to 2^%.0f, %d zeros",
                  muscles, n, terms, shapes, density, lo, hi, zeros);
    c.what = text;
    return c;
}

// Whether every product of the path stays below 2^1023 at the pose with the coefficients scaled
// by 2^shift: the literal algorithm, with every coefficient doubled once more, gives finite
// results. Every muscle of a model has the same path: the first stands for all.
bool products_below_half_overflow(const std::vector<double>& q, int shift = 0) {
    qiv3::muscle_properties scaled = qiv3::model().muscles[0];
    for (int i = 0; i < scaled.lparam_count; ++i) scaled.lcoefs[i] = std::ldexp(scaled.lcoefs[i], shift + 1);
    double G[qiv3::n_dofs], H[qiv3::n_dofs * qiv3::n_dofs];
    if (!std::isfinite(qiv3::eval_path_polynomial_literal(scaled, q.data(), G, H))) return false;
    for (double v : G)
        if (!std::isfinite(v)) return false;
    for (double v : H)
        if (!std::isfinite(v)) return false;
    return true;
}

// The largest shift (-2200 to 2200) at which products_below_half_overflow holds: the coefficients
// that take the largest products to within a factor of 4 of overflow.
int edge_shift(const std::vector<double>& q) {
    int lo = -2200, hi = 2200;
    if (!products_below_half_overflow(q, lo)) return lo;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (products_below_half_overflow(q, mid) ? lo : hi) = mid;
    }
    return lo;
}

bool initialize(const nlohmann::ordered_json& json, int k) {
    const qiv3_host::array_ptr model = qiv3_host::model_from_json(json);
    qiv3_host::call_result r = qiv3_host::call(0, "Initialize", {model.get()});
    if (r.failed) std::fprintf(stderr, "model %d: Initialize failed: %s\n", k, r.error.c_str());
    return !r.failed;
}

// One "Dynamics" call with 4 outputs at the angles q, counted on its own; and the path
// polynomials of all the muscles at q, counted on their own. Returns whether the residual is
// finite: where it is not at one of the two poses, the rest of the call may take another route
// there (a Jacobian without NaN entries, say), which the comparison of calls then shows too.
bool measured_call(const std::vector<double>& q, const std::string& label, bool measure = true) {
    const qiv3::model_state& m = qiv3::model();
    const size_t n_states = static_cast<size_t>(m.n_states), n = static_cast<size_t>(m.n_muscles);
    std::vector<double> x(n_states, 0.0), xdot(n_states, 0.0), u(n, 0.1);
    for (size_t j = 0; j < 11; ++j) x[j] = q[j];
    for (size_t k = 0; k < n; ++k) {
        x[22 + k] = 1.0;
        x[22 + n + k] = 0.1;
    }
    const qiv3_host::array_ptr command = qiv3_host::make_string("Dynamics");
    const qiv3_host::array_ptr xa = qiv3_host::make_column(x), xdota = qiv3_host::make_column(xdot),
                               ua = qiv3_host::make_column(u);
    const std::vector<const mxArray*> inputs = {command.get(), xa.get(), xdota.get(), ua.get()};
    const std::string call_label = label + " call", path_label = label + " path";
    if (!measure) {
        qiv3_host::call(4, inputs);
        return true;
    }
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    qiv3_host::call_result r = qiv3_host::call(4, inputs);
    CALLGRIND_DUMP_STATS_AT(call_label.c_str());
    double sum = 0.0, G[qiv3::n_dofs], H[qiv3::n_dofs * qiv3::n_dofs];
    for (int k = 0; k < m.n_muscles; ++k) sum += qiv3::eval_path_polynomial(m.muscles[k], q.data(), G, H);
    CALLGRIND_DUMP_STATS_AT(path_label.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    if (r.failed) {
        std::fprintf(stderr, "%s: Dynamics failed: %s\n", label.c_str(), r.error.c_str());
        return false;
    }
    bool finite = std::isfinite(sum);
    for (size_t j = 0; j < n_states; ++j) finite = finite && std::isfinite(mxGetPr(r.out(0))[j]);
    return finite;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;
    const int muscles = argc > 3 ? std::atoi(argv[3]) : 24;
    const int only = argc > 4 ? std::atoi(argv[4]) : -1;  // measure only this model
    generator g(seed);
    for (int k = 0; k < count; ++k) {
        model_case c = random_case(g, muscles);
        if (!initialize(c.json, k)) continue;
        // Half the models at the edge: their coefficients scaled so that the largest products
        // come within a factor of 4 of overflow.
        if (g.chance(0.5)) {
            const int shift = edge_shift(c.q);
            for (nlohmann::ordered_json& muscle : c.json["muscles"])
                for (nlohmann::ordered_json& w : muscle["lcoefs"]) w = std::ldexp(w.get<double>(), shift);
            if (!initialize(c.json, k)) continue;
            c.what += ", at the edge (2^" + std::to_string(shift) + ")";
        }
        if (!products_below_half_overflow(c.q)) continue;
        if (only >= 0 && k != only) continue;
        const std::string name = std::to_string(seed) + ":" + std::to_string(k);
        // A call at each pose first, so that both measured calls find the host's memory alike.
        measured_call(c.q, name, false);
        measured_call(c.q_nonzero, name, false);
        const bool finite = measured_call(c.q, name + " zero") & measured_call(c.q_nonzero, name + " nonzero");
        std::printf("%s %s %s\n", name.c_str(), finite ? "finite" : "non-finite", c.what.c_str());
        if (only >= 0) {  // the model in full: its path and the angles at its zero pose
            const nlohmann::ordered_json& muscle = c.json["muscles"][0];
            std::printf("  dof_indeces %s\n  lparams %s\n  lcoefs %s\n  q", muscle["dof_indeces"].dump().c_str(),
                        muscle["lparams"].dump().c_str(), muscle["lcoefs"].dump().c_str());
            for (double v : c.q) std::printf(" %a", v);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}

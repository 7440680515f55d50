// Whole "Dynamics" calls on the shipped models with the prepared polynomial programs against the
// same calls with every muscle evaluated by the literal algorithms: every output, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_testing.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "muscle_path.hpp"

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;

bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The model in use, writable: the tests switch its programs off and on again.
qiv3::model_state& current_model() { return const_cast<qiv3::model_state&>(qiv3::model()); }

// Off: no muscle has a program, and neither the model's direction program nor its lists of the
// muscles of each DOF are there, as in a model that was never prepared.
void set_programs(bool on) {
    qiv3::model_state& model = current_model();
    if (on) {
        qiv3::prepare_path_polynomials(model);
    } else {
        for (int m = 0; m < model.n_muscles; ++m) model.muscles[m].programs.prepared = 0;
        model.directions.prepared = 0;
        model.dof_muscles.prepared = 0;
    }
}

void expect_same_outputs(const call_result& fast, const call_result& literal, const std::string& where) {
    ASSERT_FALSE(fast.failed) << fast.error;
    ASSERT_FALSE(literal.failed) << literal.error;
    for (size_t k = 0; k < 7; ++k) {
        const mxArray* a = fast.out(k);
        const mxArray* b = literal.out(k);
        ASSERT_NE(a, nullptr) << where << " output " << k + 1;
        ASSERT_NE(b, nullptr) << where << " output " << k + 1;
        ASSERT_EQ(mxGetM(a), mxGetM(b));
        ASSERT_EQ(mxGetN(a), mxGetN(b));
        ASSERT_EQ(mxIsSparse(a), mxIsSparse(b));
        size_t count = mxGetM(a) * mxGetN(a);
        if (mxIsSparse(a)) {
            ASSERT_EQ(mxGetNzmax(a), mxGetNzmax(b));
            const size_t columns = mxGetN(a);
            for (size_t c = 0; c <= columns; ++c)
                ASSERT_EQ(mxGetJc(a)[c], mxGetJc(b)[c]) << where << " output " << k + 1 << " jc " << c;
            count = static_cast<size_t>(mxGetJc(a)[columns]);
            for (size_t e = 0; e < count; ++e)
                EXPECT_EQ(mxGetIr(a)[e], mxGetIr(b)[e]) << where << " output " << k + 1 << " entry " << e;
        }
        for (size_t e = 0; e < count; ++e)
            EXPECT_TRUE(same(mxGetPr(a)[e], mxGetPr(b)[e]))
                << where << " output " << k + 1 << " element " << e << ": " << mxGetPr(a)[e] << " vs "
                << mxGetPr(b)[e];
    }
}

struct state_case {
    std::string name;
    std::vector<double> x, xdot, u;
};

// The raised pose itself (which has an angle of exactly 0.0), moving states near it, random
// states with angles of exactly +-0.0, and one with a NaN angle.
std::vector<state_case> states_for(const nlohmann::ordered_json& file, int n) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const size_t states = static_cast<size_t>(22 + 2 * n);
    std::vector<state_case> cases;
    for (int c = 0; c < 6; ++c) {
        state_case s{"", std::vector<double>(states), std::vector<double>(states), std::vector<double>(static_cast<size_t>(n))};
        for (size_t j = 0; j < 11; ++j) {
            const double pose = file["raised_pose"][j].get<double>();
            s.x[j] = c == 0 ? pose : c < 3 ? pose + 0.05 * unit(rng) : 0.8 * unit(rng);
            if (c >= 3 && j % 3 == static_cast<size_t>(c % 3)) s.x[j] = (j % 2) ? 0.0 : -0.0;
            s.x[11 + j] = c == 0 ? 0.0 : unit(rng);
            s.xdot[j] = c == 0 ? 0.0 : unit(rng);
            s.xdot[11 + j] = c == 0 ? 0.0 : 3.0 * unit(rng);
        }
        if (c == 5) s.x[7] = std::nan("");
        for (int m = 0; m < n; ++m) {
            s.x[22 + m] = c == 0 ? 1.0 : 1.0 + 0.2 * unit(rng);
            s.x[22 + n + m] = c == 0 ? 0.05 : 0.5 + 0.5 * unit(rng);
            s.xdot[22 + m] = c == 0 ? 0.0 : unit(rng);
            s.xdot[22 + n + m] = c == 0 ? 0.0 : unit(rng);
            s.u[static_cast<size_t>(m)] = c == 0 ? 0.05 : 0.5 + 0.5 * unit(rng);
        }
        s.name = c == 0 ? "raised pose" : c < 3 ? "near the raised pose" : c < 5 ? "zero angles" : "NaN angle";
        cases.push_back(s);
    }
    return cases;
}

class PreparedDynamics : public ::testing::TestWithParam<const char*> {};

TEST_P(PreparedDynamics, OutputsMatchTheLiteralAlgorithmsBitForBit) {
    const std::string file_name = GetParam();
    const auto file = qiv3_host::read_model_json(qiv3_host::model_path(file_name));
    array_ptr model = qiv3_host::load_model_file(qiv3_host::model_path(file_name));
    ASSERT_FALSE(call(0, "Initialize", {model.get()}).failed);
    const int n = qiv3::model().n_muscles;
    int with_program = 0;
    for (int m = 0; m < n; ++m)
        if (qiv3::model().muscles[m].programs.prepared && qiv3::model().muscles[m].programs.distinct_dofs &&
            qiv3::model().muscles[m].programs.length.valid)
            ++with_program;
    EXPECT_EQ(with_program, n) << "every muscle of a shipped model has a program";
    for (int m = 0; m < n; ++m)
        EXPECT_EQ(qiv3::model().directions.covered[m], qiv3::model().muscles[m].crossesGH == 1 ? 1 : 0)
            << "the direction program covers every GH-crossing muscle of a shipped model, muscle " << m;

    for (const state_case& s : states_for(file, n)) {
        array_ptr x = qiv3_host::make_column(s.x);
        array_ptr xdot = qiv3_host::make_column(s.xdot);
        array_ptr u = qiv3_host::make_column(s.u);
        const std::vector<const mxArray*> inputs = {x.get(), xdot.get(), u.get()};
        const call_result fast = call(7, "Dynamics", inputs);
        set_programs(false);
        const call_result literal = call(7, "Dynamics", inputs);
        set_programs(true);
        expect_same_outputs(fast, literal, file_name + ", " + s.name);

        // Every other muscle without its program, the model's programs kept: the direction
        // program serves the muscles that still have theirs.
        for (int m = 0; m < n; m += 2) current_model().muscles[m].programs.prepared = 0;
        const call_result mixed = call(7, "Dynamics", inputs);
        set_programs(true);
        expect_same_outputs(mixed, literal, file_name + ", " + s.name + ", half the programs");

        // The residual alone takes the same path without the derivatives.
        const call_result fast1 = call(1, "Dynamics", inputs);
        ASSERT_FALSE(fast1.failed);
        for (size_t e = 0; e < s.x.size(); ++e)
            EXPECT_TRUE(same(mxGetPr(fast1.out(0))[e], mxGetPr(literal.out(0))[e])) << s.name << " residual " << e;
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedModels, PreparedDynamics,
                         ::testing::Values("example.json", "benchmark_138.json", "benchmark_200.json"));

}  // namespace

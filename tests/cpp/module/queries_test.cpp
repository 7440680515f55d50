// The six state queries through mexFunction and the stand-in host: each result against the plain
// functions it comes from, the sparse structure of "Momentarms", a model without muscles, and
// the independence of every result from the activations in x.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixture_model.hpp"
#include "host_testing.hpp"
#include "sparse_view.hpp"
#include "joint_moments.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "multibody/multibody_dynamics.hpp"
#include "muscle.hpp"

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;
using qiv3_host::make_column;
using namespace qiv3_test;

const double nan = std::numeric_limits<double>::quiet_NaN();

const char* const all_queries[] = {"Musclelengths", "Momentarms",    "Muscleforces",
                                   "Jointmoments",  "Visualization", "Scapulacontact"};

// One query at x; fails the test if the module refused it.
array_ptr query(const char* command, const std::vector<double>& x) {
    array_ptr input = make_column(x);
    call_result r = call(1, command, {input.get()});
    EXPECT_FALSE(r.failed) << command << ": " << r.error;
    EXPECT_EQ(r.printed, "");
    if (r.outputs.empty()) return nullptr;
    return std::move(r.outputs[0]);
}

std::vector<double> values_of(const mxArray* a) {
    const double* p = mxGetPr(a);
    return std::vector<double>(p, p + mxGetNumberOfElements(a));
}

// Bitwise equality, so that NaN equals NaN and -0.0 differs from 0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }


// What the plain functions give for x, with xdot = u = 0 as the queries use them.
struct plain_results {
    std::unique_ptr<qiv3::muscle_results> muscles = std::make_unique<qiv3::muscle_results>();
    std::unique_ptr<qiv3::joint_results> joints = std::make_unique<qiv3::joint_results>();
    double residual[11], dq[121], dqdot[121], dqdd[121], gh[3], forces[6], values[2], points[6], frames[156], yzy[3];

    explicit plain_results(const std::vector<double>& x) {
        const qiv3::model_state& model = qiv3::model();
        qiv3::muscle_loop(model, x.data(), qiv3::zero_vector, qiv3::zero_vector, 0, *muscles);
        qiv3::joint_moment_loop(model, x.data(), *muscles, 0, *joints);
        const double zeros[11] = {};
        qiv3::multibody_dynamics(model.model_parameters, x.data(), x.data() + 11, zeros, zeros, zeros,
#ifndef QIV3_32BIT
                                 zeros,
#endif
                                 residual, dq, dqdot, dqdd, gh, forces, values, points, frames, yzy);
    }
};

class Queries : public ::testing::Test {
protected:
    static constexpr int n_muscles = 5;
    void SetUp() override {
        call_result r = initialize(make_model(n_muscles));
        ASSERT_FALSE(r.failed) << r.error;
    }
};

TEST_F(Queries, MuscleAndJointResultsAreThoseOfThePlainFunctions) {
    std::vector<double> x = sample_state(n_muscles);
    std::vector<std::vector<double>> states = {x};
    x[3] = -1.7;  // outside its range: limit term in the joint moment
    x[24] = -0.6; // negative ce_length
    states.push_back(x);
    for (const std::vector<double>& s : states) {
        const plain_results expected(s);
        array_ptr lengths = query("Musclelengths", s);
        array_ptr forces = query("Muscleforces", s);
        array_ptr moments = query("Jointmoments", s);
        ASSERT_TRUE(lengths && forces && moments);
        EXPECT_EQ(mxGetM(lengths.get()), 5u);
        EXPECT_EQ(mxGetN(lengths.get()), 1u);
        EXPECT_EQ(mxGetM(forces.get()), 5u);
        EXPECT_EQ(mxGetN(forces.get()), 1u);
        EXPECT_EQ(mxGetM(moments.get()), 11u);
        EXPECT_EQ(mxGetN(moments.get()), 1u);
        for (int m = 0; m < n_muscles; ++m) {
            EXPECT_TRUE(same_bits(mxGetPr(lengths.get())[m], expected.muscles->path_length[m])) << m;
            EXPECT_TRUE(same_bits(mxGetPr(forces.get())[m], expected.muscles->muscle_force[m])) << m;
        }
        for (int j = 0; j < 11; ++j)
            EXPECT_TRUE(same_bits(mxGetPr(moments.get())[j], expected.joints->joint_moment[j])) << j;
    }
}

TEST_F(Queries, MomentArmsAreTheNegatedGradientWithoutZeros) {
    const std::vector<double> x = sample_state(n_muscles);
    const plain_results expected(x);
    array_ptr arms = query("Momentarms", x);
    ASSERT_TRUE(arms);
    const sparse_view s(arms.get());
    s.expect_well_formed();
    EXPECT_EQ(s.rows, 5u);
    EXPECT_EQ(s.cols, 11u);
    EXPECT_EQ(s.nzmax, static_cast<size_t>(qiv3::model().total_path_dofs));
    // Every muscle spans two distinct DOFs with nonzero gradient here: filled to capacity.
    EXPECT_EQ(s.nnz(), 10u);
    for (int m = 0; m < n_muscles; ++m)
        for (int j = 0; j < 11; ++j) {
            const double g = expected.muscles->path_gradient[m][j];
            const double* v = s.at(static_cast<size_t>(m), static_cast<size_t>(j));
            if (g == 0.0) {
                EXPECT_EQ(v, nullptr) << m << "," << j;
            } else {
                ASSERT_NE(v, nullptr) << m << "," << j;
                EXPECT_TRUE(same_bits(*v, -g)) << m << "," << j;
            }
        }
}

// Fixture muscle m (1-based) spans DOFs a = m % 11 and b = (m + 4) % 11 (0-based) with the terms
// c1 + c2*q_a + c3*q_a*q_b^2. With q_a exactly 0, the gradient entry of b is exactly 0 and is
// not stored, that of a is not 0; a NaN q_b makes both entries NaN, and NaN is stored.
TEST_F(Queries, MomentArmsDropExactZerosAndKeepNaN) {
    std::vector<double> x = sample_state(n_muscles);
    x[1] = 0.0;  // q_a of muscle 1, whose b is DOF 5
    x[7] = nan;  // q_b of muscle 3, whose a is DOF 3
    array_ptr arms = query("Momentarms", x);
    ASSERT_TRUE(arms);
    const sparse_view s(arms.get());
    s.expect_well_formed();
    EXPECT_EQ(s.nzmax, 10u);
    EXPECT_EQ(s.nnz(), 9u);
    // At q_a = 0 the arm of a is the exact -(c2 + c3 q_b^2); that of b, -2 c3 q_a q_b, is
    // exactly 0 and is dropped.
    ASSERT_NE(s.at(0, 1), nullptr);
    EXPECT_EQ(*s.at(0, 1), -(-0.02 + 0.005 * x[5] * x[5]));
    EXPECT_EQ(s.at(0, 5), nullptr);
    ASSERT_NE(s.at(2, 3), nullptr);
    ASSERT_NE(s.at(2, 7), nullptr);
    EXPECT_TRUE(std::isnan(*s.at(2, 3)));
    EXPECT_TRUE(std::isnan(*s.at(2, 7)));
    for (double v : s.pr) EXPECT_NE(v, 0.0);
    // Column 5 keeps muscle 5 alone, and the columns after it start where it ends.
    EXPECT_EQ(s.jc[6] - s.jc[5], 1u);
    EXPECT_EQ(s.ir[s.jc[5]], 4u);
}

TEST_F(Queries, VisualizationAndScapulacontactComeFromTheMultibodyStage) {
    const std::vector<double> x = sample_state(n_muscles);
    const plain_results expected(x);
    array_ptr frames = query("Visualization", x);
    array_ptr contact = query("Scapulacontact", x);
    ASSERT_TRUE(frames && contact);
    ASSERT_EQ(mxGetM(frames.get()), 13u);
    ASSERT_EQ(mxGetN(frames.get()), 12u);
    for (int i = 0; i < 13; ++i)
        for (int k = 0; k < 12; ++k)
            EXPECT_TRUE(same_bits(mxGetPr(frames.get())[13 * k + i], expected.frames[12 * i + k])) << i << "," << k;

    ASSERT_EQ(mxGetM(contact.get()), 2u);
    ASSERT_EQ(mxGetN(contact.get()), 1u);
    // The fixture's thorax_center differs from the thorax mass centre, so these differ from the
    // multibody contact values; the result is the ellipsoid about the mass centre.
    const double* r = qiv3::model().model_parameters + qiv3::param::thorax_radii;
    for (int i = 0; i < 2; ++i) {
        const double* p = expected.points + 3 * i;
        const double inside = (p[0] / r[0]) * (p[0] / r[0]) + (p[1] / r[1]) * (p[1] / r[1]) + (p[2] / r[2]) * (p[2] / r[2]);
        EXPECT_TRUE(same_bits(mxGetPr(contact.get())[i], inside - 1.0)) << i;
        EXPECT_GT(std::fabs(mxGetPr(contact.get())[i] - expected.values[i]), 1e-6) << i;
    }
}

// thorax_center does not enter "Scapulacontact"; with it at the thorax mass centre the result
// agrees with the multibody contact values.
TEST_F(Queries, ScapulacontactIgnoresThoraxCenter) {
    const std::vector<double> x = sample_state(n_muscles);
    mx_value model = make_model(n_muscles);
    const std::vector<double> mass_center = model["segments"].cell(2)["mass_center"].data;
    std::vector<std::vector<double>> results;
    for (const std::vector<double>& center : {std::vector<double>{0.3, -0.4, 0.2}, mass_center}) {
        model["thorax_center"] = row(center);
        ASSERT_FALSE(initialize(model).failed);
        array_ptr contact = query("Scapulacontact", x);
        ASSERT_TRUE(contact);
        results.push_back(values_of(contact.get()));
    }
    EXPECT_TRUE(same_bits(results[0][0], results[1][0]) && same_bits(results[0][1], results[1][1]));
    const plain_results expected(x);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(results[1][i], expected.values[i], 1e-12) << i;
}

TEST_F(Queries, ActivationsInTheStateChangeNoResult) {
    std::vector<double> x = sample_state(n_muscles);
    std::vector<double> y = x;
    for (int m = 0; m < n_muscles; ++m) y[22 + n_muscles + m] = m % 2 ? nan : 1e6;
    for (const char* command : all_queries) {
        array_ptr a = query(command, x);
        array_ptr b = query(command, y);
        ASSERT_TRUE(a && b) << command;
        const size_t n = mxIsSparse(a.get()) ? sparse_view(a.get()).nnz() : mxGetNumberOfElements(a.get());
        EXPECT_EQ(mxGetM(a.get()), mxGetM(b.get())) << command;
        EXPECT_EQ(mxGetN(a.get()), mxGetN(b.get())) << command;
        EXPECT_EQ(0, std::memcmp(mxGetPr(a.get()), mxGetPr(b.get()), n * sizeof(double))) << command;
        if (mxIsSparse(a.get())) {
            const sparse_view sa(a.get()), sb(b.get());
            EXPECT_EQ(sa.jc, sb.jc);
            EXPECT_EQ(sa.ir, sb.ir);
        }
    }
}

TEST_F(Queries, ModelWithoutMuscles) {
    ASSERT_FALSE(initialize(make_model(0)).failed);
    std::vector<double> x(22, 0.0);
    for (int j = 0; j < 11; ++j) x[j] = qiv3::model().dofs[j].range_mid;
    x[14] = 0.5;  // a velocity: damping alone on DOF 4
    x[2] = 5.0;   // beyond range_max of DOF 3
    for (const char* command : {"Musclelengths", "Muscleforces"}) {
        array_ptr a = query(command, x);
        ASSERT_TRUE(a);
        EXPECT_EQ(mxGetM(a.get()), 0u);
        EXPECT_EQ(mxGetN(a.get()), 1u);
    }
    array_ptr arms = query("Momentarms", x);
    ASSERT_TRUE(arms);
    const sparse_view s(arms.get());
    EXPECT_EQ(s.rows, 0u);
    EXPECT_EQ(s.cols, 11u);
    EXPECT_EQ(s.jc, std::vector<size_t>(12, 0));

    array_ptr moments = query("Jointmoments", x);
    ASSERT_TRUE(moments);
    const std::vector<double> tau = values_of(moments.get());
    ASSERT_EQ(tau.size(), 11u);
    for (int j = 0; j < 11; ++j) {
        if (j == 2 || j == 3) continue;
        EXPECT_EQ(tau[j], 0.0) << j;
    }
    EXPECT_EQ(tau[3], -0.5);
    const qiv3::dof_properties& d = qiv3::model().dofs[2];
    EXPECT_EQ(tau[2], (-1.0) * (5.0 - d.range_mid) - 0.0 - 5000.0 * (5.0 - d.range_max) * (5.0 - d.range_max));
}

// A realistic model from the models folder: the queries agree with the plain functions there too.
TEST(QueriesOnModelFile, ExampleModel) {
    array_ptr model = qiv3_host::load_model_file(qiv3_host::model_path("example.json"));
    call_result r = call(0, "Initialize", {model.get()});
    ASSERT_FALSE(r.failed) << r.error;
    const int n = qiv3::model().n_muscles;
    ASSERT_GT(n, 0);
    std::vector<double> x(22 + 2 * n, 0.0);
    for (int j = 0; j < 11; ++j) x[j] = qiv3::model().dofs[j].range_mid + 0.05;
    for (int m = 0; m < n; ++m) {
        x[22 + m] = 1.0;
        x[22 + n + m] = 0.3;
    }
    const plain_results expected(x);
    array_ptr forces = query("Muscleforces", x);
    array_ptr moments = query("Jointmoments", x);
    array_ptr arms = query("Momentarms", x);
    ASSERT_TRUE(forces && moments && arms);
    for (int m = 0; m < n; ++m) EXPECT_TRUE(same_bits(mxGetPr(forces.get())[m], expected.muscles->muscle_force[m]));
    for (int j = 0; j < 11; ++j) EXPECT_TRUE(same_bits(mxGetPr(moments.get())[j], expected.joints->joint_moment[j]));
    const sparse_view s(arms.get());
    s.expect_well_formed();
    size_t nonzero = 0;
    for (int m = 0; m < n; ++m)
        for (int j = 0; j < 11; ++j) nonzero += expected.muscles->path_gradient[m][j] != 0.0;
    EXPECT_EQ(s.nnz(), nonzero);
    EXPECT_EQ(s.nzmax, static_cast<size_t>(qiv3::model().total_path_dofs));
}

}  // namespace

// The variant through mexFunction and the stand-in host: "Dynamics" without handF, sparse results
// with 32-bit indices, and the module's results against the other build's equations of motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "build_flavour.hpp"
#include "module/fixture_model.hpp"
#include "host_testing.hpp"
#include "joint_moments.hpp"
#include "model.hpp"
#include "muscle.hpp"

// The host's index and size types are what the module writes sparse results with.
#ifdef QIV3_32BIT
static_assert(std::is_same<mwIndex, std::int32_t>::value, "the variant's sparse row indices and column starts are 32-bit");
static_assert(std::is_same<mwSize, std::int32_t>::value, "the variant's sizes are 32-bit");
#else
static_assert(sizeof(mwIndex) == 8 && sizeof(mwSize) == 8, "the 64-bit build's sparse indices are 64-bit");
#endif

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;
using qiv3_host::make_column;
using namespace qiv3_test;
namespace P = qiv3::param;

constexpr int n_muscles = 3;
constexpr int n_states = 22 + 2 * n_muscles;

// Distinct, non-zero angles, velocities, lengths and activations, and their rates.
std::vector<double> sample_x() { return sample_state(n_muscles); }

std::vector<double> sample_xdot() {
    std::vector<double> xdot(n_states);
    for (int i = 0; i < n_states; ++i) xdot[i] = 0.5 - 0.09 * i + 0.004 * i * i;
    return xdot;
}

long long index(long long i) { return i; }

// A sparse result as a dense column-major matrix, read through the host's index type, after
// checking that the indices it holds are in range and increase within each column.
std::vector<double> dense_of(const mxArray* a) {
    EXPECT_TRUE(mxIsSparse(a));
    const size_t rows = mxGetM(a), cols = mxGetN(a);
    const mwIndex* jc = mxGetJc(a);
    const mwIndex* ir = mxGetIr(a);
    const double* pr = mxGetPr(a);
    std::vector<double> d(rows * cols, 0.0);
    EXPECT_EQ(index(jc[0]), 0);
    EXPECT_LE(index(jc[cols]), index(mxGetNzmax(a)));
    for (size_t c = 0; c < cols; ++c) {
        EXPECT_LE(jc[c], jc[c + 1]) << "column " << c;
        for (mwIndex k = jc[c]; k < jc[c + 1]; ++k) {
            EXPECT_GE(index(ir[k]), 0);
            EXPECT_LT(index(ir[k]), index(rows));
            if (k > jc[c]) {
                EXPECT_LT(ir[k - 1], ir[k]) << "column " << c;
            }
            d[c * rows + static_cast<size_t>(ir[k])] = pr[k];
        }
    }
    return d;
}

class VariantGateway : public ::testing::Test {
protected:
    void SetUp() override {
        call_result r = initialize(make_model(n_muscles));
        ASSERT_FALSE(r.failed) << r.error;
    }
};

#ifdef QIV3_32BIT

// Input count first: a seventh input is refused whatever it holds and whatever the other
// inputs and the output count are, before anything is read, printed or created.
TEST_F(VariantGateway, DynamicsRefusesASeventhInput) {
    const std::string five = "No more than five inputs (x,xdot,u,M,exF) are allowed for command 'Dynamics'.";
    array_ptr x = make_column(sample_x());
    array_ptr u = make_column(std::vector<double>(n_muscles, 0.2));
    array_ptr M = make_column({0.1, 0.2, 0.3, 0.4, 0.5});
    array_ptr exF = make_column({0.1, 5.0});
    array_ptr handF = make_column({0.0, -9.81, 0.0});
    array_ptr text = qiv3_host::make_string("handF");
    array_ptr short_x = make_column({1.0});
    struct row {
        const char* name;
        std::vector<const mxArray*> args;
        int nlhs;
    } rows[] = {
        {"a hand force", {x.get(), x.get(), u.get(), M.get(), exF.get(), handF.get()}, 1},
        {"a hand force, seven outputs", {x.get(), x.get(), u.get(), M.get(), exF.get(), handF.get()}, 7},
        {"a string", {x.get(), x.get(), u.get(), M.get(), exF.get(), text.get()}, 4},
        {"wrong x too", {short_x.get(), x.get(), u.get(), M.get(), exF.get(), handF.get()}, 1},
        {"a refused output count too", {x.get(), x.get(), u.get(), M.get(), exF.get(), handF.get()}, 2},
        {"eight inputs", {x.get(), x.get(), u.get(), M.get(), exF.get(), handF.get(), handF.get()}, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        call_result r = call(c.nlhs, "Dynamics", c.args);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, five);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(qiv3_host::last_call_audit().arrays_created, 0u);
    }
    // Five inputs after the command are the most the variant takes.
    call_result r = call(7, "Dynamics", {x.get(), x.get(), u.get(), M.get(), exF.get()});
    EXPECT_FALSE(r.failed) << r.error;
}

#endif  // QIV3_32BIT

// With exF(2) = 0 and the 64-bit build's handF equal to the hand's weight, "Dynamics" of this
// build and the other build's equations of motion give the same residual rows and Jacobian
// columns: the variant's hand carries its own weight where the 64-bit build takes handF.
TEST_F(VariantGateway, DynamicsAgreesWithTheOtherBuildUnderTheHandsWeight) {
    const std::vector<double> x = sample_x(), xdot = sample_xdot();
    const std::vector<double> u(n_muscles, 0.3), M = {0.4, -0.3, 0.2, 1.5, -0.8}, exF = {0.12, 0.0};
    const qiv3::model_state& model = qiv3::model();
    const double* params = model.model_parameters;
    std::vector<double> hand_weight(3);
    for (int i = 0; i < 3; ++i) hand_weight[i] = params[P::segment_mass(6)] * params[P::gravity + i];

    array_ptr ax = make_column(x), axdot = make_column(xdot), au = make_column(u);
    array_ptr aM = make_column(M), aexF = make_column(exF), ahandF = make_column(hand_weight);
    std::vector<const mxArray*> args = {ax.get(), axdot.get(), au.get(), aM.get(), aexF.get()};
    if (qiv3::build_flavour::takes_hand_force()) args.push_back(ahandF.get());
    call_result r = call(4, "Dynamics", args);
    ASSERT_FALSE(r.failed) << r.error;
    const double* f = mxGetPr(r.out(0));
    const std::vector<double> df_dx = dense_of(r.out(1));

    // The other build's equations, and the joint moments they are added to.
    auto muscles = std::make_unique<qiv3::muscle_results>();
    auto joints = std::make_unique<qiv3::joint_results>();
    qiv3::muscle_loop(model, x.data(), xdot.data(), u.data(), 1, *muscles);
    qiv3::joint_moment_loop(model, x.data(), *muscles, 1, *joints);
    joints->joint_moment[9] += M[3];
    joints->joint_moment[10] += M[4];
    variant_test::chain_inputs in;
    for (int j = 0; j < 11; ++j) {
        in.q[j] = x[j];
        in.qdot[j] = x[11 + j];
        in.qdd[j] = xdot[11 + j];
    }
    for (int i = 0; i < 3; ++i) in.M[i] = M[i];
    for (int i = 0; i < 2; ++i) in.exF[i] = exF[i];
    for (int i = 0; i < 3; ++i) in.handF[i] = hand_weight[i];
    variant_test::chain_outputs other;
    variant_test::other_build().evaluate(params, in, other);

    double scale = 0.0;
    for (int i = 0; i < 11; ++i) scale = std::max(scale, std::fabs(f[11 + i]));
    for (int i = 0; i < 11; ++i)
        EXPECT_NEAR(f[11 + i], other.residual[i] + joints->joint_moment[i], 1e-12 * scale) << "row " << 11 + i;

    // Columns q_j and qdot_j, rows 11 + i; entries at or below 1e-10 may have been dropped.
    double dscale = 0.0;
    for (double v : df_dx) dscale = std::max(dscale, std::fabs(v));
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j) {
            const double dq = other.dq[11 * i + j] + joints->joint_moment_dq[i][j];
            const double dqdot = other.dqdot[11 * i + j] + (i == j ? joints->joint_moment_dqdot[j] : 0.0);
            EXPECT_NEAR(df_dx[static_cast<size_t>(j) * n_states + 11 + i], dq, 1e-12 * dscale + 1e-10)
                << "d row " << 11 + i << " / d q" << j;
            EXPECT_NEAR(df_dx[static_cast<size_t>(11 + j) * n_states + 11 + i], dqdot, 1e-12 * dscale + 1e-10)
                << "d row " << 11 + i << " / d qdot" << j;
        }
}

// "Visualization" and "Scapulacontact" call the equations of motion with every load zero; the
// variant's differences do not reach the frames or the contact points.
TEST_F(VariantGateway, FramesAndContactAreThoseOfTheOtherBuild) {
    const std::vector<double> x = sample_x();
    array_ptr ax = make_column(x);
    call_result frames = call(1, "Visualization", {ax.get()});
    call_result contact = call(1, "Scapulacontact", {ax.get()});
    ASSERT_FALSE(frames.failed) << frames.error;
    ASSERT_FALSE(contact.failed) << contact.error;

    variant_test::chain_inputs in{};
    for (int j = 0; j < 11; ++j) {
        in.q[j] = x[j];
        in.qdot[j] = x[11 + j];
    }
    variant_test::chain_outputs other;
    variant_test::other_build().evaluate(qiv3::model().model_parameters, in, other);
    const double* v = mxGetPr(frames.out(0));
    for (int i = 0; i < 13; ++i)
        for (int k = 0; k < 12; ++k) EXPECT_EQ(v[13 * k + i], other.frames[12 * i + k]) << i << "," << k;
    const double* r = qiv3::model().model_parameters + P::thorax_radii;
    for (int i = 0; i < 2; ++i) {
        const double* p = other.contact_points + 3 * i;
        const double expected = (p[0] / r[0]) * (p[0] / r[0]) + (p[1] / r[1]) * (p[1] / r[1]) +
                                (p[2] / r[2]) * (p[2] / r[2]) - 1.0;
        EXPECT_EQ(mxGetPr(contact.out(0))[i], expected) << i;
    }
}

// Sparse results read back through the host's index type: the entries every result holds sit
// where they belong, and the moment arms are the negated path gradient.
TEST_F(VariantGateway, SparseIndicesReadBack) {
    const std::vector<double> x = sample_x();
    array_ptr ax = make_column(x), axdot = make_column(sample_xdot());
    array_ptr au = make_column(std::vector<double>(n_muscles, 0.3));
    call_result r = call(4, "Dynamics", {ax.get(), axdot.get(), au.get()});
    ASSERT_FALSE(r.failed) << r.error;

    // df_du: one entry per column, at the muscle's activation row, always stored.
    const mxArray* df_du = r.out(3);
    ASSERT_EQ(index(mxGetNzmax(df_du)), n_muscles);
    for (int m = 0; m <= n_muscles; ++m) EXPECT_EQ(index(mxGetJc(df_du)[m]), m);
    for (int m = 0; m < n_muscles; ++m) EXPECT_EQ(index(mxGetIr(df_du)[m]), 22 + n_muscles + m);

    // df_dx: 1.0 at (j, 11 + j), the first entry of column 11 + j; df_dxdot: -1.0 at (j, j),
    // the first entry of column j, and 1.0 at each activation's own row and column.
    const std::vector<double> dx = dense_of(r.out(1)), dxdot = dense_of(r.out(2));
    for (int j = 0; j < 11; ++j) {
        const mwIndex start = mxGetJc(r.out(1))[11 + j];
        EXPECT_EQ(index(mxGetIr(r.out(1))[start]), j);
        EXPECT_EQ(mxGetPr(r.out(1))[start], 1.0);
        EXPECT_EQ(dxdot[static_cast<size_t>(j) * n_states + j], -1.0);
    }
    for (int m = 0; m < n_muscles; ++m) {
        const size_t a = 22 + n_muscles + m;
        EXPECT_EQ(dxdot[a * n_states + a], 1.0);
        EXPECT_NE(dx[a * n_states + a], 0.0);  // act_dres_da, the activation rate
    }

    // "Momentarms": every fixture muscle spans two DOFs with a non-zero gradient at this x.
    call_result arms = call(1, "Momentarms", {ax.get()});
    ASSERT_FALSE(arms.failed) << arms.error;
    const std::vector<double> d = dense_of(arms.out(0));
    EXPECT_EQ(index(mxGetJc(arms.out(0))[11]), 2 * n_muscles);
    auto muscles = std::make_unique<qiv3::muscle_results>();
    qiv3::muscle_loop(qiv3::model(), x.data(), qiv3::zero_vector, qiv3::zero_vector, 0, *muscles);
    for (int m = 0; m < n_muscles; ++m)
        for (int j = 0; j < 11; ++j)
            EXPECT_EQ(d[static_cast<size_t>(j) * n_muscles + m], -muscles->path_gradient[m][j]) << m << "," << j;
}

}  // namespace

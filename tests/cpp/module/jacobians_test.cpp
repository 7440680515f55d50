// Storage rules and structure of the three sparse Jacobians, on hand-made blocks where every
// value is chosen to sit on one side of a rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host_testing.hpp"
#include "sparse_view.hpp"
#include "jacobians.hpp"

namespace {

using qiv3::joint_results;
using qiv3::model_state;
using qiv3::muscle_results;
using qiv3_host::array_ptr;
using qiv3_test::sparse_view;

// Not-a-number and infinity are used as values that sit on the edge of a storage rule: NaN fails
// the size threshold but counts as nonzero, and both infinities pass every rule.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();


// A model with n muscles; muscle m's path spans DOFs m % 11 and (m + 3) % 11.
struct fixture {
    std::unique_ptr<model_state> model = std::make_unique<model_state>();
    std::unique_ptr<muscle_results> mr = std::make_unique<muscle_results>();
    std::unique_ptr<joint_results> jr = std::make_unique<joint_results>();
    // These are 11 x 11 blocks stored row by row, and the tests index them as 11 * row + column.
    // For example, dq[11 * 2 + 4] lands in df_dx at row 11 + 2, column 4.
    double dq[121], dqdot[121], dqdd[121];

    explicit fixture(int n) {
        model->n_muscles = n;
        // The state is 11 angles, 11 velocities, n CE lengths and n activations. With n = 7 that
        // is 36 states, CE rows start at 22 and activation rows at 29, which are the offsets the
        // tests use.
        model->n_states = 22 + 2 * n;
        // Each muscle path below spans exactly two DOFs, so the path total is 2n.
        model->total_path_dofs = 2 * n;
        // every value well above the threshold unless a test says otherwise
        for (int k = 0; k < 121; ++k) {
            // The smallest magnitudes are 1, 2 and 3, far above 1e-10, so no default entry is
            // dropped by the threshold.
            dq[k] = 1.0 + k;
            dqdot[k] = 2.0 + k;
            dqdd[k] = -3.0 - k;
        }
        for (int i = 0; i < 11; ++i) {
            // 0.5 is added to the dq entry of the same position: df_dx(11 + 2, 4) is expected as
            // dq[24] + 0.5.
            for (int k = 0; k < 11; ++k) jr->joint_moment_dq[i][k] = 0.5;
            // -1.0 is added to the velocity-block diagonal only, so df_dx(16, 16) is dqdot[60] - 1
            // while df_dx(16, 17) is dqdot[61] alone.
            jr->joint_moment_dqdot[i] = -1.0;
            for (int m = 0; m < n; ++m) jr->joint_moment_dlce[i][m] = 4.0;
        }
        for (int m = 0; m < n; ++m) {
            for (int j = 0; j < 11; ++j) mr->path_gradient[m][j] = 0.0;
            // For m = 1 the path is DOFs 1 and 4, giving ce_dres_dl times gradient: 500 * 0.03 =
            // 15 at df_dx(23, 1) and 500 * -0.02 = -10 at df_dx(23, 4).
            mr->path_gradient[m][m % 11] = 0.03;
            mr->path_gradient[m][(m + 3) % 11] = -0.02;
            mr->ce_dres_dl[m] = 500.0;
            mr->ce_dres_dlce[m] = -7.0;
            mr->ce_dres_dlcedot[m] = -0.5;
            mr->ce_dres_da[m] = -0.9;
            mr->act_dres_da[m] = 25.0;
            mr->act_dres_dadot[m] = 1.0;
            mr->act_dres_du[m] = -30.0;
        }
    }

    // create_jacobians fills four output slots. Only slots 1 to 3 are kept, in the order df_dx,
    // df_dxdot, df_du, each wrapped in an array_ptr.
    std::vector<array_ptr> run() {
        mxArray* plhs[4] = {nullptr, nullptr, nullptr, nullptr};
        qiv3::create_jacobians(*model, *mr, *jr, dq, dqdot, dqdd, plhs);
        std::vector<array_ptr> out;
        for (int k = 1; k < 4; ++k) out.emplace_back(plhs[k]);
        return out;
    }
};

// For n of 0, 1 and 5, every value that a rule may drop is zeroed, so what remains is the set of
// entries stored unconditionally, and the capacities still follow the full candidate count.
TEST(Jacobians, ShapesCapacitiesAndEntriesThatAreAlwaysThere) {
    for (int n : {0, 1, 5}) {
        fixture fx(n);
        // zero every value that a rule could drop, so only the always-stored entries remain
        for (int k = 0; k < 121; ++k) fx.dq[k] = fx.dqdot[k] = fx.dqdd[k] = 0.0;
        for (int i = 0; i < 11; ++i) {
            for (int k = 0; k < 11; ++k) fx.jr->joint_moment_dq[i][k] = 0.0;
            fx.jr->joint_moment_dqdot[i] = 0.0;
            for (int m = 0; m < n; ++m) fx.jr->joint_moment_dlce[i][m] = 0.0;
        }
        for (int m = 0; m < n; ++m) {
            fx.mr->ce_dres_dl[m] = fx.mr->ce_dres_dlce[m] = fx.mr->ce_dres_dlcedot[m] = 0.0;
            fx.mr->ce_dres_da[m] = fx.mr->act_dres_da[m] = fx.mr->act_dres_du[m] = 0.0;
        }
        auto out = fx.run();
        sparse_view dfdx(out[0].get()), dfdxdot(out[1].get()), dfdu(out[2].get());
        const size_t ns = 22 + 2 * n;
        EXPECT_EQ(dfdx.rows, ns);
        EXPECT_EQ(dfdx.cols, ns);
        // The capacity is at least 1 so that n = 0 still gets a buffer. For example, n = 5 gives
        // 253 + 70 + 10 = 333.
        EXPECT_EQ(dfdx.nzmax, std::max<size_t>(1, 253 + 14 * n + 2 * n));
        // For n = 5 this is 132 + 10 = 142.
        EXPECT_EQ(dfdxdot.nzmax, static_cast<size_t>(132 + 2 * n));
        EXPECT_EQ(dfdu.rows, ns);
        EXPECT_EQ(dfdu.cols, static_cast<size_t>(n));
        // There is one column pointer per muscle plus a final one, so with n = 0 jc holds a single
        // entry.
        EXPECT_EQ(dfdu.jc.size(), static_cast<size_t>(n) + 1);
        for (auto* v : {&dfdx, &dfdxdot, &dfdu}) v->expect_well_formed();

        // Only the 11 unit entries at (j, 11 + j) survive once every other value is zero.
        EXPECT_EQ(dfdx.nnz(), 11u);
        for (size_t j = 0; j < 11; ++j) {
            ASSERT_NE(dfdx.at(j, 11 + j), nullptr);
            EXPECT_EQ(*dfdx.at(j, 11 + j), 1.0);
        }
        EXPECT_EQ(dfdxdot.nnz(), static_cast<size_t>(11 + n));  // -1 on the q diagonal, act_dres_dadot = 1
        for (size_t j = 0; j < 11; ++j) {
            ASSERT_NE(dfdxdot.at(j, j), nullptr);
            EXPECT_EQ(*dfdxdot.at(j, j), -1.0);
        }
        // df_du keeps its explicit zeros: one entry per column
        EXPECT_EQ(dfdu.nnz(), static_cast<size_t>(n));
        // Row 22 + n + m is the activation row of muscle m, so the entry sits at the intersection
        // with its input column m.
        for (int m = 0; m < n; ++m) {
            ASSERT_NE(dfdu.at(22 + n + m, m), nullptr);
            EXPECT_EQ(*dfdu.at(22 + n + m, m), 0.0);
        }
    }
}

// With seven muscles and only the large default values, every candidate survives, so each matrix
// is filled exactly to nzmax.
TEST(Jacobians, FilledToCapacityWhenEveryCandidateIsStored) {
    fixture fx(7);
    auto out = fx.run();
    sparse_view dfdx(out[0].get()), dfdxdot(out[1].get()), dfdu(out[2].get());
    EXPECT_EQ(dfdx.nnz(), dfdx.nzmax);
    EXPECT_EQ(dfdxdot.nnz(), dfdxdot.nzmax);
    EXPECT_EQ(dfdu.nnz(), dfdu.nzmax);
    dfdx.expect_well_formed();
    // spot values of each block
    EXPECT_EQ(*dfdx.at(11 + 2, 4), fx.dq[11 * 2 + 4] + 0.5);
    EXPECT_EQ(*dfdx.at(11 + 5, 11 + 5), fx.dqdot[11 * 5 + 5] + -1.0);
    EXPECT_EQ(*dfdx.at(11 + 5, 11 + 6), fx.dqdot[11 * 5 + 6]);
    // Muscle 1 is row 22 + 1, and its path covers angle columns 1 and 4 only.
    EXPECT_EQ(*dfdx.at(22 + 1, 1), 500.0 * 0.03);
    EXPECT_EQ(*dfdx.at(22 + 1, 4), 500.0 * -0.02);
    EXPECT_EQ(dfdx.at(22 + 1, 5), nullptr);  // outside the path
    // joint_moment_dlce fills the angle-acceleration rows 11 to 21 across every CE-length column,
    // here DOF 3 against muscle 6.
    EXPECT_EQ(*dfdx.at(11 + 3, 22 + 6), 4.0);
    EXPECT_EQ(*dfdx.at(22 + 6, 22 + 6), -7.0);
    // ce_dres_da sits in the CE row of a muscle at that muscle's activation column, 22 + 7 + 6.
    EXPECT_EQ(*dfdx.at(22 + 6, 29 + 6), -0.9);
    EXPECT_EQ(*dfdx.at(29 + 6, 29 + 6), 25.0);
    EXPECT_EQ(*dfdxdot.at(11 + 3, 11 + 8), fx.dqdd[11 * 3 + 8]);
    EXPECT_EQ(*dfdxdot.at(22 + 2, 22 + 2), -0.5);
    EXPECT_EQ(*dfdxdot.at(29 + 2, 29 + 2), 1.0);
    EXPECT_EQ(*dfdu.at(29 + 3, 3), -30.0);
}

// With two muscles, activation rows and columns start at 24. Each case puts one value into
// positions ruled by three different rules: threshold (magnitude above 1e-10), nonzero, and always
// stored.
TEST(Jacobians, StorageRulesAtTheirEdges) {
    fixture fx(2);
    const int n = 2, act = 24;
    struct {
        double v;
        bool threshold_keeps, nonzero_keeps;
    } cases[] = {
        {1e-10, false, true}, {-1e-10, false, true}, {1.0000000000000002e-10, true, true},
        {0.0, false, false},  {-0.0, false, false},  {nan, false, true},
        {inf, true, true},    {-inf, true, true},
    };
    // 1e-10 itself is dropped while the next larger double is kept, so the threshold is strict.
    // Both zero signs fail the nonzero rule, and NaN fails only the threshold.
    for (const auto& c : cases) {
        fx.dq[11 * 4 + 0] = c.v;
        // Zeroing the matching joint_moment_dq term leaves df_dx(15, 0) equal to dq[44] alone, so
        // the case value is exactly what the rule sees.
        fx.jr->joint_moment_dq[4][0] = 0.0;     // threshold, q column
        // dqdot[11 * 6 + 2] becomes df_dx(17, 13), the velocity block entry with no added diagonal
        // term.
        fx.dqdot[11 * 6 + 2] = c.v;             // threshold, qdot column
        fx.mr->ce_dres_dlce[1] = c.v;           // threshold
        fx.mr->ce_dres_da[0] = c.v;             // nonzero
        fx.mr->act_dres_du[1] = c.v;            // always
        fx.mr->ce_dres_dlcedot[0] = c.v;        // threshold, df_dxdot
        auto out = fx.run();
        sparse_view dfdx(out[0].get()), dfdxdot(out[1].get()), dfdu(out[2].get());
        dfdx.expect_well_formed();
        SCOPED_TRACE(c.v);
        EXPECT_EQ(dfdx.at(11 + 4, 0) != nullptr, c.threshold_keeps);
        EXPECT_EQ(dfdx.at(11 + 6, 11 + 2) != nullptr, c.threshold_keeps);
        EXPECT_EQ(dfdx.at(22 + 1, 22 + 1) != nullptr, c.threshold_keeps);
        EXPECT_EQ(dfdx.at(22 + 0, act + 0) != nullptr, c.nonzero_keeps);
        EXPECT_EQ(dfdxdot.at(22, 22) != nullptr, c.threshold_keeps);
        ASSERT_NE(dfdu.at(act + 1, 1), nullptr);
        // A bitwise comparison tells -0.0 apart from 0.0, so the always-stored entry must keep its
        // sign. NaN is accepted in any bit pattern.
        EXPECT_TRUE(std::memcmp(dfdu.at(act + 1, 1), &c.v, sizeof(double)) == 0 || std::isnan(c.v));
        // a dropped entry leaves its neighbours in place
        EXPECT_NE(dfdx.at(11 + 5, 0), nullptr);
        // The last column pointer must equal the stored count, so a dropped candidate shortens the
        // arrays rather than leaving a gap.
        EXPECT_EQ(dfdx.jc.back(), dfdx.nnz());
    }
    (void)n;
}

TEST(Jacobians, GradientEntriesDecideTheMuscleRowsOfTheAngleColumns) {
    // Muscle 0's default path is DOFs 0 and 3. DOF 7 is not on it, so a nonzero gradient alone
    // makes an entry a candidate.
    fixture fx(1);
    fx.mr->path_gradient[0][0] = nan;   // NaN counts as nonzero: a candidate, then dropped by the threshold
    fx.mr->path_gradient[0][3] = 0.0;   // exactly zero: no candidate
    fx.mr->path_gradient[0][7] = 1e-12; // a candidate whose product 5e-10 is kept
    auto out = fx.run();
    sparse_view dfdx(out[0].get());
    EXPECT_EQ(dfdx.at(22, 0), nullptr);
    EXPECT_EQ(dfdx.at(22, 3), nullptr);
    ASSERT_NE(dfdx.at(22, 7), nullptr);
    // The product is compared exactly: 500 * 1e-12 = 5e-10, above the 1e-10 threshold.
    EXPECT_EQ(*dfdx.at(22, 7), 500.0 * 1e-12);
}

}  // namespace

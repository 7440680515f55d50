// What every call guarantees: all 550 output elements written, the NaN pattern of the zero
// pose with moments and its absence without them (the moment transform left out), the fixed
// first frame, and the arc tangent of the Y-Z-Y angles at its edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>

#include "mb_fixture.hpp"
#include "multibody/kinematics.hpp"

using namespace mbtest;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A NaN payload that no computation produces, so an element still holding it was not written.
double sentinel() {
    const uint64_t bits = 0x7ff4dead0000beefULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool is_sentinel(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7ff4dead0000beefULL;
}

struct contract_case {
    const char* name;
    void (*prepare)(params_t&, mb_state&);
};

void PrintTo(const contract_case& c, std::ostream* os) { *os << c.name; }

class EveryOutputWritten : public ::testing::TestWithParam<contract_case> {};

TEST_P(EveryOutputWritten, OverwritesAll550Elements) {
    params_t p = realistic_parameters();
    mb_state s = rest_state();
    s.qdot[3] = 2.0;
    s.qdd[5] = -7.0;
    GetParam().prepare(p, s);
    mb_outputs o;
    double* all = reinterpret_cast<double*>(&o);
    static_assert(sizeof(mb_outputs) == 550 * sizeof(double), "ten buffers, 550 elements");
    for (int i = 0; i < 550; ++i) all[i] = sentinel();
    call(p, s, o);
    for (int i = 0; i < 550; ++i) EXPECT_FALSE(is_sentinel(all[i])) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EveryOutputWritten,
    ::testing::Values(
        contract_case{"ordinary", [](params_t&, mb_state&) {}},
        contract_case{"nan_angle", [](params_t&, mb_state& s) { s.q[4] = nan; }},
        contract_case{"inf_velocity", [](params_t&, mb_state& s) { s.qdot[0] = inf; }},
        contract_case{"nan_loads",
                      [](params_t&, mb_state& s) {
                          s.M[0] = nan;
                          s.exF[0] = nan;
                          s.handF[2] = nan;
                      }},
        contract_case{"zero_axis",
                      [](params_t& p, mb_state&) {
                          for (int i = 0; i < 3; ++i) p[qiv3::param::joint_vector(6) + i] = 0.0;
                      }},
        contract_case{"zero_pose", [](params_t&, mb_state& s) {
                          for (int i = 0; i < 9; ++i) s.q[i] = 0.0;
                      }}),
    [](const ::testing::TestParamInfo<contract_case>& info) { return info.param.name; });

// With the angles of degrees of freedom 1 to 9 exactly zero, E is exactly the identity and
// the moment transform divides 0 by 0.
mb_state zero_pose_state(double M1, double M2, double M3) {
    mb_state s = shoulder_pose_state(0.0, 0.0);
    s.M[0] = M1;
    s.M[1] = M2;
    s.M[2] = M3;
    return s;
}

void expect_finite_besides_the_angle_block(const mb_outputs& o, bool block_nan) {
    for (int i = 0; i < 11; ++i) EXPECT_EQ(std::isnan(o.residual[i]), block_nan && i < 9) << i;
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j) {
            const bool block = block_nan && i < 9 && j < 9;
            EXPECT_EQ(std::isnan(o.dq[11 * i + j]), block) << i << "," << j;
            if (!block) {
                EXPECT_TRUE(std::isfinite(o.dq[11 * i + j])) << i << "," << j;
            }
            EXPECT_TRUE(std::isfinite(o.dqdot[11 * i + j])) << i << "," << j;
            EXPECT_TRUE(std::isfinite(o.dqdd[11 * i + j])) << i << "," << j;
        }
    for (double v : o.gh) EXPECT_TRUE(std::isfinite(v));
    for (double v : o.contact_forces) EXPECT_TRUE(std::isfinite(v));
    for (double v : o.contact_points) EXPECT_TRUE(std::isfinite(v));
    for (double v : o.contact_values) EXPECT_TRUE(std::isfinite(v));
    for (double v : o.frames) EXPECT_TRUE(std::isfinite(v));
    // the angles stay undefined at the identity, moments or not
    EXPECT_TRUE(std::isnan(o.yzy[0]));
    EXPECT_EQ(o.yzy[1], 0.0);
    EXPECT_TRUE(std::isnan(o.yzy[2]));
}

// Any moment, one component alone or a NaN, goes through the quotients: residual rows 1-9 and
// the leading 9x9 block of the angle derivative are NaN, everything else stays finite,
// whatever the two last angles.
TEST(ZeroPose, MomentsMakeNaNConfinedToTheMomentTransform) {
    const params_t p = realistic_parameters();
    const double moments[][3] = {
        {3.0, -3.0, 6.0}, {3.0, 0.0, 0.0}, {0.0, -3.0, 0.0}, {-0.0, 0.0, 6.0},
        {1e-300, 0.0, 0.0}, {nan, 0.0, 0.0}, {0.0, 0.0, nan},
    };
    for (const auto& M : moments) {
        SCOPED_TRACE(::testing::Message() << "M = " << M[0] << ", " << M[1] << ", " << M[2]);
        expect_finite_besides_the_angle_block(call(p, zero_pose_state(M[0], M[1], M[2])), true);
    }
}

// Index of the first of the 550 output elements whose bits differ (NaN payloads and signed
// zeros count), or -1.
int first_difference(const mb_outputs& a, const mb_outputs& b) {
    const double* x = reinterpret_cast<const double*>(&a);
    const double* y = reinterpret_cast<const double*>(&b);
    for (int i = 0; i < 550; ++i)
        if (std::memcmp(x + i, y + i, sizeof(double)) != 0) return i;
    return -1;
}

// Without moments the torque on the humerus is zero and is not formed at all; a zero of either
// sign is no moment. At the zero pose, where forming it would divide 0 by 0, every output but
// the Y-Z-Y angles is therefore finite. Where forming it is regular, moments far below
// rounding form it and it vanishes in every sum it enters: there the outputs without moments
// are those of the torque formed, bit for bit, so leaving it out changes nothing else.
TEST(MomentTransform, LeftOutWithoutMomentsAsIfFormedBelowRounding) {
    const params_t p = realistic_parameters();
    const mb_outputs o = call(p, zero_pose_state(0.0, 0.0, 0.0));
    expect_finite_besides_the_angle_block(o, false);
    const double signed_zeros[][3] = {{-0.0, -0.0, -0.0}, {0.0, -0.0, 0.0}};
    for (const auto& M : signed_zeros) {
        EXPECT_EQ(first_difference(o, call(p, zero_pose_state(M[0], M[1], M[2]))), -1)
            << "M = " << M[0] << ", " << M[1] << ", " << M[2];
    }

    std::mt19937 rng(808);
    for (int trial = 0; trial < 6; ++trial) {
        mb_state none = random_state(rng, 6.0, 30.0);
        mb_state negligible = none;
        for (int k = 0; k < 3; ++k) {
            none.M[k] = 0.0;
            negligible.M[k] = 1e-300 * (k - 1.5);
        }
        EXPECT_EQ(first_difference(call(p, none), call(p, negligible)), -1) << "trial " << trial;
    }
}

TEST(ZeroPose, ThoracohumeralRotationIsExactlyTheIdentity) {
    const params_t p = realistic_parameters();
    qiv3::mb::chain_constants c;
    qiv3::mb::form_chain_constants(p.data(), c);
    double q[11] = {};
    q[9] = 1.1;
    q[10] = -2.3;
    qiv3::mb::chain_geometry<double> g;
    qiv3::mb::form_chain_geometry(p.data(), c, q, g);
    const auto E = qiv3::mb::thoracohumeral_rotation(g);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(E(i, j), i == j ? 1.0 : 0.0);
    // A_1^T A_10 is the same rotation in exact arithmetic, but not exactly the identity
    const auto& A1 = g.A[1];
    const auto& A10 = g.A[10];
    double off = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double e = 0.0;
            for (int k = 0; k < 3; ++k) e += A1(k, i) * A10(k, j);
            off += std::fabs(e - (i == j ? 1.0 : 0.0));
        }
    EXPECT_LT(off, 1e-14);
}

// Row 0 of the frames is joint 1's location and its fixed rotation Rx Ry Rz, for any state.
TEST(VisualizationFrames, FirstRowIsTheThoraxFrame) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(5);
    const mb_outputs o = call(p, random_state(rng, 3.0, 10.0));
    const double* o1 = p.data() + qiv3::param::joint_vector(1);
    const double cx = std::cos(o1[0]), sx = std::sin(o1[0]), cy = std::cos(o1[1]),
                 sy = std::sin(o1[1]), cz = std::cos(o1[2]), sz = std::sin(o1[2]);
    const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    double Rxy[9], R[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Rxy[3 * i + j] = 0.0;
            for (int k = 0; k < 3; ++k) Rxy[3 * i + j] += Rx[3 * i + k] * Ry[3 * k + j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[3 * i + j] = 0.0;
            for (int k = 0; k < 3; ++k) R[3 * i + j] += Rxy[3 * i + k] * Rz[3 * k + j];
        }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o.frames[i], p[qiv3::param::joint_location(1) + i]);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(o.frames[3 + i], R[i], 1e-15) << i;
    // every row holds a proper rotation and frame 2 sits at L1 + A1 L2
    for (int k = 0; k < 13; ++k) {
        const double* A = o.frames + 12 * k + 3;
        const double det = A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
                           A[2] * (A[3] * A[7] - A[4] * A[6]);
        EXPECT_NEAR(det, 1.0, 1e-14) << "frame " << k + 1;
    }
    for (int i = 0; i < 3; ++i) {
        double x = o.frames[i];
        for (int j = 0; j < 3; ++j) x += R[3 * i + j] * p[qiv3::param::joint_location(2) + j];
        EXPECT_NEAR(o.frames[12 + i], x, 1e-15);
    }
}

struct arctan_case {
    double y, x, expected;  // NaN expected: result must be NaN
};

TEST(TwoArgumentArctan, EdgeValues) {
    const arctan_case cases[] = {
        {1.0, +0.0, 3.1415926535897936},  {1.0, -0.0, 4.440892098500626e-16},
        {-1.0, +0.0, -3.1415926535897936}, {-1.0, -0.0, -4.440892098500626e-16},
        {+0.0, -2.0, 0.0},                {-0.0, -2.0, 0.0},
        {-0.0, 2.0, 0.0},                 {0.0, 0.0, nan},
        {-0.0, -0.0, nan},                {nan, 1.0, nan},
        {1.0, nan, nan},                  {1.0, 1.0, std::atan(1.0)},
        {0.3, -0.7, std::atan2(0.3, -0.7)}, {-0.3, -0.7, std::atan2(-0.3, -0.7)},
    };
    for (const auto& c : cases) {
        const double r = qiv3::mb::two_argument_arctan(c.y, c.x);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(r)) << c.y << ", " << c.x;
        } else if (c.expected == 0.0) {
            EXPECT_EQ(r, 0.0) << c.y << ", " << c.x;
            EXPECT_FALSE(std::signbit(r)) << c.y << ", " << c.x;
        } else if (c.x > 0.0 || std::fabs(c.expected) > 3.0 || std::fabs(c.expected) < 1e-15) {
            EXPECT_EQ(r, c.expected) << c.y << ", " << c.x;  // exact where the model says so
        } else {
            EXPECT_NEAR(r, c.expected, 4e-16 * std::fabs(c.expected)) << c.y << ", " << c.x;
        }
    }
}

}  // namespace

// Properties of the equations of motion that hold exactly, or to rounding, at any state: how
// the velocity terms scale with the joint velocities, what turning the whole chain about its
// first joint leaves alone, the moment transform next to the zero pose, the unsmoothed contact
// and ligament, and which inputs and parameters reach which outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>

#include "complex_step.hpp"
#include "mb_fixture.hpp"
#include "multibody/equations_of_motion.hpp"

using namespace mbtest;
namespace P = qiv3::param;
namespace mb = qiv3::mb;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<mb::equations_value<double>> equations(const params_t& p, const mb_state& s) {
    mb::chain_constants c;
    mb::form_chain_constants(p.data(), c);
    auto out = std::make_unique<mb::equations_value<double>>();
    mb::evaluate_equations(p.data(), c, s.q, s.qdot, s.qdd, load_inputs_of(s), *out);
    return out;
}

double max_abs(const double* a, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i]));
    return m;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index of the first element whose bits differ (NaN payloads and signed zeros count), or -1.
int first_difference(const double* a, const double* b, int n) {
    for (int i = 0; i < n; ++i)
        if (!same_bits(a[i], b[i])) return i;
    return -1;
}

// The ten outputs by name, so that a table can say which ones a change may reach.
enum output_bit : unsigned {
    residual = 1u << 0,
    dres_dq = 1u << 1,
    dres_dqdot = 1u << 2,
    dres_dqdd = 1u << 3,
    gh_force = 1u << 4,
    contact_forces = 1u << 5,
    contact_values = 1u << 6,
    contact_points = 1u << 7,
    frames = 1u << 8,
    yzy = 1u << 9,
    every_output = (1u << 10) - 1,
    contact_outputs = contact_forces | contact_values | contact_points,
};

struct output_field {
    unsigned bit;
    const char* name;
    std::size_t offset;
    int size;
};

const output_field output_fields[] = {
    {residual, "mb_residual", offsetof(mb_outputs, residual), 11},
    {dres_dq, "mb_dres_dq", offsetof(mb_outputs, dq), 121},
    {dres_dqdot, "mb_dres_dqdot", offsetof(mb_outputs, dqdot), 121},
    {dres_dqdd, "mb_dres_dqdd", offsetof(mb_outputs, dqdd), 121},
    {gh_force, "mb_gh_force", offsetof(mb_outputs, gh), 3},
    {contact_forces, "scapula_contact_forces", offsetof(mb_outputs, contact_forces), 6},
    {contact_values, "scapula_contact_values", offsetof(mb_outputs, contact_values), 2},
    {contact_points, "scapula_contact_points", offsetof(mb_outputs, contact_points), 6},
    {frames, "visualization_frames", offsetof(mb_outputs, frames), 156},
    {yzy, "yzy_angles", offsetof(mb_outputs, yzy), 3},
};

const double* field(const mb_outputs& o, const output_field& f) {
    return reinterpret_cast<const double*>(reinterpret_cast<const char*>(&o) + f.offset);
}

// ---- velocity scaling ---------------------------------------------------------------------

// h is a homogeneous quadratic form in qdot and mb_dres_dqdot a linear one. A power of two
// (or its negative) scales every product and sum of the velocity pass without rounding, so the
// scaling is exact, and the mass matrix does not move at all.
TEST(VelocityScaling, PowersOfTwoScaleVelocityTermsAndTheirDerivativeExactly) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(101);
    for (int trial = 0; trial < 3; ++trial) {
        const mb_state s = random_state(rng, 8.0, 40.0);
        const auto e = equations(p, s);
        const mb_outputs o = call(p, s);
        ASSERT_GT(max_abs(e->h, 11), 1.0);
        for (double lambda : {2.0, -0.5, 4.0, -1.0, 0.25, -8.0}) {
            mb_state t = s;
            for (double& v : t.qdot) v *= lambda;
            const auto et = equations(p, t);
            const mb_outputs ot = call(p, t);
            for (int i = 0; i < 11; ++i)
                EXPECT_EQ(et->h[i], lambda * lambda * e->h[i]) << "lambda " << lambda << " h " << i;
            for (int k = 0; k < 121; ++k) {
                EXPECT_EQ(ot.dqdot[k], lambda * o.dqdot[k])
                    << "lambda " << lambda << " dqdot[" << k / 11 << "][" << k % 11 << "]";
                EXPECT_EQ(ot.dqdd[k], o.dqdd[k]) << "lambda " << lambda << " element " << k;
            }
        }
    }
}

// ---- turning the whole chain about its first joint ---------------------------------------

// The angle of DOF 1 and the thorax orientation turn the whole moving chain rigidly, and a
// shift of joint 2 translates it; gravity is not part of M or h, so these change M, h and
// mb_dres_dqdot by rounding only. The generalized forces do change (gravity stays put).
struct rigid_motion_case {
    const char* name;
    void (*move)(params_t&, mb_state&);
};

void PrintTo(const rigid_motion_case& c, std::ostream* os) { *os << c.name; }

class RigidMotionOfTheChain : public ::testing::TestWithParam<rigid_motion_case> {};

TEST_P(RigidMotionOfTheChain, ChangesMassMatrixAndVelocityTermsByRoundingOnly) {
    std::mt19937 rng(202);
    for (int trial = 0; trial < 3; ++trial) {
        const params_t p = realistic_parameters();
        const mb_state s = random_state(rng, 20.0, 100.0);
        params_t p2 = p;
        mb_state s2 = s;
        GetParam().move(p2, s2);
        const auto e = equations(p, s), e2 = equations(p2, s2);
        const mb_outputs o = call(p, s), o2 = call(p2, s2);

        const double tol_mass = 1e-12 * max_abs(e->mass, 121);
        const double tol_h = 1e-12 * max_abs(e->h, 11);
        const double tol_dqdot = 1e-12 * max_abs(o.dqdot, 121);
        for (int k = 0; k < 121; ++k) {
            EXPECT_NEAR(e2->mass[k], e->mass[k], tol_mass) << "trial " << trial << " M " << k;
            EXPECT_NEAR(o2.dqdd[k], o.dqdd[k], tol_mass) << "trial " << trial << " dqdd " << k;
            EXPECT_NEAR(o2.dqdot[k], o.dqdot[k], tol_dqdot) << "trial " << trial << " dqdot " << k;
        }
        for (int i = 0; i < 11; ++i)
            EXPECT_NEAR(e2->h[i], e->h[i], tol_h) << "trial " << trial << " h " << i;

        double moved = 0.0;  // the case really moves the chain against gravity and the thorax
        for (int i = 0; i < 11; ++i) moved = std::max(moved, std::fabs(e2->F[i] - e->F[i]));
        EXPECT_GT(moved, 1e-3 * max_abs(e->F, 11)) << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RigidMotionOfTheChain,
    ::testing::Values(
        rigid_motion_case{"first_angle", [](params_t&, mb_state& s) { s.q[0] += 0.9; }},
        rigid_motion_case{"first_angle_negative", [](params_t&, mb_state& s) { s.q[0] -= 2.5; }},
        rigid_motion_case{"thorax_orientation",
                          [](params_t& p, mb_state&) {
                              p[P::joint_vector(1)] += 0.4;
                              p[P::joint_vector(1) + 1] -= 0.3;
                              p[P::joint_vector(1) + 2] += 0.6;
                          }},
        rigid_motion_case{"second_joint_location",
                          [](params_t& p, mb_state&) {
                              p[P::joint_location(2)] += 0.03;
                              p[P::joint_location(2) + 1] -= 0.02;
                              p[P::joint_location(2) + 2] += 0.05;
                          }}),
    [](const ::testing::TestParamInfo<rigid_motion_case>& info) { return info.param.name; });

// Since M and h do not change with the angle of DOF 1, d(h + M qdd)/dq_1 vanishes: column 1 of
// mb_dres_dq is the derivative of the generalized forces alone, the same at any qdot and qdd,
// while every other column carries velocity and acceleration terms.
TEST(RigidMotionOfTheChain, FirstAngleColumnIgnoresVelocitiesAndAccelerations) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(303);
    for (int trial = 0; trial < 4; ++trial) {
        const mb_state s = random_state(rng, 20.0, 200.0);
        mb_state still = s;
        for (int i = 0; i < 11; ++i) still.qdot[i] = still.qdd[i] = 0.0;
        const mb_outputs o = call(p, s), o0 = call(p, still);
        const double scale = max_abs(o.dq, 121);
        for (int i = 0; i < 11; ++i)
            EXPECT_NEAR(o.dq[11 * i], o0.dq[11 * i], 1e-12 * scale)
                << "trial " << trial << " row " << i;
        EXPECT_GT(max_abs(o0.dq, 121), 0.0);
        for (int j = 1; j < 11; ++j) {
            double change = 0.0;
            for (int i = 0; i < 11; ++i)
                change = std::max(change, std::fabs(o.dq[11 * i + j] - o0.dq[11 * i + j]));
            EXPECT_GT(change, 1e-6 * scale) << "trial " << trial << " column " << j;
        }
    }
}

// ---- next to the zero pose ----------------------------------------------------------------

mb_state near_zero_pose(double angle) { return shoulder_pose_state(angle, angle); }

// With the nine angles at 1e-9, nu = sin(phi2) is about 4e-9: without moments the transform
// adds exactly nothing and the residual continues the one of the poses around it. With moments
// the torque on the humerus is of the order of |M|/nu, about 1e9 here; rows 1 to 9 are its
// projections onto their axes (the GH axis closest to the thorax Y axis, along which the torque
// keeps its ordinary component M1, gets about 1e7, the others 1e7 to 3e8), growing like 1/nu,
// and rows 10 and 11 do not see it at all.
TEST(NearTheZeroPose, MomentTransformFiniteWithoutMomentsAndHugeWithThem) {
    const params_t p = realistic_parameters();
    const double tiny = 1e-9, nearby = 1e-4;
    const mb_state s = near_zero_pose(tiny);
    const mb_outputs o = call(p, s);
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(std::isfinite(o.residual[i])) << i;

    // first-order continuation from a pose at 1e-4, where nothing is singular
    const mb_outputs on = call(p, near_zero_pose(nearby));
    const double scale = max_abs(on.residual, 11);
    for (int i = 0; i < 11; ++i) {
        double predicted = on.residual[i];
        for (int j = 0; j < 9; ++j) predicted += on.dq[11 * i + j] * (tiny - nearby);
        EXPECT_NEAR(o.residual[i], predicted, 1e-5 * scale) << "row " << i;
    }

    auto moment_part = [&](double angle, double part[11]) {
        mb_state a = near_zero_pose(angle), b = a;
        b.M[0] = 1.0;
        b.M[1] = 2.0;
        b.M[2] = 3.0;
        const mb_outputs oa = call(p, a), ob = call(p, b);
        EXPECT_EQ(first_difference(ob.residual + 9, oa.residual + 9, 2), -1) << angle;
        for (int i = 0; i < 11; ++i) part[i] = ob.residual[i] - oa.residual[i];
    };
    double part[11], part3[11];
    moment_part(tiny, part);
    moment_part(3.0 * tiny, part3);  // nu three times as large
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(std::isfinite(part[i])) << "row " << i;
        EXPECT_GT(std::fabs(part[i]), 1e6) << "row " << i;
        EXPECT_NEAR(part[i], 3.0 * part3[i], 1e-5 * std::fabs(part[i])) << "row " << i;
    }
    EXPECT_GT(max_abs(part, 9), 1e8);
}

// ---- contact and ligament without smoothing ------------------------------------------------

// With scap_thorax_eps = 0 the smoothed min is min(v, 0) exactly: a point on or outside the
// ellipsoid gets exactly no force, a point inside gets f_i = -k w_i v p_i.
TEST(UnsmoothedContact, PushesOnlyPointsInsideTheEllipsoid) {
    params_t base = realistic_parameters();
    base[P::scap_thorax_eps] = 0.0;
    const double k = base[P::scap_thorax_k];
    std::mt19937 rng(404);
    int inside = 0, outside = 0;
    for (int trial = 0; trial < 6; ++trial) {
        const mb_state s = random_state(rng, 3.0, 10.0);
        const mb_outputs o = call(base, s);
        // scale the radii so that one point lies inside and the other outside (sums of squares
        // scale by 1/f^2), or both outside on the last two trials
        const double s0 = o.contact_values[0] + 1.0, s1 = o.contact_values[1] + 1.0;
        const double f2 = trial < 4 ? std::sqrt(s0 * s1) : 0.5 * std::min(s0, s1);
        params_t p = base;
        for (int i = 0; i < 3; ++i) p[P::thorax_radii + i] *= std::sqrt(f2);
        const mb_outputs c = call(p, s);
        const double* r = p.data() + P::thorax_radii;
        const double rr = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        for (int pt = 0; pt < 2; ++pt) {
            const double v = c.contact_values[pt];
            for (int i = 0; i < 3; ++i) {
                const double f = c.contact_forces[3 * pt + i];
                if (v >= 0.0) {
                    EXPECT_EQ(f, 0.0) << "trial " << trial << " point " << pt << " v " << v;
                } else {
                    const double expected =
                        -k * (rr / (r[i] * r[i])) * v * c.contact_points[3 * pt + i];
                    EXPECT_NEAR(f, expected, 1e-14 * std::fabs(expected))
                        << "trial " << trial << " point " << pt;
                }
            }
            (v >= 0.0 ? outside : inside) += 1;
        }
        if (trial >= 4) {
            // nothing of the contact reaches the equations then: as if its stiffness were zero
            params_t off = p;
            off[P::scap_thorax_k] = 0.0;
            const mb_outputs z = call(off, s);
            EXPECT_EQ(first_difference(c.residual, z.residual, 11), -1) << "trial " << trial;
            EXPECT_EQ(first_difference(c.dq, z.dq, 121), -1) << "trial " << trial;
        }
    }
    EXPECT_EQ(inside, 4);
    EXPECT_EQ(outside, 8);
}

// With conoid_eps = 0 the ramp is max(s, 0) exactly: a slack ligament exerts exactly nothing,
// a taut one the force conoid_stiffness (L - conoid_length) along the line between its ends.
// The generalized force is rebuilt from the frames: +G at the clavicle end X_o (frame 4),
// -G at the scapula end X_i (frame 7), G = Fc (X_i - X_o) / L, projected onto
// n_j x (X - O_j).
TEST(UnsmoothedLigament, SlackExertsNothingAndTautIsLinear) {
    params_t base = realistic_parameters();
    base[P::conoid_eps] = 0.0;
    for (int i = 0; i < 3; ++i) base[P::gravity + i] = 0.0;
    base[P::scap_thorax_k] = 0.0;
    const double k = base[P::conoid_stiffness];
    std::mt19937 rng(505);
    for (int trial = 0; trial < 3; ++trial) {
        mb_state s = random_state(rng, 0.0, 0.0);
        for (double& m : s.M) m = 0.0;
        s.exF[1] = 0.0;
        for (double& f : s.handF) f = 0.0;
        const mb_outputs o = call(base, s);

        auto O = [&](int f, int i) { return o.frames[12 * (f - 1) + i]; };
        auto A = [&](int f, int i, int j) { return o.frames[12 * (f - 1) + 3 + 3 * i + j]; };
        double xo[3], xi[3], D[3];
        for (int i = 0; i < 3; ++i) {
            xo[i] = O(4, i);
            xi[i] = O(7, i);
            for (int j = 0; j < 3; ++j) {
                xo[i] += A(4, i, j) * base[P::conoid_origin + j];
                xi[i] += A(7, i, j) * base[P::conoid_insertion + j];
            }
            D[i] = xi[i] - xo[i];
        }
        const double L = std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);

        for (double ratio : {0.5, 0.9, 0.99, 1.01, 1.1, 2.0}) {
            params_t p = base;
            p[P::conoid_length] = ratio * L;
            const mb_outputs c = call(p, s);
            if (ratio > 1.0) {
                for (int d = 0; d < 11; ++d)
                    EXPECT_EQ(c.residual[d], 0.0) << "trial " << trial << " ratio " << ratio;
                continue;
            }
            const double Fc = k * (L - p[P::conoid_length]);
            double expected[11];
            for (int d = 0; d < 11; ++d) {
                const int j = d + 2;
                double u[3], n[3];
                const double* a = p.data() + P::joint_vector(j);
                const double m = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
                for (int i = 0; i < 3; ++i) u[i] = a[i] / m;
                for (int i = 0; i < 3; ++i)
                    n[i] = A(j - 1, i, 0) * u[0] + A(j - 1, i, 1) * u[1] + A(j - 1, i, 2) * u[2];
                // G . (n x (X - O_j)) = (X - O_j) . (G x n)
                const double Gxn[3] = {D[1] * n[2] - D[2] * n[1], D[2] * n[0] - D[0] * n[2],
                                       D[0] * n[1] - D[1] * n[0]};
                double sum = 0.0;
                for (int i = 0; i < 3; ++i) {
                    if (j <= 4) sum += (xo[i] - O(j, i)) * Gxn[i];
                    if (j <= 7) sum -= (xi[i] - O(j, i)) * Gxn[i];
                }
                expected[d] = Fc / L * sum;
            }
            const double tol = 1e-12 * max_abs(expected, 11);
            for (int d = 0; d < 11; ++d)
                EXPECT_NEAR(c.residual[d], expected[d], tol)
                    << "trial " << trial << " ratio " << ratio << " row " << d;
            for (int d = 6; d < 11; ++d) EXPECT_EQ(c.residual[d], 0.0) << "row " << d;
            EXPECT_GT(max_abs(expected, 11), 1e-3);
        }
    }
}

// ---- which inputs reach which outputs ------------------------------------------------------

#ifndef QIV3_32BIT
// At rest the hand's mass meets only zero accelerations in the residual, and this build gives
// the hand no weight in the generalized forces (handF stands in for it); the GH force carries
// its weight.
TEST(HandMass, ReachesTheGHForceButNotTheResidualAtRest) {
    const params_t p = realistic_parameters();
    params_t heavier = p;
    const double added = 1.3;
    heavier[P::segment_mass(6)] += added;
    mb_state s = rest_state();
    s.M[0] = 2.0;
    s.M[2] = -1.0;
    s.exF[0] = 0.12;
    s.exF[1] = 15.0;
    s.handF[0] = 3.0;
    s.handF[1] = -6.0;
    const mb_outputs o = call(p, s), oh = call(heavier, s);
    EXPECT_EQ(first_difference(o.residual, oh.residual, 11), -1);

    const double* A7 = o.frames + 12 * 6 + 3;
    for (int i = 0; i < 3; ++i) {
        double weight = 0.0;  // A_7^T (added mass * gravity)
        for (int k = 0; k < 3; ++k) weight += A7[3 * k + i] * added * p[P::gravity + k];
        EXPECT_NEAR(oh.gh[i] - o.gh[i], weight, 1e-13) << i;
    }

    s.qdot[5] = 3.0;  // once the arm moves its inertia does enter the residual
    const mb_outputs om = call(p, s), omh = call(heavier, s);
    EXPECT_NE(first_difference(om.residual, omh.residual, 11), -1);
}
#endif

// A change to a load input or parameter reaches only the outputs it may reach; everything
// else stays equal bit for bit, NaN included. `reached` lists the outputs allowed to change;
// with `reached` non-empty the change must show in the residual, so the case is not idle.
struct reach_case {
    const char* name;
    void (*change)(params_t&, mb_state&, double);
    unsigned reached;
};

void PrintTo(const reach_case& c, std::ostream* os) { *os << c.name; }

class Reach : public ::testing::TestWithParam<reach_case> {};

TEST_P(Reach, OtherOutputsStayBitwiseEqual) {
    const reach_case& rc = GetParam();
    std::mt19937 rng(606);
    for (int trial = 0; trial < 2; ++trial) {
        const params_t p = realistic_parameters();
        const mb_state s = random_state(rng, 6.0, 30.0);
        const mb_outputs o = call(p, s);
        for (double value : {0.37, 250.0, nan}) {
            params_t p2 = p;
            mb_state s2 = s;
            rc.change(p2, s2, value);
            const mb_outputs o2 = call(p2, s2);
            for (const output_field& f : output_fields) {
                if (rc.reached & f.bit) continue;
                EXPECT_EQ(first_difference(field(o, f), field(o2, f), f.size), -1)
                    << rc.name << " = " << value << " changed " << f.name;
            }
            if (rc.reached) {
                EXPECT_NE(first_difference(o.residual, o2.residual, 11), -1)
                    << rc.name << " = " << value << " did not reach the residual";
            }
        }
    }
}

template <int at, int count>
void set_parameter(params_t& p, mb_state&, double v) {
    for (int i = 0; i < count; ++i) p[at + i] = v * (1.0 + 0.25 * i);
}

const unsigned loads_reach = residual | dres_dq;
const unsigned contact_reach = residual | dres_dq | contact_outputs;

INSTANTIATE_TEST_SUITE_P(
    Changes, Reach,
    ::testing::Values(
        // the thorax's mass and inertia are never read
        reach_case{"segment2_mass", set_parameter<P::segment_mass(0), 1>, 0},
        reach_case{"segment2_inertia", set_parameter<P::segment_inertia(0), 6>, 0},
        // the state: velocities reach neither the mass matrix nor the contact, accelerations
        // neither the velocity derivative
        reach_case{"qdot",
                   [](params_t&, mb_state& s, double v) {
                       s.qdot[3] = v;
                       s.qdot[8] = -v;
                   },
                   residual | dres_dq | dres_dqdot | gh_force},
        reach_case{"qdd",
                   [](params_t&, mb_state& s, double v) {
                       s.qdd[2] = v;
                       s.qdd[10] = -v;
                   },
                   residual | dres_dq | gh_force},
        // load inputs: not the contact, not the GH force, not the kinematics or M, h
        reach_case{"M", [](params_t&, mb_state& s, double v) { s.M[0] = v; s.M[2] = -v; },
                   loads_reach},
        reach_case{"exF_position", [](params_t&, mb_state& s, double v) { s.exF[0] = v; },
                   loads_reach},
        reach_case{"exF_size", [](params_t&, mb_state& s, double v) { s.exF[1] = v; },
                   loads_reach},
#ifndef QIV3_32BIT
        reach_case{"handF",
                   [](params_t&, mb_state& s, double v) {
                       s.handF[0] = v;
                       s.handF[2] = -2.0 * v;
                   },
                   loads_reach},
#endif
        // contact parameters: the contact outputs and the generalized forces only
        reach_case{"scap_thorax_eps", set_parameter<P::scap_thorax_eps, 1>, contact_reach},
        reach_case{"scap_thorax_k", set_parameter<P::scap_thorax_k, 1>, contact_reach},
        reach_case{"thorax_radii", set_parameter<P::thorax_radii, 3>, contact_reach},
        reach_case{"thorax_center", set_parameter<P::thorax_center, 3>, contact_reach},
        reach_case{"TSprojection", set_parameter<P::TSprojection, 3>, contact_reach},
        reach_case{"AIprojection", set_parameter<P::AIprojection, 3>, contact_reach},
        // ligament parameters: the generalized forces only
        reach_case{"conoid_eps", set_parameter<P::conoid_eps, 1>, loads_reach},
        reach_case{"conoid_stiffness", set_parameter<P::conoid_stiffness, 1>, loads_reach},
        reach_case{"conoid_length", set_parameter<P::conoid_length, 1>, loads_reach},
        reach_case{"conoid_origin", set_parameter<P::conoid_origin, 3>, loads_reach},
        reach_case{"conoid_insertion", set_parameter<P::conoid_insertion, 3>, loads_reach}),
    [](const ::testing::TestParamInfo<reach_case>& info) { return info.param.name; });

// The location of joint 1 places the whole model in the world: every origin in
// visualization_frames moves by it, and every other output depends on positions only through
// differences. The orientations, the angles, the GH force and the velocity derivative keep their
// bits; the residual, mb_dres_dq, mb_dres_dqdd and the contact outputs agree to rounding.
TEST(Reach, FirstJointLocationMovesTheFrameOrigins) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(707);
    const double shift[3] = {0.31, -0.17, 0.052};
    for (int trial = 0; trial < 3; ++trial) {
        const mb_state s = random_state(rng, 6.0, 30.0);
        params_t p2 = p;
        for (int i = 0; i < 3; ++i) p2[P::joint_location(1) + i] += shift[i];
        const mb_outputs o = call(p, s), o2 = call(p2, s);
        const unsigned to_rounding = residual | dres_dq | dres_dqdd | contact_outputs;
        for (const output_field& f : output_fields) {
            if (f.bit == frames) continue;
            const double* a = field(o, f);
            const double* b = field(o2, f);
            if (f.bit & to_rounding) {
                const double tol = 1e-14 * max_abs(a, f.size);
                for (int i = 0; i < f.size; ++i)
                    EXPECT_NEAR(b[i], a[i], tol) << "trial " << trial << " " << f.name << " " << i;
            } else {
                EXPECT_EQ(first_difference(a, b, f.size), -1)
                    << "trial " << trial << " changed " << f.name;
            }
        }
        for (int k = 0; k < 13; ++k) {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(o2.frames[12 * k + i] - o.frames[12 * k + i], shift[i], 4e-16)
                    << "trial " << trial << " frame " << k + 1 << " origin " << i;
            EXPECT_EQ(first_difference(o.frames + 12 * k + 3, o2.frames + 12 * k + 3, 9), -1)
                << "trial " << trial << " frame " << k + 1 << " orientation";
        }
    }
}

// The location of joint 1 reaches no output but the origins, not even by rounding: the mass
// matrix, the contact points and the angle derivatives take differences of origins, and these
// must not depend on where the model stands.
TEST(Reach, FirstJointLocationReachesNothingButTheOriginsBitwise) {
    const params_t p = realistic_parameters();
    std::mt19937 rng(707);
    for (int trial = 0; trial < 3; ++trial) {
        const mb_state s = random_state(rng, 6.0, 30.0);
        params_t p2 = p;
        p2[P::joint_location(1)] += 0.31;
        p2[P::joint_location(1) + 1] -= 0.17;
        p2[P::joint_location(1) + 2] += 0.052;
        const mb_outputs o = call(p, s), o2 = call(p2, s);
        for (const output_field& f : output_fields) {
            if (f.bit == frames) continue;
            EXPECT_EQ(first_difference(field(o, f), field(o2, f), f.size), -1)
                << "trial " << trial << " changed " << f.name;
        }
    }
}

}  // namespace

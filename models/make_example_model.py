#!/usr/bin/env python3
"""Writes models/example.json, the example shoulder-and-arm model, from the design tables below.

Python 3, standard library only. Run from anywhere:  python3 models/make_example_model.py
The script also checks the design (contact points on the thorax, conoid slack length, muscle
lengths, fibre lengths and moment arms over the joint ranges, GH force directions) and refuses
to write a model that fails a check.

Axes: world = thorax frame. X points forward (anterior), Y up (superior), Z to the right
(lateral, this is a right arm). Gravity is (0, -9.81, 0). Lengths in m, angles in rad.
At q = 0 every joint frame is aligned with the thorax and the arm hangs down with the elbow
extended and the palm forward.
"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------------------------
# small vector helpers
# ---------------------------------------------------------------------------------------------


def add(a, b):
    return [a[i] + b[i] for i in range(3)]


def sub(a, b):
    return [a[i] - b[i] for i in range(3)]


def scale(s, a):
    return [s * a[i] for i in range(3)]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def norm(a):
    return math.sqrt(dot(a, a))


def unit(a):
    n = norm(a)
    return [x / n for x in a]


def matvec(m, v):
    return [dot(m[i], v) for i in range(3)]


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def transpose(m):
    return [[m[j][i] for j in range(3)] for i in range(3)]


def axis_rotation(axis, theta):
    u = unit(axis)
    c, s = math.cos(theta), math.sin(theta)
    v = 1.0 - c
    u1, u2, u3 = u
    return [[c + u1 * u1 * v, u1 * u2 * v - u3 * s, u1 * u3 * v + u2 * s],
            [u1 * u2 * v + u3 * s, c + u2 * u2 * v, u2 * u3 * v - u1 * s],
            [u1 * u3 * v - u2 * s, u2 * u3 * v + u1 * s, c + u3 * u3 * v]]


def fixed_rotation(o):
    rx = axis_rotation([1, 0, 0], o[0])
    ry = axis_rotation([0, 1, 0], o[1])
    rz = axis_rotation([0, 0, 1], o[2])
    return matmul(matmul(rx, ry), rz)


# ---------------------------------------------------------------------------------------------
# mechanics
# ---------------------------------------------------------------------------------------------

# Thorax ellipsoid and the scapular contact points, thorax frame (origin at the sternal notch).
THORAX_CENTER = [-0.07, -0.15, 0.0]
THORAX_RADII = [0.10, 0.20, 0.13]

# Joint centres in thorax coordinates at q = 0.
SC = [0.0, 0.0, 0.025]           # sternoclavicular joint
AC = [-0.05, 0.025, 0.175]       # acromioclavicular joint
GH = [-0.045, -0.01, 0.165]      # glenohumeral joint (humeral head centre)
HUMERUS_LENGTH = 0.29            # GH to elbow
FOREARM_LENGTH = 0.25            # elbow to wrist


def on_ellipsoid(y, z, inside=0.0):
    """Posterior point of the thorax ellipsoid at height y and lateral position z; `inside`
    moves it that far (in ellipsoid-function units) into the thorax."""
    r = THORAX_RADII
    c = THORAX_CENTER
    rest = 1.0 - inside - ((y - c[1]) / r[1]) ** 2 - ((z - c[2]) / r[2]) ** 2
    return [c[0] - r[0] * math.sqrt(rest), y, z]


TS_THORAX = on_ellipsoid(-0.03, 0.07)      # trigonum spinae (root of the scapular spine)
AI_THORAX = on_ellipsoid(-0.14, 0.085)     # angulus inferior

# Conoid ligament: from the underside of the lateral clavicle to the base of the coracoid.
CLAVICLE = sub(AC, SC)
CONOID_ORIGIN = add(scale(0.75, CLAVICLE), [-0.005, -0.006, 0.0])   # clavicle frame
CONOID_INSERTION_THORAX = add(add(SC, CONOID_ORIGIN), [0.002, -0.018, 0.003])

# Upward rotation of the scapula turns about the normal of the scapular plane, posterior tilt
# about the horizontal direction of the scapular spine.
SPINE = unit([AC[0] - TS_THORAX[0], 0.0, AC[2] - TS_THORAX[2]])
SCAPULA_NORMAL = [-SPINE[2], 0.0, SPINE[0]]

# The first GH axis is tilted 30 degrees laterally from vertical. With the axial rotation
# about the humerus's own long axis, the gimbal lock of the GH sequence (long axis parallel
# to the first axis) lies at the humerus pointing 30 degrees medially into the trunk, or
# 150 degrees up, both outside the GH range, instead of at the hanging arm.
GH_TILT = math.radians(30.0)
GH_FIRST_AXIS = [0.0, math.cos(GH_TILT), math.sin(GH_TILT)]


def r6(x):
    return round(x, 6)


def v6(v):
    return [r6(x) for x in v]


JOINTS = [
    {"name": "thorax", "location": [0.0, 0.0, 0.0], "orientation": [0.0, 0.0, 0.0]},
    {"name": "SC_protraction", "location": SC, "r1_axis": [0.0, 1.0, 0.0]},
    {"name": "SC_elevation", "location": [0.0, 0.0, 0.0], "r2_axis": [-1.0, 0.0, 0.0]},
    # along the clavicle, deliberately not of unit length: loading normalises axes
    {"name": "SC_axial_rotation", "location": [0.0, 0.0, 0.0], "r3_axis": CLAVICLE},
    {"name": "AC_internal_rotation", "location": CLAVICLE, "r1_axis": [0.0, 1.0, 0.0]},
    {"name": "AC_upward_rotation", "location": [0.0, 0.0, 0.0], "r2_axis": v6(SCAPULA_NORMAL)},
    {"name": "AC_posterior_tilt", "location": [0.0, 0.0, 0.0], "r3_axis": v6(SPINE)},
    {"name": "GH_plane_of_elevation", "location": sub(GH, AC), "r2_axis": v6(GH_FIRST_AXIS)},
    {"name": "GH_elevation", "location": [0.0, 0.0, 0.0], "r3_axis": [-1.0, 0.0, 0.0]},
    {"name": "GH_axial_rotation", "location": [0.0, 0.0, 0.0], "r2_axis": [0.0, 1.0, 0.0]},
    {"name": "elbow_flexion", "location": [0.0, -HUMERUS_LENGTH, 0.0], "r1_axis": [0.0, 0.0, 1.0]},
    {"name": "forearm_pronation", "location": [0.0, 0.0, 0.0], "r1_axis": [0.0, 1.0, 0.0]},
    {"name": "hand", "location": [0.0, -FOREARM_LENGTH, 0.0], "orientation": [0.0, 0.0, 0.0]},
]
for j in JOINTS:
    j["location"] = v6(j["location"])
    for key in ("r1_axis", "r2_axis", "r3_axis"):
        if key in j:
            j[key] = v6(j[key])


def rod_inertia(mass, length, direction, radius):
    """Inertia about the centre of a slender cylinder along `direction` (3x3, rows)."""
    d = unit(direction)
    transverse = mass * (3 * radius * radius + length * length) / 12.0
    axial = mass * radius * radius / 2.0
    return [[r6(transverse * ((1.0 if i == k else 0.0) - d[i] * d[k]) + axial * d[i] * d[k])
             for k in range(3)] for i in range(3)]


def diag(a, b, c):
    return [[a, 0.0, 0.0], [0.0, b, 0.0], [0.0, 0.0, c]]


SCAPULA_CENTRE = scale(0.25, add(add(sub(TS_THORAX, AC), sub(AI_THORAX, AC)), sub(GH, AC)))

SEGMENTS = [
    {"name": "ground"},
    {"name": "thorax", "mass": 20.0, "mass_center": THORAX_CENTER, "inertia": diag(0.6, 0.3, 0.5)},
    {"name": "sc_intermediate_1"},
    {"name": "sc_intermediate_2"},
    {"name": "clavicle", "mass": 0.16, "mass_center": v6(scale(0.5, CLAVICLE)),
     "inertia": rod_inertia(0.16, norm(CLAVICLE), CLAVICLE, 0.008)},
    {"name": "ac_intermediate_1"},
    {"name": "ac_intermediate_2"},
    {"name": "scapula", "mass": 0.7, "mass_center": v6(SCAPULA_CENTRE),
     "inertia": [[0.0011, 0.0001, 0.0002], [0.0001, 0.0009, 0.0], [0.0002, 0.0, 0.0010]]},
    {"name": "gh_intermediate_1"},
    {"name": "gh_intermediate_2"},
    {"name": "humerus", "mass": 2.0, "mass_center": [0.0, -0.13, 0.0],
     "inertia": diag(0.0132, 0.0015, 0.0132)},
    {"name": "ulna", "mass": 0.6, "mass_center": [0.0, -0.11, -0.008],
     "inertia": diag(0.0034, 0.0003, 0.0034)},
    {"name": "radius", "mass": 0.6, "mass_center": [0.0, -0.12, 0.012],
     "inertia": diag(0.0034, 0.0003, 0.0034)},
    {"name": "hand", "mass": 0.5, "mass_center": [0.0, -0.07, 0.0],
     "inertia": diag(0.0010, 0.0003, 0.0012)},
]

# Degrees of freedom: name, range. Positive directions are given in the names.
DOFS = [
    ("SC_protraction", [-0.35, 0.35]),
    ("SC_elevation", [-0.10, 0.60]),
    ("SC_axial_rotation_posterior", [-0.20, 0.60]),
    ("AC_internal_rotation", [-0.35, 0.35]),
    ("AC_upward_rotation", [-0.20, 0.70]),
    ("AC_posterior_tilt", [-0.30, 0.40]),
    ("GH_plane_of_elevation_forward", [-0.80, 2.00]),
    ("GH_elevation", [-0.20, 2.20]),
    ("GH_internal_rotation", [-1.20, 1.20]),
    ("elbow_flexion", [0.00, 2.60]),
    ("forearm_pronation", [-0.10, 2.50]),
]

# A pose with the arm raised 70 degrees from vertical, about 45 degrees in front of the
# frontal plane, the elbow a little flexed and the forearm half pronated. The shoulder girdle
# angles put both scapular contact points just outside the thorax surface (contact values
# +0.0030 and +0.0088, within reach of the smoothed contact) and the conoid 0.09 mm beyond its
# slack length. Tendon slack lengths are set so that every muscle is in force balance here at
# its optimal fibre length and activation BALANCE_ACTIVATION.
RAISED_POSE = [0.02, 0.12, -0.10, 0.055, 0.20, 0.17, 0.60, 0.90, 0.00, 0.60, 1.00]
BALANCE_ACTIVATION = 0.05

# ---------------------------------------------------------------------------------------------
# muscles
# ---------------------------------------------------------------------------------------------
# Each path is L(q) = L0 + sum of terms. A term is (coefficient, {dof: exponent}); DOF numbers
# are 1-based. The moment arm about DOF d is -dL/dq_d: a muscle that shortens as q_d grows
# pulls q_d positive. GH force directions (scapula axes, the direction in which the muscle
# pulls the humerus) are (x, y, z) = d0 + q8 * d8.
#
# L0 is chosen so that the muscle-tendon length at the raised pose is lceopt + the tendon
# length given in the table; the tendon slack length then follows from force balance there.
#
# name, lceopt, pennopt, fmax, PEEslack, tendon length, terms, GH direction (d0, d8) or None


def t(c, **e):
    return (c, {int(k[1:]): v for k, v in e.items()})


MUSCLES = [
    ("trapezius_upper", 0.11, 0.05, 300.0, 1.30, 0.030,
     [t(0.012, q1=1), t(-0.035, q2=1), t(0.006, q2=2), t(-0.010, q3=1)], None),
    ("trapezius_middle", 0.10, 0.05, 300.0, 1.30, 0.030,
     [t(0.030, q1=1), t(0.008, q1=2), t(0.020, q4=1), t(-0.012, q5=1)], None),
    ("trapezius_lower", 0.11, 0.05, 250.0, 1.30, 0.030,
     [t(0.020, q2=1), t(0.010, q4=1), t(-0.030, q5=1), t(-0.012, q6=1)], None),
    ("levator_scapulae", 0.14, 0.05, 200.0, 1.35, 0.020,
     [t(-0.030, q2=1), t(0.025, q5=1)], None),
    ("rhomboids", 0.11, 0.05, 300.0, 1.30, 0.020,
     [t(0.020, q1=1), t(0.020, q4=1), t(0.030, q5=1)], None),
    ("serratus_anterior", 0.15, 0.05, 600.0, 1.30, 0.020,
     [t(-0.030, q1=1), t(-0.020, q4=1), t(-0.035, q5=1), t(-0.010, q6=1)], None),
    ("pectoralis_minor", 0.12, 0.05, 250.0, 1.30, 0.030,
     [t(-0.020, q1=1), t(0.020, q2=1), t(0.020, q6=1)], None),
    ("deltoid_anterior", 0.14, 0.30, 500.0, 1.25, 0.050,
     [t(0.010, q4=1), t(-0.020, q8=1), t(-0.003, q8=2), t(-0.008, q7=1, q8=1), t(-0.010, q9=1)],
     ([0.35, 0.90, -0.30], [0.0, -0.30, -0.35])),
    ("deltoid_middle", 0.13, 0.30, 1000.0, 1.25, 0.050,
     [t(-0.026, q8=1), t(-0.004, q8=2), t(0.004, q7=1, q8=1)],
     ([0.0, 0.95, -0.30], [0.0, -0.35, -0.35])),
    ("deltoid_posterior", 0.13, 0.30, 400.0, 1.25, 0.050,
     [t(-0.010, q8=1), t(0.012, q7=1, q8=1), t(0.015, q9=1)],
     ([-0.35, 0.85, -0.30], [0.05, -0.30, -0.35])),
    ("supraspinatus", 0.08, 0.12, 500.0, 1.30, 0.040,
     [t(-0.020, q8=1), t(0.003, q8=2), t(0.010, q9=1)],
     ([0.0, 0.50, -0.85], [0.0, -0.15, -0.05])),
    ("infraspinatus", 0.10, 0.30, 800.0, 1.30, 0.050,
     [t(0.006, q7=1, q8=1), t(0.005, q8=1), t(0.022, q9=1)],
     ([-0.50, -0.10, -0.85], [0.0, 0.05, 0.0])),
    ("subscapularis", 0.09, 0.30, 1000.0, 1.30, 0.040,
     [t(-0.006, q7=1, q8=1), t(0.010, q8=1), t(-0.022, q9=1)],
     ([-0.20, -0.15, -0.95], [0.0, 0.05, 0.0])),
    ("teres_major", 0.14, 0.05, 400.0, 1.30, 0.040,
     [t(0.020, q8=1), t(0.002, q8=2), t(-0.012, q9=1), t(0.004, q7=1, q8=1)],
     ([-0.30, -0.60, -0.70], [0.0, 0.25, -0.10])),
    ("pectoralis_major", 0.16, 0.05, 900.0, 1.30, 0.060,
     [t(-0.010, q1=1), t(0.010, q2=1), t(-0.010, q4=1), t(0.010, q8=1), t(-0.016, q7=1, q8=1),
      t(-0.015, q9=1)],
     ([0.60, 0.0, -0.80], [0.0, -0.20, 0.0])),
    ("latissimus_dorsi", 0.20, 0.05, 700.0, 1.30, 0.120,
     [t(0.010, q1=1), t(0.020, q2=1), t(0.010, q4=1), t(0.030, q8=1), t(0.002, q8=2),
      t(0.005, q7=1, q8=1), t(-0.010, q9=1)],
     ([-0.40, -0.50, -0.75], [0.0, -0.25, 0.0])),
    ("coracobrachialis", 0.10, 0.05, 250.0, 1.30, 0.060,
     [t(-0.015, q8=1), t(-0.008, q7=1, q8=1)],
     ([0.30, 0.90, -0.30], [0.0, -0.30, -0.30])),
    ("biceps_long", 0.14, 0.05, 500.0, 1.30, 0.220,
     [t(-0.005, q7=1, q8=1), t(-0.010, q8=1), t(-0.035, q10=1), t(0.004, q10=2), t(0.010, q11=1)],
     ([0.10, 0.98, -0.10], [0.0, -0.20, -0.30])),
    ("triceps_long", 0.13, 0.20, 600.0, 1.30, 0.200,
     [t(0.015, q8=1), t(0.020, q10=1)],
     ([-0.10, 0.95, -0.20], [0.05, -0.20, -0.25])),
    ("triceps_lateral", 0.09, 0.15, 900.0, 1.30, 0.120,
     [t(0.020, q10=1)], None),
    ("brachialis", 0.09, 0.10, 800.0, 1.30, 0.040,
     [t(-0.025, q10=1), t(0.002, q10=2)], None),
    ("brachioradialis", 0.16, 0.05, 250.0, 1.30, 0.100,
     [t(-0.045, q10=1), t(0.005, q10=2), t(-0.010, q11=1), t(0.004, q11=2)], None),
    ("pronator_teres", 0.07, 0.17, 400.0, 1.30, 0.060,
     [t(-0.010, q10=1), t(-0.010, q11=1)], None),
    ("supinator", 0.05, 0.05, 300.0, 1.30, 0.020,
     [t(0.010, q11=1)], None),
]

# Hill constants shared by all muscles
VMAX = 10.0          # lceopt per second
TACT = 0.015
TDEACT = 0.05
SPECIFIC_TENSION = 300e3    # N/m^2, for the muscle masses
DENSITY = 1060.0            # kg/m^3

# fixed constants of the muscle model (not part of the file)
FL_WIDTH, FV_GMAX, SEE_UMAX, PEE_STIFFNESS, FV_AREL = 0.56, 1.5, 0.04, 1.0, 0.25


def path_polynomial(l0, terms):
    """dof_indeces, lcoefs, lparams (rows = terms) of L0 + terms."""
    dofs = sorted({d for _, e in terms for d in e})
    coefs = [l0] + [c for c, _ in terms]
    rows = [[0] * len(dofs)] + [[e.get(d, 0) for d in dofs] for _, e in terms]
    return dofs, coefs, rows


def direction_polynomials(dofs, d0, d8):
    """x, y and z polynomials d0 + q8*d8 over the path DOFs (zero terms left out)."""
    at8 = [1 if d == 8 else 0 for d in dofs]
    polys = []
    for i in range(3):
        coefs, rows = [], []
        if d0[i] != 0.0:
            coefs.append(d0[i])
            rows.append([0] * len(dofs))
        if d8[i] != 0.0:
            coefs.append(d8[i])
            rows.append(list(at8))
        polys.append((coefs, rows))
    return polys


def eval_poly(dofs, coefs, rows, q):
    total = 0.0
    grad = [0.0] * 11
    for c, row in zip(coefs, rows):
        term = c
        for d, e in zip(dofs, row):
            term *= q[d - 1] ** e
        total += term
        for j, (d, e) in enumerate(zip(dofs, row)):
            if e > 0:
                g = c * e * q[d - 1] ** (e - 1)
                for k, (d2, e2) in enumerate(zip(dofs, row)):
                    if k != j:
                        g *= q[d2 - 1] ** e2
                grad[d - 1] += g
    return total, grad


def see_force(e_s, fmax, lslack):
    """Series elastic force in fmax units."""
    f = 10.0 / fmax * e_s
    if e_s > 0:
        f += e_s * e_s / (SEE_UMAX * SEE_UMAX * lslack * lslack)
    return f


def balance_lslack(length, lceopt, pennopt, fmax, pee_slack, activation, lce=1.0):
    """Tendon slack length that balances the muscle isometrically (v = 0) at `length` with
    contractile length `lce` (lceopt units) and the given activation."""
    s = math.sin(pennopt)
    lf = math.sqrt(lce * lce + s * s)
    cos_a = lce / lf
    g = (lf - 1.0) / FL_WIDTH
    f1 = math.exp(-g * g)
    e_p = lf - pee_slack
    f3 = 10.0 / fmax * lceopt * e_p
    if e_p > 0:
        f3 += PEE_STIFFNESS / (FL_WIDTH * FL_WIDTH) * e_p * e_p
    target = (activation * f1 + f3) * cos_a
    lslack = length - lce * lceopt
    for _ in range(60):
        lo, hi = 0.0, 0.2 * lslack
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            if see_force(mid, fmax, lslack) < target:
                lo = mid
            else:
                hi = mid
        lslack = length - lce * lceopt - 0.5 * (lo + hi)
    return lslack


def box_corners(dofs):
    """Every combination of range ends and mid-points of the given DOFs."""
    points = [[]]
    for d in dofs:
        lo, hi = DOFS[d - 1][1]
        points = [p + [(d, v)] for p in points for v in (lo, 0.5 * (lo + hi), hi)]
    return points


def build_muscles(check=True):
    muscles = []
    problems = []
    for name, lceopt, pennopt, fmax, pee_slack, tendon, terms, gh in MUSCLES:
        dofs, coefs, rows = path_polynomial(0.0, terms)
        moving, _ = eval_poly(dofs, coefs, rows, RAISED_POSE)
        coefs[0] = round(lceopt + tendon - moving, 4)
        length_raised, _ = eval_poly(dofs, coefs, rows, RAISED_POSE)
        lslack = r6(balance_lslack(length_raised, lceopt, pennopt, fmax, pee_slack, BALANCE_ACTIVATION))
        mass = fmax / SPECIFIC_TENSION * lceopt * DENSITY
        m = {
            "name": name,
            "lceopt": lceopt,
            "pennopt": pennopt,
            "fmax": fmax,
            "vmax": VMAX,
            "tact": TACT,
            "tdeact": TDEACT,
            "lslack": lslack,
            "mass": r6(mass),
            "PEEslack": pee_slack,
            "dof_count": len(dofs),
            "dof_indeces": dofs,
            "lparam_count": len(coefs),
            "lcoefs": coefs,
            "lparams": rows,
            "crossesGH": 1 if gh else 0,
        }
        if gh:
            for axis, (c, r) in zip("xyz", direction_polynomials(dofs, *gh)):
                m[axis + "param_count"] = len(c)
                m[axis + "coefs"] = c
                m[axis + "params"] = r
        muscles.append(m)
        if check:
            problems += check_muscle(m, gh)
    return muscles, problems


def check_muscle(m, gh):
    """Lengths positive, fibre lengths plausible and moment arms of ordinary size over the
    ranges of the path DOFs; GH directions well defined."""
    problems = []
    dofs, coefs, rows = m["dof_indeces"], m["lcoefs"], m["lparams"]
    lce_min, lce_max, arm_max = 1e9, -1e9, 0.0
    main_arm = {d: 0.0 for d in dofs}
    for corner in box_corners(dofs):
        q = list(RAISED_POSE)
        for d, v in corner:
            q[d - 1] = v
        length, grad = eval_poly(dofs, coefs, rows, q)
        if length <= 0.02:
            problems.append("%s: length %.4f at %s" % (m["name"], length, corner))
        lce = (length - m["lslack"]) / m["lceopt"]
        lce_min, lce_max = min(lce_min, lce), max(lce_max, lce)
        for d in dofs:
            arm_max = max(arm_max, abs(grad[d - 1]))
            main_arm[d] = max(main_arm[d], abs(grad[d - 1]))
        if gh:
            direction = [eval_poly(dofs, m[a + "coefs"], m[a + "params"], q)[0] for a in "xyz"]
            if norm(direction) < 0.3:
                problems.append("%s: GH direction %s at %s" % (m["name"], direction, corner))
    if lce_min < 0.35 or lce_max > 1.75:
        problems.append("%s: fibre length %.2f ... %.2f lceopt over the ranges" % (m["name"], lce_min, lce_max))
    if arm_max > 0.06:
        problems.append("%s: moment arm up to %.3f m" % (m["name"], arm_max))
    for d, a in main_arm.items():
        if a < 0.005:
            problems.append("%s: moment arm about DOF %d below 5 mm everywhere" % (m["name"], d))
    m["_report"] = (lce_min, lce_max, arm_max)
    return problems


# ---------------------------------------------------------------------------------------------
# chain kinematics (checks only)
# ---------------------------------------------------------------------------------------------
AXIS_KEY = {2: "r1_axis", 3: "r2_axis", 4: "r3_axis", 5: "r1_axis", 6: "r2_axis", 7: "r3_axis",
            8: "r2_axis", 9: "r3_axis", 10: "r2_axis", 11: "r1_axis", 12: "r1_axis"}


def frames(q):
    origin = [0.0, 0.0, 0.0]
    orient = [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]
    out = [(origin, orient)]
    for k in range(1, 14):
        j = JOINTS[k - 1]
        origin = add(origin, matvec(orient, j["location"]))
        if k in (1, 13):
            rot = fixed_rotation(j["orientation"])
        else:
            rot = axis_rotation(j[AXIS_KEY[k]], q[k - 2])
        orient = matmul(orient, rot)
        out.append((origin, orient))
    return out


def point(fr, k, local):
    return add(fr[k][0], matvec(fr[k][1], local))


def contact_value(p):
    return -1.0 + sum(((p[i] - THORAX_CENTER[i]) / THORAX_RADII[i]) ** 2 for i in range(3))


# ---------------------------------------------------------------------------------------------
# the model
# ---------------------------------------------------------------------------------------------


def build_model():
    fr0 = frames([0.0] * 11)
    ts = v6(sub(TS_THORAX, AC))               # scapula frame = thorax axes at q = 0
    ai = v6(sub(AI_THORAX, AC))
    conoid_insertion = v6(sub(CONOID_INSERTION_THORAX, AC))
    conoid_origin = v6(CONOID_ORIGIN)
    conoid_length = norm(sub(point(fr0, 7, conoid_insertion), point(fr0, 4, conoid_origin)))

    muscles, problems = build_muscles()

    model = {
        "comment": ("Example shoulder and arm model (right arm). World = thorax axes: X forward, "
                    "Y up, Z to the right; gravity along -Y. q = 0: arm hanging, elbow extended, "
                    "palm forward (the humerus's Y-Z-Y angles are singular there: with a non-zero "
                    "M(1:3) the residual's rows 12-20 are NaN; start from raised_pose). Written by "
                    "models/make_example_model.py."),
        "gravity": [0.0, -9.81, 0.0],
        "scap_thorax_eps": 0.001,
        "scap_thorax_k": 20000.0,
        "thorax_radii": THORAX_RADII,
        "thorax_center": THORAX_CENTER,
        "TSprojection": ts,
        "AIprojection": ai,
        "conoid_eps": 0.0001,
        "conoid_stiffness": 50000.0,
        "conoid_length": round(conoid_length, 5),
        "conoid_origin": conoid_origin,
        "conoid_insertion": conoid_insertion,
        "nDofs": 11,
        "nSegments": 14,
        "nMus": len(muscles),
        "raised_pose": RAISED_POSE,
        "joints": JOINTS,
        "segments": SEGMENTS,
        "dofs": [{"name": n, "range": r} for n, r in DOFS],
        "muscles": [{k: v for k, v in m.items() if not k.startswith("_")} for m in muscles],
    }

    # checks of the mechanics at the reference pose
    fr1 = frames(RAISED_POSE)
    for label, local in (("TS", ts), ("AI", ai)):
        v = contact_value(point(fr0, 7, local))
        if abs(v) > 1e-4:
            problems.append("%s contact point off the thorax surface at q = 0: %g" % (label, v))
        v = contact_value(point(fr1, 7, local))
        if abs(v) > 0.01:
            problems.append("%s contact point off the thorax surface at the raised pose: %g" % (label, v))
    stretch = norm(sub(point(fr1, 7, conoid_insertion), point(fr1, 4, conoid_origin))) - conoid_length
    if abs(stretch) > 0.001:
        problems.append("conoid stretched by %g m at the raised pose" % stretch)
    for d, (name, (lo, hi)) in enumerate(DOFS):
        if not lo <= RAISED_POSE[d] <= hi:
            problems.append("raised pose outside the range of DOF %d" % (d + 1))
    return model, muscles, problems


# ---------------------------------------------------------------------------------------------
# JSON output: objects one field per line, vectors and matrix rows on one line
# ---------------------------------------------------------------------------------------------


def number(x):
    if isinstance(x, bool):
        return "1" if x else "0"
    if isinstance(x, int):
        return str(x)
    x = float(x)
    if x.is_integer() and abs(x) < 1e15:
        return "%d" % x
    return repr(x)


def is_number(x):
    return isinstance(x, (int, float))


def write_json(value, indent=0, compact_objects=False):
    pad = "  " * indent
    inner = "  " * (indent + 1)
    if isinstance(value, dict):
        if not value:
            return "{}"
        if compact_objects:
            return "{" + ", ".join(json.dumps(k) + ": " + write_json(v, indent + 1, True)
                                   for k, v in value.items()) + "}"
        parts = [inner + json.dumps(k) + ": " + write_json(v, indent + 1) for k, v in value.items()]
        return "{\n" + ",\n".join(parts) + "\n" + pad + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        if all(is_number(x) for x in value):
            return "[" + ", ".join(number(x) for x in value) + "]"
        if all(isinstance(x, list) for x in value):
            if compact_objects:
                return "[" + ", ".join(write_json(x, indent + 1, True) for x in value) + "]"
            return "[\n" + ",\n".join(inner + write_json(x, indent + 1) for x in value) + "\n" + pad + "]"
        if all(isinstance(x, dict) for x in value):
            return "[\n" + ",\n".join(inner + write_json(x, indent + 1, compact_objects)
                                      for x in value) + "\n" + pad + "]"
        raise ValueError("mixed array")
    if isinstance(value, str):
        return json.dumps(value)
    return number(value)


def main():
    model, muscles, problems = build_model()
    for m in muscles:
        lo, hi, arm = m["_report"]
        print("%-20s lslack %.4f  Lce %.2f ... %.2f  max |arm| %.3f" % (m["name"], m["lslack"], lo, hi, arm))
    if problems:
        print("\n".join(problems))
        sys.exit("example model not written: %d problem(s)" % len(problems))
    out = os.path.join(HERE, "example.json")
    with open(out, "w") as f:
        f.write(write_json(model) + "\n")
    print("wrote %s: %d muscles, total_path_dofs %d" % (out, len(muscles), sum(m["dof_count"] for m in muscles)))


if __name__ == "__main__":
    main()

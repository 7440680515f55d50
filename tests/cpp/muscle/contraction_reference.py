#!/usr/bin/env python3
"""Independent evaluation of the activation and contraction dynamics, in the operation order the
model fixes, with Python's IEEE doubles and the C library's sin/sqrt/exp. Prints the expected
bit patterns used by contraction_test.cpp (ContractionGolden). Rerun and paste if the states change."""
import math


def derived(m):
    m['fl_width'], m['fv_gmax'], m['see_umax'], m['pee_stiffness'], m['fv_arel'] = 0.56, 1.5, 0.04, 1.0, 0.25
    m['fv_ecc_constant'] = m['vmax'] * m['fv_arel'] * (m['fv_gmax'] - 1.0) / (m['fv_arel'] + 1.0)
    m['see_quad_stiffness'] = 1.0 / (m['see_umax'] * m['see_umax'] * m['lslack'] * m['lslack'])
    m['pee_quad_stiffness'] = m['pee_stiffness'] / (m['fl_width'] * m['fl_width'])
    return m


def contraction(m, a, lce, lcedot, L):
    s = math.sin(m['pennopt'])
    lf = math.sqrt(lce * lce + s * s)
    cosa = lce / lf
    dcosa = s * s / lf / lf / lf
    v = lcedot * cosa
    dv = lcedot * dcosa
    g = (lf - 1.0) / m['fl_width']
    F1 = math.exp((-g) * g)
    dF1_dlf = ((-2.0) * g * F1) / m['fl_width']
    dF1_dlce = dF1_dlf * cosa
    lam, dlam = 1.0, 0.0
    if v < 0:
        D = lam * m['vmax'] - v / m['fv_arel']
        F2 = (lam * m['vmax'] + v) / D
        dF2_dv = (1.0 + F2 / m['fv_arel']) / D
        w = ((-dlam) * m['vmax'] * v * (1.0 + 1.0 / m['fv_arel'])) / D / D
    else:
        k = lam * m['fv_ecc_constant']
        D = v + k
        F2 = (m['fv_gmax'] * v + k) / D
        dF2_dv = (m['fv_gmax'] - F2) / D
        w = dlam * m['fv_ecc_constant'] * v * (1.0 - m['fv_gmax']) / D / D
    dF2_dlcedot = dF2_dv * cosa
    dF2_dlce = dF2_dv * dv
    kP = 10.0 / m['fmax'] * m['lceopt']
    eP = lf - m['PEEslack']
    F3 = kP * eP
    dF3_dlf = kP
    if eP > 0:
        F3 = F3 + m['pee_quad_stiffness'] * eP * eP
        dF3_dlf = dF3_dlf + 2.0 * m['pee_quad_stiffness'] * eP
    dF3_dlce = dF3_dlf * cosa
    kS = 10.0 / m['fmax']
    eS = (L - lce * m['lceopt']) - m['lslack']
    F4 = kS * eS
    dF4_dlce = (-kS) * m['lceopt']
    dF4_dL = kS
    if eS > 0:
        F4 = F4 + m['see_quad_stiffness'] * eS * eS
        dF4_dlce = dF4_dlce - 2.0 * m['see_quad_stiffness'] * m['lceopt'] * eS
        dF4_dL = dF4_dL + 2.0 * m['see_quad_stiffness'] * eS
    H = a * F1 * F2 + F3
    res = (F4 - H * cosa) - 0.001 * lcedot
    return [res,
            -(F1 * F2 + a * F1 * w) * cosa,
            (dF4_dlce - (a * (dF1_dlce * F2 + F1 * dF2_dlce) + dF3_dlce) * cosa) - H * dcosa,
            (-a) * F1 * dF2_dlcedot * cosa - 0.001,
            dF4_dL,
            m['fmax'] * F4,
            m['fmax'] * dF4_dL,
            m['fmax'] * dF4_dlce]


def activation(m, a, adot, u):
    r = u / m['tact'] + (1.0 - u) / m['tdeact']
    return [adot - r * (u - a), r, (-r) - (1.0 / m['tact'] - 1.0 / m['tdeact']) * (u - a)]


pennated = derived(dict(lceopt=0.09, pennopt=0.3, fmax=600.0, vmax=10.0, tact=0.01, tdeact=0.04,
                        lslack=0.11, PEEslack=1.2))
# The last four were picked because a regrouped product or sum changes their bits.
states = [(0.6, 1.0, -2.0, 0.203), (0.3, 1.3, 1.5, 0.23), (0.45, -1.4, -0.6, 0.0), (0.5, -0.7, 0.8, 0.05),
          (0.134, 1.112, 4.22, 0.077), (0.217, -0.249, -7.535, 0.067), (0.771, 0.127, 5.765, 0.07),
          (0.004, -0.993, -0.98, 0.006)]
for st in states:
    print('    {{%s}, {%s}},' % (', '.join(repr(x) for x in st),
                                  ', '.join(x.hex() for x in contraction(pennated, *st))))
for st in [(0.61, 0.83, 0.37), (0.05, -1.7, 0.93)]:
    print('    {{%s}, {%s}},' % (', '.join(repr(x) for x in st),
                                  ', '.join(x.hex() for x in activation(pennated, *st))))


# ---- path polynomial and joint moments, for joint_moments_test.cpp (FollowsTheFixedOperationOrder)

def term_derivative(w, e, dofs, q, a, b):
    # derivative of w * prod q^e in the factor of position a (b None), twice in it (b == a), or
    # in those of a and b: coefficient, exponents, then the remaining factors in path order
    c = w * float(e[a])
    if b is not None:
        c = c * float(e[a] - 1 if b == a else e[b])
    for m in range(len(dofs)):
        for _ in range(e[m] - (m == a) - (m == b)):
            c = c * q[dofs[m]]
    return c


def path_polynomial(dofs, terms, q):
    G = [0.0] * 11
    H = [[0.0] * 11 for _ in range(11)]
    L = 0.0
    n = len(dofs)
    for w, e in terms:
        t = w
        for j in range(n):
            for _ in range(e[j]):
                t = t * q[dofs[j]]
        L = L + t
        for j in range(n):
            dj = dofs[j]
            if e[j] <= 0:
                continue
            zj = q[dj] == 0.0
            g = term_derivative(w, e, dofs, q, j, None) if zj else (float(e[j]) * t) / q[dj]
            G[dj] = G[dj] + g
            for k in range(j):
                dk = dofs[k]
                if e[k] > 0:
                    if zj or q[dk] == 0.0:
                        v = term_derivative(w, e, dofs, q, j, k)
                    else:
                        v = (float(e[k]) * g) / q[dk]
                    H[dj][dk] = H[dj][dk] + v
                    if dk == dj:  # one DOF at both positions: its cross term in both orders
                        H[dj][dk] = H[dj][dk] + v
                H[dk][dj] = H[dj][dk]
            if e[j] > 1:
                if zj:
                    H[dj][dj] = H[dj][dj] + term_derivative(w, e, dofs, q, j, j)
                else:
                    H[dj][dj] = H[dj][dj] + (float(e[j] - 1) * g) / q[dj]
    return L, G, H


def joint_moments(dof_ranges, muscles, x):
    n = len(muscles)
    G, H, F, Fdl, Fdlce = [], [], [], [], []
    for m, (props, dofs, terms) in enumerate(muscles):
        L, g, h = path_polynomial(dofs, terms, x)
        out = contraction(props, x[22 + n + m], x[22 + m], 0.0, L)
        G.append(g); H.append(h); F.append(out[5]); Fdl.append(out[6]); Fdlce.append(out[7])
    tau, dq, dlce = [], [], []
    for j in range(11):
        rmin, rmax = dof_ranges[j]
        mid = (rmin + rmax) / 2.0
        q, qdot = x[j], x[11 + j]
        row = [0.0] * 11
        drow = [0.0] * n
        t = (-1.0) * (q - mid) - 1.0 * qdot
        row[j] = -1.0
        d = rmin - q
        if d > 0:
            t = t + 5000.0 * d * d
            row[j] = row[j] - 2.0 * 5000.0 * d
        d = q - rmax
        if d > 0:
            t = t - 5000.0 * d * d
            row[j] = row[j] - 2.0 * 5000.0 * d
        for m in range(n):
            t = t - G[m][j] * F[m]
            for k in range(11):
                row[k] = (row[k] - G[m][j] * Fdl[m] * G[m][k]) - H[m][j][k] * F[m]
            drow[m] = drow[m] - G[m][j] * Fdlce[m]
        tau.append(t); dq.append(row); dlce.append(drow)
    return tau, dq, dlce


def muscle(lceopt, pennopt, fmax, vmax, tact, tdeact, lslack, PEEslack):
    return derived(dict(lceopt=lceopt, pennopt=pennopt, fmax=fmax, vmax=vmax, tact=tact, tdeact=tdeact,
                        lslack=lslack, PEEslack=PEEslack))


jm_muscles = [
    (muscle(0.09, 0.3, 600.0, 10.0, 0.01, 0.04, 0.11, 1.2), [0, 3],
     [(0.2, [0, 0]), (0.03, [1, 0]), (-0.01, [1, 2]), (0.004, [0, 3])]),
    (muscle(0.125, 0.0, 400.0, 8.0, 0.015, 0.05, 0.25, 1.25), [5], [(0.4, [0]), (0.05, [2]), (-0.01, [3])]),
    (muscle(0.07, 0.1, 300.0, 12.0, 0.02, 0.06, 0.12, 1.1), [3, 8, 9],
     [(0.19, [0, 0, 0]), (-0.02, [0, 1, 1]), (0.01, [2, 0, 1]), (0.003, [1, 2, 0])]),
]
jm_ranges = [(-1.0 + 0.05 * j, 1.2 - 0.03 * j) for j in range(11)]
jm_ranges[7] = (0.5, -0.5)
jm_q = [-1.3, 0.1, 0.2, -1.05, 0.4, 1.4, -0.2, -0.8, 0.5, 1.1, -0.1]
jm_x = jm_q + [0.4 - 0.07 * j for j in range(11)] + [1.02, 0.93, 1.25] + [0.3, 0.8, 0.55]
tau, dq, dlce = joint_moments(jm_ranges, jm_muscles, jm_x)
print('// tau')
print('    ' + ', '.join(v.hex() for v in tau) + ',')
print('// dq, row by row')
for row in dq:
    print('    ' + ', '.join(v.hex() for v in row) + ',')
print('// dlce, row by row')
for row in dlce:
    print('    ' + ', '.join(v.hex() for v in row) + ',')

# ---- path polynomial alone, for path_polynomial_test.cpp (FollowsTheFixedOperationOrder)
pp_dofs = [1, 4, 7, 10]
pp_terms = [(0.12, [0, 0, 0, 0]), (-0.031, [1, 0, 0, 0]), (0.017, [0, 2, 1, 0]), (0.0042, [3, 0, 0, 1]),
            (-0.0095, [1, 1, 1, 1]), (0.0011, [0, 0, 4, 2]), (0.023, [2, -1, 0, 1]), (-0.006, [0, 3, 0, 0])]
# the third and fourth with path angles of exactly 0.0 and -0.0, two of them in one term
for q in ([-2.469, -2.196, 1.396, -0.449, -2.275, 0.242, 2.448, 0.095, -0.75, -2.031, -2.144],
          [1.486, -1.806, 0.587, -1.867, -2.491, 1.857, -1.453, -1.423, 2.412, 1.862, -1.053],
          [1.486, -1.806, 0.587, -1.867, 0.0, 1.857, -1.453, -1.423, 2.412, 1.862, -0.0],
          [1.486, 0.0, 0.587, -1.867, -2.491, 1.857, -1.453, -0.0, 2.412, 1.862, -1.053]):
    L, G, H = path_polynomial(pp_dofs, pp_terms, q)
    print('    {{%s},' % ', '.join(repr(q[d]) for d in pp_dofs))
    print('     %s,' % L.hex())
    print('     {%s},' % ', '.join(G[d].hex() for d in pp_dofs))
    print('     {%s}},' % ', '.join(H[a][b].hex() for a in pp_dofs for b in pp_dofs))

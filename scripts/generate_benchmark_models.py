#!/usr/bin/env python3
"""Writes models/benchmark_138.json and models/benchmark_200.json.

Python 3, standard library only, deterministic (fixed seeds; only random.Random.random() is
used, whose sequence is the same on every Python 3). Run from anywhere:
    python3 scripts/generate_benchmark_models.py

The mechanics (joints, segments, DOF ranges, contact, ligament, gravity) are those of
models/example.json. The muscles are synthetic but of realistic size:
- shoulder elements span 6 to 9 of DOFs 1-9 with 30 to 70 path terms; those that cross the GH
  joint (DOFs 7-9 in the path) carry x, y and z GH direction polynomials of 30 to 70 terms;
- elbow and forearm elements span 1 to 3 DOFs (10 and 11, sometimes with a GH DOF, which
  makes them GH-crossing like the long heads of biceps and triceps) with 5 to 15 terms, and
  their GH direction polynomials have 5 to 15 terms too.
Each path is a constant, one linear term per path DOF (moment arms of 0.5 to 3 cm) and higher
order terms with small coefficients, so lengths stay sensible near the reference poses; the
constant and the tendon slack length put every muscle in force balance near its optimal fibre
length at the example model's raised pose.
"""
import importlib.util
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(os.path.dirname(HERE), "models")

_spec = importlib.util.spec_from_file_location("make_example_model",
                                               os.path.join(MODELS, "make_example_model.py"))
example = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(example)

MAX_TERMS = 70

GIRDLE_NAMES = ["trapezius_clavicular", "trapezius_scapular", "levator_scapulae", "rhomboid",
                "serratus_anterior", "pectoralis_minor"]
GH_NAMES = ["deltoid_scapular", "deltoid_clavicular", "coracobrachialis", "infraspinatus",
            "teres_minor", "teres_major", "supraspinatus", "subscapularis", "biceps_long",
            "triceps_long", "latissimus_dorsi", "pectoralis_major_thoracic",
            "pectoralis_major_clavicular"]
ARM_NAMES = ["brachialis", "brachioradialis", "pronator_teres", "supinator",
             "pronator_quadratus", "anconeus", "triceps_medial", "triceps_lateral",
             "biceps_short"]


class Rng:
    """Thin layer over random.Random that uses only random(), so that the sequence does not
    depend on the Python version's implementation of choice/sample/randint."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def uniform(self, a, b):
        return a + (b - a) * self.r.random()

    def integer(self, a, b):
        """a ... b inclusive"""
        return a + min(int(self.r.random() * (b - a + 1)), b - a)

    def sign(self):
        return 1.0 if self.r.random() < 0.5 else -1.0

    def subset(self, items, k):
        pool = list(items)
        out = []
        for _ in range(k):
            out.append(pool.pop(self.integer(0, len(pool) - 1)))
        return sorted(out)


def sig(x, digits=6):
    if x == 0.0:
        return 0.0
    return round(x, digits - 1 - int(math.floor(math.log10(abs(x)))))


# Coefficient scale by total degree of a term (model length unit m, angles in rad).
SCALE = {2: 0.004, 3: 0.0008, 4: 0.00015, 5: 0.00003}


def random_polynomial(rng, n_dofs, n_terms, max_degree, constant, linear_range):
    """Exponent rows and coefficients: the constant, one linear term per path DOF, then
    distinct higher-order terms. linear_range = (low, high) of the linear coefficients'
    magnitudes."""
    rows = [[0] * n_dofs]
    coefs = [constant]
    for j in range(n_dofs):
        row = [0] * n_dofs
        row[j] = 1
        rows.append(row)
        coefs.append(rng.sign() * rng.uniform(*linear_range))
    seen = {tuple(r) for r in rows}
    while len(rows) < n_terms:
        degree = rng.integer(2, max_degree)
        row = [0] * n_dofs
        for _ in range(degree):
            row[rng.integer(0, n_dofs - 1)] += 1
        if tuple(row) in seen:
            continue
        seen.add(tuple(row))
        rows.append(row)
        coefs.append(rng.sign() * rng.uniform(0.2, 1.0) * SCALE[degree])
    return [sig(c) for c in coefs], rows


def sample_poses(rng, count):
    """The reference poses and random poses within the central 60 % of every range."""
    poses = [[0.0] * 11, list(example.RAISED_POSE)]
    for _ in range(count):
        q = []
        for _, (lo, hi) in example.DOFS:
            mid, half = 0.5 * (lo + hi), 0.5 * (hi - lo)
            q.append(mid + 0.6 * half * rng.uniform(-1.0, 1.0))
        poses.append(q)
    return poses


def make_muscle(rng, name, kind, poses):
    """One muscle of kind 'girdle', 'gh' or 'arm'; retries until its lengths, fibre lengths
    and GH directions are sensible at the sample poses."""
    for _attempt in range(1000):
        if kind == "girdle":
            dofs = [1, 2, 3, 4, 5, 6]
        elif kind == "gh":
            n = rng.integer(6, 9)
            dofs = rng.subset([1, 2, 3, 4, 5, 6], n - 3) + [7, 8, 9]
        else:
            n = rng.integer(1, 3)
            dofs = {1: [[10], [11]], 2: [[10, 11], [8, 10]], 3: [[8, 10, 11], [9, 10, 11]]}[n]
            dofs = dofs[rng.integer(0, 1)]
        crosses_gh = 1 if any(d in dofs for d in (7, 8, 9)) else 0
        if len(dofs) >= 6:
            n_terms, max_degree = rng.integer(30, MAX_TERMS), 4
        else:
            n_terms = {1: rng.integer(5, 6), 2: rng.integer(6, 15), 3: rng.integer(8, 15)}[len(dofs)]
            max_degree = {1: 5, 2: 4, 3: 3}[len(dofs)]
        lceopt = sig(rng.uniform(0.06, 0.20), 3)
        tendon = rng.uniform(0.02, 0.15)
        coefs, rows = random_polynomial(rng, len(dofs), n_terms, max_degree, 0.0, (0.005, 0.03))
        moving, _ = example.eval_poly(dofs, coefs, rows, example.RAISED_POSE)
        coefs[0] = round(lceopt + tendon - moving, 5)
        fmax = sig(rng.uniform(100.0, 1200.0), 3)
        pennopt = sig(rng.uniform(0.02, 0.35), 3)
        pee_slack = sig(rng.uniform(1.2, 1.4), 3)
        length_raised, _ = example.eval_poly(dofs, coefs, rows, example.RAISED_POSE)
        lslack = round(example.balance_lslack(length_raised, lceopt, pennopt, fmax, pee_slack,
                                              example.BALANCE_ACTIVATION), 6)
        muscle = {
            "name": name,
            "lceopt": lceopt,
            "pennopt": pennopt,
            "fmax": fmax,
            "vmax": 10.0,
            "tact": sig(rng.uniform(0.01, 0.02), 3),
            "tdeact": sig(rng.uniform(0.04, 0.06), 3),
            "lslack": lslack,
            "mass": sig(fmax / example.SPECIFIC_TENSION * lceopt * example.DENSITY, 4),
            "PEEslack": pee_slack,
            "dof_count": len(dofs),
            "dof_indeces": dofs,
            "lparam_count": len(coefs),
            "lcoefs": coefs,
            "lparams": rows,
            "crossesGH": crosses_gh,
        }
        if crosses_gh:
            base = example.unit([rng.uniform(-0.6, 0.6), rng.uniform(-0.8, 0.9), rng.uniform(-1.0, -0.3)])
            for axis, b in zip("xyz", base):
                count = rng.integer(30, MAX_TERMS) if len(dofs) >= 6 else rng.integer(5, 15)
                c, r = random_polynomial(rng, len(dofs), count, max_degree, sig(b), (0.0, 0.15))
                muscle[axis + "param_count"] = len(c)
                muscle[axis + "coefs"] = c
                muscle[axis + "params"] = r
        if sensible(muscle, poses):
            return muscle
    raise RuntimeError("no sensible muscle found for " + name)


def sensible(m, poses):
    dofs, coefs, rows = m["dof_indeces"], m["lcoefs"], m["lparams"]
    for i, q in enumerate(poses):
        length, grad = example.eval_poly(dofs, coefs, rows, q)
        if length < 0.05:
            return False
        lce = (length - m["lslack"]) / m["lceopt"]
        # near optimal at the two reference poses (q = 0 and the raised pose), and short of
        # large passive forces elsewhere
        low, high = (0.7, 1.3) if i < 2 else (0.5, 1.45)
        if not low <= lce <= high:
            return False
        if max(abs(g) for g in grad) > 0.07:
            return False
        if m["crossesGH"]:
            d = [example.eval_poly(dofs, m[a + "coefs"], m[a + "params"], q)[0] for a in "xyz"]
            if example.norm(d) < 0.3:
                return False
    return True


def make_model(n_muscles, seed):
    rng = Rng(seed)
    base = example.build_model()[0]
    poses = sample_poses(rng, 40)
    n_arm = round(0.27 * n_muscles)
    n_girdle = round(0.18 * n_muscles)
    n_gh = n_muscles - n_arm - n_girdle
    kinds = ["girdle"] * n_girdle + ["gh"] * n_gh + ["arm"] * n_arm
    counters = {}
    muscles = []
    for i, kind in enumerate(kinds):
        names = {"girdle": GIRDLE_NAMES, "gh": GH_NAMES, "arm": ARM_NAMES}[kind]
        stem = names[i % len(names)]
        counters[stem] = counters.get(stem, 0) + 1
        muscles.append(make_muscle(rng, "%s_%d" % (stem, counters[stem]), kind, poses))
    # One element at the largest sizes the module accepts for a path and its GH polynomials.
    big = next(m for m in muscles if m["crossesGH"] and m["dof_count"] >= 6)
    while big["lparam_count"] < MAX_TERMS or big["dof_count"] < 9:
        big.update(make_muscle(rng, big["name"], "gh", poses))
        if big["dof_count"] == 9:
            grow_to_limit(rng, big, poses)
    model = {}
    for key, value in base.items():
        if key == "comment":
            value = ("Benchmark model with %d synthetic muscle elements, generated by "
                     "scripts/generate_benchmark_models.py (seed %d) on the mechanics of "
                     "models/example.json. World = thorax axes: X forward, Y up, Z right." % (n_muscles, seed))
        elif key == "nMus":
            value = n_muscles
        elif key == "muscles":
            value = muscles
        model[key] = value
    return model


def grow_to_limit(rng, m, poses):
    """Adds tiny terms until the path and all three GH polynomials have MAX_TERMS terms."""
    n = m["dof_count"]
    for prefix in ("l", "x", "y", "z"):
        coefs, rows = m[prefix + "coefs"], m[prefix + "params"]
        seen = {tuple(r) for r in rows}
        while len(rows) < MAX_TERMS:
            row = [0] * n
            for _ in range(rng.integer(2, 4)):
                row[rng.integer(0, n - 1)] += 1
            if tuple(row) in seen:
                continue
            seen.add(tuple(row))
            rows.append(row)
            coefs.append(sig(rng.sign() * rng.uniform(0.2, 1.0) * 1e-5))
        m[prefix + "param_count"] = len(coefs)
    if not sensible(m, poses):
        raise RuntimeError("the largest element is not sensible")


def summary(model):
    muscles = model["muscles"]
    terms = [m["lparam_count"] for m in muscles]
    gh = [m for m in muscles if m["crossesGH"]]
    gh_terms = [m[a + "param_count"] for m in gh for a in "xyz"]
    return ("%d muscles, total_path_dofs %d, path terms %d..%d (sum %d), %d GH-crossing with "
            "direction terms %d..%d (sum %d)" % (
                len(muscles), sum(m["dof_count"] for m in muscles), min(terms), max(terms),
                sum(terms), len(gh), min(gh_terms), max(gh_terms), sum(gh_terms)))


def main():
    for n_muscles, seed in ((138, 138001), (200, 200001)):
        model = make_model(n_muscles, seed)
        path = os.path.join(MODELS, "benchmark_%d.json" % n_muscles)
        with open(path, "w") as f:
            f.write(example.write_json(model) + "\n")
        print("wrote %s: %s" % (os.path.relpath(path), summary(model)))


if __name__ == "__main__":
    sys.exit(main())

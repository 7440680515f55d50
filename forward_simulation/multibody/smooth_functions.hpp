// The few functions of the equations of motion whose derivative has a fixed form: the
// smoothed min and ramp of the contact and ligament forces, and the quotient by a square root
// in the moment transform. The generic versions serve double and complex scalars; the dual
// overloads state the derivative forms explicitly instead of leaving them to the chain rule.
#pragma once

#include <cmath>

#include "dual_number.hpp"

namespace qiv3 {
namespace mb {

// Smooth, branch-free min(v, 0).
template <class T>
inline T smooth_min(const T& v, double eps) {
    using std::sqrt;
    return 0.5 * v - 0.5 * sqrt(eps * eps + v * v);
}

// Smooth, branch-free max(v, 0).
template <class T>
inline T smooth_ramp(const T& v, double eps) {
    using std::sqrt;
    return 0.5 * v + 0.5 * sqrt(eps * eps + v * v);
}

// zeta / S^(1/2).
template <class T>
inline T root_quotient(const T& zeta, const T& S) {
    using std::sqrt;
    return zeta / sqrt(S);
}

inline dual smooth_min(const dual& v, double eps) {
    const double root = std::sqrt(eps * eps + v.v * v.v);
    const double value = 0.5 * v.v - 0.5 * root;
    return v.live ? dual(value, 0.5 * v.d * (1.0 - v.v / root)) : dual(value);
}

inline dual smooth_ramp(const dual& v, double eps) {
    const double value = 0.5 * v.v + 0.5 * std::sqrt(eps * eps + v.v * v.v);
    if (!v.live) return dual(value);
    return dual(value, 0.5 * v.d * (1.0 + v.v / std::sqrt(v.v * v.v + eps * eps)));
}

// The quotient rule for zeta/S^(1/2) with S itself in the numerator and its power 1.5 as the
// denominator (not nu*nu^2): d = (S*zeta' - zeta*S'/2) / S^1.5.
inline dual root_quotient(const dual& zeta, const dual& S) {
    const double value = zeta.v / std::sqrt(S.v);
    if (!(zeta.live | S.live)) return dual(value);
    const double a = zeta.live ? S.v * zeta.d : 0.0;
    const double b = S.live ? zeta.v * (0.5 * S.d) : 0.0;
    return dual(value, (a - b) / std::pow(S.v, 1.5));
}

}  // namespace mb
}  // namespace qiv3

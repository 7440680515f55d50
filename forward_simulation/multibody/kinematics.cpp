#include "kinematics.hpp"

#include <cmath>

namespace qiv3 {
namespace mb {

namespace {
int sgn(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }
}  // namespace

double two_argument_arctan(double y, double x) {
    // The constant is the double nearest 1.570796326794897, two ulps above pi/2; the
    // correction is (constant*sgn(y))*(1 - sgn(x)), in that grouping.
    const double half_pi = 1.570796326794897;
    return std::atan(y / x) +
           (half_pi * static_cast<double>(sgn(y))) * (1.0 - static_cast<double>(sgn(x)));
}

void yzy_angles_of(const mat3<double>& E, double angles[3]) {
    // E(i, j) 0-based; the model's E_ij is E(i-1, j-1).
    angles[0] = two_argument_arctan(E(2, 1), -E(0, 1));
    angles[1] = std::acos(E(1, 1));  // no clamping: rounding outside [-1, 1] gives NaN
    angles[2] = two_argument_arctan(E(1, 2), E(1, 0));
}

}  // namespace mb
}  // namespace qiv3

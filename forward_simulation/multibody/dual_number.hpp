// Forward-mode dual number for one derivative direction.
//
// `live` is false when the tangent is structurally zero: the quantity does not depend on the
// direction at all. Then no tangent arithmetic is done with it. This is not only a saving:
// a NaN value (the moment transform with moments applied where E is the identity) must not
// leak into derivative columns that do not depend on it, and 0*NaN would.
#pragma once

#include <cmath>

namespace qiv3 {
namespace mb {

struct dual {
    double v;   // value
    double d;   // tangent; 0 when not live
    bool live;  // tangent present (not structurally zero)

    dual() = default;  // left uninitialised: large arrays of duals cost nothing to declare
    dual(double value) : v(value), d(0.0), live(false) {}  // a constant
    dual(double value, double tangent) : v(value), d(tangent), live(true) {}
};

inline dual operator-(const dual& a) { return a.live ? dual(-a.v, -a.d) : dual(-a.v); }

inline dual operator+(const dual& a, const dual& b) {
    const double v = a.v + b.v;
    if (a.live & b.live) return dual(v, a.d + b.d);
    if (a.live) return dual(v, a.d);
    if (b.live) return dual(v, b.d);
    return dual(v);
}

inline dual operator-(const dual& a, const dual& b) {
    const double v = a.v - b.v;
    if (a.live & b.live) return dual(v, a.d - b.d);
    if (a.live) return dual(v, a.d);
    if (b.live) return dual(v, -b.d);
    return dual(v);
}

inline dual operator*(const dual& a, const dual& b) {
    const double v = a.v * b.v;
    if (a.live & b.live) return dual(v, a.d * b.v + a.v * b.d);
    if (a.live) return dual(v, a.d * b.v);
    if (b.live) return dual(v, a.v * b.d);
    return dual(v);
}

inline dual operator/(const dual& a, const dual& b) {
    const double v = a.v / b.v;
    if (b.live) {
        const double num = a.live ? a.d * b.v - a.v * b.d : -(a.v * b.d);
        return dual(v, num / (b.v * b.v));
    }
    if (a.live) return dual(v, a.d / b.v);
    return dual(v);
}

// Mixed operations with a constant operand.
inline dual operator+(const dual& a, double b) { return a.live ? dual(a.v + b, a.d) : dual(a.v + b); }
inline dual operator+(double a, const dual& b) { return b.live ? dual(a + b.v, b.d) : dual(a + b.v); }
inline dual operator-(const dual& a, double b) { return a.live ? dual(a.v - b, a.d) : dual(a.v - b); }
inline dual operator-(double a, const dual& b) { return b.live ? dual(a - b.v, -b.d) : dual(a - b.v); }
inline dual operator*(const dual& a, double b) { return a.live ? dual(a.v * b, a.d * b) : dual(a.v * b); }
inline dual operator*(double a, const dual& b) { return b.live ? dual(a * b.v, a * b.d) : dual(a * b.v); }
inline dual operator/(const dual& a, double b) { return a.live ? dual(a.v / b, a.d / b) : dual(a.v / b); }

inline dual sqrt(const dual& a) {
    const double v = std::sqrt(a.v);
    return a.live ? dual(v, a.d / (2.0 * v)) : dual(v);
}

}  // namespace mb
}  // namespace qiv3

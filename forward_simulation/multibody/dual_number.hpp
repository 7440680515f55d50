// Forward-mode dual number for one derivative direction.
//
// `live` is false when the tangent is structurally zero: the quantity does not depend on the
// direction at all. Then no tangent arithmetic is done with it. This is not only a saving:
// a NaN value (the moment transform at the pose where E is the identity) must not leak into
// derivative columns that do not depend on it, and 0*NaN would.
#pragma once

#include <cmath>

namespace qiv3 {
namespace mb {

struct dual {
    double v = 0.0;     // value
    double d = 0.0;     // tangent, meaningful only when live
    bool live = false;  // tangent present (not structurally zero)

    dual() = default;
    dual(double value) : v(value) {}  // a constant: no tangent
    dual(double value, double tangent) : v(value), d(tangent), live(true) {}
};

inline dual operator-(const dual& a) {
    dual r;
    r.v = -a.v;
    if (a.live) {
        r.d = -a.d;
        r.live = true;
    }
    return r;
}

inline dual operator+(const dual& a, const dual& b) {
    dual r;
    r.v = a.v + b.v;
    if (a.live & b.live) {
        r.d = a.d + b.d;
        r.live = true;
    } else if (a.live) {
        r.d = a.d;
        r.live = true;
    } else if (b.live) {
        r.d = b.d;
        r.live = true;
    }
    return r;
}

inline dual operator-(const dual& a, const dual& b) {
    dual r;
    r.v = a.v - b.v;
    if (a.live & b.live) {
        r.d = a.d - b.d;
        r.live = true;
    } else if (a.live) {
        r.d = a.d;
        r.live = true;
    } else if (b.live) {
        r.d = -b.d;
        r.live = true;
    }
    return r;
}

inline dual operator*(const dual& a, const dual& b) {
    dual r;
    r.v = a.v * b.v;
    if (a.live & b.live) {
        r.d = a.d * b.v + a.v * b.d;
        r.live = true;
    } else if (a.live) {
        r.d = a.d * b.v;
        r.live = true;
    } else if (b.live) {
        r.d = a.v * b.d;
        r.live = true;
    }
    return r;
}

inline dual operator/(const dual& a, const dual& b) {
    dual r;
    r.v = a.v / b.v;
    if (b.live) {
        const double num = a.live ? a.d * b.v - a.v * b.d : -(a.v * b.d);
        r.d = num / (b.v * b.v);
        r.live = true;
    } else if (a.live) {
        r.d = a.d / b.v;
        r.live = true;
    }
    return r;
}

// Mixed operations with a constant operand.
inline dual operator+(const dual& a, double b) {
    dual r = a;
    r.v = a.v + b;
    return r;
}
inline dual operator+(double a, const dual& b) {
    dual r = b;
    r.v = a + b.v;
    return r;
}
inline dual operator-(const dual& a, double b) {
    dual r = a;
    r.v = a.v - b;
    return r;
}
inline dual operator-(double a, const dual& b) {
    dual r;
    r.v = a - b.v;
    if (b.live) {
        r.d = -b.d;
        r.live = true;
    }
    return r;
}
inline dual operator*(const dual& a, double b) {
    dual r;
    r.v = a.v * b;
    if (a.live) {
        r.d = a.d * b;
        r.live = true;
    }
    return r;
}
inline dual operator*(double a, const dual& b) {
    dual r;
    r.v = a * b.v;
    if (b.live) {
        r.d = a * b.d;
        r.live = true;
    }
    return r;
}
inline dual operator/(const dual& a, double b) {
    dual r;
    r.v = a.v / b;
    if (a.live) {
        r.d = a.d / b;
        r.live = true;
    }
    return r;
}

inline dual sqrt(const dual& a) {
    dual r;
    r.v = std::sqrt(a.v);
    if (a.live) {
        r.d = a.d / (2.0 * r.v);
        r.live = true;
    }
    return r;
}

// Cosine and sine of an angle, each evaluated once; their tangents reuse them.
inline void cos_sin(const dual& a, dual& c, dual& s) {
    c = dual(std::cos(a.v));
    s = dual(std::sin(a.v));
    if (a.live) {
        c.d = -s.v * a.d;
        s.d = c.v * a.d;
        c.live = s.live = true;
    }
}

}  // namespace mb
}  // namespace qiv3

// Vectors and matrices of dual numbers for the loads whose derivatives have fixed forms
// (contact, ligament, moment transform), stored as a value part, a tangent part and one flag
// for the whole object: a kinematic vector either depends on a direction or it does not, so
// one test per vector operation replaces one per scalar operation, and the tangent arithmetic
// is plain double arithmetic. Element access yields scalar duals for the few scalar formulas
// (contact value, ligament length, moment transform).
//
// Operations with a constant (double) operand are written through `lift`, which the compiler
// folds away: a lifted operand is never live.
#pragma once

#include "dual_number.hpp"
#include "vector_algebra.hpp"

namespace qiv3 {
namespace mb {

// Small and hot: inlined so that flags known at the call site fold away.
#define QIV3_DUAL_INLINE inline __attribute__((always_inline))

template <>
struct vec3<dual> {
    double v[3];
    double d[3];  // meaningful only when live
    bool live;
    dual operator[](int i) const { return live ? dual(v[i], d[i]) : dual(v[i]); }
};

template <>
struct mat3<dual> {
    double v[9];  // row-major
    double d[9];  // meaningful only when live
    bool live;
    dual operator()(int i, int j) const {
        return live ? dual(v[3 * i + j], d[3 * i + j]) : dual(v[3 * i + j]);
    }
};

using dvec = vec3<dual>;
using dmat = mat3<dual>;

namespace dv {  // plain-array kernels
QIV3_DUAL_INLINE void cross(const double* a, const double* b, double* r) {
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}
QIV3_DUAL_INLINE void cross_add(const double* a, const double* b, double* r) {
    r[0] = r[0] + (a[1] * b[2] - a[2] * b[1]);
    r[1] = r[1] + (a[2] * b[0] - a[0] * b[2]);
    r[2] = r[2] + (a[0] * b[1] - a[1] * b[0]);
}
QIV3_DUAL_INLINE double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
QIV3_DUAL_INLINE void mv(const double* m, const double* x, double* r) {
    for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * x[0] + m[3 * i + 1] * x[1] + m[3 * i + 2] * x[2];
}
QIV3_DUAL_INLINE void mv_add(const double* m, const double* x, double* r) {
    for (int i = 0; i < 3; ++i)
        r[i] = r[i] + (m[3 * i] * x[0] + m[3 * i + 1] * x[1] + m[3 * i + 2] * x[2]);
}
QIV3_DUAL_INLINE void mtv(const double* m, const double* x, double* r) {
    for (int i = 0; i < 3; ++i) r[i] = m[i] * x[0] + m[3 + i] * x[1] + m[6 + i] * x[2];
}
QIV3_DUAL_INLINE void mtv_add(const double* m, const double* x, double* r) {
    for (int i = 0; i < 3; ++i) r[i] = r[i] + (m[i] * x[0] + m[3 + i] * x[1] + m[6 + i] * x[2]);
}
QIV3_DUAL_INLINE void mm(const double* a, const double* b, double* c) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}
QIV3_DUAL_INLINE void mm_add(const double* a, const double* b, double* c) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            c[3 * i + j] = c[3 * i + j] + (a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] +
                                           a[3 * i + 2] * b[6 + j]);
}
}  // namespace dv

QIV3_DUAL_INLINE dvec lift(const vec3<double>& a) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = a.c[i];
    r.live = false;
    return r;
}

QIV3_DUAL_INLINE dmat lift(const mat3<double>& a) {
    dmat r;
    for (int i = 0; i < 9; ++i) r.v[i] = a.m[i];
    r.live = false;
    return r;
}

QIV3_DUAL_INLINE dvec make_vec3(const dual& a, const dual& b, const dual& c) {
    dvec r = {{a.v, b.v, c.v}, {a.d, b.d, c.d}, bool(a.live | b.live | c.live)};
    return r;
}

template <>
QIV3_DUAL_INLINE dvec make_vec3<dual>(const double* p) {
    return lift(vec3<double>{{p[0], p[1], p[2]}});
}

template <>
QIV3_DUAL_INLINE dvec constant_vec3<dual>(const vec3<double>& a) {
    return lift(a);
}

template <>
QIV3_DUAL_INLINE dvec zero_vec3<dual>() {
    return lift(vec3<double>{{0.0, 0.0, 0.0}});
}

QIV3_DUAL_INLINE dvec operator+(const dvec& a, const dvec& b) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = a.v[i] + b.v[i];
    r.live = a.live | b.live;
    if (a.live & b.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] + b.d[i];
    } else if (a.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i];
    } else if (b.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = b.d[i];
    }
    return r;
}

QIV3_DUAL_INLINE dvec operator-(const dvec& a) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = -a.v[i];
    r.live = a.live;
    if (a.live)
        for (int i = 0; i < 3; ++i) r.d[i] = -a.d[i];
    return r;
}

QIV3_DUAL_INLINE dvec operator-(const dvec& a, const dvec& b) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = a.v[i] - b.v[i];
    r.live = a.live | b.live;
    if (a.live & b.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] - b.d[i];
    } else if (a.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i];
    } else if (b.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = -b.d[i];
    }
    return r;
}

QIV3_DUAL_INLINE dvec scale(const dvec& a, const dual& s) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = a.v[i] * s.v;
    r.live = a.live | s.live;
    if (a.live & s.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] * s.v + a.v[i] * s.d;
    } else if (a.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] * s.v;
    } else if (s.live) {
        for (int i = 0; i < 3; ++i) r.d[i] = a.v[i] * s.d;
    }
    return r;
}

QIV3_DUAL_INLINE dvec scale(const dvec& a, double s) {
    dvec r;
    for (int i = 0; i < 3; ++i) r.v[i] = a.v[i] * s;
    r.live = a.live;
    if (a.live)
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] * s;
    return r;
}

QIV3_DUAL_INLINE dual dot(const dvec& a, const dvec& b) {
    const double v = dv::dot(a.v, b.v);
    if (a.live & b.live) return dual(v, dv::dot(a.d, b.v) + dv::dot(a.v, b.d));
    if (a.live) return dual(v, dv::dot(a.d, b.v));
    if (b.live) return dual(v, dv::dot(a.v, b.d));
    return dual(v);
}

// The product rule of a bilinear operation r = op(a, b) on vectors and matrices with their
// tangents: op(a', b) + op(a, b'), forming only the terms whose factor's tangent is live.
// op writes its result; op_add adds it.
template <class R, class X, class Y>
QIV3_DUAL_INLINE R bilinear(const X& a, const Y& b, void (*op)(const double*, const double*, double*),
                            void (*op_add)(const double*, const double*, double*)) {
    R r;
    op(a.v, b.v, r.v);
    r.live = a.live | b.live;
    if (a.live & b.live) {
        op(a.d, b.v, r.d);
        op_add(a.v, b.d, r.d);
    } else if (a.live) {
        op(a.d, b.v, r.d);
    } else if (b.live) {
        op(a.v, b.d, r.d);
    }
    return r;
}

QIV3_DUAL_INLINE dvec cross(const dvec& a, const dvec& b) { return bilinear<dvec>(a, b, dv::cross, dv::cross_add); }
QIV3_DUAL_INLINE dvec mul(const dmat& a, const dvec& x) { return bilinear<dvec>(a, x, dv::mv, dv::mv_add); }
QIV3_DUAL_INLINE dvec mul_transposed(const dmat& a, const dvec& x) {
    return bilinear<dvec>(a, x, dv::mtv, dv::mtv_add);
}
QIV3_DUAL_INLINE dmat mul(const dmat& a, const dmat& b) { return bilinear<dmat>(a, b, dv::mm, dv::mm_add); }

QIV3_DUAL_INLINE dvec column(const dmat& a, int j) {
    dvec r = {{a.v[j], a.v[3 + j], a.v[6 + j]}, {0.0, 0.0, 0.0}, a.live};
    if (a.live)
        for (int i = 0; i < 3; ++i) r.d[i] = a.d[3 * i + j];
    return r;
}

// Mixed forms: one operand constant.
QIV3_DUAL_INLINE dvec operator+(const dvec& a, const vec3<double>& b) { return a + lift(b); }
QIV3_DUAL_INLINE dvec operator+(const vec3<double>& a, const dvec& b) { return lift(a) + b; }
QIV3_DUAL_INLINE dvec operator-(const dvec& a, const vec3<double>& b) { return a - lift(b); }
QIV3_DUAL_INLINE dvec operator-(const vec3<double>& a, const dvec& b) { return lift(a) - b; }
QIV3_DUAL_INLINE dvec scale(const vec3<double>& a, const dual& s) { return scale(lift(a), s); }
QIV3_DUAL_INLINE dual dot(const dvec& a, const vec3<double>& b) { return dot(a, lift(b)); }
QIV3_DUAL_INLINE dual dot(const vec3<double>& a, const dvec& b) { return dot(lift(a), b); }
QIV3_DUAL_INLINE dvec cross(const dvec& a, const vec3<double>& b) { return cross(a, lift(b)); }
QIV3_DUAL_INLINE dvec cross(const vec3<double>& a, const dvec& b) { return cross(lift(a), b); }
QIV3_DUAL_INLINE dvec mul(const dmat& a, const vec3<double>& x) { return mul(a, lift(x)); }
QIV3_DUAL_INLINE dvec mul(const mat3<double>& a, const dvec& x) { return mul(lift(a), x); }
QIV3_DUAL_INLINE dvec mul_transposed(const dmat& a, const vec3<double>& x) { return mul_transposed(a, lift(x)); }
QIV3_DUAL_INLINE dvec mul_transposed(const mat3<double>& a, const dvec& x) { return mul_transposed(lift(a), x); }

#undef QIV3_DUAL_INLINE

}  // namespace mb
}  // namespace qiv3

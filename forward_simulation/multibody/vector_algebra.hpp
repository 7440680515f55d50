// Three-vectors and 3x3 matrices over any scalar type (double, the dual number of the
// derivative passes, std::complex<double> in the tests). Mixed operations between a
// constant (double) operand and a varying one yield the varying type, so constants never
// carry a tangent.
#pragma once

#include <utility>

namespace qiv3 {
namespace mb {

template <class A, class B>
using product_t = decltype(std::declval<A>() * std::declval<B>());

template <class T>
struct vec3 {
    T c[3];
    const T& operator[](int i) const { return c[i]; }
    T& operator[](int i) { return c[i]; }
};

// Row-major: m[3*i + j] is row i, column j.
template <class T>
struct mat3 {
    T m[9];
    const T& operator()(int i, int j) const { return m[3 * i + j]; }
    T& operator()(int i, int j) { return m[3 * i + j]; }
};

template <class T>
inline vec3<T> make_vec3(const double* p) {
    return {{T(p[0]), T(p[1]), T(p[2])}};
}

template <class T>
inline vec3<T> make_vec3(const T& a, const T& b, const T& c) {
    return {{a, b, c}};
}

// A constant vector in the scalar type T.
template <class T>
inline vec3<T> constant_vec3(const vec3<double>& a) {
    return {{T(a.c[0]), T(a.c[1]), T(a.c[2])}};
}

template <class T>
inline vec3<T> zero_vec3() {
    return {{T(0.0), T(0.0), T(0.0)}};
}

template <class T>
inline mat3<T> identity_mat3() {
    return {{T(1.0), T(0.0), T(0.0), T(0.0), T(1.0), T(0.0), T(0.0), T(0.0), T(1.0)}};
}

template <class A, class B>
inline auto operator+(const vec3<A>& a, const vec3<B>& b) {
    using R = decltype(a[0] + b[0]);
    return vec3<R>{{a[0] + b[0], a[1] + b[1], a[2] + b[2]}};
}

template <class A, class B>
inline auto operator-(const vec3<A>& a, const vec3<B>& b) {
    using R = decltype(a[0] - b[0]);
    return vec3<R>{{a[0] - b[0], a[1] - b[1], a[2] - b[2]}};
}

template <class A>
inline vec3<A> operator-(const vec3<A>& a) {
    return {{-a[0], -a[1], -a[2]}};
}

// vector times scalar
template <class A, class S>
inline auto scale(const vec3<A>& a, const S& s) {
    using R = product_t<A, S>;
    return vec3<R>{{a[0] * s, a[1] * s, a[2] * s}};
}

template <class A, class B>
inline auto dot(const vec3<A>& a, const vec3<B>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class A, class B>
inline auto cross(const vec3<A>& a, const vec3<B>& b) {
    using R = decltype(a[1] * b[2] - a[2] * b[1]);
    return vec3<R>{{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                    a[0] * b[1] - a[1] * b[0]}};
}

// A * v
template <class A, class B>
inline auto mul(const mat3<A>& a, const vec3<B>& v) {
    using R = product_t<A, B>;
    return vec3<R>{{a.m[0] * v[0] + a.m[1] * v[1] + a.m[2] * v[2],
                    a.m[3] * v[0] + a.m[4] * v[1] + a.m[5] * v[2],
                    a.m[6] * v[0] + a.m[7] * v[1] + a.m[8] * v[2]}};
}

// A^T * v
template <class A, class B>
inline auto mul_transposed(const mat3<A>& a, const vec3<B>& v) {
    using R = product_t<A, B>;
    return vec3<R>{{a.m[0] * v[0] + a.m[3] * v[1] + a.m[6] * v[2],
                    a.m[1] * v[0] + a.m[4] * v[1] + a.m[7] * v[2],
                    a.m[2] * v[0] + a.m[5] * v[1] + a.m[8] * v[2]}};
}

// A * B
template <class A, class B>
inline auto mul(const mat3<A>& a, const mat3<B>& b) {
    using R = product_t<A, B>;
    mat3<R> c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            c.m[3 * i + j] = a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] +
                             a.m[3 * i + 2] * b.m[6 + j];
    return c;
}

// Column j of A (A times the j-th unit vector).
template <class A>
inline vec3<A> column(const mat3<A>& a, int j) {
    return {{a.m[j], a.m[3 + j], a.m[6 + j]}};
}

}  // namespace mb
}  // namespace qiv3

// Small muscle records and complex-step helpers shared by the muscle-model tests.
#pragma once

#include <cmath>
#include <complex>
#include <initializer_list>
#include <vector>

#include "model.hpp"

namespace qiv3_test {

using cplx = std::complex<double>;

// Step for complex-step derivatives: far below any rounding of the real parts.
constexpr double cs_step = 1e-200;

inline double cs_derivative(cplx value) { return value.imag() / cs_step; }

// The constants of one muscle that a model gives; everything else as "Initialize" sets it.
struct muscle_constants {
    double lceopt = 0.09;
    double pennopt = 0.3;
    double fmax = 600.0;
    double vmax = 10.0;
    double tact = 0.01;
    double tdeact = 0.04;
    double lslack = 0.11;
    double PEEslack = 1.2;
    double mass = 0.1;
};

// One path term: coefficient and exponents in path order.
struct term {
    double coef;
    std::vector<int> exponents;
};

inline qiv3::muscle_properties make_muscle(const muscle_constants& c, std::vector<int> dofs = {},
                                           std::vector<term> terms = {}) {
    qiv3::muscle_properties m{};
    m.lceopt = c.lceopt;
    m.pennopt = c.pennopt;
    m.fl_width = 0.56;
    m.fmax = c.fmax;
    m.vmax = c.vmax;
    m.tact = c.tact;
    m.tdeact = c.tdeact;
    m.fv_gmax = 1.5;
    m.lslack = c.lslack;
    m.PEEslack = c.PEEslack;
    m.mass = c.mass;
    m.see_umax = 0.04;
    m.pee_stiffness = 1.0;
    m.fv_arel = 0.25;
    m.fv_ecc_constant = m.vmax * m.fv_arel * (m.fv_gmax - 1.0) / (m.fv_arel + 1.0);
    m.see_quad_stiffness = 1.0 / (m.see_umax * m.see_umax * m.lslack * m.lslack);
    m.pee_quad_stiffness = m.pee_stiffness / (m.fl_width * m.fl_width);
    m.dof_count = static_cast<int32_t>(dofs.size());
    for (size_t j = 0; j < dofs.size(); ++j) m.dof_indeces[j] = dofs[j];
    m.lparam_count = static_cast<int32_t>(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
        m.lcoefs[i] = terms[i].coef;
        for (size_t j = 0; j < terms[i].exponents.size(); ++j) m.lparams[i][j] = terms[i].exponents[j];
    }
    return m;
}

// Fills the 11 dof records as "Initialize" does for the given ranges.
inline void set_dof(qiv3::dof_properties& d, double range_min, double range_max) {
    d.range_min = range_min;
    d.range_max = range_max;
    d.range_mid = (range_min + range_max) / 2.0;
    d.k_linear = 1.0;
    d.k_limit = 5000.0;
    d.damping = 1.0;
}

// |actual - expected| within a few units of rounding of `scale`, the size of the terms that
// were summed to form the values.
inline bool close_to_rounding(double actual, double expected, double scale) {
    return std::fabs(actual - expected) <= 1e-13 * scale;
}

}  // namespace qiv3_test

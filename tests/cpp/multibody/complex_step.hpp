// Complex-step evaluation of the equations of motion, the independent reference for the
// derivative outputs.
#pragma once

#include <complex>
#include <memory>

#include "mb_fixture.hpp"
#include "multibody/equations_of_motion.hpp"

namespace mbtest {

constexpr double complex_step = 1e-100;

inline qiv3::mb::load_inputs load_inputs_of(const mb_state& s) {
    qiv3::mb::load_inputs in;
    for (int i = 0; i < 3; ++i) in.M[i] = s.M[i];
    in.exF[0] = s.exF[0];
    in.exF[1] = s.exF[1];
    for (int i = 0; i < 3; ++i) in.handF[i] = s.handF[i];
    return in;
}

// The equations at q + i*h*dq, qdot + i*h*dqdot (dq, dqdot may be null).
inline std::unique_ptr<qiv3::mb::equations_value<cplx>> complex_equations(
    const params_t& p, const mb_state& s, const double* dq, const double* dqdot) {
    qiv3::mb::chain_constants c;
    qiv3::mb::form_chain_constants(p.data(), c);
    cplx q[11], qdot[11];
    for (int i = 0; i < 11; ++i) {
        q[i] = cplx(s.q[i], dq ? complex_step * dq[i] : 0.0);
        qdot[i] = cplx(s.qdot[i], dqdot ? complex_step * dqdot[i] : 0.0);
    }
    auto out = std::make_unique<qiv3::mb::equations_value<cplx>>();
    qiv3::mb::evaluate_equations(p.data(), c, q, qdot, s.qdd, load_inputs_of(s), *out);
    return out;
}

// Derivatives of mb_residual by complex step: [11*i + j] = d residual_i / d (q or qdot)_j.
inline void complex_step_jacobians(const params_t& p, const mb_state& s, double dq[121],
                                   double dqdot[121]) {
    for (int j = 0; j < 11; ++j) {
        double e[11] = {};
        e[j] = 1.0;
        auto a = complex_equations(p, s, e, nullptr);
        auto b = complex_equations(p, s, nullptr, e);
        for (int i = 0; i < 11; ++i) {
            dq[11 * i + j] = a->residual[i].imag() / complex_step;
            dqdot[11 * i + j] = b->residual[i].imag() / complex_step;
        }
    }
}

}  // namespace mbtest

// Activation and contraction dynamics of the Hill-type muscles, and the per-call muscle loop.
//
// The activation residual and the contraction are written once as templates on the scalar
// type. The module uses them with double; the tests instantiate them with
// std::complex<double> to check every derivative output against complex-step derivatives of
// the very operations performed here. Branch tests look at the real part only (std::real).
#pragma once

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

#include "model.hpp"

namespace qiv3 {

constexpr double elastic_linear_stiffness = 10.0;
constexpr double ce_damping = 0.001;

// Per-call results of the muscle loop, entry m for muscle m (valid for m < n_muscles).
struct muscle_results {
    double activation_residual[max_muscles];
    double act_dres_da[max_muscles];     // only with derivative_flag
    double act_dres_dadot[max_muscles];  // only with derivative_flag
    double act_dres_du[max_muscles];     // only with derivative_flag
    double path_length[max_muscles];
    double path_gradient[max_muscles][n_dofs];
    double path_hessian[max_muscles][n_dofs * n_dofs];  // row-major
    double contraction_residual[max_muscles];
    double ce_dres_da[max_muscles];
    double ce_dres_dlce[max_muscles];
    double ce_dres_dlcedot[max_muscles];
    double ce_dres_dl[max_muscles];
    double muscle_force[max_muscles];
    double muscle_force_dl[max_muscles];
    double muscle_force_dlce[max_muscles];
};

// Outputs of muscle_contraction other than its return value.
struct contraction_outputs {
    double ce_dres_da;
    double ce_dres_dlce;
    double ce_dres_dlcedot;
    double ce_dres_dl;
    double muscle_force;
    double muscle_force_dl;
    double muscle_force_dlce;
};

// Contraction residual of one muscle at activation a, ce_length lce, its rate lcedot and path
// length L. Writes all seven outputs on every call.
double muscle_contraction(const muscle_properties& muscle, double a, double lce, double lcedot,
                          double L, contraction_outputs& out);

// The muscle loop over the loaded model's muscles: activation step, path polynomial,
// contraction. x and xdot hold n_states values, u n_muscles values. The three activation
// derivatives are written only with derivative_flag; everything else always.
void muscle_loop(const model_state& model, const double* x, const double* xdot, const double* u,
                 int derivative_flag, muscle_results& r);

// ---- scalar-generic bodies ------------------------------------------------------------------

// sin(pennopt): the value prepared with the record's programs, as long as pennopt still has the
// bits it was formed from, otherwise formed here. The same std::sin of the same double either way.
// Where doubles are evaluated in wider registers (x87), a value returned by std::sin need not be
// rounded as the stored one is, so there it is always formed here.
inline double pennation_height(const muscle_properties& muscle) {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    const polynomial_programs& p = muscle.programs;
    uint64_t now, then;
    std::memcpy(&now, &muscle.pennopt, sizeof now);
    std::memcpy(&then, &p.pennation_height_of, sizeof then);
    if (p.prepared && now == then) return p.pennation_height;
#endif
    return std::sin(muscle.pennopt);
}

// Activation residual adot - r*(u - a); r, the activation rate, is returned through `rate`.
template <class T>
inline T activation_residual_t(const muscle_properties& muscle, T a, T adot, T u, T& rate) {
    rate = u / muscle.tact + (1.0 - u) / muscle.tdeact;
    return adot - rate * (u - a);
}

// Out is any struct with the seven members of contraction_outputs, of type T.
// Every product and quotient is evaluated left to right as written, sums in the order written;
// do not regroup or fuse.
template <class T, class Out>
T muscle_contraction_t(const muscle_properties& muscle, T a, T lce, T lcedot, T L, Out& out) {
    using std::exp;
    using std::sqrt;

    // Pennation: the fibre keeps a constant height s.
    const double s = pennation_height(muscle);
    const T lf = sqrt(lce * lce + s * s);
    const T cos_pennation = lce / lf;
    const T dcos_pennation = s * s / lf / lf / lf;

    // Fibre velocity.
    const T v = lcedot * cos_pennation;
    const T dv_dlce = lcedot * dcos_pennation;

    // Force-length factor F1.
    const T g = (lf - 1.0) / muscle.fl_width;
    const T F1 = exp((-g) * g);
    const T dF1_dlf = ((-2.0) * g * F1) / muscle.fl_width;
    const T dF1_dlce = dF1_dlf * cos_pennation;

    // Force-velocity factor F2. The scale lambda (and its zero derivative) multiplies vmax and
    // fv_ecc_constant; w is the activation term it leaves behind, a signed zero for finite
    // values that still carries a NaN or infinite activation into ce_dres_da.
    const double lambda = 1.0;
    const double dlambda = 0.0;
    T F2, dF2_dv, w;
    if (std::real(v) < 0.0) {  // concentric; v = -0.0 and NaN take the eccentric branch
        const T D = lambda * muscle.vmax - v / muscle.fv_arel;
        F2 = (lambda * muscle.vmax + v) / D;
        dF2_dv = (1.0 + F2 / muscle.fv_arel) / D;
        w = ((-dlambda) * muscle.vmax * v * (1.0 + 1.0 / muscle.fv_arel)) / D / D;
    } else {
        const double k = lambda * muscle.fv_ecc_constant;
        const T D = v + k;
        F2 = (muscle.fv_gmax * v + k) / D;
        dF2_dv = (muscle.fv_gmax - F2) / D;
        w = dlambda * muscle.fv_ecc_constant * v * (1.0 - muscle.fv_gmax) / D / D;
    }
    const T dF2_dlcedot = dF2_dv * cos_pennation;
    const T dF2_dlce = dF2_dv * dv_dlce;

    // Parallel elastic element F3: linear throughout, quadratic term only when stretched.
    const double kP = elastic_linear_stiffness / muscle.fmax * muscle.lceopt;
    const T eP = lf - muscle.PEEslack;
    T F3 = kP * eP;
    T dF3_dlf = kP;
    if (std::real(eP) > 0.0) {
        F3 = F3 + muscle.pee_quad_stiffness * eP * eP;
        dF3_dlf = dF3_dlf + 2.0 * muscle.pee_quad_stiffness * eP;
    }
    const T dF3_dlce = dF3_dlf * cos_pennation;

    // Series elastic element F4, likewise.
    const double kS = elastic_linear_stiffness / muscle.fmax;
    const T eS = (L - lce * muscle.lceopt) - muscle.lslack;
    T F4 = kS * eS;
    T dF4_dlce = (-kS) * muscle.lceopt;
    T dF4_dL = kS;
    if (std::real(eS) > 0.0) {
        F4 = F4 + muscle.see_quad_stiffness * eS * eS;
        dF4_dlce = dF4_dlce - 2.0 * muscle.see_quad_stiffness * muscle.lceopt * eS;
        dF4_dL = dF4_dL + 2.0 * muscle.see_quad_stiffness * eS;
    }

    // Force balance between the tendon and the fibre along the line of action.
    const T H = a * F1 * F2 + F3;
    const T residual = (F4 - H * cos_pennation) - ce_damping * lcedot;

    out.ce_dres_da = -(F1 * F2 + a * F1 * w) * cos_pennation;
    out.ce_dres_dlce = (dF4_dlce - (a * (dF1_dlce * F2 + F1 * dF2_dlce) + dF3_dlce) * cos_pennation)
                       - H * dcos_pennation;
    out.ce_dres_dlcedot = (-a) * F1 * dF2_dlcedot * cos_pennation - ce_damping;
    out.ce_dres_dl = dF4_dL;
    out.muscle_force = muscle.fmax * F4;
    out.muscle_force_dl = muscle.fmax * dF4_dL;
    out.muscle_force_dlce = muscle.fmax * dF4_dlce;
    return residual;
}

}  // namespace qiv3

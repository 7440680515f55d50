/*
 * Runs the per-muscle chain for each muscle of the loaded model in turn: activation residual, then
 * path polynomial, then contraction residual, all written into muscle_results. The path length
 * feeds the contraction, and the contraction's seven outputs are copied out field by field.
 */
#include "muscle.hpp"

#include "muscle_path.hpp"

namespace qiv3 {

double muscle_contraction(const muscle_properties& muscle, double a, double lce, double lcedot,
                          double L, contraction_outputs& out) {
    return muscle_contraction_t<double>(muscle, a, lce, lcedot, L, out);
}

void muscle_loop(const model_state& model, const double* x, const double* xdot, const double* u,
                 int derivative_flag, muscle_results& r) {
    const int n_muscles = model.n_muscles;
    const int activation_start = state_activation(n_muscles);
    // Formed once from x and shared by every muscle; eval_path_polynomial reads it to find the
    // angles of exactly 0.0.
    const int zero_angles = zero_angle_mask(x);
    for (int m = 0; m < n_muscles; ++m) {
        const muscle_properties& muscle = model.muscles[m];

        // Activation dynamics.
        const double a = x[activation_start + m];
        const double um = u[m];
        double rate;
        r.activation_residual[m] = activation_residual_t<double>(muscle, a, xdot[activation_start + m], um, rate);
        if (derivative_flag) {
            r.act_dres_da[m] = rate;
            r.act_dres_dadot[m] = 1.0;
            // Derivative in u of adot - rate*(u - a): -rate, minus the rate's own derivative in u
            // (1/tact - 1/tdeact) times (u - a).
            r.act_dres_du[m] = (-rate) - (1.0 / muscle.tact - 1.0 / muscle.tdeact) * (um - a);
        }

        // Path geometry; gradient and Hessian are always formed.
        r.path_length[m] = eval_path_polynomial(muscle, x, zero_angles, r.path_gradient[m], r.path_hessian[m]);

        // Contraction dynamics.
        contraction_outputs c;
        r.contraction_residual[m] = muscle_contraction(muscle, a, x[state_ce_length + m],
                                                       xdot[state_ce_length + m], r.path_length[m], c);
        r.ce_dres_da[m] = c.ce_dres_da;
        r.ce_dres_dlce[m] = c.ce_dres_dlce;
        r.ce_dres_dlcedot[m] = c.ce_dres_dlcedot;
        r.ce_dres_dl[m] = c.ce_dres_dl;
        r.muscle_force[m] = c.muscle_force;
        r.muscle_force_dl[m] = c.muscle_force_dl;
        r.muscle_force_dlce[m] = c.muscle_force_dlce;
    }
}

}  // namespace qiv3

// Weak stand-ins for module functions that may not be linked in yet, so that the fuzz target
// builds at every stage of the module. A real definition, once its file defines it, takes
// precedence at link time and this one is dropped.
//
// The stand-in reads every element its contract lets it read, so a caller passing a buffer that
// is too short still shows up under AddressSanitizer, and writes every element of every output.
#include "multibody/multibody_dynamics.hpp"

namespace qiv3 {

namespace {
double sum(const double* p, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + p[i];
    return s;
}
void fill(double* p, int n, double base) {
    for (int i = 0; i < n; ++i) p[i] = base + 0.001 * i;
}
}  // namespace

__attribute__((weak)) void multibody_dynamics(const double* params, const double* q, const double* qdot,
                                              const double* qdd, const double* M, const double* exF,
#ifndef QIV3_32BIT
                                              const double* handF,
#endif
                                              double* mb_residual, double* mb_dres_dq, double* mb_dres_dqdot,
                                              double* mb_dres_dqdd, double* mb_gh_force,
                                              double* scapula_contact_forces, double* scapula_contact_values,
                                              double* scapula_contact_points, double* visualization_frames,
                                              double* yzy_angles) {
    double s = sum(params, 174) + sum(q, 11) + sum(qdot, 11) + sum(qdd, 11) + sum(M, 3) + sum(exF, 2);
#ifndef QIV3_32BIT
    s = s + sum(handF, 3);
#endif
    const double base = s - s;  // 0, or NaN when any input is not finite
    fill(mb_residual, 11, base);
    fill(mb_dres_dq, 121, base);
    fill(mb_dres_dqdot, 121, base);
    fill(mb_dres_dqdd, 121, base);
    fill(mb_gh_force, 3, base);
    fill(scapula_contact_forces, 6, base);
    fill(scapula_contact_values, 2, base);
    fill(scapula_contact_points, 6, base);
    fill(visualization_frames, 13 * 12, base);
    fill(yzy_angles, 3, base);
}

}  // namespace qiv3

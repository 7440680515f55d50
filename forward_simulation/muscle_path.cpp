#include "muscle_path.hpp"

#include <cmath>

namespace qiv3 {

double eval_path_polynomial(const muscle_properties& muscle, const double* q, double* G, double* H) {
    return eval_path_polynomial_t<double>(muscle, q, G, H);
}

namespace {
// Sum of one GH direction polynomial over the muscle's path DOFs.
double direction_component(const muscle_properties& muscle, int count, const double* coefs,
                           const int32_t (*params)[max_path_dofs], const double* q) {
    double qp[max_path_dofs];
    for (int j = 0; j < muscle.dof_count; ++j) qp[j] = q[muscle.dof_indeces[j]];
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum = sum + path_term(coefs[i], params[i], qp, muscle.dof_count);
    return sum;
}
}  // namespace

void gh_force_direction(const muscle_properties& muscle, const double* q, double* direction) {
    direction[0] = direction_component(muscle, muscle.xparam_count, muscle.xcoefs, muscle.xparams, q);
    direction[1] = direction_component(muscle, muscle.yparam_count, muscle.ycoefs, muscle.yparams, q);
    direction[2] = direction_component(muscle, muscle.zparam_count, muscle.zcoefs, muscle.zparams, q);
    normalize_vector(&direction[0], &direction[1], &direction[2]);
}

void normalize_vector(double* a1, double* a2, double* a3) {
    const double s = std::sqrt((*a1 * *a1 + *a2 * *a2) + *a3 * *a3);
    // Three divisions, not one reciprocal and three products: the rounding differs.
    *a1 = *a1 / s;
    *a2 = *a2 / s;
    *a3 = *a3 / s;
}

}  // namespace qiv3

#include "model.hpp"

#include "gh_direction.hpp"
#include "muscle_path.hpp"

namespace qiv3 {

int32_t initialized = 0;
const double zero_vector[max_states] = {};

namespace {
// Two complete models: the one in use and the staging copy. Static storage, zero at load.
model_state model_storage[2];
int current_index = 0;
}  // namespace

const model_state& model() { return model_storage[current_index]; }

model_state& staging_model() { return model_storage[1 - current_index]; }

void prepare_path_polynomials(model_state& model) {
    for (int m = 0; m < model.n_muscles; ++m) {
        muscle_properties& muscle = model.muscles[m];
        prepare_muscle_programs(muscle);
        if (muscle.crossesGH == 1) prepare_direction_values(muscle);
    }
    prepare_direction_program(model);
    prepare_dof_muscle_lists(model);
}

void commit_staging_model() {
    prepare_path_polynomials(model_storage[1 - current_index]);
    current_index = 1 - current_index;
    initialized = 1;
}

}  // namespace qiv3

// Making a model current prepares its programs without taking memory from the heap: the module
// holds everything in static storage, and a host may call it where allocation is unwelcome.
// The global operator new of this test program (the benchmarks' counter) counts every allocation.
#include <gtest/gtest.h>

#include <memory>

#include "allocation_counter.hpp"
#include "muscle_fixture.hpp"
#include "muscle_path.hpp"

using qiv3_support::allocations;

namespace {

using namespace qiv3;
using namespace qiv3_test;

// 200 GH-crossing muscles whose direction sums differ in degree and length, so that the sums
// are reordered for pairing.
TEST(Preparation, AModelOfTheLargestSizeIsPreparedWithoutAllocating) {
    auto model = std::make_unique<model_state>();
    model->n_muscles = max_muscles;
    model->n_states = 22 + 2 * max_muscles;
    for (int m = 0; m < max_muscles; ++m) {
        muscle_properties& mu = model->muscles[m];
        mu = make_muscle({}, {m % 11, (m + 3) % 11}, {{0.2, {0, 0}}, {0.01, {1, 1}}});
        mu.crossesGH = 1;
        int32_t* counts[3] = {&mu.xparam_count, &mu.yparam_count, &mu.zparam_count};
        double* coefs[3] = {mu.xcoefs, mu.ycoefs, mu.zcoefs};
        int32_t(*params[3])[max_path_dofs] = {mu.xparams, mu.yparams, mu.zparams};
        for (int c = 0; c < 3; ++c) {
            *counts[c] = 1 + (7 * m + c) % 12;
            for (int i = 0; i < *counts[c]; ++i) {
                coefs[c][i] = 0.1 * (i + 1);
                params[c][i][0] = (m + i + c) % 4;
                params[c][i][1] = (m * c + i) % 3;
            }
        }
    }
    const long before = allocations;
    prepare_path_polynomials(*model);
    EXPECT_EQ(allocations - before, 0);
    EXPECT_TRUE(model->directions.prepared);
    EXPECT_EQ(model->directions.pair_count, 3 * max_muscles / 2);
}

}  // namespace

// A read-only copy of a sparse host array, with the checks that every sparse result must pass:
// column starts from 0, non-decreasing, within capacity; row indices in range and increasing.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "mex.h"

namespace qiv3_test {

struct sparse_view {
    size_t rows, cols, nzmax;
    std::vector<size_t> ir, jc;
    std::vector<double> pr;
    explicit sparse_view(const mxArray* a)
        : rows(mxGetM(a)), cols(mxGetN(a)), nzmax(static_cast<size_t>(mxGetNzmax(a))) {
        EXPECT_TRUE(mxIsSparse(a));
        for (size_t c = 0; c <= cols; ++c) jc.push_back(static_cast<size_t>(mxGetJc(a)[c]));
        for (size_t k = 0; k < jc.back(); ++k) {
            ir.push_back(static_cast<size_t>(mxGetIr(a)[k]));
            pr.push_back(mxGetPr(a)[k]);
        }
    }
    size_t nnz() const { return jc.back(); }
    // the matrix in full, column-major
    std::vector<double> dense() const {
        std::vector<double> d(rows * cols, 0.0);
        for (size_t c = 0; c < cols; ++c)
            for (size_t k = jc[c]; k < jc[c + 1]; ++k) d[c * rows + ir[k]] = pr[k];
        return d;
    }
    // the stored value at (r, c), or nullptr when nothing is stored there
    const double* at(size_t r, size_t c) const {
        for (size_t k = jc[c]; k < jc[c + 1]; ++k)
            if (ir[k] == r) return &pr[k];
        return nullptr;
    }
    void expect_well_formed() const {
        EXPECT_EQ(jc.front(), 0u);
        EXPECT_LE(nnz(), nzmax);
        for (size_t c = 0; c < cols; ++c) {
            EXPECT_LE(jc[c], jc[c + 1]);
            for (size_t k = jc[c]; k + 1 < jc[c + 1]; ++k) EXPECT_LT(ir[k], ir[k + 1]) << "column " << c;
            for (size_t k = jc[c]; k < jc[c + 1]; ++k) EXPECT_LT(ir[k], rows);
        }
    }
};

}  // namespace qiv3_test

// What the module promises whatever it is handed: every command, every input position and every
// model field given arrays of every odd kind. A refused call fills no output slot and leaves no
// host array or string behind, a refused model leaves the model in use answering exactly as
// before, and nothing reads or writes past an array (run under the sanitizers in CI). The fuzz
// target (fuzz/) checks the same promises on arbitrary sequences; cases it finds are kept here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixture_model.hpp"
#include "host_testing.hpp"
#include "mex.h"

namespace {

using namespace qiv3_test;
using qiv3_host::array_ptr;
using qiv3_host::call_result;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

struct odd_array {
    const char* name;
    std::function<mxArray*()> make;
};

mxArray* numeric(mxClassID id, std::vector<mwSize> dims, mxComplexity c = mxREAL) {
    return mxCreateNumericArray(static_cast<mwSize>(dims.size()), dims.data(), id, c);
}
mxArray* filled(double v, size_t m, size_t n) {
    mxArray* a = mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), mxREAL);
    for (size_t i = 0; i < m * n; ++i) mxGetPr(a)[i] = v;
    return a;
}

// Arrays of every kind the host knows, in the shapes a user can make by mistake.
std::vector<odd_array> odd_arrays() {
    return {
        {"single 3x1", [] { return numeric(mxSINGLE_CLASS, {3, 1}); }},
        {"int32 3x1", [] { return numeric(mxINT32_CLASS, {3, 1}); }},
        {"logical 3x1", [] { return mxCreateLogicalMatrix(3, 1); }},
        {"char row", [] { return mxCreateString("Dynamics"); }},
        {"char 2 rows", [] {
             const char* rows[2] = {"LCEopt", "Limits"};
             return mxCreateCharMatrixFromStrings(2, rows);
         }},
        {"char 0x0", [] { return numeric(mxCHAR_CLASS, {0, 0}); }},
        {"double 0x0", [] { return mxCreateDoubleMatrix(0, 0, mxREAL); }},
        {"double 1x0", [] { return mxCreateDoubleMatrix(1, 0, mxREAL); }},
        {"double 1x1x3", [] { return numeric(mxDOUBLE_CLASS, {1, 1, 3}); }},
        {"double 2x0x3", [] { return numeric(mxDOUBLE_CLASS, {2, 0, 3}); }},
        {"complex 3x1", [] { return mxCreateDoubleMatrix(3, 1, mxCOMPLEX); }},
        {"sparse 3x1, nothing stored", [] { return make_sparse(3, 1, {}); }},
        {"sparse 3x1, entry in row 3", [] { return make_sparse(3, 1, {{2, 0, 5.0}}); }},
        {"sparse 1x1 complex", [] { return mxCreateSparse(1, 1, 1, mxCOMPLEX); }},
        {"cell 0x0", [] { return mxCreateCellMatrix(0, 0); }},
        {"cell {1}", [] {
             mxArray* c = mxCreateCellMatrix(1, 1);
             mxSetCell(c, 0, mxCreateDoubleScalar(1.0));
             return c;
         }},
        {"cell with an unset element", [] { return mxCreateCellMatrix(1, 2); }},
        {"struct 1x2", [] {
             const char* f[1] = {"name"};
             return mxCreateStructMatrix(1, 2, 1, f);
         }},
        {"struct 0x0", [] { return mxCreateStructMatrix(0, 0, 0, nullptr); }},
        {"struct without fields", [] { return mxCreateStructMatrix(1, 1, 0, nullptr); }},
        {"NaN", [] { return mxCreateDoubleScalar(nan); }},
        {"-Inf", [] { return mxCreateDoubleScalar(-inf); }},
        {"-1", [] { return mxCreateDoubleScalar(-1.0); }},
        {"1e10", [] { return mxCreateDoubleScalar(1e10); }},
        {"NaN 3x3", [] { return filled(nan, 3, 3); }},
        {"Inf 80x1", [] { return filled(inf, 80, 1); }},
    };
}

// Everything the model in use answers, as bytes, so that two answers compare bitwise (a NaN equal
// to the same NaN).
std::string answers(int n) {
    std::string s;
    auto add = [&s](const call_result& r) {
        if (r.failed) {
            s += "failed: " + r.error + "\n";
            return;
        }
        for (const auto& out : r.outputs) {
            const mxArray* a = out.get();
            if (!a) continue;
            const size_t m = mxGetM(a), cols = mxGetN(a);
            s += std::to_string(m) + "x" + std::to_string(cols) + ":";
            if (mxIsChar(a)) {
                s.append(static_cast<const char*>(mxGetData(a)), m * cols);
            } else if (mxIsSparse(a)) {
                const size_t nnz = static_cast<size_t>(mxGetJc(a)[cols]);
                s.append(reinterpret_cast<const char*>(mxGetJc(a)), (cols + 1) * sizeof(mwIndex));
                s.append(reinterpret_cast<const char*>(mxGetIr(a)), nnz * sizeof(mwIndex));
                s.append(reinterpret_cast<const char*>(mxGetPr(a)), nnz * sizeof(double));
            } else {
                s.append(reinterpret_cast<const char*>(mxGetPr(a)), m * cols * sizeof(double));
            }
            s += "\n";
        }
    };
    for (const char* c : {"LCEopt", "SEEslack", "MuscleMass", "Limits"}) add(qiv3_host::call(1, c));
    for (int m = 1; m <= n; ++m) {
        array_ptr k = qiv3_host::make_scalar(m);
        add(qiv3_host::call(1, "Musclename", {k.get()}));
        add(qiv3_host::call(1, "crossGH", {k.get()}));
    }
    std::vector<double> x(static_cast<size_t>(22 + 2 * n));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3 + 0.01 * static_cast<double>(i);
    array_ptr xa = qiv3_host::make_column(x), ua = qiv3_host::make_column(std::vector<double>(static_cast<size_t>(n), 0.2));
    array_ptr M = qiv3_host::make_column({1, 2, 3, 4, 5}), exF = qiv3_host::make_column({0.1, -2}),
              handF = qiv3_host::make_column({1, 2, 3});
    add(qiv3_host::call(7, "Dynamics", {xa.get(), xa.get(), ua.get(), M.get(), exF.get(), handF.get()}));
    for (const char* c : {"Momentarms", "Visualization"}) add(qiv3_host::call(1, c, {xa.get()}));
    return s;
}

// The promises of one call, whatever it was given.
void expect_call_promises(const call_result& r, size_t arrays_before, const std::string& what) {
    SCOPED_TRACE(what + (r.failed ? " -> " + r.error : " -> accepted"));
    const qiv3_host::call_audit audit = qiv3_host::last_call_audit();
    EXPECT_EQ(qiv3_host::live_strings(), 0u);
    if (r.failed) {
        EXPECT_EQ(audit.slots_filled, 0u) << "a refused call filled an output slot";
        EXPECT_FALSE(r.error.empty());
    } else {
        EXPECT_EQ(audit.arrays_created, audit.slots_filled) << "created arrays it did not return";
    }
    size_t returned = 0;
    for (const auto& out : r.outputs) {
        if (!out) continue;
        ++returned;
        const mxArray* a = out.get();
        if (!mxIsSparse(a)) continue;
        const mwIndex* jc = mxGetJc(a);
        const mwIndex* ir = mxGetIr(a);
        const size_t cols = mxGetN(a);
        EXPECT_EQ(jc[0], 0u);
        EXPECT_LE(static_cast<size_t>(jc[cols]), static_cast<size_t>(mxGetNzmax(a)));
        for (size_t c = 0; c < cols; ++c) {
            EXPECT_LE(jc[c], jc[c + 1]);
            const size_t first = static_cast<size_t>(jc[c]), end = static_cast<size_t>(jc[c + 1]);
            for (size_t k = first; k < end; ++k) {
                EXPECT_LT(static_cast<size_t>(ir[k]), mxGetM(a));
                if (k > first) {
                    EXPECT_LT(ir[k - 1], ir[k]);
                }
            }
        }
    }
    EXPECT_EQ(qiv3_host::live_arrays(), arrays_before + returned) << "host arrays left behind";
}

TEST(Robustness, OddArrayInEveryInputOfEveryCommand) {
    const int n = 3;
    ASSERT_FALSE(initialize(make_model(n)).failed);
    const std::string before = answers(n);
    const std::vector<odd_array> odd = odd_arrays();

    // Inputs of the right form for "Dynamics" in every position; one of them is replaced.
    std::vector<array_ptr> good;
    good.push_back(qiv3_host::make_column(std::vector<double>(22 + 2 * n, 0.1)));
    good.push_back(qiv3_host::make_column(std::vector<double>(22 + 2 * n, 0.0)));
    good.push_back(qiv3_host::make_column(std::vector<double>(n, 0.5)));
    good.push_back(qiv3_host::make_column(std::vector<double>(5, 0.0)));
    good.push_back(qiv3_host::make_column({0.1, 1.0}));
    good.push_back(qiv3_host::make_column({0.0, 0.0, 1.0}));
    good.push_back(qiv3_host::make_scalar(1.0));

    const char* commands[] = {"Initialize", "Dynamics", "LCEopt", "SEEslack", "MuscleMass", "Limits",
                              "Musclename", "crossGH", "Jointmoments", "Muscleforces", "Musclelengths",
                              "Momentarms", "Visualization", "Scapulacontact"};
    for (const char* command : commands) {
        array_ptr cmd = qiv3_host::make_string(command);
        for (size_t nrhs = 2; nrhs <= 8; ++nrhs) {
            for (size_t position = 1; position < nrhs; ++position) {
                for (const odd_array& o : odd) {
                    for (int nlhs : {0, 1, 7}) {
                        array_ptr bad(o.make());
                        std::vector<const mxArray*> inputs{cmd.get()};
                        for (size_t k = 1; k < nrhs; ++k) inputs.push_back(k == position ? bad.get() : good[k - 1].get());
                        const size_t arrays_before = qiv3_host::live_arrays();
                        call_result r = qiv3_host::call(nlhs, inputs);
                        expect_call_promises(r, arrays_before,
                                             std::string(command) + " input " + std::to_string(position + 1) + " of " +
                                                 std::to_string(nrhs) + " " + o.name + ", nlhs " + std::to_string(nlhs));
                        if (r.failed && std::strcmp(command, "Initialize") == 0 && nlhs == 7) {
                            ASSERT_EQ(answers(n), before) << "a refused model changed the model in use: " << o.name;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(answers(n), before);
}

// Every place of the model (each field of the struct, of every joint, segment, DOF and muscle,
// and every cell) given every odd array, and every field removed.
// A place is the path of child indices from the root (fields of a record, items of cells).
using place = std::vector<size_t>;

void collect_places(const mx_value& v, place& path, std::vector<place>& places) {
    const size_t children = v.k == mx_value::kind::record ? v.fields.size()
                            : v.k == mx_value::kind::cells ? v.items.size()
                                                          : 0;
    for (size_t i = 0; i < children; ++i) {
        path.push_back(i);
        places.push_back(path);
        collect_places(v.k == mx_value::kind::record ? v.fields[i].second : v.items[i], path, places);
        path.pop_back();
    }
}

mx_value& at(mx_value& v, const place& path) {
    mx_value* t = &v;
    for (size_t i : path) t = t->k == mx_value::kind::record ? &t->fields[i].second : &t->items[i];
    return *t;
}

TEST(Robustness, OddArrayInEveryPlaceOfTheModel) {
    const int n = 3;
    mx_value in_use = make_model(n);
    for (int m = 1; m <= n; ++m) in_use["muscles"].cell(static_cast<size_t>(m))["lceopt"] = num(0.5 + m);
    ASSERT_FALSE(initialize(in_use).failed);
    const std::string before = answers(n);

    const mx_value pristine = make_model(n);
    std::vector<place> places;
    place path;
    collect_places(pristine, path, places);
    ASSERT_GT(places.size(), 150u);
    std::vector<odd_array> odd = odd_arrays();
    odd.push_back({"unset", [] { return static_cast<mxArray*>(nullptr); }});
    for (size_t p = 0; p < places.size(); ++p) {
        for (const odd_array& o : odd) {
            mx_value changed = pristine;
            at(changed, places[p]) = custom(o.make);
            array_ptr model = changed.build();
            const size_t arrays_before = qiv3_host::live_arrays();
            call_result r = qiv3_host::call(0, "Initialize", {model.get()});
            expect_call_promises(r, arrays_before, "place " + std::to_string(p) + " " + o.name);
            if (r.failed) {
                ASSERT_EQ(answers(n), before) << "a refused model changed the model in use: place " << p << " " << o.name;
            } else {
                ASSERT_FALSE(initialize(in_use).failed);
            }
        }
    }
}

// A path exponent is applied by repeated multiplication, so a model whose exponents are near the
// top of the 32-bit range makes every command that evaluates the path take seconds per exponent
// (2e9 multiplications each; up to 70 terms x 11 positions x 200 muscles, and a MEX call cannot
// be interrupted, so the user's session hangs). Loading accepts such a model today. Enable once
// loading bounds the exponents (or the evaluation no longer depends on their size).
TEST(Robustness, PathExponentsThatWouldHangTheSessionAreRefused) {
    mx_value model = make_model(1);
    model["muscles"].cell(1)["lparams"] = matrix(3, 2, {0, 1, 1, 0, 0, 2147483647.0});
    auto r = initialize(model);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Initialize: Exponent in this field is larger than 1000.");
    model["muscles"].cell(1)["lparams"] = matrix(3, 2, {0, 1, 1, 0, 0, 1000.0});
    EXPECT_FALSE(initialize(model).failed);
}

}  // namespace

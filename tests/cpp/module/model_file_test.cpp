// Model files: the JSON-to-host-array mapping of the test loader, the layout of the shipped
// model files, and that each of them loads in the module.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_testing.hpp"
#include "model_file.hpp"

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;
using qiv3_host::load_model_file;
using qiv3_host::model_from_json;
using qiv3_host::model_path;
using json = nlohmann::json;

// Copies all M*N real values in the array's column-major storage order, so the 2 x 2 matrix [[2,
// 0], [1, 1]] comes back as {2, 1, 0, 1}.
std::vector<double> values_of(const mxArray* a) {
    const double* p = mxGetPr(a);
    return std::vector<double>(p, p + mxGetM(a) * mxGetN(a));
}

std::string text_of(const mxArray* a) {
    // The buffer holds M*N characters plus one for the terminating zero that mxGetString writes;
    // for the 14-character "deltoid_middle" that is 15 slots.
    std::vector<char> buffer(mxGetM(a) * mxGetN(a) + 1);
    mxGetString(a, buffer.data(), static_cast<mwSize>(buffer.size()));
    return buffer.data();
}

// The value of field "v" after building {"v": <text>}.
struct built_field {
    // Owns the whole built model; v points into it and stays valid only while model is alive.
    array_ptr model;
    const mxArray* v;
};
// Wraps the value text in a one-field object, because model_from_json refuses a top-level array
// (the last refused case below). It returns the owner together with the field so the field is not
// released with the model.
built_field build_field(const std::string& value_text) {
    array_ptr model = model_from_json(json::parse("{\"v\": " + value_text + "}"));
    const mxArray* v = mxGetField(model.get(), 0, "v");
    // Moving the owner keeps the same mxArray, so v still points into it.
    return {std::move(model), v};
}

TEST(ModelFile, NumericValuesMapToDoubleArrays) {
    struct numeric_case {
        const char* json;
        size_t rows, cols;
        std::vector<double> column_major;
    };
    // A flat list becomes a column and nested lists become rows, so [[1, 2, 3], [4, 5, 6]] is 2 x
    // 3 and is stored as 1, 4, 2, 5, 3, 6. Both null and [] give a 0 x 0 array.
    const numeric_case cases[] = {
        {"2.5", 1, 1, {2.5}},
        {"true", 1, 1, {1.0}},
        {"[1, 2, 3]", 3, 1, {1, 2, 3}},
        {"[7]", 1, 1, {7}},
        // outer array = rows: the worked example of the exponent addressing
        {"[[2, 0], [1, 1]]", 2, 2, {2, 1, 0, 1}},
        {"[[1, 2, 3], [4, 5, 6]]", 2, 3, {1, 4, 2, 5, 3, 6}},
        {"[[0, 1, 2]]", 1, 3, {0, 1, 2}},   // one term over three path DOFs
        {"[[1], [2]]", 2, 1, {1, 2}},        // two terms over one path DOF
        {"[[5]]", 1, 1, {5}},
        {"[[], []]", 2, 0, {}},              // terms over no path DOF
        {"[]", 0, 0, {}},
        {"null", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        built_field f = build_field(c.json);
        // ASSERT returns from the whole test, so a missing field skips the remaining cases rather
        // than reading through a null pointer.
        ASSERT_NE(f.v, nullptr);
        EXPECT_TRUE(mxIsDouble(f.v));
        EXPECT_FALSE(mxIsComplex(f.v));
        // Every numeric result, empty ones included, is a two-dimensional real double array.
        EXPECT_EQ(mxGetNumberOfDimensions(f.v), 2u);
        EXPECT_EQ(mxGetM(f.v), c.rows);
        EXPECT_EQ(mxGetN(f.v), c.cols);
        EXPECT_EQ(values_of(f.v), c.column_major);
    }
}

TEST(ModelFile, TextObjectsAndArraysOfObjects) {
    built_field s = build_field("\"deltoid_middle\"");
    EXPECT_TRUE(mxIsChar(s.v));
    EXPECT_EQ(mxGetM(s.v), 1u);
    // Text becomes a 1 x N char row, with N the character count.
    EXPECT_EQ(mxGetN(s.v), 14u);
    EXPECT_EQ(text_of(s.v), "deltoid_middle");

    built_field empty = build_field("\"\"");  // as Octave's jsondecode gives it
    EXPECT_TRUE(mxIsChar(empty.v));
    // Only the element count is checked, not which dimension is zero.
    EXPECT_EQ(mxGetM(empty.v) * mxGetN(empty.v), 0u);

    built_field obj = build_field("{\"a\": 1, \"b\": [1, 2]}");
    ASSERT_TRUE(mxIsStruct(obj.v));
    EXPECT_EQ(mxGetM(obj.v), 1u);
    EXPECT_EQ(mxGetN(obj.v), 1u);
    // An object becomes a 1 x 1 struct whose fields follow the same mapping, so b is a 2 x 1
    // column read back as {1, 2}.
    EXPECT_EQ(values_of(mxGetField(obj.v, 0, "b")), (std::vector<double>{1, 2}));

    // Objects with different fields (joints, muscles with and without GH fields) and empty
    // objects (unused segments) all become cells of 1 x 1 structs.
    built_field cells = build_field("[{\"location\": [1, 2, 3]}, {\"r1_axis\": [0, 0, 1]}, {}]");
    // The objects do not form a struct array, which would need equal field names. Each object is
    // its own 1 x 1 struct in a 1 x N cell row.
    ASSERT_TRUE(mxIsCell(cells.v));
    EXPECT_EQ(mxGetM(cells.v), 1u);
    EXPECT_EQ(mxGetN(cells.v), 3u);
    for (mwIndex i = 0; i < 3; ++i) {
        const mxArray* c = mxGetCell(cells.v, i);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(mxIsStruct(c));
        EXPECT_EQ(mxGetM(c) * mxGetN(c), 1u);
    }
    EXPECT_EQ(values_of(mxGetField(mxGetCell(cells.v, 1), 0, "r1_axis")), (std::vector<double>{0, 0, 1}));
    // The third cell came from {} and has no fields, so a name used by the first object gives null
    // there.
    EXPECT_EQ(mxGetField(mxGetCell(cells.v, 2), 0, "location"), nullptr);
}

TEST(ModelFile, RefusesWhatTheFormatCannotHold) {
    // Every text here is well-formed JSON, so the throw must come from the mapping in
    // model_from_json, not from json::parse.
    const char* const refused[] = {
        "{\"v\": [[1, 2], [3]]}",             // ragged matrix
        "{\"v\": [1, {\"a\": 1}]}",           // numbers and objects mixed
        "{\"v\": [1, [2, 3]]}",               // numbers and arrays mixed
        "{\"v\": [[[1, 2], [3, 4]]]}",        // three levels of nesting
        "{\"v\": [[1, \"a\"]]}",              // text in a matrix
        "[1, 2, 3]",                          // a model is an object
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(model_from_json(json::parse(text)), std::runtime_error);
    }
    // A missing file also surfaces as std::runtime_error.
    EXPECT_THROW(load_model_file(model_path("no_such_model.json")), std::runtime_error);
}

TEST(ModelFile, BuildingAndReleasingLeavesNoArrays) {
    // This is the baseline count of live host arrays. The loaded model must add arrays while
    // alive, and the count must return exactly to the baseline when array_ptr releases it at the
    // end of the block.
    const size_t before = qiv3_host::live_arrays();
    {
        array_ptr model = load_model_file(model_path("example.json"));
        EXPECT_GT(qiv3_host::live_arrays(), before);
    }
    EXPECT_EQ(qiv3_host::live_arrays(), before);
    // A build that throws part-way must still release whatever it had already built, so the count
    // is back at the baseline after the exception.
    EXPECT_THROW(model_from_json(json::parse("{\"ok\": [1, 2], \"bad\": [[1], [2, 3]]}")), std::runtime_error);
    EXPECT_EQ(qiv3_host::live_arrays(), before);
}

// What "Initialize" reads, in the shapes the file format promises.
void check_model_layout(const mxArray* model, const nlohmann::ordered_json& file) {
    ASSERT_TRUE(mxIsStruct(model));
    // Each of these 3-vectors must arrive as a 3 x 1 column, the shape a flat list of three
    // numbers maps to.
    for (const char* name : {"gravity", "thorax_radii", "thorax_center", "TSprojection", "AIprojection",
                             "conoid_origin", "conoid_insertion"}) {
        const mxArray* v = mxGetField(model, 0, name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(mxGetM(v), 3u) << name;
        EXPECT_EQ(mxGetN(v), 1u) << name;
    }
    EXPECT_EQ(values_of(mxGetField(model, 0, "gravity")), (std::vector<double>{0, -9.81, 0}));
    EXPECT_EQ(values_of(mxGetField(model, 0, "nDofs")), std::vector<double>{11});
    EXPECT_EQ(values_of(mxGetField(model, 0, "nSegments")), std::vector<double>{14});

    const struct {
        const char* name;
        size_t cells;
    } cell_arrays[] = {{"joints", 13}, {"segments", 14}, {"dofs", 11}, {"muscles", file["muscles"].size()}};
    for (const auto& c : cell_arrays) {
        const mxArray* a = mxGetField(model, 0, c.name);
        ASSERT_NE(a, nullptr) << c.name;
        ASSERT_TRUE(mxIsCell(a)) << c.name;
        EXPECT_EQ(mxGetM(a), 1u) << c.name;
        EXPECT_EQ(mxGetN(a), c.cells) << c.name;
    }
    const mxArray* muscles = mxGetField(model, 0, "muscles");
    // nMus must agree with the number of muscle cells actually built.
    EXPECT_EQ(values_of(mxGetField(model, 0, "nMus")), std::vector<double>{double(mxGetN(muscles))});

    // Cell 10 of the segments (0-based) must carry a full 3 x 3 inertia, and DOF cell 9 a 2 x 1
    // range.
    const mxArray* humerus = mxGetCell(mxGetField(model, 0, "segments"), 10);
    const mxArray* inertia = mxGetField(humerus, 0, "inertia");
    EXPECT_EQ(mxGetM(inertia), 3u);
    EXPECT_EQ(mxGetN(inertia), 3u);
    const mxArray* range = mxGetField(mxGetCell(mxGetField(model, 0, "dofs"), 9), 0, "range");
    EXPECT_EQ(mxGetM(range), 2u);
    EXPECT_EQ(mxGetN(range), 1u);

    for (size_t m = 0; m < mxGetN(muscles); ++m) {
        SCOPED_TRACE("muscle " + std::to_string(m + 1));
        const mxArray* s = mxGetCell(muscles, m);
        const nlohmann::ordered_json& fm = file["muscles"][m];
        const mxArray* name = mxGetField(s, 0, "name");
        ASSERT_TRUE(name && mxIsChar(name));
        EXPECT_LE(mxGetN(name), 39u);
        EXPECT_EQ(text_of(name), fm["name"].get<std::string>());

        // dof_count is a 1 x 1 double converted to a count. There must be exactly that many
        // dof_indeces, each a 1-based DOF number from 1 to 11.
        const size_t dofs = static_cast<size_t>(values_of(mxGetField(s, 0, "dof_count"))[0]);
        const mxArray* indeces = mxGetField(s, 0, "dof_indeces");
        EXPECT_EQ(mxGetM(indeces) * mxGetN(indeces), dofs);
        for (double d : values_of(indeces)) {
            EXPECT_GE(d, 1.0);
            EXPECT_LE(d, 11.0);
        }
        // Only a crossesGH value of exactly 1 makes the x, y and z polynomials required. Otherwise
        // only the l polynomial is checked, and the xparams, yparams and zparams fields must be
        // absent.
        const bool gh = values_of(mxGetField(s, 0, "crossesGH"))[0] == 1.0;
        for (const char* p : {"l", "x", "y", "z"}) {
            const std::string prefix(p);
            if (prefix != "l" && !gh) {
                EXPECT_EQ(mxGetField(s, 0, (prefix + "params").c_str()), nullptr);
                continue;
            }
            // Each polynomial has param_count terms, at most 70, and one coefficient per term.
            const size_t terms = static_cast<size_t>(values_of(mxGetField(s, 0, (prefix + "param_count").c_str()))[0]);
            EXPECT_LE(terms, 70u);
            const mxArray* coefs = mxGetField(s, 0, (prefix + "coefs").c_str());
            const mxArray* params = mxGetField(s, 0, (prefix + "params").c_str());
            ASSERT_TRUE(coefs && params) << prefix;
            EXPECT_EQ(mxGetM(coefs) * mxGetN(coefs), terms) << prefix;
            if (terms == 0) continue;  // written as [], which loading never reads
            // one row per term, one column per path DOF; element (i, k) is the exponent of path
            // DOF k in term i, as the file writes it
            ASSERT_EQ(mxGetM(params), terms) << prefix;
            ASSERT_EQ(mxGetN(params), dofs) << prefix;
            const double* e = mxGetPr(params);
            const auto& rows = fm[prefix + "params"];
            // params is stored column-major as terms x dofs, so exponent (i, k) sits at e[i +
            // terms*k]. With 2 terms over 3 DOFs, term 1 and DOF 2 is e[1 + 2*2] = e[5], compared
            // with rows[1][2] of the file.
            for (size_t i = 0; i < terms; ++i)
                for (size_t k = 0; k < dofs; ++k) ASSERT_EQ(e[i + terms * k], rows[i][k].get<double>()) << prefix;
        }
    }
}

// Each TEST_P below runs once per file name listed in the instantiation further down.
class ShippedModel : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedModel, HasTheLayoutInitializeReads) {
    const std::string path = model_path(GetParam());
    array_ptr model = load_model_file(path);
    // The layout is checked against the JSON re-read from the same path, which supplies the muscle
    // count, names and exponents.
    check_model_layout(model.get(), qiv3_host::read_model_json(path));
}

TEST_P(ShippedModel, LoadsInTheModule) {
    const std::string path = model_path(GetParam());
    const auto file = qiv3_host::read_model_json(path);
    array_ptr model = load_model_file(path);
    // Later calls pass no model, so they rely on the state Initialize leaves in the module;
    // Initialize must come first.
    call_result init = call(0, "Initialize", {model.get()});
    ASSERT_FALSE(init.failed) << init.error;

    // A per-muscle query answers with the file's values, in file order.
    call_result lceopt = call(1, "LCEopt");
    ASSERT_FALSE(lceopt.failed) << lceopt.error;
    std::vector<double> expected;
    // Exact equality over the file's muscle order means the module returns each lceopt value
    // unchanged and unreordered.
    for (const auto& m : file["muscles"]) expected.push_back(m["lceopt"].get<double>());
    EXPECT_EQ(values_of(lceopt.out(0)), expected);
}

INSTANTIATE_TEST_SUITE_P(Models, ShippedModel,
                         ::testing::Values("example.json", "benchmark_138.json", "benchmark_200.json"),
                         [](const auto& info) {
                             // Test names must not contain a dot, so the name is cut at the first
                             // one: benchmark_138.json runs as benchmark_138.
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

TEST(ModelFile, EditedJsonBuildsTheEditedStruct) {
    // read_model_json gives an ordered_json that keeps the file's key order. Edits made to it show
    // up as-is in the built struct, and a removed key becomes a missing field rather than an
    // error.
    auto file = qiv3_host::read_model_json(model_path("example.json"));
    file.erase("gravity");
    // nMus is set to 3 without touching the muscles list, and the build still succeeds and stores
    // 3 as written.
    file["nMus"] = 3;
    file["muscles"][0]["lparam_count"] = 0;
    array_ptr model = model_from_json(file);
    EXPECT_EQ(mxGetField(model.get(), 0, "gravity"), nullptr);
    EXPECT_EQ(values_of(mxGetField(model.get(), 0, "nMus")), std::vector<double>{3});
    const mxArray* first = mxGetCell(mxGetField(model.get(), 0, "muscles"), 0);
    EXPECT_EQ(values_of(mxGetField(first, 0, "lparam_count")), std::vector<double>{0});

    // The sorted-key json type builds the same values (field order aside).
    array_ptr sorted = model_from_json(json::parse(file.dump()));
    EXPECT_EQ(mxGetField(sorted.get(), 0, "gravity"), nullptr);
    // Values match, although the sorted json type visits keys in a different order.
    EXPECT_EQ(values_of(mxGetField(sorted.get(), 0, "thorax_radii")),
              values_of(mxGetField(model.get(), 0, "thorax_radii")));
}

// The example model is meant to be simulated from its raised pose: every muscle is in force
// balance there at its optimal fibre length with activation 0.05, and nothing is NaN.
TEST(ModelFile, ExampleIsInMuscleForceBalanceAtItsRaisedPose) {
    const auto file = qiv3_host::read_model_json(model_path("example.json"));
    array_ptr model = load_model_file(model_path("example.json"));
    ASSERT_FALSE(call(0, "Initialize", {model.get()}).failed);
    const size_t n = file["muscles"].size();
    // State layout: 11 positions, 11 velocities, then n fibre lengths at 22 + m and n activations
    // at 22 + n + m, giving 22 + 2n entries in all.
    std::vector<double> x(22 + 2 * n, 0.0), u(n, 0.05);
    for (size_t d = 0; d < 11; ++d) x[d] = file["raised_pose"][d].get<double>();
    for (size_t m = 0; m < n; ++m) {
        // 1.0 is the optimal fibre length the force balance is stated for.
        x[22 + m] = 1.0;
        x[22 + n + m] = 0.05;
    }
    array_ptr xa = qiv3_host::make_column(x);
    // xdot is all zero, so the returned residual reflects only the state and the controls u.
    array_ptr xdot = qiv3_host::make_column(std::vector<double>(x.size(), 0.0));
    array_ptr ua = qiv3_host::make_column(u);
    call_result r = call(1, "Dynamics", {xa.get(), xdot.get(), ua.get()});
    ASSERT_FALSE(r.failed) << r.error;
    const std::vector<double> f = values_of(r.out(0));
    ASSERT_EQ(f.size(), x.size());
    for (double v : f) EXPECT_TRUE(std::isfinite(v));
    // Only the fibre-length rows 22 to 22 + n - 1 must vanish, within 1e-3; every other row need
    // only be finite.
    for (size_t m = 0; m < n; ++m) EXPECT_LT(std::fabs(f[22 + m]), 1e-3) << file["muscles"][m]["name"];
}

}  // namespace

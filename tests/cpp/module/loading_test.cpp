// "Initialize" through mexFunction: the banner, where every model value lands in the records, the
// refusals with their detail lines, and that a refused model never replaces the loaded one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixture_model.hpp"
#include "host_testing.hpp"
#include "model.hpp"

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;
using qiv3_host::make_scalar;
using namespace qiv3_test;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Every Initialize call prints this before any check, so each refused input below still shows it
// as its whole output.
const std::string banner =
    "*****************************************************\n"
    "*                      QIV3MEX                      *\n"
    "*****************************************************\n"
    "Initializing...\n";

const char* const field_message = "Valid field with this name not found in parameters structure.";
// This prefixed form is the message for the top-level cell-array fields joints, segments and dofs
// when missing or of the wrong type. Fields inside records use the plain form.
const char* const cell_field_message = "Initialize: Valid field with this name not found in parameters structure.";

// Reads the model records held by the module, which a successful Initialize replaces.
const qiv3::model_state& loaded() { return qiv3::model(); }

// ---- what a load prints and takes as input --------------------------------------------------

TEST(Initialize, BannerThenInputTests) {
    array_ptr model = make_model(1).build();
    array_ptr extra = make_scalar(1);
    array_ptr two_structs(mxCreateStructMatrix(1, 2, 0, nullptr));
    array_ptr no_structs(mxCreateStructMatrix(0, 0, 0, nullptr));
    array_ptr column_structs(mxCreateStructMatrix(2, 1, 0, nullptr));
    array_ptr number = make_scalar(1);
    array_ptr numbers = qiv3_host::make_double(2, 2);
    array_ptr cell(mxCreateCellMatrix(1, 1));
    struct row {
        const char* name;
        std::vector<const mxArray*> args;
        const char* message;
    } rows[] = {
        {"no model", {}, "Initialize: Two input arguments required."},
        {"an extra input", {model.get(), extra.get()}, "Initialize: Two input arguments required."},
        {"1x2 struct array", {two_structs.get()}, "Dynamics: Incorrect size for parameters, must be 1 x 1."},
        {"2x1 struct array", {column_structs.get()}, "Dynamics: Incorrect size for parameters, must be 1 x 1."},
        {"0x0 struct array", {no_structs.get()}, "Dynamics: Incorrect size for parameters, must be 1 x 1."},
        {"2x2 double: size before type", {numbers.get()}, "Dynamics: Incorrect size for parameters, must be 1 x 1."},
        {"1x1 double", {number.get()}, "Initialize: Incorrect type for parameters, must be struct."},
        {"1x1 cell", {cell.get()}, "Initialize: Incorrect type for parameters, must be struct."},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        call_result r = call(1, "Initialize", c.args);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, c.message);
        EXPECT_EQ(r.printed, banner);
    }
    // A successful load prints the banner alone, whatever the output count, and fills no slot.
    for (int nlhs : {0, 2, 9}) {
        call_result r = call(nlhs, "Initialize", {model.get()});
        ASSERT_FALSE(r.failed) << r.error;
        EXPECT_EQ(r.printed, banner);
        for (size_t i = 0; i < r.outputs.size(); ++i) EXPECT_EQ(r.out(i), nullptr);
    }
}

// ---- where the values land ------------------------------------------------------------------------

TEST(Initialize, ModelParameterPositions) {
    mx_value model = make_model(0);
    // Distinct values everywhere, so that any swap of positions shows.
    const char* fields[] = {"gravity",    "scap_thorax_eps", "scap_thorax_k", "thorax_radii",
                            "thorax_center", "TSprojection", "AIprojection", "conoid_eps",
                            "conoid_stiffness", "conoid_length", "conoid_origin", "conoid_insertion"};
    // Start index of each field in model_parameters, paired with its element count in sizes. For
    // example, thorax_center fills 8 to 10 and conoid_insertion fills 23 to 25.
    const int positions[] = {0, 3, 4, 5, 8, 11, 14, 17, 18, 19, 20, 23};
    const int sizes[] = {3, 1, 1, 3, 3, 3, 3, 1, 1, 1, 3, 3};
    for (int f = 0; f < 12; ++f) {
        std::vector<double> v;
        // Each element gets 1000 plus its own target index, so element 1 of TSprojection is 1012
        // and any misplacement shows.
        for (int e = 0; e < sizes[f]; ++e) v.push_back(1000.0 + positions[f] + e);
        // Longer fields than needed are fine: only the first elements are read.
        v.push_back(-1.0);
        model[fields[f]] = row(v);
    }
    // Joints: orientations kept as given; axes scaled to unit length before storing.
    model["joints"].cell(1)["orientation"] = row({0.0, 0.0, 2.0});
    model["joints"].cell(13)["orientation"] = row({3.0, -4.0, 0.5});
    model["joints"].cell(2)["r1_axis"] = row({0.0, 0.0, 2.0});
    model["joints"].cell(3)["r2_axis"] = row({3.0, 0.0, -4.0});
    model["joints"].cell(12)["r1_axis"] = row({0.0, -5.0, 0.0});
    // An axis given as a matrix of another shape is read by element number alone.
    model["joints"].cell(7)["r3_axis"] = matrix(3, 1, {0.0, 0.0, 0.25});
    // Segment inertia: lower triangle read; elements 4, 7, 8 are never looked at.
    for (int s : {2, 5, 8, 11, 12, 13, 14}) {
        const double f = s;
        model["segments"].cell(s)["mass"] = num(100.0 * f);
        model["segments"].cell(s)["mass_center"] = row({f + 0.1, f + 0.2, f + 0.3});
        // Column-major, so elements 2, 3 and 6 are 4f, 6f and 5f, which become Ixy, Ixz and Iyz.
        // The NaNs sit in the upper triangle and would show in the stored values if read.
        model["segments"].cell(s)["inertia"] =
            matrix(3, 3, {1 * f, 4 * f, 6 * f, nan, 2 * f, 5 * f, nan, nan, 3 * f});
    }
    // The segments that are not stored may hold anything.
    model["segments"].cell(1) = record();
    model["segments"].cell(3) = num(7);

    call_result r = initialize(model);
    ASSERT_FALSE(r.failed) << r.error << "\n" << r.printed;
    const double* p = loaded().model_parameters;
    for (int f = 0; f < 12; ++f)
        for (int e = 0; e < sizes[f]; ++e) EXPECT_EQ(p[positions[f] + e], 1000.0 + positions[f] + e) << fields[f];

    // Each joint takes 6 slots from index 26: location first, then its vector at 29. Joint 2's
    // location starts at 32. The locations are make_model's values.
    for (int k = 1; k <= 13; ++k) {
        const double location[3] = {0.01 * k, -0.02 * k, 0.005 * k};
        for (int e = 0; e < 3; ++e) EXPECT_EQ(p[26 + 6 * (k - 1) + e], location[e]) << "location of joint " << k;
    }
    const double expected_vectors[13][3] = {
        {0.0, 0.0, 2.0},  {0.0, 0.0, 1.0}, {0.6, 0.0, -0.8}, {0.0, 1.0, 0.0}, {0.0, 0.0, -1.0},
        {1.0, 0.0, 0.0},  {0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0},
        {0.0, 0.0, -1.0}, {0.0, -1.0, 0.0}, {3.0, -4.0, 0.5}};
    for (int k = 1; k <= 13; ++k)
        for (int e = 0; e < 3; ++e)
            EXPECT_EQ(p[29 + 6 * (k - 1) + e], expected_vectors[k - 1][e]) << "vector of joint " << k << " element " << e;

    // The seven stored segments take 10 slots each from index 104: mass, three mass-centre values,
    // six inertias. Segment 12 (the fifth) starts at 144.
    const int stored[] = {2, 5, 8, 11, 12, 13, 14};
    for (int i = 0; i < 7; ++i) {
        const double f = stored[i];
        const double* s = p + 104 + 10 * i;
        EXPECT_EQ(s[0], 100.0 * f) << "segment " << stored[i];
        EXPECT_EQ(s[1], f + 0.1);
        EXPECT_EQ(s[2], f + 0.2);
        EXPECT_EQ(s[3], f + 0.3);
        // Ixx, Iyy, Izz, Ixy, Iyz, Ixz
        const double inertia[] = {1 * f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f};
        for (int e = 0; e < 6; ++e) EXPECT_EQ(s[4 + e], inertia[e]) << "segment " << stored[i] << " inertia " << e;
    }
}

// Joint 5's vector sits at 29 + 6 * 4 = 53. Scaling a zero axis to unit length yields NaN in all
// three elements, and the load still succeeds.
TEST(Initialize, ZeroAxisIsStoredAsNaN) {
    mx_value model = make_model(0);
    model["joints"].cell(5)["r1_axis"] = row({0.0, 0.0, 0.0});
    ASSERT_FALSE(initialize(model).failed);
    for (int e = 0; e < 3; ++e) EXPECT_TRUE(std::isnan(loaded().model_parameters[29 + 6 * 4 + e]));
}

TEST(Initialize, MuscleRecords) {
    mx_value model = make_model(3);
    mx_value& m1 = model["muscles"].cell(1);
    // 45 'a's plus "tail" is 49 characters, and the 39 kept are all 'a'.
    m1["name"] = text(std::string(45, 'a') + "tail");  // 49 characters: the first 39 are kept
    m1["vmax"] = num(8.0);
    m1["lslack"] = num(0.25);
    // Counts and DOF numbers are truncated toward zero, and DOF numbers become zero-based: 2.9
    // gives 2, 11.9 gives index 10, and 1.0 gives 0.
    m1["dof_count"] = num(2.9);
    m1["dof_indeces"] = row({11.9, 1.0});
    // The worked example: [2 0; 1 1] gives term 1 the exponents (2, 0), term 2 (1, 1).
    m1["lparam_count"] = num(2);
    m1["lcoefs"] = row({0.5, -0.25});
    m1["lparams"] = matrix(2, 2, {2, 1, 0, 1});
    m1["crossesGH"] = num(1.5);  // truncated to 1: the GH polynomials are read
    m1["xparam_count"] = num(2);
    m1["xcoefs"] = row({1.0, 2.0});
    // Column-major with rows as terms: term 1 is (-1.5, 0.5), truncated to (-1, 0), and term 2 is
    // (3, 2).
    m1["xparams"] = matrix(2, 2, {-1.5, 3, 0.5, 2});  // exponents truncated toward zero
    // With a zero count, the y coefficient and exponent fields are not required.
    m1["yparam_count"] = num(0);
    m1.erase("ycoefs");
    m1.erase("yparams");
    m1["zparam_count"] = num(1);
    m1["zcoefs"] = row({7.0});
    // One term over the two path DOFs reads 4 and 5. The third element is never looked at.
    m1["zparams"] = row({4, 5, 99});

    // No path at all: no dof_indeces, lcoefs or lparams needed; crossesGH 0.5 means no GH fields.
    mx_value& m2 = model["muscles"].cell(2);
    m2["name"] = cells({text("x")});  // not text: loads, with the empty name
    m2["dof_count"] = num(0);
    // -0.5 truncates to 0 and is accepted, while a count of -1 is refused below.
    m2["lparam_count"] = num(-0.5);
    for (const char* f : {"dof_indeces", "lcoefs", "lparams"}) m2.erase(f);
    m2["crossesGH"] = num(0.5);

    // A muscles cell array longer than nMus: the extra cells are never looked at.
    model["muscles"].items.push_back(num(1));
    model["muscles"].items.push_back(absent());

    call_result r = initialize(model);
    ASSERT_FALSE(r.failed) << r.error << "\n" << r.printed;
    const qiv3::model_state& s = loaded();
    EXPECT_EQ(s.n_muscles, 3);
    // 22 + 2 * 3 = 28, and the path total adds each muscle's dof_count: 2 + 0 + 2.
    EXPECT_EQ(s.n_states, 28);
    EXPECT_EQ(s.total_path_dofs, 2 + 0 + 2);

    const qiv3::muscle_properties& a = s.muscles[0];
    EXPECT_STREQ(a.name, std::string(39, 'a').c_str());
    // Every property not set above is the make_model default for muscle 1.
    EXPECT_EQ(a.lceopt, 0.1 + 0.01 * 1);
    EXPECT_EQ(a.pennopt, 0.05 * 1);
    EXPECT_EQ(a.fmax, 100.0);
    EXPECT_EQ(a.vmax, 8.0);
    EXPECT_EQ(a.tact, 0.01);
    EXPECT_EQ(a.tdeact, 0.04);
    EXPECT_EQ(a.lslack, 0.25);
    EXPECT_EQ(a.mass, 0.01 * 1);
    EXPECT_EQ(a.PEEslack, 1.4);
    EXPECT_EQ(a.fl_width, 0.56);
    EXPECT_EQ(a.fv_gmax, 1.5);
    EXPECT_EQ(a.see_umax, 0.04);
    EXPECT_EQ(a.pee_stiffness, 1.0);
    EXPECT_EQ(a.fv_arel, 0.25);
    // The derived constants, each evaluated left to right as the model writes it.
    EXPECT_EQ(a.fv_ecc_constant, 8.0 * 0.25 * (1.5 - 1.0) / (0.25 + 1.0));
    EXPECT_EQ(a.fv_ecc_constant, 0.8);
    // Built from see_umax and lslack: 1 / (0.0016 * 0.0625), about 10000.
    EXPECT_EQ(a.see_quad_stiffness, 1.0 / (0.04 * 0.04 * 0.25 * 0.25));
    EXPECT_EQ(a.pee_quad_stiffness, 1.0 / (0.56 * 0.56));
    EXPECT_EQ(a.dof_count, 2);
    EXPECT_EQ(a.dof_indeces[0], 10);
    EXPECT_EQ(a.dof_indeces[1], 0);
    EXPECT_EQ(a.lparam_count, 2);
    EXPECT_EQ(a.lcoefs[0], 0.5);
    EXPECT_EQ(a.lcoefs[1], -0.25);
    EXPECT_EQ(a.lparams[0][0], 2);
    EXPECT_EQ(a.lparams[0][1], 0);
    EXPECT_EQ(a.lparams[1][0], 1);
    EXPECT_EQ(a.lparams[1][1], 1);
    EXPECT_EQ(a.crossesGH, 1);
    EXPECT_EQ(a.xparam_count, 2);
    EXPECT_EQ(a.xcoefs[1], 2.0);
    EXPECT_EQ(a.xparams[0][0], -1);
    EXPECT_EQ(a.xparams[1][0], 3);
    EXPECT_EQ(a.xparams[0][1], 0);
    EXPECT_EQ(a.xparams[1][1], 2);
    EXPECT_EQ(a.yparam_count, 0);
    EXPECT_EQ(a.zparam_count, 1);
    EXPECT_EQ(a.zcoefs[0], 7.0);
    EXPECT_EQ(a.zparams[0][0], 4);
    EXPECT_EQ(a.zparams[0][1], 5);

    const qiv3::muscle_properties& b = s.muscles[1];
    EXPECT_STREQ(b.name, "");
    EXPECT_EQ(b.dof_count, 0);
    EXPECT_EQ(b.lparam_count, 0);
    EXPECT_EQ(b.crossesGH, 0);

    const qiv3::muscle_properties& c = s.muscles[2];
    // Muscle 3 keeps every make_model default, including its name and the zero-based path DOFs 3
    // and 7.
    EXPECT_STREQ(c.name, "muscle_3");
    EXPECT_EQ(c.dof_indeces[0], 3);
    EXPECT_EQ(c.dof_indeces[1], 7);
    EXPECT_EQ(c.lparams[2][1], 2);

    // Ranges come from make_model, and range_mid is their average. The stiffness and damping
    // values are the defaults the load produces.
    for (int d = 1; d <= 11; ++d) {
        const qiv3::dof_properties& dof = s.dofs[d - 1];
        EXPECT_EQ(dof.range_min, -0.1 * d);
        EXPECT_EQ(dof.range_max, 0.2 * d);
        EXPECT_EQ(dof.range_mid, (-0.1 * d + 0.2 * d) / 2.0);
        EXPECT_EQ(dof.k_linear, 1.0);
        EXPECT_EQ(dof.k_limit, 5000.0);
        EXPECT_EQ(dof.damping, 1.0);
    }
}

// Each row changes a 200-muscle model. An n_muscles of -1 means the load must be refused with the
// given message and the banner alone.
TEST(Initialize, MuscleCountLimits) {
    struct row {
        const char* name;
        std::function<void(mx_value&)> change;
        int n_muscles;  // -1: refused
        const char* message;
    } rows[] = {
        {"nMus 200.7 loads 200", [](mx_value& m) { m["nMus"] = num(200.7); }, 200, ""},
        {"nMus 201", [](mx_value& m) { m["nMus"] = num(201); }, -1, "Initialize: too many muscles."},
        {"nMus 201, no muscles field: count first",
         [](mx_value& m) { m["nMus"] = num(201); m.erase("muscles"); }, -1, "Initialize: too many muscles."},
        {"nMus 0, no muscles field", [](mx_value& m) { m["nMus"] = num(0); m.erase("muscles"); }, -1,
         "Initialize: no muscles field found in model."},
        {"nMus 0, empty cell array", [](mx_value& m) { m["nMus"] = num(0); m["muscles"] = cells({}); }, 0, ""},
        {"nMus -0.5 truncates to 0", [](mx_value& m) { m["nMus"] = num(-0.5); }, 0, ""},
        {"muscles a struct", [](mx_value& m) { m["nMus"] = num(0); m["muscles"] = record(); }, -1,
         "Initialize: muscles field is not a cell array."},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // Two hundred muscle cells are present, so any accepted count has records to read.
        mx_value model = make_model(200);
        c.change(model);
        call_result r = initialize(model);
        if (c.n_muscles < 0) {
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(r.error, c.message);
            EXPECT_EQ(r.printed, banner);
        } else {
            ASSERT_FALSE(r.failed) << r.error;
            EXPECT_EQ(loaded().n_muscles, c.n_muscles);
            EXPECT_EQ(loaded().n_states, 22 + 2 * c.n_muscles);
            EXPECT_EQ(loaded().total_path_dofs, 2 * c.n_muscles);
        }
    }
}

// A second successful load fully replaces the first: LCEopt now has two entries, the changed
// lceopt and muscle 2's default.
TEST(Initialize, LaterModelReplacesEarlier) {
    ASSERT_FALSE(initialize(make_model(3)).failed);
    mx_value second = make_model(2);
    second["muscles"].cell(1)["lceopt"] = num(0.5);
    second["dofs"].cell(4)["range"] = row({-2.0, 3.0});
    ASSERT_FALSE(initialize(second).failed);
    call_result r = call(1, "LCEopt");
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(mxGetM(r.out(0)), 2u);
    EXPECT_EQ(mxGetPr(r.out(0))[0], 0.5);
    EXPECT_EQ(mxGetPr(r.out(0))[1], 0.1 + 0.01 * 2);
    call_result limits = call(1, "Limits");
    // Limits holds two values per DOF, so DOF 4's range sits at elements 6 and 7. The new state
    // count is 22 + 2 * 2 = 26.
    EXPECT_EQ(mxGetPr(limits.out(0))[6], -2.0);
    EXPECT_EQ(mxGetPr(limits.out(0))[7], 3.0);
    EXPECT_EQ(loaded().n_states, 26);
}

// ---- refusals -----------------------------------------------------------------------------------

// One refused model: how it differs from the fixture, what is printed after the banner, and the
// message.
struct refusal {
    const char* name;
    std::function<void(mx_value&)> change;
    std::string printed;
    std::string message;
};

// Returns the cell of muscle m, numbered from 1 as the cells of the model are.
mx_value& muscle(mx_value& model, int m) { return model["muscles"].cell(static_cast<size_t>(m)); }

// Field lookup failures print "field name:" lines, and muscle failures print "Muscle number:"
// first. dof_count is refused above 11 and term counts above 70. A 32-bit-range check gives the
// count and integer messages. GH counts are checked before GH coefficients, and nDofs and
// nSegments mismatches print no detail line.
std::vector<refusal> refusals() {
    const std::string count_message = "Initialize: Count in this field must be a number from 0 to 2147483647.";
    const std::string integer_message = "Initialize: Value in this field must be an integer in the 32-bit range.";
    const std::string short_message = "Initialize: Field with this name has too few elements.";
    const std::string sparse_message = "Initialize: Field with this name must not be sparse.";
    const std::string few_cells = "Initialize: Field with this name has too few cells.";
    const std::string not_struct = "Initialize: Cell of this field does not hold a struct.";
    const std::string dof_message = "Initialize: DOF number out of range in muscle path.";
    return {
        // the failures every loader of such a model meets, with their own messages
        {"gravity missing", [](mx_value& m) { m.erase("gravity"); }, "field name: gravity\n", field_message},
        {"gravity single", [](mx_value& m) { m["gravity"] = of_class(mxSINGLE_CLASS, 1, 3); }, "field name: gravity\n", field_message},
        {"gravity int32", [](mx_value& m) { m["gravity"] = of_class(mxINT32_CLASS, 1, 3); }, "field name: gravity\n", field_message},
        {"gravity complex", [](mx_value& m) { m["gravity"] = complex_matrix(1, 3); }, "field name: gravity\n", field_message},
        {"gravity text", [](mx_value& m) { m["gravity"] = text("abc"); }, "field name: gravity\n", field_message},
        {"conoid_insertion three-dimensional",
         [](mx_value& m) {
             // A 1 x 3 x 2 array has six elements yet is refused as an invalid field, so the
             // number of dimensions is checked and not just the element count.
             m["conoid_insertion"] = custom([] {
                 const mwSize dims[3] = {1, 3, 2};
                 return mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
             });
         },
         "field name: conoid_insertion\n", field_message},
        {"nDofs missing", [](mx_value& m) { m.erase("nDofs"); }, "field name: nDofs\n", field_message},
        {"nDofs 11.5", [](mx_value& m) { m["nDofs"] = num(11.5); }, "", "Initialize: nDofs is not consistent with this version of the MEX function."},
        {"nDofs 10", [](mx_value& m) { m["nDofs"] = num(10); }, "", "Initialize: nDofs is not consistent with this version of the MEX function."},
        {"nDofs NaN", [](mx_value& m) { m["nDofs"] = num(nan); }, "", "Initialize: nDofs is not consistent with this version of the MEX function."},
        {"nSegments 13", [](mx_value& m) { m["nSegments"] = num(13); }, "", "Initialize: nSegments is not consistent with this version of the MEX function."},
        {"nSegments 14.5", [](mx_value& m) { m["nSegments"] = num(14.5); }, "", "Initialize: nSegments is not consistent with this version of the MEX function."},
        {"joints missing", [](mx_value& m) { m.erase("joints"); }, "field name: joints\n", cell_field_message},
        {"joints a struct", [](mx_value& m) { m["joints"] = record(); }, "field name: joints\n", cell_field_message},
        {"joint 5 without r1_axis", [](mx_value& m) { m["joints"].cell(5).erase("r1_axis"); }, "field name: r1_axis\n", field_message},
        {"joint 13 without orientation", [](mx_value& m) { m["joints"].cell(13).erase("orientation"); }, "field name: orientation\n", field_message},
        {"segments missing", [](mx_value& m) { m.erase("segments"); }, "field name: segments\n", cell_field_message},
        {"segment 14 inertia int32", [](mx_value& m) { m["segments"].cell(14)["inertia"] = of_class(mxINT32_CLASS, 3, 3); }, "field name: inertia\n", field_message},
        {"dofs missing", [](mx_value& m) { m.erase("dofs"); }, "field name: dofs\n", cell_field_message},
        {"dofs text", [](mx_value& m) { m["dofs"] = text("dofs"); }, "field name: dofs\n", cell_field_message},
        {"dof 11 without range", [](mx_value& m) { m["dofs"].cell(11).erase("range"); }, "field name: range\n", field_message},
        {"muscle 2 without name", [](mx_value& m) { muscle(m, 2).erase("name"); }, "", "Initialize: no name field found in muscle."},
        {"muscle 1 without lceopt", [](mx_value& m) { muscle(m, 1).erase("lceopt"); }, "field name: lceopt\n", field_message},
        {"muscle 3 PEEslack single", [](mx_value& m) { muscle(m, 3)["PEEslack"] = of_class(mxSINGLE_CLASS, 1, 1); }, "field name: PEEslack\n", field_message},
        {"muscle 3 dof_count 12", [](mx_value& m) { muscle(m, 3)["dof_count"] = num(12); }, "Muscle number: 3\n", "Initialize: too many degrees of freedom in muscle path."},
        {"muscle 2 lparam_count 71", [](mx_value& m) { muscle(m, 2)["lparam_count"] = num(71); }, "Muscle number: 2\n", "Initialize: too many polynomial terms in muscle path."},
        {"muscle 1 xparam_count 71", [](mx_value& m) { muscle(m, 1)["xparam_count"] = num(71); }, "Muscle number: 1\n", "Initialize: too many polynomial terms in x direction of GH force vector."},
        {"muscle 3 yparam_count 71", [](mx_value& m) { muscle(m, 3)["yparam_count"] = num(71); }, "Muscle number: 3\n", "Initialize: too many polynomial terms in y direction of GH force vector."},
        {"muscle 3 zparam_count 100", [](mx_value& m) { muscle(m, 3)["zparam_count"] = num(100); }, "Muscle number: 3\n", "Initialize: too many polynomial terms in z direction of GH force vector."},
        {"GH counts before GH coefficients", [](mx_value& m) { muscle(m, 1).erase("xcoefs"); muscle(m, 1)["zparam_count"] = num(80); }, "Muscle number: 1\n", "Initialize: too many polynomial terms in z direction of GH force vector."},
        {"muscle 1 crossesGH 1 without xcoefs", [](mx_value& m) { muscle(m, 1).erase("xcoefs"); }, "field name: xcoefs\n", field_message},
        {"muscle 2 crossesGH 1.2 without GH fields", [](mx_value& m) { muscle(m, 2)["crossesGH"] = num(1.2); }, "field name: xparam_count\n", field_message},
        {"muscle 1 without lparams", [](mx_value& m) { muscle(m, 1).erase("lparams"); }, "field name: lparams\n", field_message},

        // refusals of models that the records cannot hold
        {"nMus -1", [](mx_value& m) { m["nMus"] = num(-1); }, "field name: nMus\n", count_message},
        {"nMus NaN", [](mx_value& m) { m["nMus"] = num(nan); }, "field name: nMus\n", count_message},
        {"nMus Inf", [](mx_value& m) { m["nMus"] = num(inf); }, "field name: nMus\n", count_message},
        {"nMus 2^31", [](mx_value& m) { m["nMus"] = num(2147483648.0); }, "field name: nMus\n", count_message},
        {"nMus 2^32 + 2", [](mx_value& m) { m["nMus"] = num(4294967298.0); }, "field name: nMus\n", count_message},
        {"nMus -2^32", [](mx_value& m) { m["nMus"] = num(-4294967296.0); }, "field name: nMus\n", count_message},
        {"muscle 2 dof_count -1", [](mx_value& m) { muscle(m, 2)["dof_count"] = num(-1); }, "Muscle number: 2\nfield name: dof_count\n", count_message},
        {"muscle 2 dof_count NaN", [](mx_value& m) { muscle(m, 2)["dof_count"] = num(nan); }, "Muscle number: 2\nfield name: dof_count\n", count_message},
        {"muscle 1 dof_count 2^32 + 1", [](mx_value& m) { muscle(m, 1)["dof_count"] = num(4294967297.0); }, "Muscle number: 1\nfield name: dof_count\n", count_message},
        {"muscle 3 lparam_count -70", [](mx_value& m) { muscle(m, 3)["lparam_count"] = num(-70); }, "Muscle number: 3\nfield name: lparam_count\n", count_message},
        {"muscle 3 lparam_count 2^32 + 3", [](mx_value& m) { muscle(m, 3)["lparam_count"] = num(4294967299.0); }, "Muscle number: 3\nfield name: lparam_count\n", count_message},
        {"muscle 1 xparam_count -1", [](mx_value& m) { muscle(m, 1)["xparam_count"] = num(-1); }, "Muscle number: 1\nfield name: xparam_count\n", count_message},
        {"muscle 1 yparam_count NaN", [](mx_value& m) { muscle(m, 1)["yparam_count"] = num(nan); }, "Muscle number: 1\nfield name: yparam_count\n", count_message},
        {"muscle 3 zparam_count -Inf", [](mx_value& m) { muscle(m, 3)["zparam_count"] = num(-inf); }, "Muscle number: 3\nfield name: zparam_count\n", count_message},
        {"muscle 2 crossesGH NaN", [](mx_value& m) { muscle(m, 2)["crossesGH"] = num(nan); }, "Muscle number: 2\nfield name: crossesGH\n", integer_message},
        {"muscle 2 crossesGH 1e10", [](mx_value& m) { muscle(m, 2)["crossesGH"] = num(1e10); }, "Muscle number: 2\nfield name: crossesGH\n", integer_message},
        {"muscle 1 lparams NaN", [](mx_value& m) { muscle(m, 1)["lparams"] = matrix(3, 2, {0, 1, 1, 0, 0, nan}); }, "Muscle number: 1\nfield name: lparams\n", integer_message},
        {"muscle 3 zparams -1e20", [](mx_value& m) { muscle(m, 3)["zparams"] = matrix(2, 2, {0, -1e20, 0, 1}); }, "Muscle number: 3\nfield name: zparams\n", integer_message},
        {"muscle 2 dof_indeces 0", [](mx_value& m) { muscle(m, 2)["dof_indeces"] = row({3, 0}); }, "Muscle number: 2\nfield name: dof_indeces\n", dof_message},
        {"muscle 2 dof_indeces 0.5", [](mx_value& m) { muscle(m, 2)["dof_indeces"] = row({0.5, 3}); }, "Muscle number: 2\nfield name: dof_indeces\n", dof_message},
        {"muscle 2 dof_indeces 12", [](mx_value& m) { muscle(m, 2)["dof_indeces"] = row({12, 3}); }, "Muscle number: 2\nfield name: dof_indeces\n", dof_message},
        {"muscle 2 dof_indeces -3", [](mx_value& m) { muscle(m, 2)["dof_indeces"] = row({-3, 3}); }, "Muscle number: 2\nfield name: dof_indeces\n", dof_message},
        {"muscle 2 dof_indeces NaN", [](mx_value& m) { muscle(m, 2)["dof_indeces"] = row({1, nan}); }, "Muscle number: 2\nfield name: dof_indeces\n", dof_message},

        // fields shorter than what loading reads
        {"gravity of 2 elements", [](mx_value& m) { m["gravity"] = row({0, -9.81}); }, "field name: gravity\n", short_message},
        {"conoid_eps empty", [](mx_value& m) { m["conoid_eps"] = matrix(0, 0, {}); }, "field name: conoid_eps\n", short_message},
        {"nMus empty", [](mx_value& m) { m["nMus"] = matrix(1, 0, {}); }, "field name: nMus\n", short_message},
        {"joint 4 location of 2", [](mx_value& m) { m["joints"].cell(4)["location"] = row({1, 2}); }, "field name: location\n", short_message},
        {"segment 8 inertia of 8 elements", [](mx_value& m) { m["segments"].cell(8)["inertia"] = row({1, 2, 3, 4, 5, 6, 7, 8}); }, "field name: inertia\n", short_message},
        {"dof 6 range of 1", [](mx_value& m) { m["dofs"].cell(6)["range"] = num(1); }, "field name: range\n", short_message},
        {"muscle 2 lceopt empty", [](mx_value& m) { muscle(m, 2)["lceopt"] = matrix(0, 1, {}); }, "Muscle number: 2\nfield name: lceopt\n", short_message},
        {"muscle 1 dof_indeces shorter than dof_count", [](mx_value& m) { muscle(m, 1)["dof_indeces"] = num(1); }, "Muscle number: 1\nfield name: dof_indeces\n", short_message},
        {"muscle 3 lcoefs shorter than lparam_count", [](mx_value& m) { muscle(m, 3)["lcoefs"] = row({1, 2}); }, "Muscle number: 3\nfield name: lcoefs\n", short_message},
        {"muscle 3 lparams one short", [](mx_value& m) { muscle(m, 3)["lparams"] = row({0, 1, 1, 0, 0}); }, "Muscle number: 3\nfield name: lparams\n", short_message},
        {"muscle 1 yparams one column", [](mx_value& m) { muscle(m, 1)["yparams"] = num(1); }, "Muscle number: 1\nfield name: yparams\n", short_message},
        {"muscle 3 zcoefs short", [](mx_value& m) { muscle(m, 3)["zcoefs"] = num(1); }, "Muscle number: 3\nfield name: zcoefs\n", short_message},
        // sparse fields keep only their stored values
        {"gravity sparse", [](mx_value& m) { m["gravity"] = sparse(1, 3, {{0, 1, -9.81}}); }, "field name: gravity\n", sparse_message},
        {"segment 2 mass sparse", [](mx_value& m) { m["segments"].cell(2)["mass"] = sparse(1, 1, {{0, 0, 1.0}}); }, "field name: mass\n", sparse_message},
        {"muscle 3 lcoefs sparse", [](mx_value& m) { muscle(m, 3)["lcoefs"] = sparse(1, 3, {{0, 2, 1.0}}); }, "Muscle number: 3\nfield name: lcoefs\n", sparse_message},

        // cell arrays with too few cells, or cells without a struct
        {"12 joints", [](mx_value& m) { m["joints"].items.pop_back(); }, "field name: joints\nCell number: 13\n", few_cells},
        {"no joints", [](mx_value& m) { m["joints"] = cells({}); }, "field name: joints\nCell number: 1\n", few_cells},
        {"13 segments", [](mx_value& m) { m["segments"].items.pop_back(); }, "field name: segments\nCell number: 14\n", few_cells},
        {"10 dofs", [](mx_value& m) { m["dofs"].items.pop_back(); }, "field name: dofs\nCell number: 11\n", few_cells},
        {"joint 4 empty cell", [](mx_value& m) { m["joints"].cell(4) = absent(); }, "field name: joints\nCell number: 4\n", not_struct},
        {"joint 6 a number", [](mx_value& m) { m["joints"].cell(6) = num(6); }, "field name: joints\nCell number: 6\n", not_struct},
        {"segment 11 a 0x0 struct", [](mx_value& m) { m["segments"].cell(11) = empty_struct(); }, "field name: segments\nCell number: 11\n", not_struct},
        {"dof 1 a cell", [](mx_value& m) { m["dofs"].cell(1) = cells({record()}); }, "field name: dofs\nCell number: 1\n", not_struct},
        {"muscles fewer than nMus", [](mx_value& m) { m["muscles"].items.pop_back(); }, "Muscle number: 3\n", "Initialize: muscles field has fewer cells than nMus."},
        {"muscle 2 empty cell", [](mx_value& m) { muscle(m, 2) = absent(); }, "Muscle number: 2\n", "Initialize: muscles cell does not hold a struct."},
        {"muscle 1 a number", [](mx_value& m) { muscle(m, 1) = num(1); }, "Muscle number: 1\n", "Initialize: muscles cell does not hold a struct."},
        {"muscle 3 a 0x0 struct", [](mx_value& m) { muscle(m, 3) = empty_struct(); }, "Muscle number: 3\n", "Initialize: muscles cell does not hold a struct."},
    };
}

// A copy of the loaded model and the answers of the stateless queries, to compare after a refusal.
struct snapshot {
    // Copies the whole model_state at construction, for a later byte-by-byte comparison.
    std::unique_ptr<qiv3::model_state> records = std::make_unique<qiv3::model_state>(qiv3::model());
    std::vector<std::vector<double>> answers;
    std::vector<std::string> names;
    snapshot() {
        // Copies every element of each answer, so a change in any muscle or DOF value shows.
        for (const char* command : {"LCEopt", "SEEslack", "MuscleMass", "Limits"}) {
            call_result r = call(1, command);
            EXPECT_FALSE(r.failed) << r.error;
            const double* p = mxGetPr(r.out(0));
            answers.emplace_back(p, p + mxGetNumberOfElements(r.out(0)));
        }
        // Asks per muscle, numbered from 1, for crossGH and the name. Names are read into a
        // 64-byte buffer, longer than the 39 characters a name keeps.
        for (int m = 1; m <= qiv3::model().n_muscles; ++m) {
            array_ptr k = make_scalar(m);
            call_result g = call(1, "crossGH", {k.get()});
            answers.push_back({*mxGetPr(g.out(0))});
            call_result n = call(1, "Musclename", {k.get()});
            char buffer[64];
            mxGetString(n.out(0), buffer, sizeof buffer);
            names.emplace_back(buffer);
        }
    }
    void expect_same(const snapshot& other) const {
        // Compares every byte of the two record copies, so any field a refused load had begun to
        // write would show.
        EXPECT_EQ(std::memcmp(records.get(), other.records.get(), sizeof(qiv3::model_state)), 0)
            << "the records of the loaded model changed";
        EXPECT_EQ(answers, other.answers);
        EXPECT_EQ(names, other.names);
    }
};

// Model A is loaded once. Each refused model differs from it in every lceopt (10, 11, 12) and
// muscle 2's name, so a partial write would change the snapshot.
TEST(Initialize, RefusedModelsLeaveTheLoadedModelInUse) {
    mx_value a = make_model(3);
    a["muscles"].cell(2)["name"] = text("model A");
    ASSERT_FALSE(initialize(a).failed);
    const snapshot before;
    EXPECT_EQ(before.names[1], "model A");
    for (const refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        mx_value b = make_model(3);
        for (int m = 1; m <= 3; ++m) b["muscles"].cell(m)["lceopt"] = num(9.0 + m);
        c.change(b);
        call_result r = initialize(b);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, c.message);
        EXPECT_EQ(r.printed, banner + c.printed);
        // Taken after each refusal and compared with the state captured right after A's load.
        snapshot after;
        before.expect_same(after);
    }
    // After all that, a good model still loads completely.
    mx_value c = make_model(2);
    c["muscles"].cell(1)["lceopt"] = num(0.75);
    ASSERT_FALSE(initialize(c).failed);
    call_result r = call(1, "LCEopt");
    EXPECT_EQ(std::vector<double>(mxGetPr(r.out(0)), mxGetPr(r.out(0)) + 2), (std::vector<double>{0.75, 0.1 + 0.01 * 2}));
}

// In a module that has never loaded a model, no refused model makes one loaded.
TEST(FreshModule, RefusedModelsLeaveNoModel) {
    // Checks only when no model has been loaded in this module yet, and otherwise returns without
    // checking.
    if (!in_fresh_module(qiv3::initialized == 0, "FreshModule.RefusedModelsLeaveNoModel")) return;
    for (const refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        mx_value b = make_model(3);
        c.change(b);
        call_result r = initialize(b);
        EXPECT_EQ(r.error, c.message);
        // A refused load sets neither the initialized flag nor a muscle count. Queries that need a
        // model still report it missing.
        EXPECT_EQ(qiv3::initialized, 0);
        EXPECT_EQ(qiv3::model().n_muscles, 0);
        EXPECT_EQ(call(1, "LCEopt").error, "Model was not initialized.");
        EXPECT_EQ(call(1, "Limits").error, "Model was not initialized.");
    }
}

}  // namespace

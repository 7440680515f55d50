// "Initialize": reads the model struct into the records.
//
// The model is loaded into the staging copy and becomes the model in use only when every value
// has been read and checked, so a failed load leaves the previous model (or no model) in place.
// Every array from the host is examined before it is read: a model that is short of elements or
// cells, or whose counts and indices fall outside what the records can hold, is refused here
// rather than becoming a model that later commands would index out of range.

#include <cstdlib>
#include <cstring>

#include "gateway.hpp"
#include "model.hpp"
#include "muscle_path.hpp"

namespace qiv3 {

namespace {

[[noreturn]] void fail(const char* message) {
    mexErrMsgTxt(message);
    std::abort();
}

// The muscle a failure belongs to, for the "Muscle number" detail line of the checks that loading
// adds beyond the model's own limits; 0 outside the muscles.
int current_muscle = 0;

// Detail lines of a refused field: the muscle (when there is one), then the field.
void print_field_context(const char* field) {
    if (current_muscle > 0) mexPrintf("Muscle number: %d\n", current_muscle);
    mexPrintf("field name: %s\n", field);
}

// Element k (1-based, column-major) of field f of S's first element. S is a struct with at least
// one element.
double get_param(const mxArray* S, const char* f, int k) {
    const mxArray* field = mxGetField(S, 0, f);
    if (field == nullptr || mxGetNumberOfDimensions(field) != 2 || !mxIsDouble(field) ||
        mxIsComplex(field)) {
        mexPrintf("field name: %s\n", f);
        fail("Valid field with this name not found in parameters structure.");
    }
    // The real data of a sparse field holds only its stored entries, so element k is not at
    // index k - 1; such a field is refused instead of read.
    if (mxIsSparse(field)) {
        print_field_context(f);
        fail("Initialize: Field with this name must not be sparse.");
    }
    if (mxGetNumberOfElements(field) < static_cast<size_t>(k)) {
        print_field_context(f);
        fail("Initialize: Field with this name has too few elements.");
    }
    return mxGetPr(field)[k - 1];
}

// Element k of field f of the struct in cell j (1-based) of cell-array field g of S.
double get_cell_param(const mxArray* S, const char* g, int j, const char* f, int k) {
    const mxArray* cells = mxGetField(S, 0, g);
    if (cells == nullptr || mxGetNumberOfDimensions(cells) != 2 || !mxIsCell(cells)) {
        mexPrintf("field name: %s\n", g);
        fail("Initialize: Valid field with this name not found in parameters structure.");
    }
    if (mxGetNumberOfElements(cells) < static_cast<size_t>(j)) {
        mexPrintf("field name: %s\n", g);
        mexPrintf("Cell number: %d\n", j);
        fail("Initialize: Field with this name has too few cells.");
    }
    const mxArray* cell = mxGetCell(cells, static_cast<mwIndex>(j - 1));
    if (cell == nullptr || !mxIsStruct(cell) || mxGetNumberOfElements(cell) == 0) {
        mexPrintf("field name: %s\n", g);
        mexPrintf("Cell number: %d\n", j);
        fail("Initialize: Cell of this field does not hold a struct.");
    }
    return get_param(cell, f, k);
}

// Truncation toward zero of a value held as an integer. The value is tested first, because
// converting NaN, an infinity or a value beyond the signed 32-bit range is undefined.
int32_t truncate_integer(double value, const char* field) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        print_field_context(field);
        fail("Initialize: Value in this field must be an integer in the 32-bit range.");
    }
    return static_cast<int32_t>(value);
}

// A count: as truncate_integer, and also not negative after truncation (-0.5 gives 0 and passes).
// The upper limits of the records are tested by the callers, with their own messages.
int32_t truncate_count(double value, const char* field) {
    if (!(value > -1.0 && value < 2147483648.0)) {
        print_field_context(field);
        fail("Initialize: Count in this field must be a number from 0 to 2147483647.");
    }
    return static_cast<int32_t>(value);
}

// One polynomial: coefficient and exponents of a term before the next term. The exponent matrix
// is addressed as if it had exactly `count` rows, and exponents above max_path_exponent are
// refused (model.hpp gives why).
void read_polynomial(const mxArray* S, const char* coefs_name, const char* params_name, int count,
                     int dof_count, double* coefs, int32_t (*params)[max_path_dofs]) {
    for (int i = 1; i <= count; i++) {
        coefs[i - 1] = get_param(S, coefs_name, i);
        for (int k = 1; k <= dof_count; k++) {
            const int32_t exponent =
                truncate_integer(get_param(S, params_name, i + count * (k - 1)), params_name);
            if (exponent > max_path_exponent) {
                print_field_context(params_name);
                fail("Initialize: Exponent in this field is larger than 1000.");
            }
            params[i - 1][k - 1] = exponent;
        }
    }
}

// The term count of one GH direction polynomial, with its upper-limit test.
int32_t read_gh_count(const mxArray* S, const char* field, int muscle_number, const char* message) {
    const int32_t count = truncate_count(get_param(S, field, 1), field);
    if (count > max_poly_terms) {
        mexPrintf("Muscle number: %d\n", muscle_number);
        fail(message);
    }
    return count;
}

void load_muscle(const mxArray* S, int m, muscle_properties& muscle, int32_t& total_path_dofs) {
    const int number = m + 1;
    current_muscle = number;

    const mxArray* name = mxGetField(S, 0, "name");
    if (name == nullptr) fail("Initialize: no name field found in muscle.");
    std::memset(muscle.name, 0, sizeof muscle.name);
    // A name that is not text loads too, and is stored as the empty text: there is no text to
    // copy, and hosts differ on what their string copies make of other classes.
    // At most 39 characters and the terminator; a longer name is stored cut. Hosts differ on a
    // text that does not fit: some copy what fits, GNU Octave copies nothing. Then the name is
    // cut from the host's whole copy (which the host reclaims when the call returns).
    if (mxIsChar(name) && mxGetString(name, muscle.name, static_cast<mwSize>(max_name_length)) != 0) {
        const char* whole = mxArrayToString(name);
        if (whole != nullptr) std::strncpy(muscle.name, whole, max_name_length - 1);
    }
    muscle.name[max_name_length - 1] = '\0';

    muscle.lceopt = get_param(S, "lceopt", 1);
    muscle.pennopt = get_param(S, "pennopt", 1);
    muscle.fmax = get_param(S, "fmax", 1);
    muscle.vmax = get_param(S, "vmax", 1);
    muscle.tact = get_param(S, "tact", 1);
    muscle.tdeact = get_param(S, "tdeact", 1);
    muscle.lslack = get_param(S, "lslack", 1);
    muscle.mass = get_param(S, "mass", 1);
    muscle.PEEslack = get_param(S, "PEEslack", 1);

    muscle.fl_width = 0.56;
    muscle.fv_gmax = 1.5;
    muscle.see_umax = 0.04;
    muscle.pee_stiffness = 1.0;
    muscle.fv_arel = 0.25;

    // Written as the model writes them: products and quotients left to right.
    muscle.fv_ecc_constant =
        muscle.vmax * muscle.fv_arel * (muscle.fv_gmax - 1.0) / (muscle.fv_arel + 1.0);
    muscle.see_quad_stiffness =
        1.0 / (muscle.see_umax * muscle.see_umax * muscle.lslack * muscle.lslack);
    muscle.pee_quad_stiffness = muscle.pee_stiffness / (muscle.fl_width * muscle.fl_width);

    muscle.dof_count = truncate_count(get_param(S, "dof_count", 1), "dof_count");
    if (muscle.dof_count > max_path_dofs) {
        mexPrintf("Muscle number: %d\n", number);
        fail("Initialize: too many degrees of freedom in muscle path.");
    }
    total_path_dofs += muscle.dof_count;

    for (int j = 1; j <= muscle.dof_count; j++) {
        const double index = get_param(S, "dof_indeces", j);
        // DOF numbers 1 ... 11 (after truncation); NaN fails too.
        if (!(index >= 1.0 && index < static_cast<double>(n_dofs) + 1.0)) {
            print_field_context("dof_indeces");
            fail("Initialize: DOF number out of range in muscle path.");
        }
        muscle.dof_indeces[j - 1] = static_cast<int32_t>(index) - 1;
    }

    muscle.lparam_count = truncate_count(get_param(S, "lparam_count", 1), "lparam_count");
    if (muscle.lparam_count > max_poly_terms) {
        mexPrintf("Muscle number: %d\n", number);
        fail("Initialize: too many polynomial terms in muscle path.");
    }
    read_polynomial(S, "lcoefs", "lparams", muscle.lparam_count, muscle.dof_count, muscle.lcoefs,
                    muscle.lparams);

    muscle.crossesGH = truncate_integer(get_param(S, "crossesGH", 1), "crossesGH");
    if (muscle.crossesGH == 1) {
        muscle.xparam_count = read_gh_count(S, "xparam_count", number,
            "Initialize: too many polynomial terms in x direction of GH force vector.");
        muscle.yparam_count = read_gh_count(S, "yparam_count", number,
            "Initialize: too many polynomial terms in y direction of GH force vector.");
        muscle.zparam_count = read_gh_count(S, "zparam_count", number,
            "Initialize: too many polynomial terms in z direction of GH force vector.");
        read_polynomial(S, "xcoefs", "xparams", muscle.xparam_count, muscle.dof_count,
                        muscle.xcoefs, muscle.xparams);
        read_polynomial(S, "ycoefs", "yparams", muscle.yparam_count, muscle.dof_count,
                        muscle.ycoefs, muscle.yparams);
        read_polynomial(S, "zcoefs", "zparams", muscle.zparam_count, muscle.dof_count,
                        muscle.zcoefs, muscle.zparams);
    }
}

// The field that holds each joint's 3-vector after its location, joints 1 ... 13.
constexpr const char* joint_vector_field[n_joints] = {
    "orientation", "r1_axis", "r2_axis", "r3_axis", "r1_axis", "r2_axis", "r3_axis",
    "r2_axis",     "r3_axis", "r2_axis", "r1_axis", "r1_axis", "orientation"};

}  // namespace

void initialize_command(int nrhs, const mxArray* prhs[]) {
    mexPrintf("*****************************************************\n");
    mexPrintf("*                      QIV3MEX                      *\n");
    mexPrintf("*****************************************************\n");
    mexPrintf("Initializing...\n");

    current_muscle = 0;
    if (nrhs != 2) fail("Initialize: Two input arguments required.");
    const mxArray* P = prhs[1];
    if (mxGetM(P) != 1 || mxGetN(P) != 1) fail("Dynamics: Incorrect size for parameters, must be 1 x 1.");
    if (!mxIsStruct(P)) fail("Initialize: Incorrect type for parameters, must be struct.");

    model_state& staged = staging_model();
    double* params = staged.model_parameters;

    struct vector_field {
        const char* name;
        int position;
        int elements;
    };
    static constexpr vector_field global_fields[] = {
        {"gravity", param::gravity, 3},
        {"scap_thorax_eps", param::scap_thorax_eps, 1},
        {"scap_thorax_k", param::scap_thorax_k, 1},
        {"thorax_radii", param::thorax_radii, 3},
        {"thorax_center", param::thorax_center, 3},
        {"TSprojection", param::TSprojection, 3},
        {"AIprojection", param::AIprojection, 3},
        {"conoid_eps", param::conoid_eps, 1},
        {"conoid_stiffness", param::conoid_stiffness, 1},
        {"conoid_length", param::conoid_length, 1},
        {"conoid_origin", param::conoid_origin, 3},
        {"conoid_insertion", param::conoid_insertion, 3},
    };
    for (const vector_field& f : global_fields) {
        for (int e = 1; e <= f.elements; e++) params[f.position + e - 1] = get_param(P, f.name, e);
    }

    // Compared as doubles, so 11.5 and NaN fail; the values are not stored.
    if (!(get_param(P, "nDofs", 1) == 11.0))
        fail("Initialize: nDofs is not consistent with this version of the MEX function.");
    if (!(get_param(P, "nSegments", 1) == 14.0))
        fail("Initialize: nSegments is not consistent with this version of the MEX function.");

    for (int k = 1; k <= n_joints; k++) {
        const int location = param::joint_location(k);
        const int vector = param::joint_vector(k);
        for (int e = 1; e <= 3; e++) params[location + e - 1] = get_cell_param(P, "joints", k, "location", e);
        for (int e = 1; e <= 3; e++)
            params[vector + e - 1] = get_cell_param(P, "joints", k, joint_vector_field[k - 1], e);
        // Joints 2 ... 12 rotate about their axis, stored at unit length; the fixed
        // orientations of joints 1 and 13 are angles and stay as read.
        if (k != 1 && k != n_joints) normalize_vector(&params[vector], &params[vector + 1], &params[vector + 2]);
    }

    for (int i = 0; i < 7; i++) {
        const int s = stored_segments[i];
        params[param::segment_mass(i)] = get_cell_param(P, "segments", s, "mass", 1);
        for (int e = 1; e <= 3; e++)
            params[param::segment_mass_center(i) + e - 1] = get_cell_param(P, "segments", s, "mass_center", e);
        // The 3x3 inertia in column-major order, read as its lower triangle (elements 1, 2, 3,
        // 5, 6, 9) and stored as Ixx, Iyy, Izz, Ixy, Iyz, Ixz.
        double* inertia = &params[param::segment_inertia(i)];
        inertia[0] = get_cell_param(P, "segments", s, "inertia", 1);  // Ixx
        inertia[3] = get_cell_param(P, "segments", s, "inertia", 2);  // Ixy
        inertia[5] = get_cell_param(P, "segments", s, "inertia", 3);  // Ixz
        inertia[1] = get_cell_param(P, "segments", s, "inertia", 5);  // Iyy
        inertia[4] = get_cell_param(P, "segments", s, "inertia", 6);  // Iyz
        inertia[2] = get_cell_param(P, "segments", s, "inertia", 9);  // Izz
    }

    staged.n_muscles = truncate_count(get_param(P, "nMus", 1), "nMus");
    if (staged.n_muscles > max_muscles) fail("Initialize: too many muscles.");

    const mxArray* muscles = mxGetField(P, 0, "muscles");
    if (muscles == nullptr) fail("Initialize: no muscles field found in model.");
    if (!mxIsCell(muscles)) fail("Initialize: muscles field is not a cell array.");

    staged.total_path_dofs = 0;
    for (int m = 0; m < staged.n_muscles; m++) {
        if (mxGetNumberOfElements(muscles) <= static_cast<size_t>(m)) {
            mexPrintf("Muscle number: %d\n", m + 1);
            fail("Initialize: muscles field has fewer cells than nMus.");
        }
        const mxArray* S = mxGetCell(muscles, static_cast<mwIndex>(m));
        if (S == nullptr || !mxIsStruct(S) || mxGetNumberOfElements(S) == 0) {
            mexPrintf("Muscle number: %d\n", m + 1);
            fail("Initialize: muscles cell does not hold a struct.");
        }
        load_muscle(S, m, staged.muscles[m], staged.total_path_dofs);
    }
    current_muscle = 0;

    for (int d = 1; d <= n_dofs; d++) {
        dof_properties& dof = staged.dofs[d - 1];
        dof.k_linear = 1.0;
        dof.k_limit = 5000.0;
        dof.damping = 1.0;
        dof.range_min = get_cell_param(P, "dofs", d, "range", 1);
        dof.range_max = get_cell_param(P, "dofs", d, "range", 2);
        dof.range_mid = (dof.range_min + dof.range_max) / 2.0;
    }

    staged.n_states = 22 + 2 * staged.n_muscles;
    if (staged.n_states > max_states) fail("Initialize: too many states.");
    commit_staging_model();
}

}  // namespace qiv3

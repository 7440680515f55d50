// Limits, the three record types, the module state and the state-vector layout.
//
// Everything here lives in fixed-size static storage: nothing is allocated per model or per call.
// "Initialize" is the only writer; every other command reads the model through `model()`.
#pragma once

#include <cstdint>

namespace qiv3 {

// ---- limits ---------------------------------------------------------------------------------
constexpr int max_muscles = 200;
constexpr int max_states = 22 + 2 * max_muscles;  // 422
constexpr int max_poly_terms = 70;
constexpr int max_path_dofs = 11;
constexpr int n_dofs = 11;
constexpr int n_joints = 13;
constexpr int n_segments = 14;
constexpr int n_model_parameters = 174;
constexpr int max_name_length = 40;  // 39 characters and the terminator
// The largest path exponent that loading accepts. Every call forms each power by repeated
// multiplication, one multiplication per unit of the exponent, and a host cannot interrupt a
// running command: an exponent of 2e9 would hold the user's session for days. An angle in
// radians raised beyond a few hundred overflows or underflows anyway. At this bound the costliest
// model that loads (200 muscles, each with 70 path terms over 11 DOFs and three GH direction
// polynomials of 70 terms, every exponent 1000) takes about 0.17 s per "Dynamics" call without
// the GH force output and 0.7 s with it (GNU Octave on one core, 2026). Angles of exactly 0 cost
// less there, but where a path product overflows before it meets its zero factor, or comes within
// a factor of 2 of it: then each term is formed once more per zero angle in it, about 1.9 s per
// call without the GH force with 10 such angles (README, Speed).
constexpr int32_t max_path_exponent = 1000;

// Positions of the fields in `model_parameters` (0-based).
namespace param {
constexpr int gravity = 0;           // 3
constexpr int scap_thorax_eps = 3;
constexpr int scap_thorax_k = 4;
constexpr int thorax_radii = 5;      // 3
constexpr int thorax_center = 8;     // 3
constexpr int TSprojection = 11;     // 3
constexpr int AIprojection = 14;     // 3
constexpr int conoid_eps = 17;
constexpr int conoid_stiffness = 18;
constexpr int conoid_length = 19;
constexpr int conoid_origin = 20;    // 3
constexpr int conoid_insertion = 23; // 3
// joint k = 1 ... 13: location at joint_location(k), its 3-vector (orientation or axis) after it
constexpr int joint_location(int k) { return 26 + 6 * (k - 1); }
constexpr int joint_vector(int k) { return 29 + 6 * (k - 1); }
// stored segment i = 0 ... 6 (segments 2, 5, 8, 11, 12, 13, 14)
constexpr int segment_mass(int i) { return 104 + 10 * i; }
constexpr int segment_mass_center(int i) { return 105 + 10 * i; }  // 3
constexpr int segment_inertia(int i) { return 108 + 10 * i; }      // Ixx, Iyy, Izz, Ixy, Iyz, Ixz
}  // namespace param

// The model numbers of the seven stored segments, in storage order.
constexpr int stored_segments[7] = {2, 5, 8, 11, 12, 13, 14};

// ---- records --------------------------------------------------------------------------------

// One polynomial over a muscle's path DOFs, reduced to what its evaluation needs. Exponents of
// 0 or less multiply nothing and give no derivative, so leaving them out changes no operation.
constexpr int max_program_degree = 8;  // a term of higher degree leaves the polynomial literal

// The value alone (the GH directions): term i is coefficient i times the path angles
// factor[i][8 - degree[i]] ... factor[i][7] (DOF numbers, each repeated as often as its
// exponent, in path order), multiplied in that order.
struct value_program {
    int32_t valid;  // 1: every term's degree (its sum of positive exponents) is at most 8
    uint8_t degree[max_poly_terms];
    uint8_t factor[max_poly_terms][max_program_degree];
    // The same terms grouped by degree (stable): term order[k] has the factors
    // sorted_factor[k][0 ... degree - 1]; the terms of degree d end at class_end[d].
    uint8_t order[max_poly_terms];
    uint8_t class_end[max_program_degree + 1];
    uint8_t sorted_factor[max_poly_terms][max_program_degree];
};

// The path length with its derivatives: each term's positive exponents with their DOFs, in path
// order, and where its updates of H go.
struct path_program {
    int32_t valid;  // 1: every term's degree (its sum of positive exponents) is at most 8
    uint8_t size[max_poly_terms];
    uint8_t dof[max_poly_terms][max_program_degree];
    uint8_t exponent[max_poly_terms][max_program_degree];
    // Bit d set when the term holds the angle of DOF d; 0 after the last term.
    uint16_t term_dofs[max_poly_terms + 1];
    // Per term, in term order: an operation code (which code evaluates it) and its operands
    // (DOFs and elements of H, or the term's index); a last code ends the polynomial.
    uint8_t code[max_poly_terms * 16 + 1];
    int32_t mirror_count;                 // lower elements of H that some term adds to, and
    uint8_t mirror_from[max_path_dofs * (max_path_dofs - 1) / 2];  // their mirror images
    uint8_t mirror_to[max_path_dofs * (max_path_dofs - 1) / 2];
};

// Bounds of a muscle's path terms as powers of 2: the largest E(w) + 2 E(e) over the terms, e
// the term's largest exponent (E(w) alone for a term of one position and degree 1 or 2, where an
// angle of exactly 0 leaves only its value to bound), at least 0; and the largest degree (sum of
// the positive exponents). E(v) is the binary exponent of v plus one, so that |v| < 2^E(v).
// Where the path angles are finite and below 2^g in magnitude, g >= 0, a product of a term's
// coefficient, two of its exponents and some of its factors stays below
// 2^(start_exponent + degree g).
struct path_term_bounds {
    int64_t start_exponent;
    int64_t degree;
};

struct polynomial_programs {
    int32_t prepared;                 // 1 once prepare_path_polynomials has filled this record
    int32_t distinct_dofs;            // 1 when no DOF appears twice in dof_indeces
    int32_t path_dof_set_count;       // the path's DOFs without repeats, ascending
    int32_t path_dof_set[max_path_dofs];
    int32_t path_dof_mask;            // bit d set for each DOF d of the path
    path_program length;              // lcoefs / lparams
    path_term_bounds term_bounds;     // of lcoefs / lparams
    value_program direction[3];       // xcoefs / xparams, y..., z... (only with crossesGH 1)
    double pennation_height;          // std::sin(pennation_height_of), the fibre's height
    double pennation_height_of;       // the pennopt it was formed from
};

struct muscle_properties {
    char name[max_name_length];
    double lceopt;
    double pennopt;
    double fl_width;
    double fmax;
    double vmax;
    double tact;
    double tdeact;
    double fv_gmax;
    double lslack;
    double PEEslack;
    double mass;
    double see_umax;
    double pee_stiffness;
    double fv_arel;
    int32_t dof_count;
    int32_t dof_indeces[max_path_dofs];  // 0-based DOF numbers of the path
    int32_t lparam_count;
    double lcoefs[max_poly_terms];
    int32_t lparams[max_poly_terms][max_path_dofs];
    int32_t crossesGH;
    int32_t xparam_count;
    int32_t yparam_count;
    int32_t zparam_count;
    double xcoefs[max_poly_terms];
    double ycoefs[max_poly_terms];
    double zcoefs[max_poly_terms];
    int32_t xparams[max_poly_terms][max_path_dofs];
    int32_t yparams[max_poly_terms][max_path_dofs];
    int32_t zparams[max_poly_terms][max_path_dofs];
    double fv_ecc_constant;
    double pee_quad_stiffness;
    double see_quad_stiffness;
    // Derived from the fields above when a model becomes current (prepare_path_polynomials);
    // not part of the model struct. All zero in a record that was never prepared, which the
    // evaluation takes as "use the literal algorithm".
    polynomial_programs programs;
};

// The GH direction sums of all the muscles of a model, two polynomials at a time. Each lane of
// a pair sums one polynomial (a muscle's x, y or z component) in its own term order, so every
// sum receives the same additions in the same order as alone. A pair pads both lanes to its
// degree with factors 1.0 (t * 1.0 is t, bit for bit), and the shorter lane is led by terms
// 0.0, which leave its sum at the 0.0 it starts from.
constexpr int max_direction_sums = 3 * max_muscles;
constexpr int max_direction_pairs = (max_direction_sums + 1) / 2;
constexpr int max_direction_steps = max_direction_pairs * max_poly_terms;
constexpr int direction_table_size = n_dofs + 1;  // the joint angles and, last, the factor 1.0

// One step of a pair: the two lanes' coefficients (16 bytes), then `degree` factors, each the
// byte offset (uint16) of a pair of factors (lane 0, lane 1) in a table of
// direction_table_size^2 pairs of 16 bytes.
constexpr int direction_step_bytes(int degree) { return 16 + 2 * degree; }

struct direction_pair {
    int32_t first_byte;  // its steps, one after the other, from steps[first_byte]
    int32_t step_count;
    int32_t degree;
    int32_t target[2];   // 3 m + component of each lane's sum, -1 for a lane without one
};

struct direction_program {
    int32_t prepared;  // 1 once prepare_path_polynomials has filled it for the model
    int32_t pair_count;
    int32_t covered[max_muscles];  // 1: muscle m's three sums are formed here
    direction_pair pairs[max_direction_pairs];
    unsigned char steps[max_direction_steps * direction_step_bytes(max_program_degree)];
};

// For each DOF, the muscles whose path lists it, in muscle order: the only muscles whose path
// gradient entry for that DOF can be other than 0.0.
struct dof_muscle_lists {
    int32_t prepared;  // 1 once prepare_path_polynomials has filled it for the model
    int32_t count[n_dofs];
    uint8_t muscle[n_dofs][max_muscles];
};

struct dof_properties {
    double range_min;
    double range_max;
    double range_mid;
    double k_linear;
    double k_limit;
    double damping;
};

// One complete model. The module keeps two: the one in use and a staging copy that
// "Initialize" fills, so that a failed load never touches the model in use.
struct model_state {
    int32_t n_muscles;
    int32_t n_states;
    int32_t total_path_dofs;
    double model_parameters[n_model_parameters];
    dof_properties dofs[n_dofs];                 // record d-1 for DOF d
    muscle_properties muscles[max_muscles];      // record m for muscle m+1
    // Derived when the model becomes current (prepare_path_polynomials); not part of the model.
    direction_program directions;
    dof_muscle_lists dof_muscles;
};

// ---- module state ---------------------------------------------------------------------------
// 0 until an "Initialize" has run to its end, then 1 for the life of the module.
extern int32_t initialized;

// The model in use. Its contents are meaningful only while `initialized` is 1; before that it
// is all zeros (counts 0).
const model_state& model();

// Staging area for "Initialize" and the switch that makes it the model in use, prepared
// (prepare_path_polynomials).
model_state& staging_model();
void commit_staging_model();

// What a model derives from its records when it becomes current: every muscle's programs, path
// length (muscle_path.hpp) and GH directions (gh_direction.hpp), then the model's GH direction
// program and its lists of the muscles of each DOF.
void prepare_path_polynomials(model_state& model);

// Stands in for `xdot` and `u` in the state queries. Never written.
extern const double zero_vector[max_states];

// ---- state-vector layout --------------------------------------------------------------------
// x = [q(11); qdot(11); ce_length(n_muscles); activation(n_muscles)]
constexpr int state_q = 0;
constexpr int state_qdot = 11;
constexpr int state_ce_length = 22;
inline int state_activation(int n_muscles) { return 22 + n_muscles; }

}  // namespace qiv3

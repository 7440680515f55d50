// The module's one entry point: the checks made on every call, the command table, the reader of
// numeric column inputs, and the queries that need no state vector.
//
// Everything here only reads the loaded model; "Initialize" is handed over to model_loading.cpp,
// the state queries to state_queries.cpp and "Dynamics" to dynamics.cpp.

#include <cstdlib>
#include <cstring>

#include "gateway.hpp"
#include "model.hpp"

namespace qiv3 {

namespace {

// mexErrMsgTxt never returns, but not every host declares it so; the abort keeps the compiler
// (and any host that did return) from running on past a failed test.
[[noreturn]] void fail(const char* message) {
    mexErrMsgTxt(message);
    std::abort();
}

enum class command_id {
    LCEopt,
    Visualization,
    SEEslack,
    MuscleMass,
    Scapulacontact,
    Jointmoments,
    Muscleforces,
    Momentarms,
    Musclelengths,
    Musclename,
    crossGH,
    Limits,
    Dynamics,
    unknown
};

// Compared in this order; the first match wins.
struct command_entry {
    const char* name;
    command_id id;
};
constexpr command_entry command_table[] = {
    {"LCEopt", command_id::LCEopt},
    {"Visualization", command_id::Visualization},
    {"SEEslack", command_id::SEEslack},
    {"MuscleMass", command_id::MuscleMass},
    {"Scapulacontact", command_id::Scapulacontact},
    {"Jointmoments", command_id::Jointmoments},
    {"Muscleforces", command_id::Muscleforces},
    {"Momentarms", command_id::Momentarms},
    {"Musclelengths", command_id::Musclelengths},
    {"Musclename", command_id::Musclename},
    {"crossGH", command_id::crossGH},
    {"Limits", command_id::Limits},
    {"Dynamics", command_id::Dynamics},
};

command_id recognise(const char* command) {
    for (const command_entry& entry : command_table) {
        if (std::strcmp(command, entry.name) == 0) return entry.id;
    }
    return command_id::unknown;
}

// Value of element 1 (column-major) of a full or sparse double array. The caller has made sure
// that the array is double and has at least one element. A sparse array keeps only its stored
// entries, so element 1 is the first stored value only when that entry sits at row 1 of
// column 1; otherwise it is an implicit zero.
double first_element(const mxArray* a) {
    if (mxIsSparse(a)) {
        const mwIndex* jc = mxGetJc(a);
        const mwIndex* ir = mxGetIr(a);
        if (jc[1] > jc[0] && ir[jc[0]] == 0) return mxGetPr(a)[jc[0]];
        return 0.0;
    }
    return mxGetPr(a)[0];
}

// The muscle number of "crossGH" and "Musclename": input 2, its first element truncated toward
// zero, 1-based. Returns the 0-based record index. The input must hold at least one double;
// anything else has no number to read and is refused before any data is touched.
int read_muscle_number(const mxArray* prhs[], const char* invalid_message, const char* range_message) {
    const mxArray* number = prhs[1];
    if (!mxIsDouble(number) || mxGetNumberOfElements(number) == 0) fail(invalid_message);
    const double value = first_element(number);
    // Tested before truncation so that NaN, the infinities and values beyond int range never
    // reach a conversion; 0.999 and -0.5 truncate to 0 and fail like any other 0.
    if (!(value >= 1.0 && value < static_cast<double>(model().n_muscles) + 1.0)) fail(range_message);
    return static_cast<int>(value) - 1;
}

// LCEopt, SEEslack, MuscleMass: one value per muscle, in muscle order.
void muscle_column(mxArray* plhs[], double muscle_properties::*field) {
    const model_state& m = model();
    mxArray* result = mxCreateDoubleMatrix(static_cast<mwSize>(m.n_muscles), 1, mxREAL);
    double* out = mxGetPr(result);
    for (int i = 0; i < m.n_muscles; i++) out[i] = m.muscles[i].*field;
    plhs[0] = result;
}

void no_input_query(int nlhs, int nrhs, const char* input_message, const char* output_message) {
    if (nrhs != 1) fail(input_message);
    if (nlhs > 1) fail(output_message);
}

void state_command(state_query query, const char* command, int nlhs, mxArray* plhs[], int nrhs,
                   const mxArray* prhs[]) {
    if (nrhs != 2) {
        mexPrintf("Command %s needs exactly one input (x).\n", command);
        fail("Incorrect input.");
    }
    if (nlhs > 1) {
        mexPrintf("Command %s has only one output.\n", command);
        fail("Incorrect output.");
    }
    const double* x = get_input_vector(prhs, 2, model().n_states);
    state_query_command(query, x, plhs);
}

void dynamics_entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 4) fail("Three inputs (x,xdot,u) are needed for command 'Dynamics'.");
#ifdef QIV3_32BIT
    if (nrhs > 6) fail("No more than five inputs (x,xdot,u,M,exF) are allowed for command 'Dynamics'.");
#else
    if (nrhs > 7) fail("No more than six inputs (x,xdot,u,M,exF,handF) are allowed for command 'Dynamics'.");
#endif
    int derivative_flag = 0;
    int out5 = 0, out6 = 0, out7 = 0;
    switch (nlhs) {
        case 1: break;
        case 7: out7 = 1; [[fallthrough]];
        case 6: out6 = 1; [[fallthrough]];
        case 5: out5 = 1; [[fallthrough]];
        case 4: derivative_flag = 1; break;
        default: fail("One, four, five, six, or seven outputs must be given for qiv3mex dynamics.");
    }
    const model_state& m = model();
    const double* x = get_input_vector(prhs, 2, m.n_states);
    const double* xdot = get_input_vector(prhs, 3, m.n_states);
    const double* u = get_input_vector(prhs, 4, m.n_muscles);
    dynamics_command(x, xdot, u, derivative_flag, out5, out6, out7, nrhs, prhs, plhs);
}

}  // namespace

const double* get_input_vector(const mxArray* prhs[], int k, int n) {
    const mxArray* input = prhs[k - 1];
    const size_t rows = mxGetM(input);
    const size_t columns = mxGetN(input);
    if (!mxIsDouble(input) || mxIsComplex(input)) {
        mexPrintf("Input %d must be double\n", k);
        fail("Incorrect type for input.");
    }
    // A sparse column holds only its stored entries; reading n values from it would run past
    // them, so it is refused rather than read.
    if (mxIsSparse(input)) {
        mexPrintf("Input %d must be a full (not sparse) array\n", k);
        fail("Incorrect type for input.");
    }
    // The element count is compared too, so that an array of more than two dimensions whose
    // host reports a short column count can never pass with fewer than n values.
    if (rows != static_cast<size_t>(n) || columns != 1 ||
        mxGetNumberOfElements(input) != static_cast<size_t>(n)) {
        mexPrintf("Input %d must be a %d x 1 column vector\n", k, n);
        fail("Incorrect size for input.");
    }
    return mxGetPr(input);
}

}  // namespace qiv3

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    using namespace qiv3;

    if (nrhs < 1) fail("At least one input argument is needed.");
    if (!mxIsChar(prhs[0])) fail("First argument must be a string.");
    if (mxGetM(prhs[0]) != 1) fail("First argument must be a row vector.");
    // The host owns this copy and reclaims it when the call returns.
    const char* command = mxArrayToString(prhs[0]);
    if (command == nullptr) fail("First argument was not a command string.");

    if (std::strcmp(command, "Initialize") == 0) {
        initialize_command(nrhs, prhs);
        return;
    }

    const command_id id = recognise(command);
    if (id == command_id::unknown) {
        mexPrintf("Command given was: %s\n", command);
        fail("Unknown command.");
    }
    if (initialized == 0) {
        mexPrintf("Command given: %s\n", command);
        fail("Model was not initialized.");
    }

    const model_state& m = model();
    switch (id) {
        case command_id::LCEopt:
            no_input_query(nlhs, nrhs, "No inputs must be given for command LCEopt.",
                           "Command LCEopt only has one output.");
            muscle_column(plhs, &muscle_properties::lceopt);
            return;
        case command_id::SEEslack:
            no_input_query(nlhs, nrhs, "No inputs must be given for command SEEslack.",
                           "Command SEEslack only has one output.");
            muscle_column(plhs, &muscle_properties::lslack);
            return;
        case command_id::MuscleMass:
            no_input_query(nlhs, nrhs, "No inputs must be given for command MuscleMass.",
                           "Command MuscleMass only has one output.");
            muscle_column(plhs, &muscle_properties::mass);
            return;
        case command_id::Limits: {
            no_input_query(nlhs, nrhs, "No inputs must be given for command Limits.",
                           "Command Limits only has one output.");
            mxArray* result = mxCreateDoubleMatrix(2, static_cast<mwSize>(n_dofs), mxREAL);
            double* out = mxGetPr(result);
            for (int d = 0; d < n_dofs; d++) {
                out[2 * d] = m.dofs[d].range_min;
                out[2 * d + 1] = m.dofs[d].range_max;
            }
            plhs[0] = result;
            return;
        }
        case command_id::crossGH: {
            if (nrhs != 2) fail("One input (muscle number) must be given for command 'crossGH'.");
            if (nlhs > 1) fail("Command 'crossGH' only has one output.");
            const int muscle = read_muscle_number(
                prhs, "Muscle number must be a nonempty double array in command 'crossGH'.",
                "Muscle number out of range in command 'crossGH'.");
            plhs[0] = mxCreateDoubleScalar(static_cast<double>(m.muscles[muscle].crossesGH));
            return;
        }
        case command_id::Musclename: {
            if (nrhs != 2) fail("One input (muscle number) must be given with command 'Musclename'.");
            if (nlhs > 1) fail("Command 'Musclename' only has one output.");
            const int muscle = read_muscle_number(
                prhs, "Muscle number must be a nonempty double array in command 'Musclename'.",
                "Muscle number out of range in command 'Musclename'.");
            plhs[0] = mxCreateString(m.muscles[muscle].name);
            return;
        }
        case command_id::Jointmoments:
            state_command(state_query::Jointmoments, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Muscleforces:
            state_command(state_query::Muscleforces, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Musclelengths:
            state_command(state_query::Musclelengths, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Momentarms:
            state_command(state_query::Momentarms, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Visualization:
            state_command(state_query::Visualization, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Scapulacontact:
            state_command(state_query::Scapulacontact, command, nlhs, plhs, nrhs, prhs);
            return;
        case command_id::Dynamics:
            dynamics_entry(nlhs, plhs, nrhs, prhs);
            return;
        case command_id::unknown:
            return;
    }
}

// The command entry through mexFunction and the stand-in host: the checks of every call, the
// command table, get_input_vector and the queries that need no state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixture_model.hpp"
#include "host_testing.hpp"
#include "model.hpp"

namespace {

using qiv3_host::array_ptr;
using qiv3_host::call;
using qiv3_host::call_result;
using qiv3_host::make_column;
using qiv3_host::make_double;
using qiv3_host::make_scalar;
using qiv3_host::make_string;
using namespace qiv3_test;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The six commands that take one state vector x. The count and type tests loop over these so that
// every state query is held to the same messages.
const char* const state_queries[] = {"Jointmoments", "Muscleforces", "Musclelengths",
                                     "Momentarms",   "Visualization", "Scapulacontact"};
// Every recognised command except Initialize. Before any model loads, each one must be refused
// with "Model was not initialized.".
const char* const recognised_commands[] = {
    "LCEopt",     "Visualization", "SEEslack",   "MuscleMass", "Scapulacontact", "Jointmoments", "Muscleforces",
    "Momentarms", "Musclelengths", "Musclename", "crossGH",    "Limits",         "Dynamics"};

// Checks a refused call: it must fail with exactly this error and print exactly this text first.
// printed defaults to empty, so a caller that omits it also asserts that nothing was printed.
void expect_error(const call_result& r, const std::string& message, const std::string& printed = "") {
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, message);
    EXPECT_EQ(r.printed, printed);
}

// Copies an array's real values into a vector so a whole result can be compared in one EXPECT_EQ.
// It reads through mxGetPr, so it suits only double arrays.
std::vector<double> values_of(const mxArray* a) {
    const double* p = mxGetPr(a);
    return std::vector<double>(p, p + mxGetNumberOfElements(a));
}

// Reads a char array through a fixed 256-byte buffer; that is enough for the short "muscle_<m>"
// names checked here.
std::string text_of(const mxArray* a) {
    char buffer[256];
    mxGetString(a, buffer, sizeof buffer);
    return buffer;
}

// Loads the fixture model with three muscles (muscles 1 and 3 cross the GH joint).
class Gateway : public ::testing::Test {
protected:
    static constexpr int n_muscles = 3;
    // 22 entries plus two per muscle. With 3 muscles this is 28, the size quoted in every "must be
    // a 28 x 1 column vector" message below.
    static constexpr int n_states = 22 + 2 * n_muscles;
    // Each test of this fixture starts from a freshly loaded three-muscle model. ASSERT stops the
    // test at once if loading fails, so no later failure is blamed on a command.
    void SetUp() override {
        call_result r = initialize(make_model(n_muscles));
        ASSERT_FALSE(r.failed) << r.error;
    }
};

// ---- checks made on every call ------------------------------------------------------------

TEST(CommonChecks, RefusalsInOrder) {
    // Each input breaks exactly one of the checks, and the rows follow their order: an argument is
    // present, it is text, then it is a single row.
    array_ptr number = make_scalar(1);
    const char* two_rows[] = {"Limits", "LCEopt"};
    // Two rows of text: a char array passes the text test but fails the row-vector test.
    array_ptr two_row_text(mxCreateCharMatrixFromStrings(2, two_rows));
    // A 0 by 0 char array is text but not a row, so it is refused by shape rather than read as an
    // empty command name.
    array_ptr empty_0x0(mxCreateNumericMatrix(0, 0, mxCHAR_CLASS, mxREAL));
    array_ptr cell(mxCreateCellMatrix(1, 1));
    // A 28-element x follows the numeric command, showing that extra arguments do not change which
    // message comes first.
    array_ptr x = make_column(std::vector<double>(28, 0.0));
    struct row {
        const char* name;
        std::vector<const mxArray*> inputs;
        const char* message;
    } rows[] = {
        {"no input", {}, "At least one input argument is needed."},
        {"numeric command", {number.get(), x.get()}, "First argument must be a string."},
        {"cell command", {cell.get()}, "First argument must be a string."},
        {"two-row text", {two_row_text.get()}, "First argument must be a row vector."},
        {"0x0 text", {empty_0x0.get()}, "First argument must be a row vector."},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // An output count that no command accepts must not change which test fails first.
        expect_error(call(9, c.inputs), c.message);
    }
}

// The first pass loads nothing itself; the second loads a one-muscle model. Both must give the
// same refusal and the same printed line.
TEST(CommonChecks, UnknownCommandsWithOrWithoutModel) {
    // Unrecognised before and after a model is loaded, with the same line printed.
    for (int loaded = 0; loaded < 2; ++loaded) {
        if (loaded) {
            ASSERT_FALSE(initialize(make_model(1)).failed);
        }
        // Matching is exact and case sensitive. Empty text, another case, a trailing space, one
        // letter missing or one letter added are all unknown.
        for (const char* command : {"", "lceopt", "LIMITS", "Initialize ", "Dynamic", "Dynamicss", "crossgh"}) {
            SCOPED_TRACE(command);
            // The printed line quotes the command exactly as given, so the empty command prints
            // "Command given was: " and then only a newline.
            expect_error(call(1, command), "Unknown command.", std::string("Command given was: ") + command + "\n");
        }
    }
}

// Before any "Initialize" every recognised command is refused, ahead of its own input and output
// tests; an "Initialize" that fails changes nothing about that.
TEST(FreshModule, EveryCommandRefusedUntilAModelLoads) {
    // The checks need qiv3::initialized still at zero, which holds only if no earlier test in this
    // process loaded a model. The test returns at once whenever in_fresh_module returns false.
    if (!in_fresh_module(qiv3::initialized == 0, "FreshModule.EveryCommandRefusedUntilAModelLoads")) return;
    array_ptr a = make_scalar(1), b = make_scalar(2), c = make_scalar(3);
    // Tries each recognised command with one output and no inputs, then with two outputs and two
    // numeric inputs. The refusal comes before either count test, and the printed line reads
    // "Command given: ", unlike the "Command given was: " of unknown commands.
    auto refused_everywhere = [&] {
        for (const char* command : recognised_commands) {
            SCOPED_TRACE(command);
            const std::string line = std::string("Command given: ") + command + "\n";
            expect_error(call(1, command), "Model was not initialized.", line);
            expect_error(call(2, command, {a.get(), b.get()}), "Model was not initialized.", line);
        }
        // The no-model test comes after recognition: an unknown command still says so.
        expect_error(call(1, "limits"), "Unknown command.", "Command given was: limits\n");
    };
    // First pass: no model has been loaded.
    refused_everywhere();

    mx_value broken = make_model(2);
    // Without the dofs field, Initialize fails with the message checked below, and the module must
    // remain uninitialised.
    broken.erase("dofs");  // fails at the very last step of loading
    call_result failed = initialize(broken);
    ASSERT_TRUE(failed.failed);
    EXPECT_EQ(failed.error, "Initialize: Valid field with this name not found in parameters structure.");
    mx_value negative = make_model(0);
    // A negative muscle count gives a second failing load; only its failure is checked, not its
    // message.
    negative["nMus"] = num(-3);
    ASSERT_TRUE(initialize(negative).failed);
    // Neither failed load may set the flag, so the second pass must refuse exactly as the first
    // did.
    EXPECT_EQ(qiv3::initialized, 0);
    refused_everywhere();

    // A good load ends the refusals: LCEopt with one output and no inputs then succeeds.
    ASSERT_FALSE(initialize(make_model(2)).failed);
    call_result r = call(1, "LCEopt");
    EXPECT_FALSE(r.failed) << r.error;
}

// ---- the command table ----------------------------------------------------------------------

TEST_F(Gateway, CountTestsOfTheStatelessQueries) {
    // Input count is tested before output count. A row with both wrong, such as LCEopt with two
    // outputs and one input, expects the input message. Zero outputs are allowed, so SEEslack with
    // nlhs 0 is refused only for its input. The crossGH and Musclename messages quote the command
    // and differ in wording.
    array_ptr one = make_scalar(1), two = make_scalar(2);
    struct row {
        const char* command;
        int nlhs;
        std::vector<const mxArray*> args;
        const char* message;
    } rows[] = {
        {"LCEopt", 1, {one.get()}, "No inputs must be given for command LCEopt."},
        {"LCEopt", 2, {one.get()}, "No inputs must be given for command LCEopt."},
        {"LCEopt", 2, {}, "Command LCEopt only has one output."},
        {"SEEslack", 0, {one.get()}, "No inputs must be given for command SEEslack."},
        {"SEEslack", 2, {}, "Command SEEslack only has one output."},
        {"MuscleMass", 1, {one.get(), two.get()}, "No inputs must be given for command MuscleMass."},
        {"MuscleMass", 3, {}, "Command MuscleMass only has one output."},
        {"Limits", 1, {one.get(), two.get()}, "No inputs must be given for command Limits."},
        {"Limits", 2, {}, "Command Limits only has one output."},
        {"crossGH", 1, {}, "One input (muscle number) must be given for command 'crossGH'."},
        {"crossGH", 2, {one.get(), two.get()}, "One input (muscle number) must be given for command 'crossGH'."},
        {"crossGH", 2, {one.get()}, "Command 'crossGH' only has one output."},
        {"Musclename", 1, {}, "One input (muscle number) must be given with command 'Musclename'."},
        {"Musclename", 2, {one.get(), two.get()}, "One input (muscle number) must be given with command 'Musclename'."},
        {"Musclename", 2, {one.get()}, "Command 'Musclename' only has one output."},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.command) + " nlhs " + std::to_string(c.nlhs) + " args " +
                     std::to_string(c.args.size()));
        expect_error(call(c.nlhs, c.command, c.args), c.message);
    }
}

TEST_F(Gateway, CountTestsOfTheStateQueries) {
    // A correctly sized x: 28 zeros for the three-muscle model.
    array_ptr x = make_column(std::vector<double>(n_states, 0.0));
    for (const char* command : state_queries) {
        SCOPED_TRACE(command);
        const std::string name(command);
        // No x, or two of them, gives the input message. Its detail is printed, while the error
        // text is only "Incorrect input.".
        expect_error(call(1, command), "Incorrect input.", "Command " + name + " needs exactly one input (x).\n");
        expect_error(call(2, command, {x.get(), x.get()}), "Incorrect input.",
                     "Command " + name + " needs exactly one input (x).\n");
        expect_error(call(2, command, {x.get()}), "Incorrect output.", "Command " + name + " has only one output.\n");
        // x is read only after both count tests.
        array_ptr wrong = make_column({1.0});
        expect_error(call(2, command, {wrong.get()}), "Incorrect output.",
                     "Command " + name + " has only one output.\n");
        // With one output the count tests pass. The one-element x is now refused by size, and the
        // message names 28, the loaded model's state count.
        expect_error(call(1, command, {wrong.get()}), "Incorrect size for input.",
                     "Input 2 must be a 28 x 1 column vector\n");
    }
}

TEST_F(Gateway, CountTestsOfDynamics) {
    array_ptr x = make_column(std::vector<double>(n_states, 0.0));
    array_ptr u = make_column(std::vector<double>(n_muscles, 0.0));
    array_ptr m5 = make_column(std::vector<double>(5, 0.0));
    // Fewer than three inputs gives this message whatever the output count.
    const char* need_three = "Three inputs (x,xdot,u) are needed for command 'Dynamics'.";
#ifdef QIV3_32BIT
    // When QIV3_32BIT is defined there is no handF input, so six inputs is the first count
    // refused, not seven.
    const char* too_many = "No more than five inputs (x,xdot,u,M,exF) are allowed for command 'Dynamics'.";
    const size_t first_refused = 6;
#else
    const char* too_many = "No more than six inputs (x,xdot,u,M,exF,handF) are allowed for command 'Dynamics'.";
    const size_t first_refused = 7;
#endif
    // The accepted output counts are exactly 1, 4, 5, 6 and 7; zero outputs is refused here,
    // unlike the queries.
    const char* outputs = "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.";
    std::vector<const mxArray*> args;
    // Tries zero, one and two inputs, each with one and then two outputs, adding another x after
    // each pass.
    for (size_t n = 0; n < 3; ++n) {
        expect_error(call(1, "Dynamics", args), need_three);
        expect_error(call(2, "Dynamics", args), need_three);  // inputs are tested before outputs
        args.push_back(x.get());
    }
    // Pads with five-element columns up to the first refused count. Without QIV3_32BIT that is
    // seven arguments: x, x, u and four m5.
    args = {x.get(), x.get(), u.get()};
    while (args.size() < first_refused) args.push_back(m5.get());
    expect_error(call(1, "Dynamics", args), too_many);
    // One argument beyond that, with zero outputs. The input message still wins, although zero
    // outputs alone would also be refused.
    args.push_back(m5.get());
    expect_error(call(0, "Dynamics", args), too_many);

    args = {x.get(), x.get(), u.get()};
    for (int nlhs : {0, 2, 3, 8, 9}) {
        SCOPED_TRACE(nlhs);
        expect_error(call(nlhs, "Dynamics", args), outputs);
    }
    // Output count before the vectors: a wrong x is not looked at.
    array_ptr bad = make_string("x");
    // Three text inputs would fail the type test, but the output count is checked first and they
    // are never read.
    expect_error(call(2, "Dynamics", {bad.get(), bad.get(), bad.get()}), outputs);
}

TEST_F(Gateway, DynamicsCreatesTheOutputsAskedFor) {
    std::vector<double> state(n_states, 0.0);
    // Entries 1 to 11 get 0.1 up to 1.1, and entries 23 onward, two per muscle, get 0.9.
    for (int j = 0; j < 11; ++j) state[j] = 0.1 * (j + 1);
    for (int i = 22; i < n_states; ++i) state[i] = 0.9;
    array_ptr x = make_column(state);
    array_ptr u = make_column(std::vector<double>(n_muscles, 0.2));
    struct shape {
        size_t rows, cols;
        bool sparse;
    };
    // The shape of output k, in call order. For 28 states and 3 muscles: a 28 x 1 full column, two
    // 28 x 28 sparse matrices, a 28 x 3 sparse one, then full 3 x 1, 3 x 2 and 3 x 1 arrays.
    const shape shapes[] = {{28, 1, false}, {28, 28, true}, {28, 28, true}, {28, 3, true},
                            {3, 1, false},  {3, 2, false},  {3, 1, false}};
    for (int nlhs : {1, 4, 5, 6, 7}) {
        SCOPED_TRACE(nlhs);
        call_result r = call(nlhs, "Dynamics", {x.get(), x.get(), u.get()});
        ASSERT_FALSE(r.failed) << r.error;
        // The call must return exactly nlhs outputs, so for four outputs only the first four
        // shapes are checked.
        ASSERT_EQ(r.outputs.size(), static_cast<size_t>(nlhs));
        for (int k = 0; k < nlhs; ++k) {
            const mxArray* out = r.out(static_cast<size_t>(k));
            ASSERT_NE(out, nullptr) << "output " << k + 1;
            EXPECT_EQ(mxGetM(out), shapes[k].rows) << "output " << k + 1;
            EXPECT_EQ(mxGetN(out), shapes[k].cols) << "output " << k + 1;
            EXPECT_EQ(mxIsSparse(out), shapes[k].sparse) << "output " << k + 1;
        }
    }
}

// ---- get_input_vector ---------------------------------------------------------------------------

TEST_F(Gateway, InputVectorsOfDynamicsInOrder) {
    // Each row differs from a good call (x, xdot, u) in one input, except rows that test which of
    // two faults is reported first.
    array_ptr x = make_column(std::vector<double>(n_states, 0.0));
    array_ptr short_x = make_column(std::vector<double>(n_states - 1, 0.0));
    array_ptr u = make_column(std::vector<double>(n_muscles, 0.0));
    array_ptr row_u = make_double(1, n_muscles);
    array_ptr single_x(mxCreateNumericMatrix(n_states, 1, mxSINGLE_CLASS, mxREAL));
    // single_row has both the wrong class and the wrong shape. Its row expects the type message,
    // so type is tested before size.
    array_ptr single_row(mxCreateNumericMatrix(1, 5, mxSINGLE_CLASS, mxREAL));
    array_ptr complex_x(mxCreateDoubleMatrix(n_states, 1, mxCOMPLEX));
    array_ptr int_u(mxCreateNumericMatrix(n_muscles, 1, mxINT32_CLASS, mxREAL));
    array_ptr text_x = make_string("abc");
    // Right shape but sparse, so it is refused for not being full.
    array_ptr sparse_x(make_sparse(n_states, 1, {{0, 0, 1.0}}));
    // Sparse with nothing stored is still refused: the test looks at how the array is stored, not
    // at what it holds.
    array_ptr sparse_u(make_sparse(n_muscles, 1, {}));
    // A 28 x 1 x 2 double array is refused by size, not treated as a column.
    const mwSize dims3[3] = {n_states, 1, 2};
    array_ptr x_3d(mxCreateNumericArray(3, dims3, mxDOUBLE_CLASS, mxREAL));
    // The expected messages give M five rows, exF two and handF three; each of these inputs has
    // the wrong length.
    array_ptr short_m = make_column({0, 0, 0, 0});
    array_ptr sparse_m(make_sparse(5, 1, {{4, 0, 1.0}}));
    array_ptr short_exf = make_column({0});
    array_ptr long_handf = make_column({0, 0, 0, 0});
    array_ptr m5 = make_column(std::vector<double>(5, 0.0));
    array_ptr exf = make_column({0, 0});

    const std::string type = "Incorrect type for input.", size = "Incorrect size for input.";
    struct row {
        const char* name;
        std::vector<const mxArray*> args;
        // A reference to one of the two strings above, which outlive rows.
        const std::string& message;
        const char* printed;
    } rows[] = {
        {"x one row short", {short_x.get(), x.get(), u.get()}, size, "Input 2 must be a 28 x 1 column vector\n"},
        {"x single, wrong size too", {single_row.get(), x.get(), u.get()}, type, "Input 2 must be double\n"},
        {"x single", {single_x.get(), x.get(), u.get()}, type, "Input 2 must be double\n"},
        {"x complex", {complex_x.get(), x.get(), u.get()}, type, "Input 2 must be double\n"},
        {"x text", {text_x.get(), x.get(), u.get()}, type, "Input 2 must be double\n"},
        {"x sparse", {sparse_x.get(), x.get(), u.get()}, type, "Input 2 must be a full (not sparse) array\n"},
        {"x three-dimensional", {x_3d.get(), x.get(), u.get()}, size, "Input 2 must be a 28 x 1 column vector\n"},
        {"xdot short", {x.get(), short_x.get(), u.get()}, size, "Input 3 must be a 28 x 1 column vector\n"},
        {"xdot and u wrong: xdot first", {x.get(), short_x.get(), int_u.get()}, size,
         "Input 3 must be a 28 x 1 column vector\n"},
        {"u as a row", {x.get(), x.get(), row_u.get()}, size, "Input 4 must be a 3 x 1 column vector\n"},
        {"u int32", {x.get(), x.get(), int_u.get()}, type, "Input 4 must be double\n"},
        {"u sparse, nothing stored", {x.get(), x.get(), sparse_u.get()}, type,
         "Input 4 must be a full (not sparse) array\n"},
        {"x given as u", {x.get(), x.get(), x.get()}, size, "Input 4 must be a 3 x 1 column vector\n"},
        {"M short", {x.get(), x.get(), u.get(), short_m.get()}, size, "Input 5 must be a 5 x 1 column vector\n"},
        {"M sparse", {x.get(), x.get(), u.get(), sparse_m.get()}, type, "Input 5 must be a full (not sparse) array\n"},
        {"exF short", {x.get(), x.get(), u.get(), m5.get(), short_exf.get()}, size,
         "Input 6 must be a 2 x 1 column vector\n"},
#ifndef QIV3_32BIT
        {"handF long", {x.get(), x.get(), u.get(), m5.get(), exf.get(), long_handf.get()}, size,
         "Input 7 must be a 3 x 1 column vector\n"},
#endif
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // Each row is tried with one and with seven outputs, both accepted. The command counts as
        // input 1, so x is Input 2, xdot Input 3 and u Input 4.
        for (int nlhs : {1, 7}) expect_error(call(nlhs, "Dynamics", c.args), c.message, c.printed);
    }
}

// Row shape is refused by size; single and logical are refused by type; sparse with nothing stored
// is refused as not full. Zero outputs are accepted by the state queries, so the nlhs 0 calls
// reach the vector test.
TEST_F(Gateway, InputVectorOfTheStateQueries) {
    array_ptr row_x = make_double(1, n_states);
    array_ptr single_x(mxCreateNumericMatrix(n_states, 1, mxSINGLE_CLASS, mxREAL));
    array_ptr sparse_x(make_sparse(n_states, 1, {}));
    array_ptr logical_x(mxCreateLogicalMatrix(n_states, 1));
    for (const char* command : state_queries) {
        SCOPED_TRACE(command);
        expect_error(call(1, command, {row_x.get()}), "Incorrect size for input.",
                     "Input 2 must be a 28 x 1 column vector\n");
        expect_error(call(0, command, {single_x.get()}), "Incorrect type for input.", "Input 2 must be double\n");
        expect_error(call(0, command, {logical_x.get()}), "Incorrect type for input.", "Input 2 must be double\n");
        expect_error(call(1, command, {sparse_x.get()}), "Incorrect type for input.",
                     "Input 2 must be a full (not sparse) array\n");
    }
}

// ---- the stateless queries ----------------------------------------------------------------

TEST_F(Gateway, MuscleColumnsInMuscleOrder) {
    struct row {
        const char* command;
        // The fixture's value for muscle m. For example, LCEopt of muscle 2 is 0.1 + 0.02 = 0.12.
        double (*expected)(int m);
    } rows[] = {
        {"LCEopt", [](int m) { return 0.1 + 0.01 * m; }},
        {"SEEslack", [](int m) { return 0.2 + 0.01 * m; }},
        {"MuscleMass", [](int m) { return 0.01 * m; }},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.command);
        for (int nlhs : {0, 1}) {  // with no output requested the result still goes to slot 1
            call_result r = call(nlhs, c.command);
            ASSERT_FALSE(r.failed) << r.error;
            const mxArray* out = r.out(0);
            ASSERT_NE(out, nullptr);
            EXPECT_TRUE(mxIsDouble(out) && !mxIsComplex(out) && !mxIsSparse(out));
            ASSERT_EQ(mxGetM(out), 3u);
            ASSERT_EQ(mxGetN(out), 1u);
            // Muscle m is row m-1 of the 3 x 1 column.
            for (int m = 1; m <= 3; ++m) EXPECT_EQ(mxGetPr(out)[m - 1], c.expected(m)) << "muscle " << m;
            EXPECT_EQ(r.printed, "");
        }
    }
}

// With zero outputs requested, the result still fills the first slot.
TEST_F(Gateway, LimitsColumnPerDof) {
    call_result r = call(0, "Limits");
    ASSERT_FALSE(r.failed) << r.error;
    const mxArray* out = r.out(0);
    ASSERT_EQ(mxGetM(out), 2u);
    ASSERT_EQ(mxGetN(out), 11u);
    for (int d = 1; d <= 11; ++d) {
        // The result is 2 x 11 in column-major order, so DOF d occupies elements 2(d-1) and
        // 2(d-1)+1. For DOF 3 these are -0.3 and 0.6.
        EXPECT_EQ(mxGetPr(out)[2 * (d - 1)], -0.1 * d) << "DOF " << d;
        EXPECT_EQ(mxGetPr(out)[2 * (d - 1) + 1], 0.2 * d) << "DOF " << d;
    }
}

// The muscle number is the first element, truncated toward zero: 2.9 gives 2 and 3.999 gives 3.
// For sparse input the first element is whatever is at (1,1), and the imaginary part of a complex
// number is ignored.
TEST_F(Gateway, MuscleNumberIsTruncatedFirstElement) {
    // The fixture's odd muscles cross the GH joint; names are "muscle_<m>".
    array_ptr two_elements = make_double(1, 2, {3, 7});
    array_ptr sparse_three(make_sparse(1, 1, {{0, 0, 3.0}}));
    array_ptr sparse_row(make_sparse(1, 2, {{0, 0, 2.5}, {0, 1, 9.0}}));
    array_ptr complex_two(mxCreateDoubleMatrix(1, 1, mxCOMPLEX));
    mxGetPr(complex_two.get())[0] = 2.0;
    mxGetPi(complex_two.get())[0] = 5.0;
    struct row {
        const char* name;
        array_ptr input;
        int muscle;
    };
    std::vector<row> rows;
    // static_cast<int> also truncates toward zero, so for these positive values it yields the
    // muscle the gateway should pick.
    for (double v : {1.0, 2.0, 2.9, 3.0, 3.999}) rows.push_back({"scalar", make_scalar(v), static_cast<int>(v)});
    rows.push_back({"[3 7]", std::move(two_elements), 3});
    rows.push_back({"sparse 3", std::move(sparse_three), 3});
    rows.push_back({"sparse [2.5 9]", std::move(sparse_row), 2});
    rows.push_back({"complex 2+5i", std::move(complex_two), 2});
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        call_result g = call(1, "crossGH", {c.input.get()});
        ASSERT_FALSE(g.failed) << g.error;
        // crossGH is 1 for the odd muscles and 0 for muscle 2.
        EXPECT_EQ(values_of(g.out(0)), std::vector<double>{static_cast<double>(c.muscle % 2)});
        call_result n = call(0, "Musclename", {c.input.get()});
        ASSERT_FALSE(n.failed) << n.error;
        // The name comes back as one row of text.
        EXPECT_TRUE(mxIsChar(n.out(0)));
        EXPECT_EQ(mxGetM(n.out(0)), 1u);
        EXPECT_EQ(text_of(n.out(0)), "muscle_" + std::to_string(c.muscle));
    }
}

TEST_F(Gateway, MuscleNumberRefusals) {
    std::vector<std::pair<std::string, array_ptr>> out_of_range;
    // Values that truncate below 1 (0.999, -0.5) or above 3, along with NaN, infinities and values
    // too large for a 32-bit int, must all be refused as out of range.
    for (double v : {0.0, 0.999, -0.5, -1.0, 4.0, 4.5, nan, inf, -inf, 1e300, -1e300, 2147483648.0, 4294967298.0})
        out_of_range.emplace_back(std::to_string(v), make_scalar(v));
    // A sparse array's element 1 is the implicit zero when nothing is stored at (1,1).
    out_of_range.emplace_back("sparse, nothing stored", array_ptr(make_sparse(1, 1, {})));
    // Element 1 of [0 2] is zero, so it is out of range even though 2 is stored.
    out_of_range.emplace_back("sparse [0 2]", array_ptr(make_sparse(1, 2, {{0, 1, 2.0}})));
    out_of_range.emplace_back("sparse [0; 2]", array_ptr(make_sparse(2, 1, {{1, 0, 2.0}})));

    // Empty arrays and any class other than double, including the text "2", get the
    // nonempty-double message instead of the range message.
    std::vector<std::pair<std::string, array_ptr>> no_number;
    no_number.emplace_back("0x0 double", make_double(0, 0));
    no_number.emplace_back("1x0 double", make_double(1, 0));
    no_number.emplace_back("0x3 sparse", array_ptr(make_sparse(0, 3, {})));
    no_number.emplace_back("int32", array_ptr(mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL)));
    no_number.emplace_back("single", array_ptr(mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL)));
    no_number.emplace_back("logical", array_ptr(mxCreateLogicalMatrix(1, 1)));
    no_number.emplace_back("text", make_string("2"));
    no_number.emplace_back("cell", array_ptr(mxCreateCellMatrix(1, 1)));
    no_number.emplace_back("struct", array_ptr(mxCreateStructMatrix(1, 1, 0, nullptr)));

    for (const char* command : {"crossGH", "Musclename"}) {
        // Both commands share these checks; the message quotes the command in single quotes.
        const std::string q = std::string("'") + command + "'";
        for (const auto& c : out_of_range) {
            SCOPED_TRACE(std::string(command) + " " + c.first);
            expect_error(call(1, command, {c.second.get()}), "Muscle number out of range in command " + q + ".");
        }
        for (const auto& c : no_number) {
            SCOPED_TRACE(std::string(command) + " " + c.first);
            expect_error(call(1, command, {c.second.get()}),
                         "Muscle number must be a nonempty double array in command " + q + ".");
        }
    }
}

TEST_F(Gateway, CrossGHReturnsTheStoredInteger) {
    mx_value model = make_model(4);
    // muscles.cell(1) holds muscle 1, as the expected values below show. crossGH must return each
    // stored value: 2.7 truncates to 2, 1.5 to 1, -4.2 to -4.
    model["muscles"].cell(1)["crossesGH"] = num(2.7);  // stored as 2, and then no GH fields read
    model["muscles"].cell(2)["crossesGH"] = num(1.5);  // stored as 1, its GH fields required
    // Muscle 2 now stores 1, so its GH fields are required. Here they are copied from muscle 1, a
    // crossing muscle in the fixture.
    for (const char* f : {"xparam_count", "yparam_count", "zparam_count", "xcoefs", "yparams"})
        model["muscles"].cell(2)[f] = model["muscles"].cell(1)[f];
    for (const char* f : {"xparams", "ycoefs", "zcoefs", "zparams"}) model["muscles"].cell(2)[f] = model["muscles"].cell(1)[f];
    model["muscles"].cell(3)["crossesGH"] = num(-4.2);
    ASSERT_FALSE(initialize(model).failed);
    // Muscle 4 is untouched and even, so 0. crossGH returns the stored integer, not a 0/1 flag.
    const double expected[] = {2, 1, -4, 0};
    for (int m = 1; m <= 4; ++m) {
        array_ptr k = make_scalar(m);
        call_result r = call(1, "crossGH", {k.get()});
        ASSERT_FALSE(r.failed) << r.error;
        EXPECT_EQ(values_of(r.out(0)), std::vector<double>{expected[m - 1]}) << "muscle " << m;
    }
}

TEST_F(Gateway, ModelWithoutMuscles) {
    // A model with zero muscles loads, and the per-muscle commands return empty 0 x 1 columns.
    mx_value model = make_model(0);
    ASSERT_FALSE(initialize(model).failed);
    for (const char* command : {"LCEopt", "SEEslack", "MuscleMass"}) {
        call_result r = call(1, command);
        ASSERT_FALSE(r.failed) << r.error;
        EXPECT_EQ(mxGetM(r.out(0)), 0u);
        EXPECT_EQ(mxGetN(r.out(0)), 1u);
    }
    array_ptr one = make_scalar(1);
    // With no muscles, even muscle 1 is out of range.
    expect_error(call(1, "crossGH", {one.get()}), "Muscle number out of range in command 'crossGH'.");
    expect_error(call(1, "Musclename", {one.get()}), "Muscle number out of range in command 'Musclename'.");
    // n_states is now 22, and u must be 0 x 1.
    array_ptr x = make_column(std::vector<double>(28, 0.0));
    // A 28-element x is refused, and the message now asks for 22 rows.
    expect_error(call(1, "Momentarms", {x.get()}), "Incorrect size for input.",
                 "Input 2 must be a 22 x 1 column vector\n");
    array_ptr x22 = make_column(std::vector<double>(22, 0.0));
    array_ptr u1 = make_column({0.0});
    // x and xdot are right at 22, so the one-element u is refused against the required 0 x 1.
    expect_error(call(1, "Dynamics", {x22.get(), x22.get(), u1.get()}), "Incorrect size for input.",
                 "Input 4 must be a 0 x 1 column vector\n");
}

}  // namespace

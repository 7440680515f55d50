// Test-side view of the stand-in host: run one command through mexFunction and see everything
// it did (outputs, printed text, the error it raised).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

namespace qiv3_host {

// Thrown by mexErrMsgTxt; the module never sees it caught.
struct command_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct array_deleter {
    void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using array_ptr = std::unique_ptr<mxArray, array_deleter>;

struct call_result {
    std::vector<array_ptr> outputs;  // slot i, null where the module left it empty
    std::string printed;             // everything mexPrintf printed during the call
    bool failed = false;
    std::string error;               // the mexErrMsgTxt message when failed
    const mxArray* out(size_t i) const { return i < outputs.size() ? outputs[i].get() : nullptr; }
};

// Calls mexFunction with nlhs and the inputs. At least one output slot is passed even for
// nlhs 0, as a real host does. Strings handed out by mxArrayToString during the call are
// reclaimed after it.
call_result call(int nlhs, const std::vector<const mxArray*>& inputs);

// Convenience: the command string followed by the inputs.
call_result call(int nlhs, const std::string& command, const std::vector<const mxArray*>& args = {});

// Builders for inputs.
array_ptr make_string(const std::string& text);                  // 1 x n char
array_ptr make_double(size_t m, size_t n, const std::vector<double>& column_major = {});
array_ptr make_column(const std::vector<double>& values);         // n x 1 double
array_ptr make_scalar(double v);

// What the last call left behind before the harness tidied up: the output slots the module had
// filled (a failed call's slots are emptied in call_result, so this is the only way to see them)
// and the arrays it created, returned or not.
struct call_audit {
    size_t slots_filled = 0;
    size_t arrays_created = 0;
};
call_audit last_call_audit();

// Number of host arrays alive now (for leak checks in tests).
size_t live_arrays();
// Number of strings from mxArrayToString not yet reclaimed.
size_t live_strings();

}  // namespace qiv3_host

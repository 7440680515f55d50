// The stand-in host: arrays, printing and errors as the module sees them through mex.h, and the
// harness that runs one command the way a real host does.
//
// Every data buffer is allocated at its exact size, so that a read past an input's data is a
// heap-buffer-overflow under AddressSanitizer, and starts zeroed, as a real host's does.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host_testing.hpp"
#include "mex.h"

namespace {

// Sets `bytes` bytes to zero with 16-byte stores. memset would do, but the large sparse outputs
// are cleared on every call, and its string instruction is counted by the byte under callgrind,
// which hides the module's own cost in the per-call instruction counts.
void zero_fill(unsigned char* p, size_t bytes) {
    // The index i carries across all three loops: with SSE2 the first loop clears 128-byte blocks,
    // the second 16-byte blocks, and the byte loop finishes the tail, while without SSE2 the byte
    // loop clears everything. For 200 bytes that is one 128-byte block, four 16-byte stores up to
    // 192, then 8 single bytes.
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 128 <= bytes; i += 128) {
        __m128i* block = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(block, zero);
        _mm_storeu_si128(block + 1, zero);
        _mm_storeu_si128(block + 2, zero);
        _mm_storeu_si128(block + 3, zero);
        _mm_storeu_si128(block + 4, zero);
        _mm_storeu_si128(block + 5, zero);
        _mm_storeu_si128(block + 6, zero);
        _mm_storeu_si128(block + 7, zero);
    }
    for (; i + 16 <= bytes; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), zero);
#endif
    for (; i < bytes; ++i) p[i] = 0;
}

// An exact-size heap buffer of `count` zeroed elements, or none (present false). A buffer of no
// elements is present but has no storage: its data() is null.
template <class T>
struct buffer {
    // Null whenever count is 0, whether or not the buffer is present, so callers cannot tell an
    // empty array's data from a missing buffer by the pointer alone.
    T* values = nullptr;
    size_t count = 0;
    // Separates an allocated buffer of zero elements (present, no storage) from no buffer at all;
    // the mxGet* accessors test this flag before returning data.
    bool present = false;
    void allocate(size_t n) {
        // new T[n] leaves the elements uninitialised, which is why zero_fill runs afterwards; for
        // n 0 the byte count is also 0, so zero_fill touches nothing and a null pointer is fine.
        values = n ? new T[n] : nullptr;
        count = n;
        present = true;
        zero_fill(reinterpret_cast<unsigned char*>(values), n * sizeof(T));
    }
    // Resets the buffer to not present, so releasing twice is harmless; mxDestroyArray releases
    // all four buffers whether or not they were ever allocated.
    void release() {
        delete[] values;
        values = nullptr;
        count = 0;
        present = false;
    }
    explicit operator bool() const { return present; }
    T* data() const { return values; }
    size_t size() const { return count; }
};

}  // namespace

// Holds every array class in one record, and class_id and sparse decide which members matter:
// dense numeric and char arrays use real (plus imag when complex), sparse arrays also use ir, jc
// and nzmax, and struct and cell arrays use children.
struct mxArray_tag {
    mxClassID class_id = mxDOUBLE_CLASS;
    // Always holds at least two sizes, because new_array either copies two or more or fills both
    // entries; mxGetM reads dims[0] without checking.
    std::vector<size_t> dims{0, 0};
    bool complex = false;
    bool sparse = false;
    // numeric and char data: exact-size buffers (elements of element_size bytes)
    buffer<unsigned char> real;
    buffer<unsigned char> imag;
    // sparse
    buffer<mwIndex> ir;
    buffer<mwIndex> jc;
    // At least 1 for a sparse array and 0 for every other array.
    size_t nzmax = 0;
    // struct: field names, and element-major values (element e, field f at e*nfields + f)
    std::vector<std::string> field_names;
    std::vector<mxArray*> children;  // struct values or cells
    // Set once the array is stored in a struct or cell; call() then leaves it alone when
    // reclaiming, since it goes away with its parent.
    bool owned_by_parent = false;
};

namespace {

// Registry of every live array; mxDestroyArray ignores pointers not in it, so a second destroy is
// a no-op, and live_arrays reports its size.
std::set<mxArray*> all_arrays;
// In creation order, and it can still list arrays already destroyed as children, which is why
// call() checks all_arrays before destroying them.
std::vector<mxArray*> created_during_call;
bool in_call = false;
std::vector<char*> handed_out_strings;
std::string printed;
qiv3_host::call_audit audit;

// Struct, cell and unknown classes get 0, so new_array gives them no data buffer.
size_t element_size(mxClassID id) {
    switch (id) {
        case mxDOUBLE_CLASS: return sizeof(double);
        case mxSINGLE_CLASS: return sizeof(float);
        case mxINT32_CLASS: return sizeof(int32_t);
        case mxLOGICAL_CLASS: return sizeof(mxLogical);
        case mxCHAR_CLASS: return sizeof(mxChar);
        default: return 0;
    }
}

// Any zero dimension makes the count 0; a 2 x 3 x 4 array counts 24.
size_t count_of(const std::vector<size_t>& dims) {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    return n;
}

// dims: ndim sizes; trailing singleton dimensions beyond the second are dropped, and fewer than
// two are completed with 0 and then 1 (none: 0 x 1, one: n x 1).
mxArray* new_array(mxClassID id, const size_t* dims, size_t ndim, bool dense_data = true) {
    while (ndim > 2 && dims[ndim - 1] == 1) --ndim;
    // With dims {3, 4, 1, 1} the trimming leaves 3 x 4, one dimension {5} gives 5 x 1, and no
    // dimensions give 0 x 1 with no elements.
    auto* a = new mxArray_tag;
    a->class_id = id;
    if (ndim >= 2) {
        a->dims.assign(dims, dims + ndim);
    } else {
        a->dims[0] = ndim == 1 ? dims[0] : 0;
        a->dims[1] = 1;
    }
    size_t es = element_size(id);
    // Sparse arrays pass dense_data false because mxCreateSparse sizes the buffers from nzmax
    // instead; a 3 x 4 double gets 96 bytes here.
    if (es && dense_data) a->real.allocate(count_of(a->dims) * es);
    all_arrays.insert(a);
    // Only arrays made inside a command are candidates for reclaiming, so inputs a test built
    // beforehand are never touched by call().
    if (in_call) created_during_call.push_back(a);
    return a;
}

void adopt(mxArray* child) {
    if (child) child->owned_by_parent = true;
}

size_t field_index(const mxArray* a, const char* name) {
    for (size_t f = 0; f < a->field_names.size(); ++f)
        if (a->field_names[f] == name) return f;
    // size_t(-1) signals a missing field; with duplicate names the first one wins.
    return static_cast<size_t>(-1);
}

}  // namespace

extern "C" {

int mexPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures the formatted length first on a copy, since vsnprintf consumes the va_list it is
    // given; "x=%d" with 42 gives n 4, a 5-byte buffer and 4 characters appended.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result or a formatting error (n 0 or negative) appends nothing, and n is still
    // returned as printf would.
    if (n > 0) {
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        printed.append(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return n;
}

// Unwinds straight out of mexFunction; only call() catches command_error, and a null message
// becomes an empty one.
void mexErrMsgTxt(const char* message) { throw qiv3_host::command_error(message ? message : ""); }

// These queries answer false or mxUNKNOWN_CLASS for null, whereas mxGetM, mxGetN and the dimension
// and count queries below dereference without checking.
bool mxIsChar(const mxArray* a) { return a && a->class_id == mxCHAR_CLASS; }
bool mxIsStruct(const mxArray* a) { return a && a->class_id == mxSTRUCT_CLASS; }
bool mxIsCell(const mxArray* a) { return a && a->class_id == mxCELL_CLASS; }
bool mxIsDouble(const mxArray* a) { return a && a->class_id == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray* a) { return a && a->complex; }
bool mxIsSparse(const mxArray* a) { return a && a->sparse; }
mxClassID mxGetClassID(const mxArray* a) { return a ? a->class_id : mxUNKNOWN_CLASS; }
size_t mxGetM(const mxArray* a) { return a->dims[0]; }
// Multiplies every dimension after the first, so a 2 x 3 x 4 array reports N as 12 and M times N
// equals the element count.
size_t mxGetN(const mxArray* a) {
    size_t n = 1;
    for (size_t i = 1; i < a->dims.size(); ++i) n *= a->dims[i];
    return n;
}
mwSize mxGetNumberOfDimensions(const mxArray* a) { return static_cast<mwSize>(a->dims.size()); }
size_t mxGetNumberOfElements(const mxArray* a) { return count_of(a->dims); }

// Copies one byte per element in storage (column-major) order; the string is freed by call() once
// the command ends, so it must not be kept past that, and null comes back for a non-char array.
char* mxArrayToString(const mxArray* a) {
    if (!mxIsChar(a)) return nullptr;
    size_t n = count_of(a->dims);
    char* s = static_cast<char*>(std::malloc(n + 1));
    if (n) std::memcpy(s, a->real.data(), n);
    s[n] = '\0';
    handed_out_strings.push_back(s);
    return s;
}

int mxGetString(const mxArray* a, char* buffer, mwSize length) {
    // The length includes the terminator; with an unsigned mwSize this only catches 0, and then
    // nothing is written.
    if (length <= 0) return 1;
    size_t cap = static_cast<size_t>(length);
    if (!mxIsChar(a)) {
        buffer[0] = '\0';
        return 1;
    }
    size_t n = count_of(a->dims);
    // Truncates to fit and reports it: "hello" with length 4 gives "hel" and returns 1.
    size_t copied = std::min(n, cap - 1);
    if (copied) std::memcpy(buffer, a->real.data(), copied);
    buffer[copied] = '\0';
    return copied < n ? 1 : 0;
}

mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name) {
    if (!mxIsStruct(a)) return nullptr;
    size_t f = field_index(a, name);
    size_t e = static_cast<size_t>(index);
    if (f == static_cast<size_t>(-1) || e >= count_of(a->dims)) return nullptr;
    // Element-major layout: with 2 fields, element 1 field 0 is slot 2.
    return a->children[e * a->field_names.size() + f];
}

mxArray* mxGetCell(const mxArray* a, mwIndex index) {
    if (!mxIsCell(a) || static_cast<size_t>(index) >= a->children.size()) return nullptr;
    return a->children[static_cast<size_t>(index)];
}

double* mxGetPr(const mxArray* a) {
    // Null for struct and cell arrays (no buffer) and for arrays of zero elements (no storage).
    return a && a->real ? reinterpret_cast<double*>(a->real.data()) : nullptr;
}
double* mxGetPi(const mxArray* a) {
    return a && a->imag ? reinterpret_cast<double*>(a->imag.data()) : nullptr;
}
void* mxGetData(const mxArray* a) { return a && a->real ? a->real.data() : nullptr; }
mwIndex* mxGetIr(const mxArray* a) { return a && a->ir ? a->ir.data() : nullptr; }
mwIndex* mxGetJc(const mxArray* a) { return a && a->jc ? a->jc.data() : nullptr; }
mwSize mxGetNzmax(const mxArray* a) { return static_cast<mwSize>(a->nzmax); }

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity complexity) {
    size_t small[4];
    std::vector<size_t> large;
    size_t* d = small;
    // Sizes are widened to size_t since mwSize may be int; up to four fit on the stack, and an
    // ndim of 0 or less gives a 0 x 1 array.
    const size_t n = ndim > 0 ? static_cast<size_t>(ndim) : 0;
    if (n > 4) {
        large.resize(n);
        d = large.data();
    }
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<size_t>(dims[i]);
    mxArray* a = new_array(classid, d, n);
    // Only classes with a data buffer become complex; the imaginary buffer matches the real one
    // byte for byte.
    if (complexity == mxCOMPLEX && a->real) {
        a->complex = true;
        a->imag.allocate(a->real.size());
    }
    return a;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity) {
    mwSize dims[2] = {m, n};
    return mxCreateNumericArray(2, dims, classid, complexity);
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
    return mxCreateNumericMatrix(m, n, mxDOUBLE_CLASS, complexity);
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(a) = value;
    return a;
}

mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) { return mxCreateNumericMatrix(m, n, mxLOGICAL_CLASS, mxREAL); }

mxArray* mxCreateString(const char* text) {
    size_t n = std::strlen(text);
    const size_t dims[2] = {1, n};
    mxArray* a = new_array(mxCHAR_CLASS, dims, 2);
    // Each character is one byte; an empty text gives a 1 x 0 array with no storage, so the copy
    // is skipped.
    if (n) std::memcpy(a->real.data(), text, n);
    return a;
}

mxArray* mxCreateCharMatrixFromStrings(mwSize m, const char** rows) {
    size_t rows_n = static_cast<size_t>(m), width = 0;
    // Shorter rows are padded with spaces to the longest: "ab" and "c" give a 2 x 2 matrix whose
    // column-major data is 'a', 'c', 'b', ' '.
    for (size_t r = 0; r < rows_n; ++r) width = std::max(width, std::strlen(rows[r]));
    const size_t dims[2] = {rows_n, width};
    mxArray* a = new_array(mxCHAR_CLASS, dims, 2);
    auto* data = reinterpret_cast<char*>(a->real.data());
    for (size_t r = 0; r < rows_n; ++r) {
        size_t len = std::strlen(rows[r]);
        for (size_t c = 0; c < width; ++c) data[c * rows_n + r] = c < len ? rows[r][c] : ' ';
    }
    return a;
}

mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity) {
    // Even nzmax 0 gets one slot of storage; jc gets n + 1 zeroed entries, so a new sparse matrix
    // has every column empty.
    size_t cap = std::max<size_t>(static_cast<size_t>(nzmax), 1);  // like real hosts, never zero
    const size_t dims[2] = {static_cast<size_t>(m), static_cast<size_t>(n)};
    mxArray* a = new_array(mxDOUBLE_CLASS, dims, 2, false);
    a->sparse = true;
    a->nzmax = cap;
    a->real.allocate(cap * sizeof(double));
    if (complexity == mxCOMPLEX) {
        a->complex = true;
        a->imag.allocate(cap * sizeof(double));
    }
    a->ir.allocate(cap);
    a->jc.allocate(static_cast<size_t>(n) + 1);
    return a;
}

mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames) {
    const size_t dims[2] = {static_cast<size_t>(m), static_cast<size_t>(n)};
    mxArray* a = new_array(mxSTRUCT_CLASS, dims, 2);
    for (int f = 0; f < nfields; ++f) a->field_names.emplace_back(fieldnames[f]);
    // Every value starts null, so mxGetField returns null for a field never set.
    a->children.assign(count_of(a->dims) * a->field_names.size(), nullptr);
    return a;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
    const size_t dims[2] = {static_cast<size_t>(m), static_cast<size_t>(n)};
    mxArray* a = new_array(mxCELL_CLASS, dims, 2);
    a->children.assign(count_of(a->dims), nullptr);
    return a;
}

// A name already present returns its index unchanged; otherwise each element gains one null slot,
// so 2 elements with 1 field go from [e0f0, e1f0] to [e0f0, null, e1f0, null], and the new field's
// index is returned.
int mxAddField(mxArray* a, const char* name) {
    if (!mxIsStruct(a)) return -1;
    size_t existing = field_index(a, name);
    if (existing != static_cast<size_t>(-1)) return static_cast<int>(existing);
    size_t old_fields = a->field_names.size(), elements = count_of(a->dims);
    std::vector<mxArray*> grown(elements * (old_fields + 1), nullptr);
    for (size_t e = 0; e < elements; ++e)
        for (size_t f = 0; f < old_fields; ++f) grown[e * (old_fields + 1) + f] = a->children[e * old_fields + f];
    a->children.swap(grown);
    a->field_names.emplace_back(name);
    return static_cast<int>(old_fields);
}

void mxSetField(mxArray* a, mwIndex index, const char* name, mxArray* value) {
    if (!mxIsStruct(a)) return;
    size_t f = field_index(a, name);
    // An unknown name adds the field first, widening every element.
    if (f == static_cast<size_t>(-1)) f = static_cast<size_t>(mxAddField(a, name));
    size_t slot = static_cast<size_t>(index) * a->field_names.size() + f;
    // An index past the last element is ignored silently, and the value then stays unowned.
    if (slot >= a->children.size()) return;
    // Replacing a value destroys the old one unless the same array is stored again.
    if (a->children[slot] && a->children[slot] != value) {
        a->children[slot]->owned_by_parent = false;
        mxDestroyArray(a->children[slot]);
    }
    a->children[slot] = value;
    adopt(value);
}

// Same replacement rules as mxSetField: out-of-range indices are ignored and a replaced cell is
// destroyed.
void mxSetCell(mxArray* a, mwIndex index, mxArray* value) {
    if (!mxIsCell(a) || static_cast<size_t>(index) >= a->children.size()) return;
    mxArray*& slot = a->children[static_cast<size_t>(index)];
    if (slot && slot != value) {
        slot->owned_by_parent = false;
        mxDestroyArray(slot);
    }
    slot = value;
    adopt(value);
}

void mxDestroyArray(mxArray* a) {
    if (!a || !all_arrays.count(a)) return;
    // Children are destroyed depth-first before the parent's buffers.
    for (mxArray* child : a->children) {
        if (child) {
            child->owned_by_parent = false;
            mxDestroyArray(child);
        }
    }
    a->real.release();
    a->imag.release();
    a->ir.release();
    a->jc.release();
    all_arrays.erase(a);
    delete a;
}

}  // extern "C"

namespace qiv3_host {

call_result call(int nlhs, const std::vector<const mxArray*>& inputs) {
    call_result result;
    // At least one slot is passed even for nlhs 0; printed text and the created list are cleared
    // so the result reflects only this command.
    size_t slots = static_cast<size_t>(std::max(nlhs, 1));
    std::vector<mxArray*> plhs(slots, nullptr);
    printed.clear();
    created_during_call.clear();
    in_call = true;
    try {
        mexFunction(nlhs, plhs.data(), static_cast<int>(inputs.size()),
                    const_cast<const mxArray**>(inputs.data()));
    } catch (const command_error& e) {
        result.failed = true;
        result.error = e.what();
    }
    in_call = false;
    // The audit is taken before a failed call's slots are cleared, so it still shows what the
    // module filled.
    audit = {};
    audit.arrays_created = created_during_call.size();
    for (mxArray* a : plhs)
        if (a) ++audit.slots_filled;
    // A failed command hands back nothing; what it created is reclaimed, as a real host does.
    std::set<mxArray*> returned;
    // On failure every slot is nulled, so those arrays fall to the reclaim loop below.
    for (mxArray*& a : plhs) {
        if (result.failed) a = nullptr;
        if (a) returned.insert(a);
    }
    // Destroys what the command created but neither returned nor stored in a parent; returned
    // arrays pass to the array_ptr owners in the result.
    for (mxArray* a : created_during_call)
        if (all_arrays.count(a) && !a->owned_by_parent && !returned.count(a)) mxDestroyArray(a);
    created_during_call.clear();
    for (char* s : handed_out_strings) std::free(s);
    handed_out_strings.clear();
    // One entry per slot, so nlhs 0 still yields one entry in outputs.
    for (mxArray* a : plhs) result.outputs.emplace_back(a);
    result.printed = printed;
    return result;
}

call_result call(int nlhs, const std::string& command, const std::vector<const mxArray*>& args) {
    array_ptr cmd = make_string(command);
    // The command string becomes the first input, and cmd keeps it alive until the call returns.
    std::vector<const mxArray*> inputs{cmd.get()};
    inputs.insert(inputs.end(), args.begin(), args.end());
    return call(nlhs, inputs);
}

array_ptr make_string(const std::string& text) { return array_ptr(mxCreateString(text.c_str())); }

array_ptr make_double(size_t m, size_t n, const std::vector<double>& column_major) {
    array_ptr a(mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), mxREAL));
    // Copies at most m * n values and leaves the rest zero: 2 x 2 with three values leaves the
    // last element 0.
    std::copy_n(column_major.begin(), std::min(column_major.size(), m * n), mxGetPr(a.get()));
    return a;
}

array_ptr make_column(const std::vector<double>& values) { return make_double(values.size(), 1, values); }

array_ptr make_scalar(double v) { return array_ptr(mxCreateDoubleScalar(v)); }

call_audit last_call_audit() { return audit; }

// Counts every live array, including those held by tests and those nested inside structs and
// cells.
size_t live_arrays() { return all_arrays.size(); }
size_t live_strings() { return handed_out_strings.size(); }

}  // namespace qiv3_host

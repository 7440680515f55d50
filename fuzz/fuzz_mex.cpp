// libFuzzer target: drives mexFunction through the stand-in host with sequences of commands whose
// inputs are built from the fuzzer's bytes, and checks the module's own promises after every call.
//
// An input is a small program. Its first byte chooses the starting point (no model loaded, or
// one of the base models loaded); then each operation
//   - loads a base model (models/example.json, models/benchmark_138.json, a small built-in one)
//     after a few mutations: values replaced by NaN, infinities, counts past their limits, fields
//     dropped, renamed, retyped, shortened, made sparse, complex or N-d, cells emptied or given
//     non-structs, elements duplicated into struct arrays, subtrees copied elsewhere;
//   - or loads a generated model with up to 205 muscles (past the limit of 200), with a
//     muscles cell array that may be shorter or longer than nMus, its first few muscles now and
//     then with paths near the loader's limits (11 positions, DOFs repeated, exponents up to
//     1000 and negative ones, coefficients near overflow and underflow), then mutated the same
//     way;
//   - or hands "Initialize" an arbitrary array;
//   - or runs any command string (known, misspelt, multi-row, empty, not text) with any input
//     and output counts and arbitrary arrays of every class the host knows;
//   - or runs a command with well-formed inputs whose values come from the bytes, so that the
//     computation itself runs on NaN, infinities and extreme values, the joint angles among them
//     often several exact +-0.0 at once, subnormal, tiny, near 1 and 2, huge or non-finite;
//   - or builds one path record from the bytes (0 to 11 positions, DOFs repeated, a few terms
//     with exponents from 0 to 3, negative, near the prepared programs' degree of 8, or up to
//     1000, coefficients near overflow and underflow, now and then one set so that its term's
//     product up to some position lands within a few bits of either) and angles as above, and
//     evaluates it.
//
// Checked after every call and operation (a broken promise aborts, which libFuzzer reports as a
// crash):
//   - a failed call has filled no output slot; a successful one has filled exactly the slots it
//     promises and created no array it did not return;
//   - every sparse result is well formed: column starts begin at 0 and never decrease, their last
//     value is within the capacity, row indices are in range and increase within a column;
//   - result shapes match the command and the loaded model;
//   - no host array or string outlives the call;
//   - a failed "Initialize" leaves the module answering exactly as before (bitwise, NaN-aware):
//     "LCEopt", "SEEslack", "MuscleMass", "Limits", "Musclename" and "crossGH" of the first,
//     middle and last muscles, "Momentarms", "Visualization" and all seven "Dynamics" outputs
//     at a fixed state;
//   - loading a base model gives the same answers whatever was loaded before it (checked at the
//     end of a program that started from it and loaded nothing else successfully);
//   - at the end of the program the model in use still answers as it did after it was loaded;
//   - the path polynomial's fast route (eval_path_polynomial) gives bit for bit the L, G and H of
//     the literal algorithm (eval_path_polynomial_literal), any NaN equal to any NaN: for a path
//     record built from the bytes, before and after it is prepared; and after every state
//     command that succeeded, for the loaded muscles at its joint angles (as far as a budget of
//     multiplications per call and per program goes, the costliest muscles passed over).
//
// QIV3_FUZZ_WRITE_SEEDS=dir makes the program write its seed corpus into dir and exit.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_testing.hpp"
#include "mex.h"
#include "model.hpp"
#include "muscle_path.hpp"

namespace {

using qiv3_host::array_ptr;

// ---- the fuzzer's bytes ------------------------------------------------------------------------

struct byte_reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (static_cast<uint16_t>(u8()) << 8));
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    double raw_double() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(u8()) << (8 * i);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    size_t pick(size_t n) { return n ? u8() % n : 0; }
    size_t pick16(size_t n) { return n ? u16() % n : 0; }
};

// The writer of seed programs, the mirror of byte_reader.
struct byte_writer {
    std::vector<uint8_t> bytes;
    byte_writer& u8(unsigned v) {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    byte_writer& u16(unsigned v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
    byte_writer& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
};

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// Values that sit on the edges of the module's tests: counts at and past their limits, numbers
// that truncate to the edges, the 32-bit range, signed zeros, the non-finite values.
const double special_values[] = {
    0.0,   -0.0,   1.0,    -1.0,      0.5,       -0.5,       0.999,     2.9,       nan_value,
    inf_value, -inf_value, 11.0, 11.5,  12.0,      14.0,       10.0,      13.0,      70.0,
    71.0,  199.0,  200.0,  200.7,     201.0,     1e300,      -1e300,    1e-300,    4.9e-324,
    1e-10, 1.0000000001e-10,  2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0,
    4294967296.0, 1e10, 3.0, 2.0, 0.1, -2.0, 422.0, 423.0, 1e6};
constexpr size_t n_special = sizeof special_values / sizeof special_values[0];

double any_double(byte_reader& in) {
    const uint8_t c = in.u8();
    if (c < 160) return special_values[c % n_special];
    if (c < 230) return static_cast<double>(static_cast<int8_t>(in.u8())) / 8.0;
    return in.raw_double();
}

// Joint angles at the edges of the path polynomial: signed zeros (an angle of exactly 0.0 cannot
// be divided by), the smallest subnormal, values whose powers underflow or overflow after a few
// or a few hundred factors, the neighbours of 1 and 2, the largest double, the non-finite values.
const double angle_values[] = {
    0x1p-1074,  -0x1p-1074, 1e-300,     -1e-300,    1e-160,     -1e-160,    0x1p-537,   DBL_MIN,
    1e-10,      0.3,        0.5,        -0.5,       0x1.fffffffffffffp-1, 1.0, -1.0, 0x1.0000000000001p+0,
    1.5,        0x1.fffffffffffffp+0,   2.0,        -2.0,       0x1.0000000000001p+1, 3.0, 1e10, 1e200,
    -1e200,     1e300,      -1e300,     DBL_MAX,    -DBL_MAX,   nan_value,  -nan_value, inf_value, -inf_value};
constexpr size_t n_angle_values = sizeof angle_values / sizeof angle_values[0];

// Path coefficients near overflow and underflow: a product of the coefficient, two exponents up
// to 1000 and some factors reaches 2^1024 or 0.0 close to these.
const double coefficient_values[] = {
    0.0,       -0.0,       1.0,        -1.0,        0.1,         -0.05,      1e300,      -1e300,
    1e306,     -1e306,     1.7e308,    -1.7e308,    DBL_MAX,     -DBL_MAX,   0x1p1023 / 1e6, -0x1p1023 / 1e6,
    0x1p1023,  0x1p1022,   0x1p1003,   0x1p1013,    1e-300,      -1e-300,    0x1p-1074,  -0x1p-1074,
    DBL_MIN,   0x1p-1000,  1e-160,     2.0,         0.5,         1e10,       nan_value,  inf_value,
    -inf_value};
constexpr size_t n_coefficient_values = sizeof coefficient_values / sizeof coefficient_values[0];

// Path exponents: mostly 0 to 3, the edges of the prepared programs (degree 8), negative ones
// (which multiply nothing), and large ones up to the loader's limit of 1000.
const int32_t exponent_values[] = {0, 1,  2,  3,     0,         1,   2,   3,   4,   5,
                                   8, 9, -1, -2, -1000, INT32_MIN, 300, 500, 999, 1000};
constexpr size_t n_exponent_values = sizeof exponent_values / sizeof exponent_values[0];

// An angle from the bytes: often a signed zero, else an edge value or any double.
double any_angle(byte_reader& in) {
    const uint8_t c = in.u8();
    if (c < 80) return c & 1 ? -0.0 : 0.0;
    if (c < 200) return angle_values[c % n_angle_values];
    if (c < 230) return static_cast<double>(static_cast<int8_t>(in.u8())) / 8.0;
    return in.raw_double();
}

// Some of the 11 joint angles q = v[0..10] changed as the bytes say: several made +-0.0 at once,
// or set from any_angle.
void edit_angles(byte_reader& in, double* q) {
    const uint8_t mode = in.u8() % 4;
    const unsigned mask = in.u16() & 0x7ffu;
    const unsigned signs = mode == 1 || mode == 3 ? in.u16() : 0u;
    const double shared = mode == 3 ? any_angle(in) : 0.0;
    for (int j = 0; j < 11; ++j) {
        const bool picked = (mask >> j) & 1u;
        switch (mode) {
            case 0: if (picked) q[j] = any_angle(in); break;
            case 1: if (picked) q[j] = (signs >> j) & 1u ? -0.0 : 0.0; break;
            case 2: q[j] = any_angle(in); break;
            default: q[j] = picked ? ((signs >> j) & 1u ? -0.0 : 0.0) : shared; break;
        }
    }
}

// splitmix64: the generated models draw their many values from a seed, not from the bytes.
struct prng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    int integer(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
};

// ---- a host array as an editable tree ---------------------------------------------------------

struct node {
    enum class kind : uint8_t { null, numeric, text, record, cells };
    kind k = kind::null;
    mxClassID cls = mxDOUBLE_CLASS;  // numeric: double, single, int32 or logical
    bool complex = false;
    bool sparse = false;            // double, two dimensions
    uint8_t spare_capacity = 0;     // sparse: room beyond the stored entries
    std::vector<size_t> dims{0, 0};
    std::vector<double> re, im;     // numeric, column-major
    std::string chars;              // text, column-major
    std::vector<std::string> names; // record: field names
    std::vector<node> kids;         // record: element e, field f at e*names.size() + f; cells: items

    size_t count() const {
        size_t n = 1;
        for (size_t d : dims) n *= d;
        return n;
    }
    size_t field(const std::string& name) const {
        for (size_t f = 0; f < names.size(); ++f)
            if (names[f] == name) return f;
        return names.size();
    }
    node& operator[](const std::string& name) {  // field of element 0, added when missing
        size_t f = field(name);
        if (f == names.size()) add_field(name, node{});
        return kids[field(name)];
    }
    void add_field(const std::string& name, const node& value) {
        if (field(name) != names.size()) return;
        const size_t elements = count(), old = names.size();
        std::vector<node> grown;
        for (size_t e = 0; e < elements; ++e) {
            for (size_t f = 0; f < old; ++f) grown.push_back(kids[e * old + f]);
            grown.push_back(value);
        }
        kids.swap(grown);
        names.push_back(name);
    }
    // Builders of 1 x 1 structs whose names are known to be distinct: no lookup.
    node& put(const char* name, node value) {
        names.emplace_back(name);
        kids.push_back(std::move(value));
        return kids.back();
    }
    void remove_field(size_t f) {
        const size_t elements = count(), old = names.size();
        std::vector<node> kept;
        for (size_t e = 0; e < elements; ++e)
            for (size_t g = 0; g < old; ++g)
                if (g != f) kept.push_back(kids[e * old + g]);
        kids.swap(kept);
        names.erase(names.begin() + static_cast<long>(f));
    }
};

node numeric(std::vector<size_t> dims, std::vector<double> values) {
    node n;
    n.k = node::kind::numeric;
    n.dims = std::move(dims);
    n.re = std::move(values);
    n.re.resize(n.count(), 0.0);
    return n;
}
node scalar(double v) { return numeric({1, 1}, {v}); }
node row(std::vector<double> v) {
    const size_t n = v.size();
    return numeric({1, n}, std::move(v));
}
node text(const std::string& s) {
    node n;
    n.k = node::kind::text;
    n.dims = s.empty() ? std::vector<size_t>{0, 0} : std::vector<size_t>{1, s.size()};
    n.chars = s;
    return n;
}
node record() {
    node n;
    n.k = node::kind::record;
    n.dims = {1, 1};
    return n;
}
node cells(std::vector<node> items) {
    node n;
    n.k = node::kind::cells;
    n.dims = {1, items.size()};
    n.kids = std::move(items);
    return n;
}

float to_single(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}
int32_t to_int32(double v) {  // saturating, as the host's own conversions are
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::round(v));
}

mxArray* build(const node& n) {
    switch (n.k) {
        case node::kind::null: return nullptr;
        case node::kind::numeric: {
            const size_t count = n.count();
            if (n.sparse && n.dims.size() == 2 && n.cls == mxDOUBLE_CLASS) {
                size_t stored = 0;
                for (size_t i = 0; i < count; ++i)
                    if (n.re[i] != 0.0 || (n.complex && n.im[i] != 0.0)) ++stored;
                mxArray* a = mxCreateSparse(static_cast<mwSize>(n.dims[0]), static_cast<mwSize>(n.dims[1]),
                                            static_cast<mwSize>(stored + n.spare_capacity),
                                            n.complex ? mxCOMPLEX : mxREAL);
                mwIndex* ir = mxGetIr(a);
                mwIndex* jc = mxGetJc(a);
                double* pr = mxGetPr(a);
                double* pi = mxGetPi(a);
                size_t k = 0;
                for (size_t c = 0; c < n.dims[1]; ++c) {
                    jc[c] = static_cast<mwIndex>(k);
                    for (size_t r = 0; r < n.dims[0]; ++r) {
                        const size_t i = c * n.dims[0] + r;
                        if (n.re[i] != 0.0 || (n.complex && n.im[i] != 0.0)) {
                            ir[k] = static_cast<mwIndex>(r);
                            pr[k] = n.re[i];
                            if (pi) pi[k] = n.im[i];
                            ++k;
                        }
                    }
                }
                jc[n.dims[1]] = static_cast<mwIndex>(k);
                return a;
            }
            std::vector<mwSize> dims(n.dims.begin(), n.dims.end());
            const bool complex = n.complex && (n.cls == mxDOUBLE_CLASS || n.cls == mxSINGLE_CLASS);
            mxArray* a = mxCreateNumericArray(static_cast<mwSize>(dims.size()), dims.data(), n.cls,
                                              complex ? mxCOMPLEX : mxREAL);
            void* re = mxGetData(a);
            for (size_t i = 0; i < count; ++i) {
                switch (n.cls) {
                    case mxDOUBLE_CLASS: static_cast<double*>(re)[i] = n.re[i]; break;
                    case mxSINGLE_CLASS: static_cast<float*>(re)[i] = to_single(n.re[i]); break;
                    case mxINT32_CLASS: static_cast<int32_t*>(re)[i] = to_int32(n.re[i]); break;
                    case mxLOGICAL_CLASS: static_cast<mxLogical*>(re)[i] = n.re[i] != 0.0; break;
                    default: break;
                }
            }
            if (complex) {
                void* im = mxGetPi(a);
                for (size_t i = 0; i < count; ++i) {
                    if (n.cls == mxDOUBLE_CLASS)
                        static_cast<double*>(im)[i] = n.im[i];
                    else
                        static_cast<float*>(im)[i] = to_single(n.im[i]);
                }
            }
            return a;
        }
        case node::kind::text: {
            std::vector<mwSize> dims(n.dims.begin(), n.dims.end());
            mxArray* a = mxCreateNumericArray(static_cast<mwSize>(dims.size()), dims.data(), mxCHAR_CLASS, mxREAL);
            if (!n.chars.empty()) std::memcpy(mxGetData(a), n.chars.data(), std::min(n.chars.size(), n.count()));
            return a;
        }
        case node::kind::record: {
            std::vector<const char*> names;
            for (const std::string& s : n.names) names.push_back(s.c_str());
            mxArray* a = mxCreateStructMatrix(static_cast<mwSize>(n.dims[0]), static_cast<mwSize>(n.dims[1]),
                                              static_cast<int>(names.size()), names.data());
            const size_t nf = n.names.size();
            for (size_t e = 0; e < n.count(); ++e)
                for (size_t f = 0; f < nf; ++f) mxSetField(a, static_cast<mwIndex>(e), n.names[f].c_str(), build(n.kids[e * nf + f]));
            return a;
        }
        case node::kind::cells: {
            mxArray* a = mxCreateCellMatrix(static_cast<mwSize>(n.dims[0]), static_cast<mwSize>(n.dims[1]));
            for (size_t i = 0; i < n.kids.size(); ++i) mxSetCell(a, static_cast<mwIndex>(i), build(n.kids[i]));
            return a;
        }
    }
    return nullptr;
}

// Keeps every value in the tree consistent with its shape after an edit.
void settle(node& n) {
    const size_t c = n.count();
    switch (n.k) {
        case node::kind::numeric:
            n.re.resize(c, 0.0);
            if (n.complex) n.im.resize(c, 0.0);
            if (n.dims.size() != 2 || n.cls != mxDOUBLE_CLASS) n.sparse = false;
            break;
        case node::kind::text: n.chars.resize(c, 'a'); break;
        case node::kind::record: n.kids.resize(c * n.names.size()); break;
        case node::kind::cells: n.kids.resize(c); break;
        case node::kind::null: break;
    }
}

// ---- arbitrary arrays -------------------------------------------------------------------------

// Field names the module reads, so that arbitrary structs can hit real fields.
const char* const known_fields[] = {
    "gravity", "scap_thorax_eps", "scap_thorax_k", "thorax_radii", "thorax_center", "TSprojection",
    "AIprojection", "conoid_eps", "conoid_stiffness", "conoid_length", "conoid_origin",
    "conoid_insertion", "nDofs", "nSegments", "nMus", "joints", "segments", "muscles", "dofs",
    "location", "orientation", "r1_axis", "r2_axis", "r3_axis", "mass", "mass_center", "inertia",
    "range", "name", "lceopt", "pennopt", "fmax", "vmax", "tact", "tdeact", "lslack", "PEEslack",
    "dof_count", "dof_indeces", "lparam_count", "lcoefs", "lparams", "crossesGH", "xparam_count",
    "yparam_count", "zparam_count", "xcoefs", "ycoefs", "zcoefs", "xparams", "yparams", "zparams",
    "extra", "Gravity", "nmus"};
constexpr size_t n_known_fields = sizeof known_fields / sizeof known_fields[0];

size_t any_extent(byte_reader& in) {
    const uint8_t c = in.u8();
    if (c < 200) return c % 6;
    if (c < 250) return c % 24;
    return in.u16() % 450;
}

std::vector<size_t> any_dims(byte_reader& in, bool two_only, size_t max_count) {
    std::vector<size_t> dims{any_extent(in), any_extent(in)};
    if (!two_only && in.u8() % 8 == 0) {
        dims.push_back(any_extent(in));
        if (in.u8() % 2) dims.push_back(any_extent(in));
    }
    size_t count = 1;
    for (size_t& d : dims) {
        if (count * d > max_count) d = d ? max_count / count : 0;
        count *= std::max<size_t>(d, 1);
    }
    return dims;
}

node any_array(byte_reader& in, int depth);

void fill_numeric(node& n, byte_reader& in) {
    const size_t c = n.count();
    n.re.assign(c, 0.0);
    // Either every value from the bytes, or one repeated value with a few changed ones.
    if (in.u8() % 2 || c <= 4) {
        for (double& v : n.re) v = any_double(in);
    } else {
        std::fill(n.re.begin(), n.re.end(), any_double(in));
        for (int k = in.u8() % 4; k > 0; --k) n.re[in.pick16(c)] = any_double(in);
    }
    if (n.complex) {
        n.im.assign(c, 0.0);
        for (int k = in.u8() % 4; k > 0 && c; --k) n.im[in.pick16(c)] = any_double(in);
    }
}

node any_array(byte_reader& in, int depth) {
    node n;
    const uint8_t kind = in.u8() % 11;
    switch (kind) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 10: {
            n.k = node::kind::numeric;
            static const mxClassID classes[] = {mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxSINGLE_CLASS,
                                                mxINT32_CLASS, mxLOGICAL_CLASS, mxDOUBLE_CLASS, mxDOUBLE_CLASS,
                                                mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxDOUBLE_CLASS};
            n.cls = classes[kind];
            n.sparse = kind == 1 || kind == 10;
            n.complex = kind == 2 || kind == 10 || (kind == 3 && in.u8() % 4 == 0);
            n.spare_capacity = n.sparse ? in.u8() % 3 : 0;
            n.dims = any_dims(in, n.sparse, 2000);
            fill_numeric(n, in);
            return n;
        }
        case 7: {  // text, any shape, any bytes (embedded NULs included)
            n.k = node::kind::text;
            n.dims = any_dims(in, false, 256);
            n.chars.assign(n.count(), ' ');
            const uint8_t mode = in.u8() % 3;
            for (size_t i = 0; i < n.chars.size(); ++i)
                n.chars[i] = mode == 0 ? static_cast<char>(in.u8()) : static_cast<char>('a' + (in.u8() % 26));
            return n;
        }
        case 8: {  // struct array
            if (depth <= 0) return scalar(any_double(in));
            n.k = node::kind::record;
            n.dims = {static_cast<size_t>(in.u8() % 3), static_cast<size_t>(in.u8() % 3)};
            if (in.u8() % 2) n.dims = {1, 1};
            for (int f = in.u8() % 5; f > 0; --f) {
                const size_t pick = in.u8();
                const std::string name =
                    pick < 240 ? known_fields[pick % n_known_fields] : "f" + std::to_string(pick);
                n.add_field(name, node{});
            }
            for (node& k : n.kids)
                if (in.u8() % 4) k = any_array(in, depth - 1);
            return n;
        }
        default: {  // cell array
            if (depth <= 0) return scalar(any_double(in));
            n.k = node::kind::cells;
            n.dims = {static_cast<size_t>(in.u8() % 3), static_cast<size_t>(in.u8() % 5)};
            if (in.u8() % 2) n.dims[0] = 1;
            n.kids.resize(n.count());
            for (node& k : n.kids)
                if (in.u8() % 4) k = any_array(in, depth - 1);
            return n;
        }
    }
}

// ---- models -----------------------------------------------------------------------------------

// The mapping of the model files (models/README.md): number 1x1, array of numbers n x 1, array of
// equal-length number arrays m x n (one row each), array of objects 1 x n cell of 1 x 1 structs,
// object 1 x 1 struct, string 1 x n char ("" 0 x 0), true/false 1/0, [] and null 0 x 0.
node from_json(const nlohmann::ordered_json& v) {
    if (v.is_number()) return scalar(v.get<double>());
    if (v.is_boolean()) return scalar(v.get<bool>() ? 1.0 : 0.0);
    if (v.is_string()) return text(v.get<std::string>());
    if (v.is_null()) return numeric({0, 0}, {});
    if (v.is_object()) {
        node r = record();
        for (auto it = v.begin(); it != v.end(); ++it) r.add_field(it.key(), from_json(it.value()));
        return r;
    }
    const size_t n = v.size();
    if (n == 0) return numeric({0, 0}, {});
    bool numbers = true, objects = true, arrays = true;
    for (const auto& e : v) {
        numbers = numbers && (e.is_number() || e.is_boolean());
        objects = objects && e.is_object();
        arrays = arrays && e.is_array();
    }
    if (numbers) {
        std::vector<double> values;
        for (const auto& e : v) values.push_back(e.is_boolean() ? (e.get<bool>() ? 1.0 : 0.0) : e.get<double>());
        return numeric({n, 1}, values);
    }
    if (objects) {
        std::vector<node> items;
        for (const auto& e : v) items.push_back(from_json(e));
        return cells(items);
    }
    if (arrays) {
        const size_t cols = v[0].size();
        std::vector<double> values(n * cols, 0.0);
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c < cols && c < v[r].size(); ++c)
                if (v[r][c].is_number()) values[c * n + r] = v[r][c].get<double>();
        return numeric({n, cols}, values);
    }
    return node{};
}

const char* const joint_vector_names[13] = {"orientation", "r1_axis", "r2_axis", "r3_axis", "r1_axis",
                                             "r2_axis",     "r3_axis", "r2_axis", "r3_axis", "r2_axis",
                                             "r1_axis",     "r1_axis", "orientation"};

// A path exponent of a generated path near the limits: mostly 0 to 3, some negative, some of
// 300 to 1000, 1000 itself, and the rest of the edges.
int32_t wild_exponent(prng& g) {
    const int r = g.integer(0, 99);
    if (r < 50) return g.integer(0, 3);
    if (r < 60) return -g.integer(1, 3);
    if (r < 75) return g.integer(300, 1000);
    if (r < 82) return 1000;
    if (r < 90) return g.integer(4, 299);
    return exponent_values[g.integer(0, static_cast<int>(n_exponent_values) - 1)];
}

double wild_coefficient(prng& g) {
    const int r = g.integer(0, 9);
    if (r < 6) return coefficient_values[g.integer(0, static_cast<int>(n_coefficient_values) - 1)];
    if (r < 8) return g.uniform(-0.1, 0.1);
    const uint64_t bits = g.next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A path near the loader's limits: up to 11 positions (DOFs repeated now and then), a handful of
// terms whose exponents reach 1000 (now and then all of them), coefficients near overflow and
// underflow. A term of degree 11,000 costs the literal algorithm one pass of that many
// multiplications in 12 lanes per zero angle, hence the few terms.
void wild_path(prng& g, int& dofs, int& terms, std::vector<double>& indices, std::vector<double>& coefs,
               std::vector<double>& exps) {
    dofs = g.integer(0, 3) == 0 ? g.integer(0, 11) : 11;
    terms = g.integer(1, 5);
    indices.clear();
    for (int j = 0; j < dofs; ++j)
        indices.push_back(j > 0 && g.integer(0, 3) == 0 ? indices[static_cast<size_t>(g.integer(0, j - 1))]
                                                        : g.integer(1, 11));
    coefs.clear();
    for (int i = 0; i < terms; ++i) coefs.push_back(wild_coefficient(g));
    exps.assign(static_cast<size_t>(terms * dofs), 0.0);
    for (int i = 0; i < terms; ++i) {
        const bool all_max = g.integer(0, 7) == 0;
        for (int j = 0; j < dofs; ++j)  // column-major: term i, position j
            exps[static_cast<size_t>(j * terms + i)] = all_max ? 1000 : wild_exponent(g);
    }
}

// A plausible muscle drawn from the generator; `edge` pushes one of its counts to a limit, and
// `wild` gives it a path near the loader's limits (wild_path).
node generated_muscle(prng& g, int m, int edge, bool wild = false) {
    node s = record();
    s.put("name", text("muscle_" + std::to_string(m) + (g.integer(0, 7) == 0 ? std::string(40, 'x') : "")));
    s.put("lceopt", scalar(g.uniform(0.05, 0.3)));
    s.put("pennopt", scalar(g.uniform(0.0, 0.5)));
    s.put("fmax", scalar(g.uniform(10.0, 2000.0)));
    s.put("vmax", scalar(10.0));
    s.put("tact", scalar(0.01));
    s.put("tdeact", scalar(0.04));
    s.put("lslack", scalar(g.uniform(0.05, 0.4)));
    s.put("mass", scalar(g.uniform(0.01, 0.5)));
    s.put("PEEslack", scalar(g.uniform(1.0, 1.6)));
    int dofs = g.integer(0, 4);
    int terms = g.integer(0, 8);
    if (edge == 1) dofs = 11;
    if (edge == 2) terms = 70;
    std::vector<double> indices;
    for (int j = 0; j < dofs; ++j) indices.push_back(g.integer(1, 11));
    std::vector<double> coefs, exps(static_cast<size_t>(terms * dofs));
    for (int i = 0; i < terms; ++i) coefs.push_back(g.uniform(-0.1, 0.1));
    for (double& e : exps) e = g.integer(0, 3);
    if (wild) wild_path(g, dofs, terms, indices, coefs, exps);
    s.put("dof_count", scalar(dofs));
    s.put("dof_indeces", row(indices));
    s.put("lparam_count", scalar(terms));
    s.put("lcoefs", row(coefs));
    s.put("lparams", numeric({static_cast<size_t>(terms), static_cast<size_t>(dofs)}, exps));
    const int gh = edge == 3 ? 1 : g.integer(0, 2);
    s.put("crossesGH", scalar(gh));
    if (gh == 1) {
        const char* axes[3] = {"x", "y", "z"};
        for (const char* a : axes) {
            const int n = edge == 3 ? 70 : g.integer(0, 3);
            std::vector<double> c, e(static_cast<size_t>(n * dofs));
            for (int i = 0; i < n; ++i) c.push_back(g.uniform(-1.0, 1.0));
            for (double& x : e) x = g.integer(0, 2);
            s.names.push_back(std::string(a) + "param_count");
            s.kids.push_back(scalar(n));
            s.names.push_back(std::string(a) + "coefs");
            s.kids.push_back(row(c));
            s.names.push_back(std::string(a) + "params");
            s.kids.push_back(numeric({static_cast<size_t>(n), static_cast<size_t>(dofs)}, e));
        }
    }
    return s;
}

// A complete model with n muscles and `cells_given` muscle cells, the first `wild_muscles` of
// them with paths near the loader's limits.
node generated_model(uint64_t seed, int n, int cells_given, int edge_muscle, int edge, int wild_muscles = 0) {
    prng g{seed};
    node p = record();
    p.put("gravity", row({0.0, -9.81, 0.0}));
    p.put("scap_thorax_eps", scalar(0.001));
    p.put("scap_thorax_k", scalar(20000.0));
    p.put("thorax_radii", row({0.15, 0.2, 0.1}));
    p.put("thorax_center", row({0.0, -0.15, 0.05}));
    p.put("TSprojection", row({-0.1, -0.01, 0.02}));
    p.put("AIprojection", row({-0.12, -0.12, 0.03}));
    p.put("conoid_eps", scalar(0.002));
    p.put("conoid_stiffness", scalar(1e5));
    p.put("conoid_length", scalar(0.013));
    p.put("conoid_origin", row({0.03, 0.01, 0.0}));
    p.put("conoid_insertion", row({-0.05, 0.01, -0.02}));
    p.put("nDofs", scalar(11));
    p.put("nSegments", scalar(14));
    p.put("nMus", scalar(n));
    std::vector<node> joints;
    for (int k = 1; k <= 13; ++k) {
        node j = record();
        j.put("location", row({0.01 * k, -0.02 * k, 0.005 * k}));
        j.put(joint_vector_names[k - 1],
            (k == 1 || k == 13) ? row({0.1 * k, 0.0, -0.2})
                                : row({k % 3 == 0 ? 2.0 : 0.0, k % 3 == 1 ? 3.0 : 0.0, k % 3 == 2 ? -4.0 : 0.0}));
        joints.push_back(j);
    }
    p.put("joints", cells(joints));
    std::vector<node> segments;
    for (int s = 1; s <= 14; ++s) {
        node r = record();
        r.put("mass", scalar(0.5 * s));
        r.put("mass_center", row({0.001 * s, -0.01 * s, 0.002 * s}));
        const double f = 0.001 * s;
        r.put("inertia", numeric({3, 3}, {1 * f, 4 * f, 6 * f, 4 * f, 2 * f, 5 * f, 6 * f, 5 * f, 3 * f}));
        segments.push_back(r);
    }
    p.put("segments", cells(segments));
    std::vector<node> dofs;
    for (int d = 1; d <= 11; ++d) {
        node r = record();
        r.put("range", row({-0.1 * d, 0.2 * d}));
        dofs.push_back(r);
    }
    p.put("dofs", cells(dofs));
    std::vector<node> muscles;
    for (int m = 1; m <= cells_given; ++m)
        muscles.push_back(generated_muscle(g, m, m == edge_muscle ? edge : 0, m <= wild_muscles));
    p.put("muscles", cells(muscles));
    return p;
}

struct base_model {
    std::string name;
    node tree;
};
std::vector<base_model> bases;
// The bases by weight: each small base eight times, the largest once. Loading the large model
// costs some thirty times as much as the example (every element is a separate field read), so
// it comes up in one program in eighteen.
std::vector<size_t> base_slots;

size_t pick_base(byte_reader& in) { return base_slots[in.pick(base_slots.size())]; }
unsigned base_byte(size_t b) {  // a byte that pick_base reads as base b
    return static_cast<unsigned>(std::find(base_slots.begin(), base_slots.end(), b) - base_slots.begin());
}

// ---- mutations --------------------------------------------------------------------------------

struct located {
    node* target;
    node* parent;
    size_t index;  // in parent->kids
};

// Walks down from the root: at each level a byte says stop (a multiple of 3) or go on, and a
// 16-bit number picks the child.
located walk(node& root, byte_reader& in) {
    located at{&root, nullptr, 0};
    for (int depth = 0; depth < 6; ++depth) {
        node& t = *at.target;
        if ((t.k != node::kind::record && t.k != node::kind::cells) || t.kids.empty()) break;
        if (in.u8() % 3 == 0) break;
        const size_t i = in.pick16(t.kids.size());
        at = {&t.kids[i], &t, i};
    }
    return at;
}

void mutate(node& root, byte_reader& in) {
    located at = walk(root, in);
    node& t = *at.target;
    const size_t c = t.count();
    switch (in.u8() % 15) {
        case 0: t = any_array(in, 2); break;
        case 1:  // a few values replaced
            if (t.k == node::kind::numeric && c)
                for (int k = in.u8() % 3; k >= 0; --k) t.re[in.pick16(c)] = any_double(in);
            break;
        case 2:  // gone: a field removed, a cell emptied
            if (at.parent && at.parent->k == node::kind::record) {
                at.parent->remove_field(at.index % at.parent->names.size());
                return;
            }
            if (at.parent) t = node{};
            break;
        case 3:  // an extra field
            if (t.k == node::kind::record) {
                const size_t pick = in.u8();
                t.add_field(pick < 200 ? known_fields[pick % n_known_fields] : "extra_" + std::to_string(pick),
                            any_array(in, 1));
            }
            break;
        case 4:  // another class, the same values
            if (t.k == node::kind::numeric) {
                static const mxClassID classes[] = {mxSINGLE_CLASS, mxINT32_CLASS, mxLOGICAL_CLASS, mxDOUBLE_CLASS};
                t.cls = classes[in.u8() % 4];
            } else if (t.k == node::kind::text) {
                node n = numeric(t.dims, {});
                for (size_t i = 0; i < c; ++i) n.re[i] = static_cast<unsigned char>(t.chars[i]);
                t = n;
            } else if (t.k == node::kind::cells && !t.kids.empty()) {
                node first = t.kids[0];  // a struct where a cell array belongs, or the reverse below
                t = first;
            } else if (t.k == node::kind::record) {
                t = cells({t});
            }
            break;
        case 5:
            if (t.k == node::kind::numeric) {
                t.complex = true;
                t.im.assign(c, 0.0);
                if (c) t.im[in.pick16(c)] = any_double(in);
            }
            break;
        case 6:
            if (t.k == node::kind::numeric && t.dims.size() == 2) {
                t.cls = mxDOUBLE_CLASS;
                t.sparse = true;
                t.spare_capacity = in.u8() % 3;
            }
            break;
        case 7:  // the same elements in another shape
            if (t.k == node::kind::numeric || t.k == node::kind::text) {
                switch (in.u8() % 4) {
                    case 0: t.dims = {c, 1}; break;
                    case 1: t.dims = {1, c}; break;
                    case 2: t.dims = {1, 1, c}; break;
                    default: t.dims = c % 2 == 0 ? std::vector<size_t>{2, c / 2} : std::vector<size_t>{c, 1, 1, 1}; break;
                }
                if (t.dims.size() > 2) t.sparse = false;
            }
            break;
        case 8:  // shortened
            if (t.k == node::kind::numeric || t.k == node::kind::text || t.k == node::kind::cells) {
                const size_t keep = c ? in.pick16(c) : 0;
                t.dims = t.k == node::kind::cells ? std::vector<size_t>{1, keep} : std::vector<size_t>{keep, 1};
                if (keep == 0 && in.u8() % 2) t.dims = {0, 0};
            }
            break;
        case 9:  // lengthened
            if (t.k == node::kind::numeric) {
                const size_t add = 1 + in.u8() % 8;
                t.dims = {c + add, 1};
                settle(t);
                for (size_t i = c; i < c + add; ++i) t.re[i] = any_double(in);
            } else if (t.k == node::kind::cells) {
                const size_t add = 1 + in.u8() % 3;
                t.dims = {1, c + add};
                settle(t);
                if (c && in.u8() % 2)
                    for (size_t i = c; i < c + add; ++i) t.kids[i] = t.kids[0];
            }
            break;
        case 10:  // a field renamed: one character changed, or its case
            if (at.parent && at.parent->k == node::kind::record) {
                std::string name = at.parent->names[at.index % at.parent->names.size()];
                if (!name.empty()) {
                    const size_t i = in.pick(name.size());
                    const uint8_t b = in.u8();
                    name[i] = b < 128 ? static_cast<char>(name[i] ^ 0x20) : static_cast<char>('a' + b % 26);
                    if (at.parent->field(name) == at.parent->names.size())
                        at.parent->names[at.index % at.parent->names.size()] = name;
                }
            }
            break;
        case 11: t = scalar(any_double(in)); break;
        case 12:  // struct arrays, empty structs and cells
            if (t.k == node::kind::record) {
                const uint8_t b = in.u8() % 3;
                const size_t elements = c;
                const size_t nf = t.names.size();
                if (b == 0) t.dims = {0, 0};
                if (b == 1) t.dims = {1, 2};
                if (b == 2) t.dims = {2, 1};
                std::vector<node> old = t.kids;
                settle(t);
                for (size_t i = elements * nf; i < t.kids.size() && elements; ++i) t.kids[i] = old[i % (elements * nf)];
            } else if (t.k == node::kind::cells) {
                t.dims = in.u8() % 2 ? std::vector<size_t>{0, 0} : std::vector<size_t>{1, 0};
                t.kids.clear();
            }
            break;
        case 13: {  // a copy of another part of the tree put here
            node copy = *walk(root, in).target;
            at = walk(root, in);
            *at.target = copy;
            return;
        }
        default:  // NaN everywhere
            if (t.k == node::kind::numeric) std::fill(t.re.begin(), t.re.end(), in.u8() % 2 ? nan_value : inf_value);
            break;
    }
    settle(t);
}

// ---- checked calls ----------------------------------------------------------------------------

[[noreturn]] void broken(const std::string& what, const std::string& detail = "") {
    std::fprintf(stderr, "\n*** qiv3 fuzz: broken promise: %s\n%s\n", what.c_str(), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

const char* const banner_start = "*****************************************************\n";

struct call_record {
    bool failed = false;
    bool initialize = false;
    std::string error;
    std::vector<array_ptr> outputs;
};

void check_sparse(const mxArray* a, const std::string& where) {
    const size_t m = mxGetM(a), n = mxGetN(a), cap = static_cast<size_t>(mxGetNzmax(a));
    const mwIndex* jc = mxGetJc(a);
    const mwIndex* ir = mxGetIr(a);
    if (static_cast<size_t>(jc[0]) != 0) broken("sparse result: first column start is not 0", where);
    for (size_t c = 0; c < n; ++c)
        if (jc[c + 1] < jc[c]) broken("sparse result: column starts decrease", where + " column " + std::to_string(c));
    if (static_cast<size_t>(jc[n]) > cap)
        broken("sparse result: more entries than capacity",
               where + " nnz " + std::to_string(static_cast<size_t>(jc[n])) + " nzmax " + std::to_string(cap));
    for (size_t c = 0; c < n; ++c)
        for (size_t k = static_cast<size_t>(jc[c]); k < static_cast<size_t>(jc[c + 1]); ++k) {
            if (static_cast<size_t>(ir[k]) >= m) broken("sparse result: row index out of range", where);
            if (k > static_cast<size_t>(jc[c]) && ir[k] <= ir[k - 1])
                broken("sparse result: row indices not increasing in a column", where + " column " + std::to_string(c));
        }
}

void expect_shape(const mxArray* a, size_t m, size_t n, bool sparse, const std::string& where) {
    if (!a) broken("result missing", where);
    if (mxGetM(a) != m || mxGetN(a) != n || mxGetNumberOfDimensions(a) != 2 || mxIsSparse(a) != sparse ||
        !mxIsDouble(a) || mxIsComplex(a))
        broken("result has the wrong shape or class",
               where + ": " + std::to_string(mxGetM(a)) + " x " + std::to_string(mxGetN(a)) + ", expected " +
                   std::to_string(m) + " x " + std::to_string(n) + (sparse ? " sparse" : ""));
}

constexpr int muscles_unknown = -2;
int loaded_muscles = -1;  // of the model in use, -1 while none is loaded
bool trace = false;       // QIV3_FUZZ_TRACE: print every call to stderr
bool in_snapshot = false;

// What the module promises about the results of a command that succeeded.
void check_results(const std::string& command, int nlhs, const call_record& r) {
    if (loaded_muscles == muscles_unknown) return;
    const size_t n = static_cast<size_t>(std::max(loaded_muscles, 0)), ns = 22 + 2 * n;
    auto out = [&](size_t i) -> const mxArray* { return i < r.outputs.size() ? r.outputs[i].get() : nullptr; };
    const std::string where = command + " (nlhs " + std::to_string(nlhs) + ")";
    if (command == "LCEopt" || command == "SEEslack" || command == "MuscleMass" || command == "Musclelengths" ||
        command == "Muscleforces")
        expect_shape(out(0), n, 1, false, where);
    else if (command == "Limits")
        expect_shape(out(0), 2, 11, false, where);
    else if (command == "crossGH")
        expect_shape(out(0), 1, 1, false, where);
    else if (command == "Jointmoments")
        expect_shape(out(0), 11, 1, false, where);
    else if (command == "Visualization")
        expect_shape(out(0), 13, 12, false, where);
    else if (command == "Scapulacontact")
        expect_shape(out(0), 2, 1, false, where);
    else if (command == "Momentarms")
        expect_shape(out(0), n, 11, true, where);
    else if (command == "Musclename") {
        const mxArray* a = out(0);
        if (!a || !mxIsChar(a) || mxGetM(a) != 1 || mxGetN(a) > 39 || mxGetNumberOfDimensions(a) != 2)
            broken("Musclename result is not a char row of at most 39 characters", where);
    } else if (command == "Dynamics") {
        expect_shape(out(0), ns, 1, false, where);
        if (nlhs >= 4) {
            expect_shape(out(1), ns, ns, true, where + " df_dx");
            expect_shape(out(2), ns, ns, true, where + " df_dxdot");
            expect_shape(out(3), ns, n, true, where + " df_du");
        }
        if (nlhs >= 5) expect_shape(out(4), 3, 1, false, where + " gh_force");
        if (nlhs >= 6) expect_shape(out(5), 3, 2, false, where + " contact forces");
        if (nlhs >= 7) expect_shape(out(6), 3, 1, false, where + " yzy_angles");
    }
}

// The command as the module sees it: input 1's characters up to the first NUL, when input 1 is
// a one-row character array; empty otherwise (such a call fails before any command runs).
std::string command_text(const std::vector<const mxArray*>& inputs) {
    if (inputs.empty() || !mxIsChar(inputs[0]) || mxGetM(inputs[0]) != 1) return std::string();
    const char* chars = static_cast<const char*>(mxGetData(inputs[0]));
    const size_t n = mxGetNumberOfElements(inputs[0]);
    return std::string(chars, std::find(chars, chars + n, '\0'));
}

// One call with every promise checked.
call_record checked_call(int nlhs, const std::vector<const mxArray*>& inputs) {
    const std::string command = command_text(inputs);
    const size_t arrays_before = qiv3_host::live_arrays();
    qiv3_host::call_result r = qiv3_host::call(nlhs, inputs);
    const qiv3_host::call_audit audit = qiv3_host::last_call_audit();
    call_record out;
    out.failed = r.failed;
    out.error = r.error;
    out.initialize = r.printed.compare(0, std::strlen(banner_start), banner_start) == 0;
    const std::string where = "command '" + command + "', nlhs " + std::to_string(nlhs) + ", nrhs " +
                              std::to_string(inputs.size()) + (r.failed ? ", error: " + r.error : "");
    if (trace) {
        std::fprintf(stderr, "  %s%s -> %s\n", in_snapshot ? "    [snapshot] " : "", where.c_str(),
                     r.failed ? "failed" : "ok");
    }
    if (qiv3_host::live_strings() != 0) broken("a string from mxArrayToString outlived the call", where);
    size_t filled = 0;
    for (size_t i = 0; i < r.outputs.size(); ++i)
        if (r.outputs[i]) ++filled;
    if (r.failed) {
        if (audit.slots_filled != 0) broken("an output slot was filled by a failed call", where);
        if (r.error.empty()) broken("a failure without a message", where);
    } else {
        if (audit.arrays_created != audit.slots_filled)
            broken("the call created arrays it did not return", where);
        const size_t expected = out.initialize                                     ? 0
                                : (command == "Dynamics")                          ? static_cast<size_t>(nlhs)
                                                                                   : 1;
        if (filled != expected)
            broken("the call filled " + std::to_string(filled) + " output slots, expected " + std::to_string(expected), where);
        for (size_t i = 0; i < r.outputs.size(); ++i)
            if (r.outputs[i] && mxIsSparse(r.outputs[i].get()))
                check_sparse(r.outputs[i].get(), where + ", output " + std::to_string(i + 1));
    }
    out.outputs = std::move(r.outputs);
    if (!r.failed && !out.initialize && !command.empty()) check_results(command, nlhs, out);
    const size_t arrays_with_outputs = qiv3_host::live_arrays();
    if (arrays_with_outputs != arrays_before + filled)
        broken("host arrays created by the call were left alive", where);
    return out;
}

call_record run(int nlhs, const std::string& command, const std::vector<const mxArray*>& args) {
    array_ptr cmd = qiv3_host::make_string(command);
    std::vector<const mxArray*> inputs{cmd.get()};
    inputs.insert(inputs.end(), args.begin(), args.end());
    return checked_call(nlhs, inputs);
}

// ---- the path polynomial: the fast route against the literal algorithm --------------------------

// Bitwise equal, or both NaN (of any sign and payload). The bits are compared as integers: a
// memcmp call would go through the fuzzer's interceptor, which costs more than the evaluation.
bool same_value(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

std::string hex(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// The record's path and the angles, exactly (hex floats), to rebuild the case.
std::string describe_path(const qiv3::muscle_properties& muscle, const double* q) {
    std::string s = "dof_count " + std::to_string(muscle.dof_count) + ", dof_indeces (0-based)";
    for (int j = 0; j < muscle.dof_count; ++j) s += " " + std::to_string(muscle.dof_indeces[j]);
    s += "\nlparam_count " + std::to_string(muscle.lparam_count) + "\n";
    for (int i = 0; i < muscle.lparam_count; ++i) {
        s += "  term " + std::to_string(i) + ": coefficient " + hex(muscle.lcoefs[i]) + ", exponents";
        for (int j = 0; j < muscle.dof_count; ++j) s += " " + std::to_string(muscle.lparams[i][j]);
        s += "\n";
    }
    s += "q";
    for (int d = 0; d < qiv3::n_dofs; ++d) s += " " + hex(q[d]);
    return s;
}

// The work of comparing the two routes for the muscle at these zero angles, in multiplications of
// the literal algorithm (about 1e9 a second in this build, the loops' comparisons traced): per
// term one pass over its factors for the value, and one in 12 lanes for each position of a zero
// angle; and what each term and each such pass costs besides in both routes (some 1.6 us, as
// measured on the muscles of models/benchmark_138.json). The fast route does at most as much.
uint64_t literal_path_cost(const qiv3::muscle_properties& muscle, int zero_angles) {
    uint64_t cost = 0;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        uint64_t degree = 1, zeros = 0;
        for (int j = 0; j < muscle.dof_count; ++j) {
            if (muscle.lparams[i][j] <= 0) continue;
            degree += static_cast<uint64_t>(muscle.lparams[i][j]);
            zeros += (zero_angles >> muscle.dof_indeces[j]) & 1;
        }
        cost += degree * (1 + 12 * zeros) + 1600 * (1 + zeros);
    }
    return cost;
}

// The first difference between eval_path_polynomial and eval_path_polynomial_literal at q, or
// the empty text. The outputs start from different values, so that an element left unwritten
// shows too.
std::string path_difference(const qiv3::muscle_properties& muscle, const double* q) {
    double G[2][qiv3::n_dofs], H[2][qiv3::n_dofs * qiv3::n_dofs];
    for (int k = 0; k < 2; ++k) {
        std::fill(std::begin(G[k]), std::end(G[k]), k ? -3.25 : 7.5);
        std::fill(std::begin(H[k]), std::end(H[k]), k ? -3.25 : 7.5);
    }
    const double L[2] = {qiv3::eval_path_polynomial(muscle, q, G[0], H[0]),
                         qiv3::eval_path_polynomial_literal(muscle, q, G[1], H[1])};
    auto versus = [](const std::string& what, double fast, double literal) {
        return what + ": fast route " + hex(fast) + ", literal " + hex(literal);
    };
    if (!same_value(L[0], L[1])) return versus("L", L[0], L[1]);
    for (int a = 0; a < qiv3::n_dofs; ++a)
        if (!same_value(G[0][a], G[1][a])) return versus("G[" + std::to_string(a) + "]", G[0][a], G[1][a]);
    for (int a = 0; a < qiv3::n_dofs * qiv3::n_dofs; ++a) {
        if (same_value(H[0][a], H[1][a])) continue;
        const std::string row = std::to_string(a / qiv3::n_dofs), column = std::to_string(a % qiv3::n_dofs);
        return versus("H[" + row + "][" + column + "]", H[0][a], H[1][a]);
    }
    return std::string();
}

void expect_same_path(const qiv3::muscle_properties& muscle, const double* q, const std::string& where) {
    const std::string difference = path_difference(muscle, q);
    if (!difference.empty())
        broken("eval_path_polynomial differs from the literal algorithm",
               where + ": " + difference + "\n" + describe_path(muscle, q));
}

// The work (literal_path_cost) that the comparisons after one state command may cost, and that of
// a whole program: some 30 ms and 0.1 s. One call's budget covers several of the costliest
// generated path muscles (5 terms of degree 11,000 at 11 zero angles, 7.3e6 each), which come
// first in their model, or the 138 muscles of models/benchmark_138.json at any angles.
constexpr uint64_t path_check_call_budget = 30000000;
constexpr uint64_t path_check_program_budget = 100000000;
uint64_t path_check_budget_left = 0;  // of the program
int path_check_first_muscle = 0;      // where the next comparisons start (0 in a new program)

// Every loaded muscle's path at q = x[0..10], the angles of a state command that succeeded, as
// far as the budgets go: a muscle that would exceed them is passed over, and the next call
// starts from the first muscle passed over.
void expect_same_paths_of_model(const std::vector<double>& x, const std::string& command) {
    if (!qiv3::initialized || x.size() < static_cast<size_t>(qiv3::n_dofs)) return;
    const qiv3::model_state& model = qiv3::model();
    const int zero_angles = qiv3::zero_angle_mask(x.data());
    uint64_t budget = std::min(path_check_call_budget, path_check_budget_left);
    int compared = 0, passed_over = -1;
    const int first = model.n_muscles > 0 ? path_check_first_muscle % model.n_muscles : 0;
    for (int k = 0; k < model.n_muscles; ++k) {
        const int m = (first + k) % model.n_muscles;
        const uint64_t cost = literal_path_cost(model.muscles[m], zero_angles);
        if (cost > budget) {
            if (passed_over < 0) passed_over = m;
            continue;
        }
        budget -= cost;
        path_check_budget_left -= cost;
        ++compared;
        const std::string difference = path_difference(model.muscles[m], x.data());
        if (!difference.empty())
            broken("eval_path_polynomial differs from the literal algorithm",
                   "muscle " + std::to_string(m + 1) + " of the loaded model at the angles of '" + command +
                       "': " + difference + "\n" + describe_path(model.muscles[m], x.data()));
    }
    path_check_first_muscle = passed_over < 0 ? first : passed_over;
    if (trace)
        std::fprintf(stderr, "    paths of %d of %d muscles agree with the literal algorithm (%llu left)\n", compared,
                     model.n_muscles, static_cast<unsigned long long>(path_check_budget_left));
}

// ---- what the model in use answers ------------------------------------------------------------

void serialize(std::string& s, const call_record& r) {
    if (r.failed) {
        s += "E:" + r.error + "\n";
        return;
    }
    for (const array_ptr& p : r.outputs) {
        const mxArray* a = p.get();
        if (!a) {
            s += "-\n";
            continue;
        }
        const size_t m = mxGetM(a), n = mxGetN(a);
        s += "A" + std::to_string(mxGetClassID(a)) + ":" + std::to_string(m) + "x" + std::to_string(n) +
             (mxIsSparse(a) ? "s" : "") + ":";
        if (mxIsSparse(a)) {
            const size_t nnz = static_cast<size_t>(mxGetJc(a)[n]);
            s.append(reinterpret_cast<const char*>(mxGetJc(a)), (n + 1) * sizeof(mwIndex));
            s.append(reinterpret_cast<const char*>(mxGetIr(a)), nnz * sizeof(mwIndex));
            s.append(reinterpret_cast<const char*>(mxGetPr(a)), nnz * sizeof(double));
        } else if (mxIsChar(a)) {
            s.append(static_cast<const char*>(mxGetData(a)), m * n);
        } else {
            s.append(reinterpret_cast<const char*>(mxGetPr(a)), m * n * sizeof(double));
        }
        s += "\n";
    }
}

// A fixed state with every block distinct and no angle exactly zero.
std::vector<double> reference_state(size_t n, double shift) {
    std::vector<double> x(22 + 2 * n);
    for (size_t j = 0; j < 11; ++j) x[j] = 0.05 * static_cast<double>(j + 1) - 0.2 + shift;
    for (size_t j = 11; j < 22; ++j) x[j] = 0.01 * static_cast<double>(j) - 0.15 + shift;
    for (size_t m = 0; m < n; ++m) x[22 + m] = 0.9 + 0.001 * static_cast<double>(m) + shift;
    for (size_t m = 0; m < n; ++m) x[22 + n + m] = 0.3 + 0.002 * static_cast<double>(m) + shift;
    return x;
}

// Everything the model in use answers, as bytes: two snapshots are equal exactly when every
// answer is bitwise the same (so NaN compares equal to the same NaN).
struct snapshot {
    int muscles = -1;
    std::string text;
};

snapshot take_snapshot() {
    snapshot snap;
    std::string& s = snap.text;
    in_snapshot = true;
    const int saved = loaded_muscles;
    loaded_muscles = muscles_unknown;  // a snapshot is how the harness learns the count
    call_record lce = run(1, "LCEopt", {});
    snap.muscles = lce.failed ? -1 : static_cast<int>(mxGetM(lce.outputs[0].get()));
    loaded_muscles = snap.muscles;  // for the shape checks of the queries below
    serialize(s, lce);
    for (const char* c : {"SEEslack", "MuscleMass", "Limits"}) serialize(s, run(1, c, {}));
    const size_t n = static_cast<size_t>(std::max(snap.muscles, 0));
    // Names and GH flags of the first, middle and last muscles and just outside the range; every
    // muscle's other values reach the Dynamics outputs and the moment arms below.
    for (size_t m : {size_t{0}, size_t{1}, size_t{2}, n / 2, n, n + 1}) {
        array_ptr k = qiv3_host::make_scalar(static_cast<double>(m));
        serialize(s, run(1, "Musclename", {k.get()}));
        serialize(s, run(1, "crossGH", {k.get()}));
    }
    array_ptr x = qiv3_host::make_column(reference_state(n, 0.0));
    array_ptr xdot = qiv3_host::make_column(reference_state(n, 0.01));
    std::vector<double> excitation(n);
    for (size_t m = 0; m < n; ++m) excitation[m] = 0.1 + 0.003 * static_cast<double>(m);
    array_ptr u = qiv3_host::make_column(excitation);
    array_ptr M = qiv3_host::make_column({0.5, -0.25, 0.125, 1.5, -2.0});
    array_ptr exF = qiv3_host::make_column({0.1, -20.0});
    array_ptr handF = qiv3_host::make_column({1.0, -2.0, 3.0});
    serialize(s, run(7, "Dynamics", {x.get(), xdot.get(), u.get(), M.get(), exF.get(), handF.get()}));
    for (const char* c : {"Momentarms", "Visualization"}) serialize(s, run(1, c, {x.get()}));
    loaded_muscles = saved;
    in_snapshot = false;
    return snap;
}

snapshot reference;                  // what the model in use answered right after it was loaded
std::map<size_t, snapshot> base_answers;  // what each base model answered when first loaded

void compare_with_reference(const std::string& after) {
    snapshot now = take_snapshot();
    if (now.muscles != reference.muscles || now.text != reference.text) {
        // Find the first differing line to say which answer changed.
        size_t i = 0;
        while (i < now.text.size() && i < reference.text.size() && now.text[i] == reference.text[i]) ++i;
        const size_t line = static_cast<size_t>(std::count(reference.text.begin(), reference.text.begin() + static_cast<long>(i), '\n'));
        broken("the model in use answers differently " + after,
               "muscles before " + std::to_string(reference.muscles) + ", now " + std::to_string(now.muscles) +
                   "; first difference in answer line " + std::to_string(line));
    }
}

// After any call that ran "Initialize": a success makes a new model current, a failure must
// leave the module exactly as it was.
void after_initialize(const call_record& r) {
    if (r.failed) {
        compare_with_reference("after a failed Initialize (" + r.error + ")");
    } else {
        reference = take_snapshot();
        if (reference.muscles < 0) broken("a successful Initialize left no model loaded");
        loaded_muscles = reference.muscles;
        path_check_first_muscle = 0;  // a generated model's costliest paths come first
    }
}

call_record initialize_with(const node& model, int nlhs, int extra_inputs, byte_reader& in) {
    array_ptr p(build(model));
    // A mutation can leave no array at all where the model was; a host passes [] then, never null.
    if (!p) p.reset(mxCreateDoubleMatrix(0, 0, mxREAL));
    std::vector<array_ptr> extra;
    std::vector<const mxArray*> args{p.get()};
    if (extra_inputs < 0) args.clear();
    for (int i = 0; i < extra_inputs; ++i) {
        extra.emplace_back(build(any_array(in, 1)));
        if (!extra.back()) extra.back().reset(mxCreateDoubleMatrix(0, 0, mxREAL));
        args.push_back(extra.back().get());
    }
    call_record r = run(nlhs, "Initialize", args);
    if (!r.initialize) broken("Initialize did not print its banner first");
    after_initialize(r);
    return r;
}

// ---- inputs of the state commands -------------------------------------------------------------

// n values: the reference state when n is a state length, else a constant; then changed as the
// bytes say.
std::vector<double> any_vector(byte_reader& in, size_t n, double shift) {
    std::vector<double> v = (n >= 22 && n % 2 == 0) ? reference_state((n - 22) / 2, shift)
                                                    : std::vector<double>(n, 0.25 + shift);
    const uint8_t mode = in.u8();
    switch (mode % 4) {
        case 0: break;
        case 1:
            for (int k = in.u8() % 6; k >= 0 && n; --k) v[in.pick16(n)] = any_double(in);
            break;
        case 2:
            for (double& e : v) e = any_double(in);
            break;
        default: std::fill(v.begin(), v.end(), any_double(in)); break;
    }
    // From 128 up, a state's joint angles are then edited as edit_angles says.
    if (mode >= 128 && n >= 22 && n % 2 == 0) edit_angles(in, v.data());
    return v;
}

// An input for an arbitrary command: often a column of one of the sizes the commands take,
// sometimes such a column in the wrong form, sometimes anything at all.
node any_input(byte_reader& in) {
    const size_t n = static_cast<size_t>(std::max(loaded_muscles, 0));
    const size_t sizes[] = {22 + 2 * n, n, 5, 2, 3, 1, 22 + 2 * n - 1, 22 + 2 * n + 1};
    switch (in.u8() % 5) {
        case 0:
        case 1: {
            const size_t len = sizes[in.u8() % 8];
            node v = numeric({len, 1}, any_vector(in, len, 0.0));
            switch (in.u8() % 8) {  // the right values in a wrong form
                case 0: v.dims = {1, len}; break;
                case 1: v.dims = {len, 1, 1, 2}; settle(v); break;
                case 2: v.sparse = true; break;
                case 3: v.complex = true; v.im.assign(len, 0.0); break;
                case 4: v.cls = mxSINGLE_CLASS; break;
                case 5: v.dims = {1, 1, len}; break;
                default: break;
            }
            return v;
        }
        case 2: return scalar(any_double(in));
        default: return any_array(in, 2);
    }
}

const char* const command_names[] = {"Initialize",   "Dynamics",      "LCEopt",        "SEEslack",   "MuscleMass",
                                      "Limits",       "Musclename",    "crossGH",       "Jointmoments", "Muscleforces",
                                      "Musclelengths", "Momentarms",   "Visualization", "Scapulacontact"};
constexpr size_t n_commands = sizeof command_names / sizeof command_names[0];

// Any command text (or not text at all) with any inputs and output count.
void op_raw_command(byte_reader& in) {
    const uint8_t sel = in.u8() % 20;
    node cmd;
    if (sel < n_commands) {
        cmd = text(command_names[sel]);
    } else if (sel == 14 || sel == 15) {
        cmd = any_array(in, 1);
        if (cmd.k == node::kind::null) cmd = numeric({0, 0}, {});
    } else if (sel == 16) {  // a known name, slightly wrong
        std::string name = command_names[in.pick(n_commands)];
        const uint8_t b = in.u8();
        if (b % 3 == 0) name += ' ';
        else if (b % 3 == 1) name[in.pick(name.size())] ^= 0x20;
        else name.insert(name.begin() + static_cast<long>(in.pick(name.size())), '\0');
        cmd = text(name);
    } else if (sel == 17) {  // a command in both rows of a two-row array
        const std::string name = command_names[in.pick(n_commands)];
        std::string both;
        for (char ch : name) both += std::string(2, ch);
        cmd = text(both);
        cmd.dims = {2, name.size()};
    } else if (sel == 18) {
        cmd = text("");
        cmd.dims = {1, 0};
    } else {
        cmd = text("");
    }
    const int nlhs = static_cast<int>(in.u8() % 10);
    const int nrhs = static_cast<int>(in.u8() % 9);
    std::vector<array_ptr> owned;
    std::vector<const mxArray*> inputs;
    for (int k = 0; k < nrhs; ++k) {
        owned.emplace_back(build(k == 0 ? cmd : any_input(in)));
        if (!owned.back()) owned.back().reset(mxCreateDoubleMatrix(0, 0, mxREAL));  // hosts never pass null
        inputs.push_back(owned.back().get());
    }
    call_record r = checked_call(nlhs, inputs);
    if (r.initialize) after_initialize(r);
}

// A command with inputs of the right form, so that the computation runs on the values.
void op_good_command(byte_reader& in) {
    const size_t n = static_cast<size_t>(std::max(loaded_muscles, 0)), ns = 22 + 2 * n;
    const uint8_t sel = in.u8() % 12;
    std::vector<array_ptr> args;
    std::vector<double> x;  // the state passed first, when the command takes one
    auto column = [&](size_t len, double shift) {
        std::vector<double> v = any_vector(in, len, shift);
        if (args.empty()) x = v;
        args.emplace_back(qiv3_host::make_column(v));
    };
    std::vector<const mxArray*> ptrs;
    std::string command;
    int nlhs = 1;
    if (sel < 4) {
        command = "Dynamics";
        static const int counts[] = {1, 4, 5, 6, 7};
        nlhs = counts[in.u8() % 5];
        column(ns, 0.0);
        column(ns, 0.01);
        column(n, 0.0);
        const size_t loads[] = {5, 2, 3};
        for (uint8_t k = 0; k < sel; ++k) column(loads[k], 0.0);
    } else if (sel < 10) {
        command = command_names[8 + (sel - 4)];
        column(ns, 0.0);
        nlhs = static_cast<int>(in.u8() % 2);
    } else if (sel == 10) {
        command = in.u8() % 2 ? "Musclename" : "crossGH";
        const uint8_t b = in.u8();
        args.emplace_back(qiv3_host::make_scalar(b < 128 ? static_cast<double>(b % (n + 2)) : any_double(in)));
        nlhs = static_cast<int>(in.u8() % 2);
    } else {
        static const char* const stateless[] = {"LCEopt", "SEEslack", "MuscleMass", "Limits"};
        command = stateless[in.u8() % 4];
        nlhs = static_cast<int>(in.u8() % 2);
    }
    // Now and then one argument is swapped for an arbitrary one, so that a fault in a later
    // input (a load after three good vectors) is met as often as one in the first.
    if (in.u8() % 4 == 3 && !args.empty()) {
        const size_t k = in.pick(args.size());
        args[k].reset(build(any_input(in)));
        if (!args[k]) args[k].reset(mxCreateDoubleMatrix(0, 0, mxREAL));
        if (k == 0) x.clear();
    }
    for (const array_ptr& a : args) ptrs.push_back(a.get());
    const call_record r = run(nlhs, command, ptrs);
    if (!r.failed) expect_same_paths_of_model(x, command);
}

// One path record built from the bytes, evaluated at angles from the bytes by the fast route,
// unprepared and prepared, and by the literal algorithm: they must agree bit for bit.
void op_path_record(byte_reader& in) {
    static qiv3::muscle_properties muscle;  // some 20 kB, kept off the stack
    std::memset(&muscle, 0, sizeof muscle);
    muscle.dof_count = static_cast<int32_t>(in.u8() % (qiv3::max_path_dofs + 1));
    for (int j = 0; j < muscle.dof_count; ++j) {
        const uint8_t b = in.u8();  // from 192 up, a DOF of an earlier position again
        muscle.dof_indeces[j] = j > 0 && b >= 192 ? muscle.dof_indeces[b % j] : b % qiv3::n_dofs;
    }
    // A few terms of any exponents, or now and then up to 70 of small ones.
    const uint8_t size = in.u8();
    const bool many = size >= 240;
    muscle.lparam_count = many ? 7 + size % 64 : size % 7;
    for (int i = 0; i < muscle.lparam_count; ++i) {
        const uint8_t c = in.u8();
        if (c < 150) muscle.lcoefs[i] = coefficient_values[c % n_coefficient_values];
        else if (c < 200) muscle.lcoefs[i] = static_cast<double>(static_cast<int8_t>(in.u8())) / 8.0;
        else muscle.lcoefs[i] = in.raw_double();
        for (int j = 0; j < muscle.dof_count; ++j) {
            const uint8_t e = in.u8();
            int32_t exponent = e < 240 ? exponent_values[e % n_exponent_values]
                                       : static_cast<int32_t>(in.u16() % (qiv3::max_path_exponent + 1));
            if (many) exponent = std::min(exponent, 3);
            muscle.lparams[i][j] = exponent;
        }
    }
    double q[qiv3::n_dofs];
    const uint8_t start = in.u8() % 3;
    for (int d = 0; d < qiv3::n_dofs; ++d) q[d] = start == 0 ? 0.0 : start == 1 ? 0.75 : 1.0 + 0.125 * d;
    edit_angles(in, q);
    // Now and then one term's coefficient is set so that the product of the coefficient and the
    // term's factors other than 0.0 up to some position is 2^T, T within 8 of overflow (2^1024)
    // or of the smallest subnormal number (2^-1074): there the short route's bound decides by a
    // fraction of a bit, which coefficients from a table or from raw bytes hardly ever meet. The
    // record is then evaluated at such coefficients in steps of 1/8 from T, 64 of them or 16
    // where that costs little (the exponents that come down in the derivatives move their
    // products by some bits more).
    const uint8_t tune = in.u8();
    int tuned = -1, steps = 1;
    double sign = 1.0, target = 0.0, log2_factors = 0.0;
    if (tune >= 128 && muscle.lparam_count > 0) {
        tuned = static_cast<int>(in.u8() % muscle.lparam_count);
        const int positions = static_cast<int>(in.u8() % (muscle.dof_count + 1));
        const uint8_t b = in.u8();
        target = (tune & 1 ? 1016.0 : -1082.0) + static_cast<double>(b % 128) / 8.0;
        sign = b & 128 ? -1.0 : 1.0;
        for (int j = 0; j < positions; ++j) {
            const double a = q[muscle.dof_indeces[j]];
            if (muscle.lparams[tuned][j] > 0 && a != 0.0 && std::isfinite(a))
                log2_factors += static_cast<double>(muscle.lparams[tuned][j]) * std::log2(std::fabs(a));
        }
        const uint64_t cost = literal_path_cost(muscle, qiv3::zero_angle_mask(q));
        steps = cost <= 50000 ? 64 : cost <= 200000 ? 16 : 1;
    }
    for (int k = 0; k < steps; ++k) {
        if (tuned >= 0) muscle.lcoefs[tuned] = sign * std::exp2(target + k / 8.0 - log2_factors);
        std::memset(&muscle.programs, 0, sizeof muscle.programs);  // never prepared
        if (trace) std::fprintf(stderr, "  path record\n%s\n", describe_path(muscle, q).c_str());
        expect_same_path(muscle, q, "a path record never prepared");
        qiv3::prepare_muscle_programs(muscle);
        expect_same_path(muscle, q, "a prepared path record");
    }
}

// ---- the program ------------------------------------------------------------------------------

// op_good2 is shared, a byte choosing: a command with good inputs, or a path record. Commands
// with good inputs keep a weight of one in four, and programs that do not use op_good2 (the
// seeds) read as they did before path records existed.
enum opcode : uint8_t { op_base = 0, op_generated = 1, op_arbitrary_init = 2, op_raw = 3, op_good = 4, op_good2 = 5, n_opcodes = 6 };

void op_initialize_base(byte_reader& in) {
    node model = bases[pick_base(in)].tree;
    for (int k = in.u8() % 9; k > 0; --k) mutate(model, in);
    const uint8_t form = in.u8();
    const int extra = form < 240 ? 0 : (form % 3 == 0 ? -1 : form % 3);
    initialize_with(model, static_cast<int>(in.u8() % 3), extra, in);
}

void op_initialize_generated(byte_reader& in) {
    // Mostly a few muscles; a quarter of the time any count up to 205, the limit edges included.
    const uint8_t size_byte = in.u8();
    const int n = size_byte < 192 ? size_byte % 8 : static_cast<int>((size_byte * 7u + in.u8()) % 206);
    int given = n;
    const uint8_t c = in.u8();
    if (c >= 224) given = std::max(0, n + static_cast<int>(c % 5) - 2);
    const uint64_t seed = in.u32();
    const int edge_muscle = static_cast<int>(in.u8() % (n + 1)) + 1;
    // The edge byte's low bits choose the edge; from 128 up, the first 1 to 4 muscles get paths
    // near the loader's limits.
    const uint8_t edge_byte = in.u8();
    const int edge = static_cast<int>(edge_byte % 4);
    const int wild_muscles = edge_byte >= 128 ? 1 + (edge_byte >> 2) % 4 : 0;
    node model = generated_model(seed, n, given, edge_muscle, edge, wild_muscles);
    for (int k = in.u8() % 5; k > 0; --k) mutate(model, in);
    initialize_with(model, 0, 0, in);
}

void op_initialize_arbitrary(byte_reader& in) {
    node p = any_array(in, 3);
    if (p.k == node::kind::null) p = numeric({0, 0}, {});
    initialize_with(p, static_cast<int>(in.u8() % 3), 0, in);
}

void start(byte_reader& in) {
    const size_t choice = in.pick(base_slots.size() + 1);
    if (choice == 0) {
        // No model loaded. The module's flag is the only thing that says so; the records it
        // guards are never read while it is 0.
        qiv3::initialized = 0;
        loaded_muscles = -1;
        reference = take_snapshot();
        if (reference.muscles != -1) broken("a module without a model answered LCEopt");
        return;
    }
    const size_t b = base_slots[choice - 1];
    array_ptr p(build(bases[b].tree));
    call_record r = run(0, "Initialize", {p.get()});
    if (r.failed) broken("base model '" + bases[b].name + "' no longer loads", r.error);
    // The answers of a base are taken once; a program that loads nothing else is compared with
    // them at its end, which also shows whether a base answers differently depending on what
    // was loaded before it.
    auto it = base_answers.find(b);
    if (it == base_answers.end()) it = base_answers.emplace(b, take_snapshot()).first;
    reference = it->second;
    loaded_muscles = reference.muscles;
}

void run_program(const uint8_t* data, size_t size) {
    byte_reader in{data, size};
    path_check_budget_left = path_check_program_budget;
    path_check_first_muscle = 0;
    start(in);
    for (int ops = 0; ops < 48 && !in.empty(); ++ops) {
        switch (in.u8() % n_opcodes) {
            case op_base: op_initialize_base(in); break;
            case op_generated: op_initialize_generated(in); break;
            case op_arbitrary_init: op_initialize_arbitrary(in); break;
            case op_raw: op_raw_command(in); break;
            case op_good2:
                if (in.u8() % 2) op_path_record(in);
                else op_good_command(in);
                break;
            default: op_good_command(in); break;
        }
    }
    compare_with_reference("at the end of the program");
}

// ---- set-up and seeds -------------------------------------------------------------------------

void load_bases() {
    const char* dir_env = std::getenv("QIV3_MODELS_DIR");
#ifdef QIV3_SOURCE_DIR
    const std::string dir = dir_env ? dir_env : QIV3_SOURCE_DIR "/models";
#else
    const std::string dir = dir_env ? dir_env : "models";
#endif
    // Base 0 is built in, so that the fuzzer always has a valid model to start from.
    bases.push_back({"built-in (3 muscles)", generated_model(7, 3, 3, 0, 0)});
    for (const char* file : {"example.json", "benchmark_138.json"}) {
        std::ifstream f(dir + "/" + file);
        if (!f) {
            std::fprintf(stderr, "qiv3 fuzz: %s/%s not found; not used as a base model\n", dir.c_str(), file);
            continue;
        }
        try {
            bases.push_back({file, from_json(nlohmann::ordered_json::parse(f))});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qiv3 fuzz: %s: %s; not used as a base model\n", file, e.what());
        }
    }
    // Keep only the bases that load.
    std::vector<base_model> usable;
    for (base_model& b : bases) {
        array_ptr p(build(b.tree));
        qiv3_host::call_result r = qiv3_host::call(0, "Initialize", {p.get()});
        if (r.failed)
            std::fprintf(stderr, "qiv3 fuzz: base model '%s' does not load (%s); not used\n", b.name.c_str(), r.error.c_str());
        else
            usable.push_back(std::move(b));
    }
    bases.swap(usable);
    if (bases.empty()) broken("no base model loads");
    size_t largest = 0;
    for (size_t b = 0; b < bases.size(); ++b)
        if (bases[b].tree.count() && bases[b].tree.field("nMus") < bases[b].tree.names.size() &&
            bases[b].tree.kids[bases[b].tree.field("nMus")].re.at(0) >
                bases[largest].tree.kids[bases[largest].tree.field("nMus")].re.at(0))
            largest = b;
    for (size_t b = 0; b < bases.size(); ++b)
        for (int k = (b == largest && bases.size() > 1) ? 1 : 8; k > 0; --k) base_slots.push_back(b);
}

// Path to a named spot of a base model, as the walk in `mutate` reads it.
void write_path(byte_writer& w, const node& root, const std::vector<std::string>& steps) {
    const node* t = &root;
    for (const std::string& step : steps) {
        size_t index;
        if (t->k == node::kind::cells) {
            index = static_cast<size_t>(std::stoul(step)) - 1;
        } else {
            index = t->field(step);
            if (index == t->names.size()) broken("seed path: no field " + step);
        }
        w.u8(1).u16(static_cast<unsigned>(index));
        t = &t->kids[index];
    }
    if ((t->k == node::kind::record || t->k == node::kind::cells) && !t->kids.empty()) w.u8(0);
}

size_t base_index(const std::string& name) {
    for (size_t i = 0; i < bases.size(); ++i)
        if (bases[i].name == name) return i;
    return 0;
}

// Seeds: every command with good inputs on every base model, and a mutation of each kind on the
// example model (or the built-in one when the example is missing).
void write_seeds(const std::string& dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    // The bytes op_good_command reads: Dynamics with 4 to 7 outputs and 0 to 3 loads, the six
    // state queries, Musclename and crossGH of muscle 1, the four stateless queries.
    auto good_commands = [](byte_writer& w) {
        // (the last byte of each: no argument swapped)
        for (unsigned sel = 0; sel < 4; ++sel) {
            w.u8(op_good).u8(sel).u8(sel + 1);
            for (unsigned k = 0; k < 3 + sel; ++k) w.u8(0);  // each vector as the reference state
            w.u8(0);
        }
        for (unsigned sel = 4; sel < 10; ++sel) w.u8(op_good).u8(sel).u8(0).u8(1).u8(0);
        for (unsigned which = 0; which < 2; ++which) w.u8(op_good).u8(10).u8(which).u8(1).u8(1).u8(0);
        for (unsigned q = 0; q < 4; ++q) w.u8(op_good).u8(11).u8(q).u8(1).u8(0);
    };
    for (size_t b = 0; b < bases.size(); ++b) {
        byte_writer w;
        w.u8(base_byte(b) + 1);
        good_commands(w);
        seeds.push_back({"base_" + std::to_string(b) + "_commands", w.bytes});
        byte_writer f;
        f.u8(0).u8(op_base).u8(base_byte(b)).u8(0).u8(0).u8(1);
        good_commands(f);
        seeds.push_back({"fresh_load_base_" + std::to_string(b), f.bytes});
    }
    const size_t ex = bases.size() > 1 ? base_index("example.json") : 0;
    const node& model = bases[ex].tree;
    struct edit {
        std::string name;
        std::vector<std::string> path;
        std::vector<uint8_t> op;  // mutation code and its bytes
    };
    const std::vector<edit> edits = {
        {"nmus_201", {"nMus"}, {11, 22}},
        {"nmus_nan", {"nMus"}, {11, 8}},
        {"lparam_count_71", {"muscles", "1", "lparam_count"}, {11, 18}},
        {"dof_count_12", {"muscles", "1", "dof_count"}, {11, 13}},
        {"dof_indeces_nan", {"muscles", "1", "dof_indeces"}, {1, 0, 0, 0, 8}},
        {"lparams_short", {"muscles", "1", "lparams"}, {8, 1, 0}},
        {"crossesGH_1", {"muscles", "1", "crossesGH"}, {11, 2}},
        {"name_number", {"muscles", "1", "name"}, {4}},
        {"gravity_single", {"gravity"}, {4, 0}},
        {"gravity_sparse", {"gravity"}, {6, 0}},
        {"gravity_nd", {"gravity"}, {7, 2}},
        {"joints_cell_gone", {"joints", "5"}, {2}},
        {"joints_removed", {"joints"}, {2}},
        {"segments_short", {"segments"}, {8, 10, 0}},
        {"dofs_struct", {"dofs"}, {4}},
        {"muscle_struct_array", {"muscles", "1"}, {12, 1}},
        {"muscles_empty", {"muscles"}, {12, 1}},
        {"muscles_extra", {"muscles"}, {9, 2, 1}},
        {"inertia_complex", {"segments", "2", "inertia"}, {5, 0, 0, 8}},
        {"range_nan", {"dofs", "3", "range"}, {14, 1}},
        {"ndofs_renamed", {"nDofs"}, {10, 0, 0}},
    };
    for (const edit& e : edits) {
        if (e.path.size() > 1 && e.path[0] == "muscles" && model.kids[model.field("muscles")].kids.empty()) continue;
        byte_writer w;
        w.u8(base_byte(ex) + 1).u8(op_base).u8(base_byte(ex)).u8(1);
        write_path(w, model, e.path);
        for (uint8_t b : e.op) w.u8(b);
        w.u8(0).u8(0);
        good_commands(w);
        seeds.push_back({"edit_" + e.name, w.bytes});
    }
    for (unsigned n : {0u, 1u, 200u, 201u, 205u}) {
        byte_writer w;  // sizes past 7 through the second size byte: (192 * 7 + b) % 206 == n
        w.u8(base_byte(0) + 1).u8(op_generated);
        if (n < 8) w.u8(n);
        else w.u8(192).u8((n + 206 * 7 - 192 * 7) % 206);
        w.u8(0).u32(12345 + n).u8(1).u8(1).u8(0);
        good_commands(w);
        seeds.push_back({"generated_" + std::to_string(n), w.bytes});
    }
    {
        byte_writer w;  // every command, no model, odd inputs
        w.u8(0);
        for (unsigned c = 0; c < 20; ++c) w.u8(op_raw).u8(c).u8(c % 10).u8(2 + c % 4).u8(c).u8(c * 7).u8(3).u8(c);
        seeds.push_back({"raw_commands", w.bytes});
    }
    // The bytes that pick an edge value of a table (bitwise, so that -0.0 is not 0.0).
    auto table_byte = [](const double* table, size_t n, double v, unsigned lo, unsigned hi) {
        for (unsigned c = lo; c < hi; ++c)
            if (std::memcmp(&table[c % n], &v, sizeof v) == 0) return c;
        broken("seed: no byte for " + hex(v));
    };
    auto angle = [&](double v) {
        return v == 0.0 ? (std::signbit(v) ? 1u : 0u) : table_byte(angle_values, n_angle_values, v, 80, 200);
    };
    auto coefficient = [&](double v) { return table_byte(coefficient_values, n_coefficient_values, v, 0, 150); };
    // Commands with good inputs (those of good_commands) at joint angles of +-0.0 where `zeros`
    // has a bit (-0.0 where `negative` has one too), and `others` elsewhere.
    auto zero_angle_commands = [&](byte_writer& w, unsigned zeros, unsigned negative, double others) {
        auto x = [&](byte_writer& v) { v.u8(128).u8(3).u16(zeros).u16(negative).u8(angle(others)); };
        for (unsigned sel = 0; sel < 4; ++sel) {
            w.u8(op_good).u8(sel).u8(sel + 1);
            x(w);
            for (unsigned k = 0; k < 2 + sel; ++k) w.u8(0);
            w.u8(0);
        }
        for (unsigned sel = 4; sel < 10; ++sel) {
            w.u8(op_good).u8(sel);
            x(w);
            w.u8(1).u8(0);
        }
    };
    for (size_t b = 0; b < bases.size(); ++b) {
        byte_writer w;
        w.u8(base_byte(b) + 1);
        zero_angle_commands(w, 0x7ff, 0x0f0, 1.0);
        zero_angle_commands(w, 0x0a5, 0x004, 1e200);
        seeds.push_back({"zero_angles_base_" + std::to_string(b), w.bytes});
    }
    for (unsigned wild : {1u, 4u}) {
        byte_writer w;  // wild muscles, then commands at zero angles beside large and tiny ones
        w.u8(base_byte(0) + 1).u8(op_generated).u8(wild + 1).u8(0).u32(4242 + wild).u8(0);
        w.u8(128 + 4 * (wild - 1)).u8(0);
        zero_angle_commands(w, 0x7ff, 0x000, 1.0);
        zero_angle_commands(w, 0x3c3, 0x101, 1e300);
        zero_angle_commands(w, 0x018, 0x010, 0x1p-1074);
        seeds.push_back({"generated_wild_" + std::to_string(wild), w.bytes});
    }
    // Path records: DOFs (from 0), a coefficient and exponents per term, then the angles: a
    // start (0: all +0.0, 1: all 0.75, 2: 1 + d/8) and edit_angles' mode 3 (zeros where `zeros`
    // has a bit, -0.0 where `negative` has one too, `others` elsewhere) or, with `others` NaN,
    // mode 1 (only the zeros).
    struct path_seed {
        std::string name;
        std::vector<unsigned> dofs;
        std::vector<double> coefficients;
        std::vector<std::vector<int32_t>> exponents;
        unsigned start, zeros, negative;
        double others;
    };
    const std::vector<int32_t> thousands(11, 1000);
    const std::vector<path_seed> paths = {
        {"degree_11000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {DBL_MAX}, {thousands}, 0, 0, 0, nan_value},
        {"degree_11000_vanishing", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1e300}, {thousands}, 2, 0x401, 0x400, 0.5},
        {"repeated_dofs", {2, 2, 5, 7, 2, 0}, {1e300, -0x1p1023 / 1e6, 0x1p-1074},
         {{1, 2, 1000, -1, 300, 0}, {1000, 999, 1, 1, 3, 2}, {0, 1, 500, 1000, -1000, 1}}, 2, 0x084, 0x080, 1e200},
        {"patterns_one_zero", {1, 4, 6, 9}, {0.1, -1.0, 2.0, 0.5, 1e10},
         {{1, 0, 0, 0}, {2, 1, 0, 0}, {1, 1, 1, 1}, {3, 0, 0, 1}, {0, 0, 0, 0}}, 1, 0x010, 0, nan_value},
        {"degree_9_beside_huge", {3, 8, 10}, {1e306, -1.7e308}, {{4, 5, 0}, {9, 1, 2}}, 1, 0x100, 0x100, 1e300},
    };
    auto exponent_byte = [](byte_writer& w, int32_t e) {
        for (unsigned c = 0; c < n_exponent_values; ++c)
            if (exponent_values[c] == e) {
                w.u8(c);
                return;
            }
        w.u8(240).u16(static_cast<unsigned>(e));
    };
    for (const path_seed& p : paths) {
        byte_writer w;
        w.u8(0).u8(op_good2).u8(1).u8(static_cast<unsigned>(p.dofs.size()));
        for (unsigned d : p.dofs) w.u8(d);
        w.u8(static_cast<unsigned>(p.coefficients.size()));
        for (size_t i = 0; i < p.coefficients.size(); ++i) {
            w.u8(coefficient(p.coefficients[i]));
            for (int32_t e : p.exponents[i]) exponent_byte(w, e);
        }
        w.u8(p.start);
        if (std::isnan(p.others)) w.u8(1).u16(p.zeros).u16(p.negative);
        else w.u8(3).u16(p.zeros).u16(p.negative).u8(angle(p.others));
        seeds.push_back({"path_record_" + p.name, w.bytes});
    }
    {
        byte_writer w;  // 70 terms of small exponents, zero angles among them now and then
        w.u8(0).u8(op_good2).u8(1).u8(5).u8(0).u8(3).u8(3).u8(8).u8(10).u8(255);
        for (unsigned i = 0; i < 70; ++i) {
            w.u8(i % 150);
            for (unsigned j = 0; j < 5; ++j) w.u8((i * 7 + j * 3) % 16);
        }
        w.u8(2).u8(0).u16(0x508).u8(angle(0.0)).u8(angle(1e-160)).u8(angle(-0.0));
        seeds.push_back({"path_record_70_terms", w.bytes});
    }
    {
        // Coefficients tuned near underflow and overflow: 1e-300 * 0.3^45 is about 2^-1075, then
        // 1e300^4 overflows, then a factor 0.0; and w * (3^3)^4 is 2^1024.25, just past overflow,
        // then a factor 0.0.
        byte_writer u;
        u.u8(0).u8(op_good2).u8(1).u8(3).u8(0).u8(1).u8(2).u8(1).u8(coefficient(1e-300));
        u.u8(240).u16(45).u8(8).u8(1);                             // exponents 45, 4, 1
        u.u8(0).u8(0).u16(0x003).u8(angle(0.3)).u8(angle(1e300));  // q0 0.3, q1 1e300, others 0.0
        u.u8(128).u8(0).u8(1).u8(60);                              // T = -1074.5 after position 0
        seeds.push_back({"path_record_tuned_underflow", u.bytes});
        byte_writer o;
        o.u8(0).u8(op_good2).u8(1).u8(5).u8(0).u8(1).u8(2).u8(3).u8(4).u8(1).u8(coefficient(1.0));
        for (unsigned j = 0; j < 4; ++j) o.u8(3);                  // exponents 3, 3, 3, 3, 1
        o.u8(1);
        o.u8(0).u8(3).u16(0x010).u16(0).u8(angle(3.0));            // q4 0.0, the others 3
        o.u8(129).u8(0).u8(4).u8(66);                              // T = 1024.25 after position 3
        seeds.push_back({"path_record_tuned_overflow", o.bytes});
    }
    for (const auto& s : seeds) {
        std::ofstream f(dir + "/" + s.first, std::ios::binary);
        f.write(reinterpret_cast<const char*>(s.second.data()), static_cast<std::streamsize>(s.second.size()));
        if (!f) broken("cannot write seed " + dir + "/" + s.first);
    }
    std::fprintf(stderr, "qiv3 fuzz: wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    trace = std::getenv("QIV3_FUZZ_TRACE") != nullptr;
    load_bases();
    if (const char* dir = std::getenv("QIV3_FUZZ_WRITE_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_program(data, size);
    return 0;
}

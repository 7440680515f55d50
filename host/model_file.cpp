// Builds host arrays from model files; the format is described in model_file.hpp.
#include "model_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qiv3_host {
namespace {

// Every error thrown while building carries the JSON path of the offending value, such as
// "model.muscles{2}.lcoefs", after the "model file: " prefix.
[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw std::runtime_error("model file: " + where + ": " + why);
}

// Booleans are accepted wherever numbers are, so a flag such as true can sit in a numeric column.
template <class Json>
bool is_number_like(const Json& v) {
    return v.is_number() || v.is_boolean();
}

template <class Json>
double number_of(const Json& v) {
    // true becomes 1.0 and false becomes 0.0; every other number-like value is read as a double.
    if (v.is_boolean()) return v.template get<bool>() ? 1.0 : 0.0;
    return v.template get<double>();
}

// Declared ahead because build, build_struct and build_array call each other recursively.
template <class Json>
array_ptr build(const Json& v, const std::string& where);

template <class Json>
array_ptr build_struct(const Json& object, const std::string& where) {
    // Fields are added one by one so that the struct keeps the file's order (ordered_json) or
    // the sorted order (json); the module reads fields by name, so either serves.
    array_ptr s(mxCreateStructMatrix(1, 1, 0, nullptr));
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The child's path extends the parent's, e.g. "model" plus key "joints" gives
        // "model.joints".
        array_ptr value = build(it.value(), where + "." + it.key());
        // release() hands the built array to the struct, so the smart pointer does not free it as
        // well.
        mxSetField(s.get(), 0, it.key().c_str(), value.release());
    }
    return s;
}

template <class Json>
array_ptr build_array(const Json& a, const std::string& where) {
    const size_t n = a.size();
    // An empty array becomes a 0x0 double, the same as null.
    if (n == 0) return array_ptr(mxCreateDoubleMatrix(0, 0, mxREAL));

    // The three flags classify the elements, and a mixed array clears all of them.
    bool all_numbers = true, all_objects = true, all_arrays = true;
    for (const auto& e : a) {
        all_numbers = all_numbers && is_number_like(e);
        all_objects = all_objects && e.is_object();
        all_arrays = all_arrays && e.is_array();
    }

    if (all_numbers) {
        // A numeric array becomes an n-by-1 column, e.g. [1, true, 3] gives 1, 1, 3.
        array_ptr column(mxCreateDoubleMatrix(static_cast<mwSize>(n), 1, mxREAL));
        double* data = mxGetPr(column.get());
        for (size_t i = 0; i < n; ++i) data[i] = number_of(a[i]);
        return column;
    }

    if (all_objects) {
        // An array of objects becomes a 1-by-n cell array of structs, with 1-based element paths
        // like "{1}".
        array_ptr cells(mxCreateCellMatrix(1, static_cast<mwSize>(n)));
        for (size_t i = 0; i < n; ++i) {
            array_ptr s = build_struct(a[i], where + "{" + std::to_string(i + 1) + "}");
            mxSetCell(cells.get(), static_cast<mwIndex>(i), s.release());
        }
        return cells;
    }

    if (all_arrays) {
        // Row 1 fixes the width; [[], []] passes and gives an n-by-0 matrix.
        const size_t cols = a[0].size();
        for (size_t r = 0; r < n; ++r) {
            if (a[r].size() != cols)
                refuse(where, "rows of a matrix differ in length (row 1 has " + std::to_string(cols) +
                                  ", row " + std::to_string(r + 1) + " has " + std::to_string(a[r].size()) + ")");
            for (const auto& e : a[r])
                if (!is_number_like(e)) refuse(where, "a matrix row holds something other than numbers");
        }
        // Outer array = rows; the host stores columns one after the other.
        array_ptr matrix(mxCreateDoubleMatrix(static_cast<mwSize>(n), static_cast<mwSize>(cols), mxREAL));
        double* data = mxGetPr(matrix.get());
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c < cols; ++c) data[r + n * c] = number_of(a[r][c]);
        return matrix;
    }

    // Reached for mixed arrays, e.g. [1, "a"].
    refuse(where, "an array must hold only numbers, only objects, or only arrays of numbers");
}

template <class Json>
array_ptr build(const Json& v, const std::string& where) {
    if (v.is_null()) return array_ptr(mxCreateDoubleMatrix(0, 0, mxREAL));
    if (is_number_like(v)) return array_ptr(mxCreateDoubleScalar(number_of(v)));
    if (v.is_string()) {
        const std::string text = v.template get<std::string>();
        // An empty string becomes a char array with no rows.
        if (text.empty()) return array_ptr(mxCreateCharMatrixFromStrings(0, nullptr));
        return array_ptr(mxCreateString(text.c_str()));
    }
    if (v.is_object()) return build_struct(v, where);
    if (v.is_array()) return build_array(v, where);
    refuse(where, "unsupported JSON value");
}

template <class Json>
array_ptr build_model(const Json& model) {
    // Only an object can become the single top-level struct.
    if (!model.is_object()) refuse("model", "the top level must be an object");
    return build_struct(model, "model");
}

}  // namespace

nlohmann::ordered_json read_model_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("model file: cannot open " + path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        // ordered_json keeps the file's key order, which the struct fields then follow.
        return nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
        // Parse errors are rethrown as runtime_error, so callers catch a single exception type.
        throw std::runtime_error("model file: " + path + ": " + e.what());
    }
}

array_ptr model_from_json(const nlohmann::json& model) { return build_model(model); }
array_ptr model_from_json(const nlohmann::ordered_json& model) { return build_model(model); }

// Reads the file, then builds from the ordered JSON.
array_ptr load_model_file(const std::string& path) { return model_from_json(read_model_json(path)); }

}  // namespace qiv3_host

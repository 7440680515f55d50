// Model files for tests and benchmarks: JSON that mirrors the model struct "Initialize" reads.
//
// JSON value                         host array
// number                             1 x 1 double
// array of numbers                   n x 1 double column
// array of equal-length arrays of    m x n double matrix, outer array = rows
//   numbers                          (so `lparams` is written one row per term)
// array of objects                   1 x n cell array, each cell a 1 x 1 struct
// object                             1 x 1 struct, fields in file order
// string                             1 x n char row ("" gives 0 x 0, as Octave's jsondecode)
// true / false                       1 x 1 double 1 / 0
// [] and null                        0 x 0 double
//
// Anything else (ragged or deeper nested arrays, arrays mixing numbers and objects) is refused
// with std::runtime_error naming the offending field.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host_testing.hpp"

namespace qiv3_host {

// Reads a model file, keeping the order of the fields as written.
nlohmann::ordered_json read_model_json(const std::string& path);

// Builds the host struct from a parsed file.
array_ptr model_from_json(const nlohmann::json& model);
array_ptr model_from_json(const nlohmann::ordered_json& model);

// read_model_json + model_from_json.
array_ptr load_model_file(const std::string& path);

// Path of a file in the models/ folder of the source tree (QIV3_SOURCE_DIR when the including
// program defines it, else relative to the working directory).
inline std::string model_path(const std::string& file_name) {
#ifdef QIV3_SOURCE_DIR
    return std::string(QIV3_SOURCE_DIR) + "/models/" + file_name;
#else
    return "models/" + file_name;
#endif
}

}  // namespace qiv3_host

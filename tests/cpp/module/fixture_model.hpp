// Model structs for the module tests, built in C++ through the stand-in host.
//
// A model is first described as a plain tree (`mx_value`) that a test can edit freely (change a
// value, drop a field, shorten a cell array, put an odd array somewhere), and only then turned
// into host arrays with `build()`. `make_model(n)` gives a complete, valid model with n simple
// muscles whose every value is distinct, so that a value in the wrong place shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host_testing.hpp"
#include "mex.h"

namespace qiv3_test {

struct mx_value {
    enum class kind { number, text, record, cells, absent, custom };
    kind k = kind::number;
    size_t rows = 0, cols = 0;
    std::vector<double> data;  // column-major
    std::string text;
    std::vector<std::pair<std::string, mx_value>> fields;
    std::vector<mx_value> items;
    std::function<mxArray*()> make;  // kind::custom: any array a test needs

    // Field of a record, added (as an empty number) when missing.
    mx_value& operator[](const std::string& name) {
        for (auto& f : fields)
            if (f.first == name) return f.second;
        fields.emplace_back(name, mx_value{});
        return fields.back().second;
    }
    bool has(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return true;
        return false;
    }
    void erase(const std::string& name) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it->first == name) {
                fields.erase(it);
                return;
            }
    }
    // Cell j, 1-based.
    mx_value& cell(size_t j) { return items.at(j - 1); }

    mxArray* build_raw() const {
        switch (k) {
            case kind::number: {
                mxArray* a = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
                for (size_t i = 0; i < data.size(); ++i) mxGetPr(a)[i] = data[i];
                return a;
            }
            case kind::text: return mxCreateString(text.c_str());
            case kind::record: {
                mxArray* a = mxCreateStructMatrix(1, 1, 0, nullptr);
                for (const auto& f : fields) mxSetField(a, 0, f.first.c_str(), f.second.build_raw());
                return a;
            }
            case kind::cells: {
                mxArray* a = mxCreateCellMatrix(1, static_cast<mwSize>(items.size()));
                for (size_t i = 0; i < items.size(); ++i) mxSetCell(a, static_cast<mwIndex>(i), items[i].build_raw());
                return a;
            }
            case kind::absent: return nullptr;
            case kind::custom: return make();
        }
        return nullptr;
    }
    qiv3_host::array_ptr build() const { return qiv3_host::array_ptr(build_raw()); }
};

inline mx_value matrix(size_t rows, size_t cols, std::vector<double> column_major) {
    mx_value v;
    v.rows = rows;
    v.cols = cols;
    v.data = std::move(column_major);
    return v;
}
inline mx_value num(double x) { return matrix(1, 1, {x}); }
inline mx_value row(std::vector<double> values) {
    size_t n = values.size();
    return matrix(1, n, std::move(values));
}
inline mx_value text(const std::string& s) {
    mx_value v;
    v.k = mx_value::kind::text;
    v.text = s;
    return v;
}
inline mx_value record() {
    mx_value v;
    v.k = mx_value::kind::record;
    return v;
}
inline mx_value cells(std::vector<mx_value> items) {
    mx_value v;
    v.k = mx_value::kind::cells;
    v.items = std::move(items);
    return v;
}
inline mx_value absent() {
    mx_value v;
    v.k = mx_value::kind::absent;
    return v;
}
inline mx_value custom(std::function<mxArray*()> make) {
    mx_value v;
    v.k = mx_value::kind::custom;
    v.make = std::move(make);
    return v;
}

// Odd arrays for the refusal tests.
inline mx_value of_class(mxClassID id, size_t rows, size_t cols) {
    return custom([=] { return mxCreateNumericMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), id, mxREAL); });
}
inline mx_value complex_matrix(size_t rows, size_t cols) {
    return custom([=] { return mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxCOMPLEX); });
}
// A sparse double matrix from (row, column, value) triples, 0-based, given in column order.
struct triple {
    size_t r, c;
    double v;
};
inline mxArray* make_sparse(size_t rows, size_t cols, std::vector<triple> entries) {
    mxArray* a = mxCreateSparse(static_cast<mwSize>(rows), static_cast<mwSize>(cols),
                                static_cast<mwSize>(entries.size()), mxREAL);
    mwIndex* ir = mxGetIr(a);
    mwIndex* jc = mxGetJc(a);
    double* pr = mxGetPr(a);
    size_t k = 0;
    for (size_t c = 0; c < cols; ++c) {
        jc[c] = static_cast<mwIndex>(k);
        for (const triple& t : entries)
            if (t.c == c) {
                ir[k] = static_cast<mwIndex>(t.r);
                pr[k] = t.v;
                ++k;
            }
    }
    jc[cols] = static_cast<mwIndex>(k);
    return a;
}
inline mx_value sparse(size_t rows, size_t cols, std::vector<triple> entries) {
    return custom([=] { return make_sparse(rows, cols, entries); });
}
inline mx_value empty_struct() {
    return custom([] { return mxCreateStructMatrix(0, 0, 0, nullptr); });
}

// The field that holds joint k's 3-vector (1-based joints).
inline const char* joint_vector_name(int k) {
    static const char* names[13] = {"orientation", "r1_axis", "r2_axis", "r3_axis", "r1_axis",
                                    "r2_axis",     "r3_axis", "r2_axis", "r3_axis", "r2_axis",
                                    "r1_axis",     "r1_axis", "orientation"};
    return names[k - 1];
}

// Muscle m (1-based) of the fixture model: every constant depends on m. Its path spans DOFs
// m % 11 + 1 and (m + 4) % 11 + 1 with the terms c1 + c2*q_a + c3*q_a*q_b^2 ; odd muscles cross
// the GH joint with one-term direction polynomials.
inline mx_value make_muscle(int m) {
    mx_value s = record();
    s["name"] = text("muscle_" + std::to_string(m));
    s["lceopt"] = num(0.1 + 0.01 * m);
    s["pennopt"] = num(0.05 * m);
    s["fmax"] = num(100.0 * m);
    s["vmax"] = num(10.0);
    s["tact"] = num(0.01);
    s["tdeact"] = num(0.04);
    s["lslack"] = num(0.2 + 0.01 * m);
    s["mass"] = num(0.01 * m);
    s["PEEslack"] = num(1.4);
    s["dof_count"] = num(2);
    s["dof_indeces"] = row({static_cast<double>(m % 11 + 1), static_cast<double>((m + 4) % 11 + 1)});
    s["lparam_count"] = num(3);
    s["lcoefs"] = row({0.3 + 0.01 * m, -0.02, 0.005});
    s["lparams"] = matrix(3, 2, {0, 1, 1, 0, 0, 2});
    s["crossesGH"] = num(m % 2);
    if (m % 2 == 1) {
        s["xparam_count"] = num(1);
        s["yparam_count"] = num(1);
        s["zparam_count"] = num(2);
        s["xcoefs"] = row({0.1 * m});
        s["xparams"] = row({0, 0});
        s["ycoefs"] = row({1.0});
        s["yparams"] = row({1, 0});
        s["zcoefs"] = row({-0.5, 0.25});
        s["zparams"] = matrix(2, 2, {0, 1, 0, 1});
    }
    return s;
}

// A complete, valid model with n muscles.
inline mx_value make_model(int n) {
    mx_value p = record();
    p["gravity"] = row({0.0, -9.81, 0.0});
    p["scap_thorax_eps"] = num(0.001);
    p["scap_thorax_k"] = num(20000.0);
    p["thorax_radii"] = row({0.15, 0.2, 0.1});
    p["thorax_center"] = row({0.0, -0.15, 0.05});
    p["TSprojection"] = row({-0.1, -0.01, 0.02});
    p["AIprojection"] = row({-0.12, -0.12, 0.03});
    p["conoid_eps"] = num(0.002);
    p["conoid_stiffness"] = num(1e5);
    p["conoid_length"] = num(0.013);
    p["conoid_origin"] = row({0.03, 0.01, 0.0});
    p["conoid_insertion"] = row({-0.05, 0.01, -0.02});
    p["nDofs"] = num(11);
    p["nSegments"] = num(14);
    p["nMus"] = num(n);

    std::vector<mx_value> joints;
    for (int k = 1; k <= 13; ++k) {
        mx_value j = record();
        j["location"] = row({0.01 * k, -0.02 * k, 0.005 * k});
        if (k == 1 || k == 13)
            j["orientation"] = row({0.1 * k, 0.0, -0.2});
        else
            j[joint_vector_name(k)] = row({k % 3 == 0 ? 2.0 : 0.0, k % 3 == 1 ? 3.0 : 0.0, k % 3 == 2 ? -4.0 : 0.0});
        joints.push_back(j);
    }
    p["joints"] = cells(joints);

    std::vector<mx_value> segments;
    for (int s = 1; s <= 14; ++s) {
        mx_value g = record();
        g["mass"] = num(0.5 * s);
        g["mass_center"] = row({0.001 * s, -0.01 * s, 0.002 * s});
        const double f = 0.001 * s;
        g["inertia"] = matrix(3, 3, {1 * f, 4 * f, 6 * f, 4 * f, 2 * f, 5 * f, 6 * f, 5 * f, 3 * f});
        segments.push_back(g);
    }
    p["segments"] = cells(segments);

    std::vector<mx_value> dofs;
    for (int d = 1; d <= 11; ++d) {
        mx_value g = record();
        g["range"] = row({-0.1 * d, 0.2 * d});
        dofs.push_back(g);
    }
    p["dofs"] = cells(dofs);

    std::vector<mx_value> muscles;
    for (int m = 1; m <= n; ++m) muscles.push_back(make_muscle(m));
    p["muscles"] = cells(muscles);
    return p;
}

// "Initialize" with the model; returns the call so that a test can look at what it printed.
inline qiv3_host::call_result initialize(const mx_value& model) {
    qiv3_host::array_ptr p = model.build();
    return qiv3_host::call(0, "Initialize", {p.get()});
}

// Runs one test of this program in a new process of its own, so that it starts with no model
// loaded whatever the tests before it did. Returns true when the caller is that new process (or
// already has a fresh module) and should run the test body; otherwise it has run the body in the
// child and reported the child's result.
inline bool in_fresh_module(bool module_is_fresh, const char* test_full_name) {
    if (module_is_fresh) return true;
    if (std::getenv("QIV3_FRESH_CHILD")) {
        ADD_FAILURE() << "the child process did not start with a fresh module";
        return false;
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this program to run the test in a process of its own";
        return false;
    }
    self[length] = '\0';
    std::string command = "QIV3_FRESH_CHILD=1 '";
    command += self;
    command += "' --gtest_filter=";
    command += test_full_name;
    std::fflush(stdout);
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "the test failed in its own process";
    return false;
}

// A state of the fixture model with distinct, nonzero angles, velocities and lengths.
inline std::vector<double> sample_state(int n_muscles) {
    std::vector<double> x(22 + 2 * n_muscles);
    for (int j = 0; j < 11; ++j) {
        x[j] = 0.15 * (j + 1) - 0.8 + 0.01 * j * j;
        x[11 + j] = 0.3 - 0.04 * j;
    }
    for (int m = 0; m < n_muscles; ++m) {
        x[22 + m] = 0.9 + 0.07 * m;
        x[22 + n_muscles + m] = 0.1 + 0.2 * m;
    }
    return x;
}

}  // namespace qiv3_test

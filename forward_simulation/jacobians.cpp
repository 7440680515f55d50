#include "jacobians.hpp"

#include <cmath>

namespace qiv3 {

namespace {

// Writes one compressed-column sparse matrix. Every candidate is written at the current count
// and kept only if its storage rule stores it, so a dropped candidate is overwritten by the next.
// A checked writer tests every write against the capacity; an unchecked one is for matrices
// whose candidates are known to fit.
template <bool checked>
class sparse_writer {
public:
    sparse_writer(mwSize rows, mwSize cols, mwSize capacity)
        : array_(mxCreateSparse(rows, cols, capacity, mxREAL)),
          pr_(mxGetPr(array_)),
          ir_(mxGetIr(array_)),
          jc_(mxGetJc(array_)),
          capacity_(static_cast<size_t>(capacity)) {}

    void start_column(int column) { jc_[column] = static_cast<mwIndex>(count_); }

    // |v| > 1e-10, strictly: NaN and both zeros are dropped, infinities kept.
    void threshold(int row, double v) { put(row, v, std::fabs(v) > jacobian_drop_threshold); }
    // v != 0: NaN and infinities kept, both zeros dropped.
    void nonzero(int row, double v) { put(row, v, v != 0.0); }
    void always(int row, double v) { put(row, v, true); }

    mxArray* finish(int columns) {
        jc_[columns] = static_cast<mwIndex>(count_);
        return array_;
    }

private:
    void put(int row, double v, bool keep) {
        if (checked && count_ >= capacity_) return;
        ir_[count_] = static_cast<mwIndex>(row);
        pr_[count_] = v;
        if (keep) ++count_;
    }

    mxArray* array_;
    double* pr_;
    mwIndex* ir_;
    mwIndex* jc_;
    size_t capacity_;
    size_t count_ = 0;
};

// df_dx, column by column, the candidates of each column in increasing row order.
template <bool checked>
mxArray* create_df_dx(const model_state& model, const muscle_results& mr, const joint_results& jr,
                      const double* mb_dres_dq, const double* mb_dres_dqdot, mwSize capacity) {
    const int n_mus = model.n_muscles;
    const int n_states = model.n_states;
    const int act = 22 + n_mus;  // first activation row/column
    sparse_writer<checked> w(static_cast<mwSize>(n_states), static_cast<mwSize>(n_states), capacity);
    // A muscle's path gradient is exactly 0.0 for every DOF that its path does not list, so
    // the model's lists of the muscles of each DOF hold every candidate of a column q_j.
    const dof_muscle_lists& lists = model.dof_muscles;
    for (int j = 0; j < n_dofs; ++j) {  // columns q_j
        w.start_column(j);
        for (int i = 0; i < n_dofs; ++i) w.threshold(11 + i, mb_dres_dq[11 * i + j] + jr.joint_moment_dq[i][j]);
        if (lists.prepared) {
            const uint8_t* listed = lists.muscle[j];
            for (int a = 0; a < lists.count[j]; ++a) {
                const int m = listed[a];
                const double g = mr.path_gradient[m][j];
                if (g != 0.0) w.threshold(22 + m, mr.ce_dres_dl[m] * g);
            }
        } else {
            for (int m = 0; m < n_mus; ++m) {
                const double g = mr.path_gradient[m][j];
                if (g != 0.0) w.threshold(22 + m, mr.ce_dres_dl[m] * g);
            }
        }
    }
    for (int j = 0; j < n_dofs; ++j) {  // columns qdot_j
        w.start_column(11 + j);
        w.always(j, 1.0);
        for (int i = 0; i < n_dofs; ++i) {
            double v = mb_dres_dqdot[11 * i + j];
            if (i == j) v = v + jr.joint_moment_dqdot[j];
            w.threshold(11 + i, v);
        }
    }
    for (int m = 0; m < n_mus; ++m) {  // columns ce_length_m
        w.start_column(22 + m);
        // Outside the muscle's path, joint_moment_dlce is 0.0 - 0.0 * force_dlce: +0.0, or NaN
        // when force_dlce is not finite, and dropped either way. A prepared record names its
        // path DOFs in increasing order, so only those rows need a candidate.
        const polynomial_programs& programs = model.muscles[m].programs;
        if (programs.prepared) {
            for (int a = 0; a < programs.path_dof_set_count; ++a) {
                const int i = programs.path_dof_set[a];
                w.threshold(11 + i, jr.joint_moment_dlce[i][m]);
            }
        } else {
            for (int i = 0; i < n_dofs; ++i) w.threshold(11 + i, jr.joint_moment_dlce[i][m]);
        }
        w.threshold(22 + m, mr.ce_dres_dlce[m]);
    }
    for (int m = 0; m < n_mus; ++m) {  // columns activation_m
        w.start_column(act + m);
        w.nonzero(22 + m, mr.ce_dres_da[m]);
        w.threshold(act + m, mr.act_dres_da[m]);
    }
    return w.finish(n_states);
}

// The number of candidates of df_dx, at most: rows 11 ... 21 and those of the muscles that can
// have a nonzero gradient entry in the q columns, 12 in each qdot column, the rows that
// create_df_dx visits in the ce_length columns, and two in each activation column.
size_t df_dx_candidates(const model_state& model) {
    const int n_mus = model.n_muscles;
    size_t candidates = 11 * 11 + 11 * 12 + 2 * static_cast<size_t>(n_mus);
    for (int j = 0; j < n_dofs; ++j)
        candidates += static_cast<size_t>(model.dof_muscles.prepared ? model.dof_muscles.count[j] : n_mus);
    for (int m = 0; m < n_mus; ++m) {
        const polynomial_programs& programs = model.muscles[m].programs;
        candidates += 1 + static_cast<size_t>(programs.prepared ? programs.path_dof_set_count : n_dofs);
    }
    return candidates;
}

}  // namespace

void create_jacobians(const model_state& model, const muscle_results& mr, const joint_results& jr,
                      const double* mb_dres_dq, const double* mb_dres_dqdot, const double* mb_dres_dqdd,
                      mxArray* plhs[]) {
    const int n_mus = model.n_muscles;
    const int n_states = model.n_states;
    const int act = 22 + n_mus;  // first activation row/column

    // df_dx. The capacities bound the candidates for a loaded model, so the checked writer,
    // which keeps every write inside the array whatever happens, is needed only when the
    // candidates of this model do not visibly fit.
    {
        const mwSize capacity = static_cast<mwSize>(253 + 14 * n_mus + model.total_path_dofs);
        plhs[1] = df_dx_candidates(model) <= static_cast<size_t>(capacity)
                      ? create_df_dx<false>(model, mr, jr, mb_dres_dq, mb_dres_dqdot, capacity)
                      : create_df_dx<true>(model, mr, jr, mb_dres_dq, mb_dres_dqdot, capacity);
    }

    // df_dxdot
    {
        // 132 + 2 nMus candidates, its capacity.
        sparse_writer<false> w(static_cast<mwSize>(n_states), static_cast<mwSize>(n_states),
                               static_cast<mwSize>(2 * n_mus + 132));
        for (int j = 0; j < n_dofs; ++j) {
            w.start_column(j);
            w.threshold(j, -1.0);
        }
        for (int j = 0; j < n_dofs; ++j) {
            w.start_column(11 + j);
            for (int i = 0; i < n_dofs; ++i) w.threshold(11 + i, mb_dres_dqdd[11 * i + j]);
        }
        for (int m = 0; m < n_mus; ++m) {
            w.start_column(22 + m);
            w.threshold(22 + m, mr.ce_dres_dlcedot[m]);
        }
        for (int m = 0; m < n_mus; ++m) {
            w.start_column(act + m);
            w.threshold(act + m, mr.act_dres_dadot[m]);
        }
        plhs[2] = w.finish(n_states);
    }

    // df_du
    {
        // nMus candidates, its capacity.
        sparse_writer<false> w(static_cast<mwSize>(n_states), static_cast<mwSize>(n_mus), static_cast<mwSize>(n_mus));
        for (int m = 0; m < n_mus; ++m) {
            w.start_column(m);
            w.always(act + m, mr.act_dres_du[m]);
        }
        plhs[3] = w.finish(n_mus);
    }
}

}  // namespace qiv3

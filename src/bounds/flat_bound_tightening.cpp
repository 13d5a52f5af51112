// Bound tightening on flat tables, in place.
//
// The constraints come as rectangles: row i of the column table lists the
// variables of constraint i (-1 where there is none), the magnitude and
// sign tables give |a| and the sign of each coefficient at the same
// positions, and row k of the row table lists the constraints of variable k
// (-1 where there is none).  The coefficient at (i, t) is S(i,t) * M(i,t).
//
// The entries of a constraint that are tightened are its positions up to
// the first -1; the terms that enter the candidates are all its positions
// that hold a variable, also after a -1.  The candidates start from the
// constraint bounds divided by the coefficient R and are chosen by the sign
// entry P; another entry with sign Z contributes the ratio (Z * M) / R and
// pulls the same way when Z equals P.  Adoption, the change test and the
// pass loop are those of ineq_red.  A changed variable flags the
// constraints of its row-table row.
//
// Every size and every index the tables hold is checked before the bounds
// are touched, so malformed tables are rejected instead of reading or
// writing outside the arrays.  The tables are then read once into compact
// per-constraint lists (the positions holding a variable, with the product
// S * M, which is the same float32 product whichever entry it serves), and
// per-variable lists of constraints, so that a visit costs the constraint's
// entries rather than the table width.  The passes work on a copy of the
// bound columns, written back once they have finished: a stopped call leaves
// the bounds as they were.
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/propagation.hpp"
#include "common/stop.hpp"
#include "core.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {
namespace {

std::string shape_text(Index rows, Index cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// Entries of one table row that hold an index (not -1), in position order,
// for all rows: offsets into flat lists.
struct CompactRows {
  std::vector<Index> start{0};
  std::vector<int> index;
};

}  // namespace

void check_flat_tables(const FlatTables& t, const ChangedEntry& changed) {
  const Index n = t.constraints;
  const Index w = t.width;
  if (t.bound_count < n)
    throw std::invalid_argument("ineq_red_old: argument 2 (constraint lower bounds) gives " +
                                std::to_string(t.bound_count) +
                                " constraint bounds, fewer than the " + std::to_string(n) +
                                " constraints of argument 4 (column table)");
  if (t.bound_columns < 2)
    throw std::invalid_argument(
        "ineq_red_old: argument 1 (bounds matrix) needs two columns (lower and upper bound), got " +
        std::to_string(t.bound_columns));
  if (t.magnitude_rows < n || t.magnitude_width < w)
    throw std::invalid_argument("ineq_red_old: argument 5 (magnitude table) of shape " +
                                shape_text(t.magnitude_rows, t.magnitude_width) +
                                " is smaller than argument 4 (column table) " + shape_text(n, w));
  if (t.sign_rows < n || t.sign_width < w)
    throw std::invalid_argument("ineq_red_old: argument 6 (sign table) of shape " +
                                shape_text(t.sign_rows, t.sign_width) +
                                " is smaller than argument 4 (column table) " + shape_text(n, w));
  if (n > 0 && w == 0)
    throw std::invalid_argument("ineq_red_old: argument 4 (column table) has " + std::to_string(n) +
                                " constraints but no columns");
  const Index usable = t.variables < t.row_table_rows ? t.variables : t.row_table_rows;
  for (Index i = 0; i < n; ++i)
    for (Index p = 0; p < w; ++p) {
      const int v = t.columns[i * w + p];
      std::string given;
      if (changed && changed(4, i * w + p, given))
        throw std::out_of_range("ineq_red_old: argument 4 (column table) holds " + given + " at " +
                                shape_text(i, p) + ", which is not a 32-bit integer");
      if (v != -1 && (v < 0 || v >= usable))
        throw std::out_of_range("ineq_red_old: argument 4 (column table) holds " +
                                std::to_string(v) + " at " + shape_text(i, p) +
                                ", neither -1 nor a variable with a row in argument 1 (" +
                                std::to_string(t.variables) + " rows) and argument 7 (" +
                                std::to_string(t.row_table_rows) + " rows)");
    }
  const Index w7 = t.row_table_width;
  for (Index k = 0; k < t.row_table_rows; ++k)
    for (Index p = 0; p < w7; ++p) {
      const int v = t.rows[k * w7 + p];
      std::string given;
      if (changed && changed(7, k * w7 + p, given))
        throw std::out_of_range("ineq_red_old: argument 7 (row table) holds " + given + " at " +
                                shape_text(k, p) + ", which is not a 32-bit integer");
      if (v != -1 && (v < 0 || v >= n))
        throw std::out_of_range("ineq_red_old: argument 7 (row table) holds " + std::to_string(v) +
                                " at " + shape_text(k, p) + ", neither -1 nor one of the " +
                                std::to_string(n) + " constraints of argument 4 (column table)");
    }
}

void tighten_flat(const FlatTables& t, const StopCallback& stop) {
  detail::StopCheck check(stop);
  const Index n = t.constraints;
  const Index w = t.width;
  const Index w7 = t.row_table_width;
  const std::vector<float> lo(t.lower, t.lower + n);
  const std::vector<float> hi(t.upper, t.upper + n);

  // Per constraint: the positions holding a variable, with the coefficient
  // S * M and the sign entry; `tightened` counts the positions before the
  // first -1.
  CompactRows entries;
  std::vector<float> coefficient;
  std::vector<float> sign;
  std::vector<Index> tightened(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    Index prefix = w;
    const int* col = t.columns + i * w;
    const float* mag = t.magnitudes + i * t.magnitude_width;
    const float* sgn = t.signs + i * t.sign_width;
    for (Index p = 0; p < w; ++p) {
      const int v = col[p];
      if (v == -1) {
        if (prefix == w) prefix = p;
        continue;
      }
      entries.index.push_back(v);
      coefficient.push_back(sgn[p] * mag[p]);
      sign.push_back(sgn[p]);
    }
    entries.start.push_back(static_cast<Index>(entries.index.size()));
    tightened[static_cast<std::size_t>(i)] = prefix;
    check.work(w + 1);
  }
  // Per variable: the constraints its row-table row lists.
  CompactRows constraints_of;
  for (Index k = 0; k < t.row_table_rows; ++k) {
    for (Index p = 0; p < w7; ++p)
      if (t.rows[k * w7 + p] != -1) constraints_of.index.push_back(t.rows[k * w7 + p]);
    constraints_of.start.push_back(static_cast<Index>(constraints_of.index.size()));
    check.work(w7 + 1);
  }

  // Working copy of the bound columns of the variables the tables name.
  const Index used = t.variables < t.row_table_rows ? t.variables : t.row_table_rows;
  std::vector<float> lower(static_cast<std::size_t>(used)), upper(static_cast<std::size_t>(used));
  for (Index k = 0; k < used; ++k) {
    lower[static_cast<std::size_t>(k)] = t.bounds[k * t.bound_columns];
    upper[static_cast<std::size_t>(k)] = t.bounds[k * t.bound_columns + 1];
  }

  detail::Worklist flags(n);
  for (Index i = 0; i < n; ++i)
    if (t.columns[i * w] != -1) flags.set(i);

  detail::run_passes(flags, check, [&](Index i) {
    const Index first = entries.start[static_cast<std::size_t>(i)];
    const Index last = entries.start[static_cast<std::size_t>(i) + 1];
    const Index end = first + tightened[static_cast<std::size_t>(i)];
    const float lo_i = lo[static_cast<std::size_t>(i)];
    const float hi_i = hi[static_cast<std::size_t>(i)];
    bool changed = false;
    for (Index p = first; p < end; ++p) {
      const int e = entries.index[static_cast<std::size_t>(p)];
      const float r_e = coefficient[static_cast<std::size_t>(p)];
      const float p_e = sign[static_cast<std::size_t>(p)];
      detail::Candidates cand(p_e < 0.0f, lo_i, hi_i, r_e);
      for (Index q = first; q < last; ++q) {
        const int k2 = entries.index[static_cast<std::size_t>(q)];
        if (k2 == e) continue;
        const float r = coefficient[static_cast<std::size_t>(q)] / r_e;
        cand.subtract(!(sign[static_cast<std::size_t>(q)] == p_e), r,
                      lower[static_cast<std::size_t>(k2)], upper[static_cast<std::size_t>(k2)]);
      }
      check.work(last - first);
      if (detail::adopt(lower[static_cast<std::size_t>(e)], upper[static_cast<std::size_t>(e)],
                        cand)) {
        const Index to = constraints_of.start[static_cast<std::size_t>(e) + 1];
        for (Index s = constraints_of.start[static_cast<std::size_t>(e)]; s < to; ++s)
          flags.set(constraints_of.index[static_cast<std::size_t>(s)]);
        changed = true;
      }
    }
    return changed;
  });

  for (Index k = 0; k < used; ++k) {
    t.bounds[k * t.bound_columns] = lower[static_cast<std::size_t>(k)];
    t.bounds[k * t.bound_columns + 1] = upper[static_cast<std::size_t>(k)];
  }
}

}  // namespace core

void ineq_red_old(const FlatTables& tables, const StopCallback& stop) {
  core::check_flat_tables(tables, core::ChangedEntry());
  core::tighten_flat(tables, stop);
}

}  // namespace Dornvex

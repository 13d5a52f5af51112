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
#include "bounds/flat_bound_tightening.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/propagation.hpp"
#include "common/index.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {
namespace {

using detail::Index;

std::string shape_text(Index rows, Index cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

std::string prefix(const FlatTableName& name) { return std::string("ineq_red_old: ") + name.full; }

// Every entry of an index table is -1 or within [0, limit): `expected` says
// what a valid entry names.  An entry that the conversion to int32 changed
// is refused first.
void check_indices(const FlatTable<const int>& table, IndexTable which, const FlatTableName& name,
                   Index limit, const std::string& expected, const ChangedEntry& changed) {
  for (Index i = 0; i < table.rows; ++i) {
    const int* entries = table.row(i);
    for (Index p = 0; p < table.width; ++p) {
      std::string given;
      if (changed && changed(which, i * table.width + p, given))
        throw std::out_of_range(prefix(name) + " holds " + given + " at " + shape_text(i, p) +
                                ", which is not a 32-bit integer");
      const int v = entries[p];
      if (v != -1 && (v < 0 || v >= limit))
        throw std::out_of_range(prefix(name) + " holds " + std::to_string(v) + " at " +
                                shape_text(i, p) + ", neither -1 nor " + expected);
    }
  }
}

// A table at least as large as the column table, read through its own
// row width.
void check_covers(const FlatTable<const float>& table, const FlatTableName& name,
                  const FlatTable<const int>& columns, const FlatTableName& columns_name) {
  if (table.rows < columns.rows || table.width < columns.width)
    throw std::invalid_argument(prefix(name) + " of shape " + shape_text(table.rows, table.width) +
                                " is smaller than " + columns_name.full + " " +
                                shape_text(columns.rows, columns.width));
}

// The variables that both the bounds matrix and the row table have a row for.
Index usable_variables(const FlatTables& t) {
  return t.bounds.rows < t.rows.rows ? t.bounds.rows : t.rows.rows;
}

void check_tables(const FlatTables& t, const FlatTableNames& names, const ChangedEntry& changed) {
  const Index n = t.columns.rows;
  if (t.bound_count < n)
    throw std::invalid_argument(prefix(names.lower) + " gives " + std::to_string(t.bound_count) +
                                " constraint bounds, fewer than the " + std::to_string(n) +
                                " constraints of " + names.columns.full);
  if (t.bounds.width < 2)
    throw std::invalid_argument(prefix(names.bounds) +
                                " needs two columns (lower and upper bound), got " +
                                std::to_string(t.bounds.width));
  check_covers(t.magnitudes, names.magnitudes, t.columns, names.columns);
  check_covers(t.signs, names.signs, t.columns, names.columns);
  if (n > 0 && t.columns.width == 0)
    throw std::invalid_argument(prefix(names.columns) + " has " + std::to_string(n) +
                                " constraints but no columns");
  check_indices(t.columns, IndexTable::columns, names.columns, usable_variables(t),
                std::string("a variable with a row in ") + names.bounds.referred() + " (" +
                    std::to_string(t.bounds.rows) + " rows) and " + names.rows.referred() + " (" +
                    std::to_string(t.rows.rows) + " rows)",
                changed);
  check_indices(t.rows, IndexTable::rows, names.rows, n,
                "one of the " + std::to_string(n) + " constraints of " + names.columns.full,
                changed);
}

// Entries of one table row that hold an index (not -1), in position order,
// for all rows: offsets into flat lists.
struct CompactRows {
  std::vector<Index> start{0};
  std::vector<int> index;
};

void tighten_checked(const FlatTables& t, const StopCallback& stop) {
  detail::StopCheck check(stop);
  const Index n = t.columns.rows;
  const Index w = t.columns.width;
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
    Index prefix_length = w;
    const int* col = t.columns.row(i);
    const float* mag = t.magnitudes.row(i);
    const float* sgn = t.signs.row(i);
    for (Index p = 0; p < w; ++p) {
      const int v = col[p];
      if (v == -1) {
        if (prefix_length == w) prefix_length = p;
        continue;
      }
      entries.index.push_back(v);
      coefficient.push_back(sgn[p] * mag[p]);
      sign.push_back(sgn[p]);
    }
    entries.start.push_back(static_cast<Index>(entries.index.size()));
    tightened[static_cast<std::size_t>(i)] = prefix_length;
    check.work(w + 1);
  }
  // Per variable: the constraints its row-table row lists.
  CompactRows constraints_of;
  for (Index k = 0; k < t.rows.rows; ++k) {
    const int* listed = t.rows.row(k);
    for (Index p = 0; p < t.rows.width; ++p)
      if (listed[p] != -1) constraints_of.index.push_back(listed[p]);
    constraints_of.start.push_back(static_cast<Index>(constraints_of.index.size()));
    check.work(t.rows.width + 1);
  }

  // Working copy of the bound columns of the variables the tables name.
  const Index used = usable_variables(t);
  std::vector<float> lower(static_cast<std::size_t>(used)), upper(static_cast<std::size_t>(used));
  for (Index k = 0; k < used; ++k) {
    lower[static_cast<std::size_t>(k)] = t.bounds.row(k)[0];
    upper[static_cast<std::size_t>(k)] = t.bounds.row(k)[1];
  }

  detail::Worklist flags(n);
  for (Index i = 0; i < n; ++i)
    if (t.columns.row(i)[0] != -1) flags.set(i);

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
    t.bounds.row(k)[0] = lower[static_cast<std::size_t>(k)];
    t.bounds.row(k)[1] = upper[static_cast<std::size_t>(k)];
  }
}

}  // namespace

void flat_bound_tightening(const FlatTables& tables, const FlatTableNames& names,
                           const ChangedEntry& changed, const StopCallback& stop) {
  check_tables(tables, names, changed);
  tighten_checked(tables, stop);
}

}  // namespace core
}  // namespace Dornvex

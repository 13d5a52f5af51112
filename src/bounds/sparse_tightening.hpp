// The passes of the bound tightening through a sparse constraint matrix, as
// a template over the re-marking and an observer of the work done, so that
// the analysis and its benchmark-only forms (literal re-marking, counters)
// are compiled from the same code.
//
// Each flagged constraint j is visited entry by entry in storage order; for
// an entry (k, d) the candidates start from the constraint bounds divided
// by d and lose the term of every other stored entry of the row whose
// variable is not k, in storage order, with the ratio a2 / d formed first.
// Bounds are updated at once, so later entries and constraints of the same
// pass see the new values.  When variable k's bounds change, remark(k, flags)
// flags every constraint whose looked-up coefficient of k is nonzero.
//
// The passes work on a copy of the two bound columns with each variable's
// pair side by side, written back once the passes have finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds/bound_tightening.hpp"
#include "bounds/propagation.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace detail {

// Counts of one run, for the benchmarks.
struct TighteningCounts {
  int passes = 0;
  std::int64_t visits = 0;   // constraint visits
  std::int64_t entries = 0;  // entry steps (candidate pairs formed)
  std::int64_t changes = 0;  // entry steps that changed a bound
};

// A variable's lower and upper bound, side by side, so that a term of the
// candidates reads one cache line.
struct Range {
  float lower;
  float upper;
};

template <typename Remark>
void tighten(const core::SparseSystem& system, Remark&& remark, StopCheck& check,
             TighteningCounts* counts = nullptr) {
  const core::BoundColumns& bounds = system.bounds;
  const FloatCsr& constraints = system.constraints;
  const Index m = constraints.rows;
  const Index n = constraints.cols;
  std::vector<Range> x(static_cast<std::size_t>(n));
  for (Index k = 0; k < n; ++k)
    x[static_cast<std::size_t>(k)] = Range{bounds.lower[k], bounds.upper[k]};

  Worklist flags(m);
  flags.set_all();
  const int passes = run_passes(flags, check, [&](Index j) {
    const RowView<float> row = constraints.row(j);
    const float lo_j = system.lo[static_cast<std::size_t>(j)];
    const float hi_j = system.hi[static_cast<std::size_t>(j)];
    bool changed = false;
    if (counts) ++counts->visits;
    for (Index p = 0; p < row.size; ++p) {
      const int k = row.columns[p];
      const float d = row.values[p];
      Candidates cand(d < 0.0f, lo_j, hi_j, d);
      for (Index q = 0; q < row.size; ++q) {
        const int k2 = row.columns[q];
        if (k2 == k) continue;
        const float r = row.values[q] / d;
        const Range& other = x[static_cast<std::size_t>(k2)];
        cand.subtract(r < 0.0f, r, other.lower, other.upper);
      }
      check.work(row.size);
      if (counts) ++counts->entries;
      Range& own = x[static_cast<std::size_t>(k)];
      if (adopt(own.lower, own.upper, cand)) {
        remark(k, flags);
        changed = true;
        if (counts) ++counts->changes;
      }
    }
    return changed;
  });
  if (counts) counts->passes = passes;
  for (Index k = 0; k < n; ++k) {
    bounds.lower[k] = x[static_cast<std::size_t>(k)].lower;
    bounds.upper[k] = x[static_cast<std::size_t>(k)].upper;
  }
}

}  // namespace detail
}  // namespace Dornvex

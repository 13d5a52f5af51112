// Bound tightening through a sparse constraint matrix.
//
// Each flagged constraint j is visited entry by entry in storage order; for
// an entry (k, d) the candidates start from the constraint bounds divided
// by d and lose the term of every other stored entry of the row whose
// variable is not k, in storage order, with the ratio a2 / d formed first.
// Bounds are updated at once, so later entries and constraints of the same
// pass see the new values.
//
// When variable k's bounds change, every constraint whose coefficient of k
// (read with the coefficient lookup) is nonzero is flagged again.  Instead
// of looking k up in every row, the constraints of each variable are listed
// once per call in a column index built from the same lookup; the set of
// constraints flagged is the same, and since flagged constraints are visited
// in index order, the same set of flags means the same run.  A change then
// costs the number of constraints of the variable instead of the number of
// constraints in the system.
//
// The passes work on a copy of the two bound columns with each variable's
// pair side by side (written back at the end), and on the constraint bounds
// read once, with the vectors' own lookup, into dense arrays.
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/propagation.hpp"
#include "dornvex/dornvex.hpp"
#include "structure/coefficient_lookup.hpp"

#ifdef DORNVEX_BENCHMARK_PEERS
#include "bounds/bound_tightening_peers.hpp"
#endif

namespace Dornvex {
namespace detail {
namespace {

// For every column, the rows whose looked-up coefficient in that column is
// nonzero (+0.0 and -0.0 are zero, NaN is nonzero), in ascending row order.
class ColumnIndex {
 public:
  explicit ColumnIndex(const ConstraintMatrix& a) : start_(static_cast<std::size_t>(a.cols()) + 1, 0) {
    std::vector<int> scratch;
    const Index rows = a.rows();
    for (Index i = 0; i < rows; ++i)
      for_each_looked_up(row_view(a, i), scratch, [&](int column, float value) {
        if (value != 0.0f) ++start_[static_cast<std::size_t>(column) + 1];
      });
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    rows_.resize(static_cast<std::size_t>(start_.back()));
    std::vector<Index> fill(start_.begin(), start_.end() - 1);
    for (Index i = 0; i < rows; ++i)
      for_each_looked_up(row_view(a, i), scratch, [&](int column, float value) {
        if (value != 0.0f) {
          Index& next = fill[static_cast<std::size_t>(column)];
          rows_[static_cast<std::size_t>(next++)] = static_cast<int>(i);
        }
      });
  }

  template <typename F>
  void for_each_row(int column, F&& f) const {
    const Index end = start_[static_cast<std::size_t>(column) + 1];
    for (Index p = start_[static_cast<std::size_t>(column)]; p < end; ++p)
      f(rows_[static_cast<std::size_t>(p)]);
  }

 private:
  std::vector<Index> start_;
  std::vector<int> rows_;
};

void check_shapes(const BoundsMatrix& bounds, const ConstraintMatrix& constraints) {
  if (bounds.cols() < 2)
    throw std::invalid_argument(
        "ineq_red: the bounds matrix needs two columns (lower and upper bound), got " +
        std::to_string(bounds.cols()));
  if (bounds.rows() < constraints.cols())
    throw std::invalid_argument("ineq_red: the bounds matrix has " + std::to_string(bounds.rows()) +
                                " rows but the constraint matrix has " +
                                std::to_string(constraints.cols()) +
                                " columns (one row of bounds per variable)");
}

// Counters of one run, kept only when Count is true.
struct Counters {
  int passes = 0;
  std::int64_t visits = 0;
  std::int64_t entries = 0;
  std::int64_t changes = 0;
};

// Entries 0 to m-1 of a constraint-bounds vector, each as the vector's
// lookup reads it: the last stored index is tried first, then a lower-bound
// binary search; an index that is not stored reads 0.  For indices in
// ascending order (as the conversion from SciPy stores them, equal indices
// in their stored order) the search finds the first entry of a run of equal
// indices, so one backward sweep gives every entry; otherwise each entry is
// looked up.
std::vector<float> constraint_bounds(const ConstraintBounds& v, Index m) {
  std::vector<float> out(static_cast<std::size_t>(m), 0.0f);
  const auto& data = v.data();
  const Index size = data.size();
  bool ascending = true;
  for (Index p = 1; p < size && ascending; ++p) ascending = data.index(p - 1) <= data.index(p);
  if (!ascending) {
    for (Index j = 0; j < m; ++j) out[static_cast<std::size_t>(j)] = data.at(j);
    return out;
  }
  for (Index p = size - 1; p >= 0; --p) {
    const Index j = data.index(p);
    if (j >= 0 && j < m) out[static_cast<std::size_t>(j)] = data.value(p);
  }
  if (size > 0) {
    const Index j = data.index(size - 1);
    if (j >= 0 && j < m) out[static_cast<std::size_t>(j)] = data.value(size - 1);
  }
  return out;
}

// A variable's lower and upper bound, side by side, so that a term of the
// candidates reads one cache line.
struct Range {
  float lower;
  float upper;
};

// The passes.  remark(k, flags) flags every constraint whose coefficient of
// variable k is nonzero.
template <bool Count, typename Remark>
void tighten(BoundsMatrix& bounds, const ConstraintMatrix& constraints,
             const ConstraintBounds& lower, const ConstraintBounds& upper, Remark&& remark,
             Counters* counters = nullptr) {
  const Index m = constraints.rows();
  const Index n = constraints.cols();
  const std::vector<float> lo = constraint_bounds(lower, m);
  const std::vector<float> hi = constraint_bounds(upper, m);
  // Working copy of columns 0 and 1 for the variables of the matrix; the
  // other rows and columns are never touched.
  std::vector<Range> x(static_cast<std::size_t>(n));
  for (Index k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] = Range{bounds(k, 0), bounds(k, 1)};

  Worklist flags(m);
  flags.set_all();
  const int passes = run_passes(flags, [&](Index j) {
    const RowView<float> row = row_view(constraints, j);
    const float lo_j = lo[static_cast<std::size_t>(j)];
    const float hi_j = hi[static_cast<std::size_t>(j)];
    bool changed = false;
    if (Count) ++counters->visits;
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
      if (Count) ++counters->entries;
      Range& own = x[static_cast<std::size_t>(k)];
      if (adopt(own.lower, own.upper, cand)) {
        remark(k, flags);
        changed = true;
        if (Count) ++counters->changes;
      }
    }
    return changed;
  });
  if (Count) counters->passes = passes;
  for (Index k = 0; k < n; ++k) {
    bounds(k, 0) = x[static_cast<std::size_t>(k)].lower;
    bounds(k, 1) = x[static_cast<std::size_t>(k)].upper;
  }
}

}  // namespace

#ifdef DORNVEX_BENCHMARK_PEERS
// Benchmark peers: the same passes with the literal re-marking (every row
// looked up per change), and with counters.
BoundsMatrix ineq_red_literal_remarking(BoundsMatrix bounds, ConstraintMatrix constraints,
                                        ConstraintBounds& lower, ConstraintBounds& upper) {
  check_shapes(bounds, constraints);
  const Index rows = constraints.rows();
  tighten<false>(bounds, constraints, lower, upper, [&](int k, Worklist& flags) {
    for (Index i = 0; i < rows; ++i)
      if (row_view(constraints, i).lookup(k) != 0.0f) flags.set(i);
  });
  return bounds;
}

TighteningCounts ineq_red_counts(BoundsMatrix bounds, ConstraintMatrix constraints,
                                 ConstraintBounds& lower, ConstraintBounds& upper) {
  check_shapes(bounds, constraints);
  const ColumnIndex index(constraints);
  Counters c;
  tighten<true>(bounds, constraints, lower, upper, [&](int k, Worklist& flags) {
    index.for_each_row(k, [&](int i) { flags.set(i); });
  }, &c);
  return TighteningCounts{c.passes, c.visits, c.entries, c.changes};
}
#endif

}  // namespace detail

BoundsMatrix ineq_red(BoundsMatrix bounds, ConstraintMatrix constraints, ConstraintBounds& lower,
                      ConstraintBounds& upper) {
  detail::check_shapes(bounds, constraints);
  const detail::ColumnIndex index(constraints);
  detail::tighten<false>(bounds, constraints, lower, upper, [&](int k, detail::Worklist& flags) {
    index.for_each_row(k, [&](int i) { flags.set(i); });
  });
  return bounds;
}

}  // namespace Dornvex

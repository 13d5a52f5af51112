// The column-oriented index of a constraint matrix shared by the analyses
// that go from a variable to its constraints.
//
// For every column c it lists the rows whose looked-up coefficient at c is
// nonzero (+0.0 and -0.0 are zero, NaN is nonzero), in ascending row order,
// and, on request, the position that c takes among the nonzero columns of
// each of those rows (ascending column order within the row).  It is built by
// a counting sort in two sweeps over the rows, so it costs the stored entries
// plus rows plus columns.  Counts fit in int: they never exceed the stored
// entries, which fit in 32-bit indices.
#pragma once

#include <cstddef>
#include <vector>

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace detail {

class ColumnIndex {
 public:
  // An index of no columns.
  ColumnIndex() : start_(1, 0) {}

  ColumnIndex(const CsrView<float>& a, bool with_positions, StopCheck& stop)
      : start_(static_cast<std::size_t>(a.cols) + 1, 0) {
    std::vector<int> scratch;
    for (Index i = 0; i < a.rows; ++i) {
      const RowView<float> row = a.row(i);
      for_each_looked_up(row, scratch, [&](int column, float value) {
        if (value != 0.0f) ++start_[static_cast<std::size_t>(column) + 1];
      });
      stop.work(row.size + 1);
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    rows_.resize(static_cast<std::size_t>(start_.back()));
    if (with_positions) positions_.resize(rows_.size());
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (Index i = 0; i < a.rows; ++i) {
      const RowView<float> row = a.row(i);
      int position = 0;
      for_each_looked_up(row, scratch, [&](int column, float value) {
        if (value != 0.0f) {
          const auto at = static_cast<std::size_t>(fill[static_cast<std::size_t>(column)]++);
          rows_[at] = static_cast<int>(i);
          if (with_positions) positions_[at] = position;
          ++position;
        }
      });
      stop.work(row.size + 1);
    }
  }

  Index columns() const { return static_cast<Index>(start_.size()) - 1; }
  // Entries begin(c) .. end(c) - 1 of rows() (and positions()) belong to c.
  Index begin(int column) const { return start_[static_cast<std::size_t>(column)]; }
  Index end(int column) const { return start_[static_cast<std::size_t>(column) + 1]; }
  const std::vector<int>& rows() const { return rows_; }
  const std::vector<int>& positions() const { return positions_; }
  const std::vector<int>& starts() const { return start_; }

  template <typename F>
  void for_each_row(int column, F&& f) const {
    const Index to = end(column);
    for (Index p = begin(column); p < to; ++p) f(rows_[static_cast<std::size_t>(p)]);
  }

 private:
  std::vector<int> start_;
  std::vector<int> rows_;
  std::vector<int> positions_;
};

}  // namespace detail
}  // namespace Dornvex

// For every column that can still pivot, the ids of the rows that store an
// entry in it.
//
// Invariant: while the elimination works on column c, the list of every
// column k with c <= k < limit holds the id of every row that stores k.  It
// is built from the copied rows, and a row comes to store a new column only
// through an update, which reports each column it gains (gain() below).
// During the elimination of column c no row gains c itself: only rows that
// store c are updated.  Columns left of c are never scanned again, so rows
// that gain them are not entered.
//
// The lists are purged lazily.  A row that loses a column (by pruning) keeps
// its id in that column's list, and a row that loses a column and gains it
// again is entered twice.  A scan meets such ids, skips them and drops them
// from the list, so every list shrinks back to the rows that store the
// column each time it is scanned, and the cost of the stale ids is paid
// once.
//
// The search moves past a column for good (it is never scanned again), and
// the list of that column is then given back (release); when the
// elimination ends, all of them are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stop.hpp"
#include "structure/elimination/row_store.hpp"

namespace Dornvex {
namespace elimination {

class ColumnLists {
 public:
  // Lists for the columns 0 .. limit - 1 of the rows as `rows` holds them.
  ColumnLists(const RowStore& rows, std::int64_t limit, detail::StopCheck& check)
      : seen_(rows.rows(), 0) {
    if (limit <= 0) return;
    const std::size_t n = static_cast<std::size_t>(limit);
    std::vector<std::size_t> counts(n, 0);
    for (std::size_t id = 0; id < rows.rows(); ++id) {
      const SparseRow& row = rows.sparse_row(static_cast<int>(id));
      for (std::size_t k = 0; k < row.size(); ++k)
        if (row.columns()[k] < limit) ++counts[static_cast<std::size_t>(row.columns()[k])];
      check.work(static_cast<std::int64_t>(row.size()) + 1);
    }
    lists_.resize(n);
    for (std::size_t k = 0; k < n; ++k) lists_[k].reserve(counts[k]);
    for (std::size_t id = 0; id < rows.rows(); ++id) {
      const SparseRow& row = rows.sparse_row(static_cast<int>(id));
      for (std::size_t k = 0; k < row.size(); ++k)
        if (row.columns()[k] < limit)
          lists_[static_cast<std::size_t>(row.columns()[k])].push_back(static_cast<int>(id));
      check.work(static_cast<std::int64_t>(row.size()) + 1);
    }
  }

  // Enters row `id`, which has come to store `column`.
  void add(int column, int id) { lists_[static_cast<std::size_t>(column)].push_back(id); }

  // Gives back the list of a column that is never scanned again.
  void release(int column) { std::vector<int>().swap(lists_[static_cast<std::size_t>(column)]); }

  // Gives back every list.
  void release_all() {
    std::vector<std::vector<int>>().swap(lists_);
    std::vector<std::uint64_t>().swap(seen_);
  }

  // Calls visit(id, value) once for every row that stores `column`, with the
  // stored value, in list order.  visit returns whether the row still stores
  // the column afterwards; rows for which it returns false are dropped from
  // the list.  visit may add rows to the lists of other columns, never to
  // this one.  Counts one step per listed id, and one for the scan.
  template <typename Visit>
  void scan(int column, const RowStore& rows, detail::StopCheck& check, Visit&& visit) {
    std::vector<int>& ids = lists_[static_cast<std::size_t>(column)];
    const std::uint64_t stamp = ++stamp_;
    std::size_t kept = 0;
    check.work(1);
    for (std::size_t k = 0; k < ids.size();) {
      const std::size_t end = std::min(ids.size(), k + kBlock);
      check.work(static_cast<std::int64_t>(end - k));
      for (; k < end; ++k) {
        const int id = ids[k];
        std::uint64_t& seen = seen_[static_cast<std::size_t>(id)];
        if (seen == stamp) continue;  // a repeat
        const double* x = rows.value_at(id, column);
        if (!x) continue;  // pruned from the column since it was entered
        seen = stamp;
        if (visit(id, *x)) ids[kept++] = id;
      }
    }
    ids.resize(kept);
  }

 private:
  // Ids scanned between two counts of work.
  static constexpr std::size_t kBlock = 1024;

  std::vector<std::vector<int>> lists_;  // column -> ids of rows storing it
  std::vector<std::uint64_t> seen_;      // id -> the last scan that met it
  std::uint64_t stamp_ = 0;
};

}  // namespace elimination
}  // namespace Dornvex

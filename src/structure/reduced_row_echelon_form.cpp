// Gauss-Jordan elimination of a float64 sparse matrix whose last two columns
// are right-hand sides.
//
// The elimination works column by column from the left.  For the current row
// r and column c the pivot is the first row at or below r whose entry in c
// exceeds 2^-22 in magnitude (or is NaN); a column without such a row is
// passed over for good.  The pivot row is divided by the pivot, exchanged
// into row r, and every other row with an exactly nonzero entry in c (NaN
// included, +0.0 and -0.0 not) gets  W + (-v) * P  over the union of the
// columns stored in either row, after which that row loses every entry with
// |x| <= 2^-23.  The column is not advanced after a pivot: the next row's
// search starts in the same column again.  The last two columns never pivot.
// One "#" goes to std::cout for every row r with r % b == 0 that the loop
// starts, b = max(1, rows / 100).
//
// Work follows the stored entries touched, not rows x columns.  The parts:
//  * elimination/row_store.hpp: the rows by stable id, their positions, and
//    their sparse, dense or hashed form (sparse_row.hpp, hashed_row.hpp);
//  * elimination/column_lists.hpp: for every column that can still pivot,
//    the rows storing it, so that the pivot search and the elimination of a
//    column visit those rows instead of every row;
//  * elimination/update_kernel.hpp: the row update with its pruning, and
//    why its shortcuts for clean, dense and hashed rows give the same bits.
// This file holds the driver: pivot search, exchange, elimination of a
// column, progress marks and the result.
//
// Rows whose column indices are not strictly ascending are first replaced by
// their canonical form (RowStore's constructor); from then on every row is
// strictly ascending.
//
// The argument is only read.  A stop (Dornvex::Stopped from the stop
// callback, asked in proportion to the work done) discards every working
// structure; the exported function writes its argument only after the
// elimination has finished.
//
// Memory follows the stored entries: the rows are held sized to their
// entries, long rows dense only within a budget and hashed beyond it
// (row_store.hpp); the list of a column goes as soon as the search has moved
// past it, and the lists are built afresh when stale ids pile up
// (column_lists.hpp); large blocks give their pages back when freed
// (common/memory.hpp).  The result is written once, straight from the rows
// into the storage that the caller provides (the NumPy arrays of the SciPy
// matrix, or the Eigen matrix), each row given back as soon as it is
// written, and the heap's free memory is given back when the call ends.
#include "structure/reduced_row_echelon_form.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "structure/elimination/column_lists.hpp"
#include "structure/elimination/row_store.hpp"
#include "structure/elimination/update_kernel.hpp"

namespace Dornvex {
namespace {

using elimination::ColumnLists;
using elimination::RowStore;
using elimination::SparseRow;

// An entry is a pivot candidate unless |x| <= 2^-22 (so NaN is one).
constexpr double kPivotThreshold = 0x1p-22;
// Rows per progress mark: rows / kProgressDivisor, at least 1.
constexpr std::int32_t kProgressDivisor = 100;
// The trailing right-hand-side columns, which never pivot.
constexpr std::int64_t kTrailingColumns = 2;
// The heap is trimmed after a call whose rows took this many bytes at once.
constexpr std::size_t kTrimFrom = std::size_t(16) << 20;

inline bool is_pivot_candidate(double x) { return !(std::fabs(x) <= kPivotThreshold); }

class Elimination {
 public:
  Elimination(const detail::DoubleCsr& matrix, const StopCallback& stop,
              const core::EliminationForms& forms, std::vector<int>* row_order)
      : row_order_(row_order),
        n_rows_(matrix.rows),
        n_cols_(matrix.cols),
        limit_(n_cols_ - kTrailingColumns),
        check_(stop),
        rows_(matrix, forms, check_),
        columns_(rows_, limit_, forms, check_) {}

  void run() {
    if (n_rows_ <= 0) return;
    std::int32_t interval = static_cast<std::int32_t>(n_rows_) / kProgressDivisor;
    if (interval < 1) interval = 1;
    std::int32_t c = 0;
    for (std::int32_t r = 0; r < n_rows_; ++r) {
      if (r % interval == 0) std::cout << "#";
      if (c >= limit_) return;
      int pivot_id;
      for (;;) {
        pivot_id = find_pivot(c, r);
        if (pivot_id >= 0) break;
        columns_.release(c);  // the search never comes back to column c
        ++c;
        if (c >= limit_) return;
      }
      rows_.make_sparse(pivot_id, check_);
      SparseRow& pivot = rows_.sparse_row(pivot_id);
      const double p = *elimination::find(pivot, c);
      double* values = pivot.values();
      for (std::size_t k = 0; k < pivot.size(); ++k) values[k] = values[k] / p;
      check_.work(static_cast<std::int64_t>(pivot.size()) + 1);
      rows_.set_clean(pivot_id, false);  // the division may leave zeros and small entries
      const int from = rows_.position_of(pivot_id);
      rows_.exchange(r, from);
      if (row_order_) std::swap((*row_order_)[std::size_t(r)], (*row_order_)[std::size_t(from)]);
      eliminate(c, pivot_id);
      columns_.tidy(rows_, c, check_);
      // The column is not advanced: the next row searches column c again.
    }
  }

  std::size_t most_bytes() const { return rows_.most_bytes(); }

  // Writes the rows in their final order as compressed rows into the
  // storage that `allocate` provides for them, giving every row back once
  // it is written.  The column lists and the merged row go first: nothing
  // reads them any more.
  void write_result(const core::CsrAllocator& allocate) {
    columns_.release_all();
    merged_.release();
    std::size_t stored = 0;
    for (std::size_t id = 0; id < rows_.rows(); ++id) stored += rows_.size(static_cast<int>(id));
    check_.work(n_rows_);
    if (stored > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::length_error(
          "the reduced matrix has more stored entries than 32-bit indices hold");
    const core::CsrDestination out = allocate(n_rows_, n_cols_, static_cast<detail::Index>(stored));
    std::size_t k = 0;
    out.outer[0] = 0;
    for (std::int32_t r = 0; r < n_rows_; ++r) {
      const int id = rows_.id_at(r);
      k += rows_.write(id, out.inner + k, out.values + k, check_);
      rows_.release(id);
      out.outer[static_cast<std::size_t>(r) + 1] = static_cast<int>(k);
    }
  }

 private:
  // Both the pivot search and the elimination of column c visit only the
  // rows in column c's list, the rows that store c (column_lists.hpp).  A
  // row that stores nothing in c reads 0.0 there: |0.0| <= 2^-22, so it is
  // no pivot candidate, and 0.0 == 0.0, so it is not eliminated.  Skipping
  // it therefore changes nothing.

  // The id of the first row at or below position r whose entry in column c
  // is a pivot candidate, or -1.  The list is in no particular order, so
  // "first" is the smallest position among the candidates.  Only rows at or
  // below r can be it, and only a row before the best one found so far can
  // replace it, so the position is looked at first and the entry only
  // then.  The list is not tidied here: a column in which the search fails
  // is never scanned again, and one in which it succeeds is scanned next by
  // the elimination, which tidies it.
  int find_pivot(std::int32_t c, std::int32_t r) {
    int best_id = -1;
    int best_position = 0;
    columns_.for_each_listed(c, check_, [&](int id) {
      const int position = rows_.position_of(id);
      if (position < r || (best_id >= 0 && position >= best_position)) return;
      double x;
      if (rows_.value_at(id, c, x) && is_pivot_candidate(x)) {
        best_id = id;
        best_position = position;
      }
    });
    return best_id;
  }

  // Eliminates column c from every row but the pivot row.  The defining
  // loop goes through the rows in ascending position; an update reads and
  // writes only its own row and the pivot row, which no update changes, so
  // the rows can be updated in the list's order instead.
  void eliminate(std::int32_t c, int pivot_id) {
    const SparseRow& pivot = rows_.sparse_row(pivot_id);
    columns_.scan(c, rows_, check_, [&](int id, double v) {
      // +0.0 and -0.0 compare equal to 0.0; NaN does not.
      if (id == pivot_id || v == 0.0) return true;
      return update(id, -v, pivot, c);  // pruning normally removes column c
    });
  }

  // Row id <- prune(row + factor * pivot), through the kernel that fits its
  // form; the columns it gains right of c are entered in their lists, those
  // it loses there counted as stale.  Returns whether the row still stores
  // column c, which it stored before: the update computes column c, as the
  // pivot row stores it, and reports it lost when it does not survive.
  bool update(int id, double factor, const SparseRow& pivot, std::int32_t c) {
    struct Track {
      ColumnLists& columns;
      const std::int64_t limit;
      const int id, c;
      bool kept_c = true;
      void gained(int column) {
        if (column > c && column < limit) columns.add(column, id);
      }
      void lost(int column) {
        if (column == c)
          kept_c = false;
        else if (column > c && column < limit)
          columns.lost();
      }
    } track{columns_, limit_, id, c};
    const std::size_t before = rows_.size(id);
    if (elimination::DenseRow* dense = rows_.dense_row(id)) {
      elimination::update_dense(*dense, pivot, factor, track, check_);
    } else if (elimination::HashedRow* hashed = rows_.hashed_row(id)) {
      elimination::update_hashed(*hashed, pivot, factor, track, check_);
    } else {
      SparseRow& row = rows_.sparse_row(id);
      if (rows_.clean(id)) {
        elimination::update_clean(row, pivot, factor, merged_, track, check_);
      } else {
        elimination::update_general(row, pivot, factor, merged_, track, check_);
        rows_.set_clean(id, true);
      }
      row.take(merged_);
    }
    rows_.resized(before, rows_.size(id));
    rows_.consider_form(id, check_);
    return track.kept_c;
  }

  std::vector<int>* row_order_;  // position -> input row, when asked for
  const detail::Index n_rows_;
  const detail::Index n_cols_;
  const std::int64_t limit_;  // columns 0 .. limit_ - 1 can pivot
  detail::StopCheck check_;
  RowStore rows_;
  ColumnLists columns_;
  SparseRow merged_;  // the output buffer of the sparse updates
};

}  // namespace

namespace core {

void reduced_row_echelon_form(const detail::DoubleCsr& matrix, const StopCallback& stop,
                              const CsrAllocator& allocate, const EliminationForms& forms,
                              std::vector<int>* row_order) {
  if (row_order) {
    row_order->resize(static_cast<std::size_t>(matrix.rows));
    for (std::size_t k = 0; k < row_order->size(); ++k) (*row_order)[k] = static_cast<int>(k);
  }
  // The rows, lists and tables of a large elimination come and go in blocks
  // of every size; once they are all released (also when a stop or a
  // failure ends the call), the heap's free memory goes back to the system
  // instead of staying with the process.  A small one leaves little behind,
  // and trimming would cost it more than the elimination.
  struct ReturnFreeMemory {
    std::size_t most_bytes = 0;
    ~ReturnFreeMemory() {
      if (most_bytes >= kTrimFrom) detail::return_free_memory();
    }
  } on_return;  // gone last
  Elimination elimination(matrix, stop, forms, row_order);
  struct NoteSize {
    ReturnFreeMemory& on_return;
    const Elimination& elimination;
    ~NoteSize() { on_return.most_bytes = elimination.most_bytes(); }
  } note{on_return, elimination};  // gone first
  elimination.run();
  elimination.write_result(allocate);
}

}  // namespace core
}  // namespace Dornvex

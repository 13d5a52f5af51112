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
// Work is proportional to the stored entries touched, not to rows x columns:
//  * rows are held as separate sorted vectors of (column, value), so
//    replacing one row never moves the others;
//  * rows are addressed by a stable id; an exchange only swaps the positions
//    of two ids;
//  * for every column that can still pivot there is a list of the ids of the
//    rows that store an entry in it.  A row that gains a column is appended
//    to that column's list at once; ids of rows that lost the column (by
//    pruning) or that appear twice are dropped whenever the list is scanned.
//    Columns left of the current one are never scanned again, so their lists
//    are no longer extended.
//  * a row that has been through an update holds only entries that survived
//    pruning; adding 0.0 and pruning again leave such entries as they are,
//    so its next update copies them in runs and visits only the pivot row's
//    columns.  Such a row, once it holds a sizeable share of the columns,
//    is kept as a dense array (within a memory budget), so that updating it
//    costs the pivot row's entries and nothing more; it returns to a sorted
//    vector when it becomes the pivot row and at the end.
//  The pivot search therefore visits the rows storing the column instead of
//  every row below r, and the elimination visits the same rows instead of
//  every row of the matrix.  Rows that store nothing in the column read 0.0
//  there, which is neither a pivot candidate nor a reason to eliminate, so
//  skipping them changes nothing.
//
// Rows whose column indices are not strictly ascending are first replaced by
// their canonical form: every distinct stored column once, ascending, with the
// value that the coefficient lookup reads for it (see coefficient_lookup.hpp).
// All entry reads of the elimination agree with that form, and from then on
// every row is strictly ascending.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "core.hpp"

namespace Dornvex {
namespace {

// An entry is a pivot candidate unless |x| <= 2^-22 (so NaN is one).
constexpr double kPivotThreshold = 0x1p-22;
// Eliminated rows lose every entry with |x| <= |reference| * epsilon.
constexpr double kDropReference = 1.0;
constexpr double kDropEpsilon = 0x1p-23;
// Rows per progress mark: rows / kProgressDivisor, at least 1.
constexpr std::int32_t kProgressDivisor = 100;
// The trailing right-hand-side columns, which never pivot.
constexpr std::int64_t kTrailingColumns = 2;
// A clean row holding more than 1/kDenseFraction of the columns (and at
// least kDenseMinimum entries) is kept as a dense array while the dense
// rows' storage stays within kDenseBudget bytes.
constexpr std::size_t kDenseFraction = 32;
constexpr std::size_t kDenseMinimum = 4;
constexpr std::size_t kDenseBudget = std::size_t(256) << 20;

struct Entry {
  // Left uninitialised so that a row buffer can be sized before it is
  // written entry by entry.
  Entry() {}
  Entry(int c, double v) : column(c), value(v) {}
  int column;
  double value;
};
using Row = std::vector<Entry>;

// A row by column: its value and whether the column is stored.
struct DenseRow {
  std::vector<double> values;
  std::vector<unsigned char> stored;
  std::size_t count = 0;
};

inline bool is_pivot_candidate(double x) {
  return !(std::fabs(x) <= kPivotThreshold);
}

// The stored entry of `row` in `column`, or nullptr.  Rows are strictly
// ascending here, where the coefficient lookup is this binary search.
inline Entry* find(Row& row, int column) {
  std::size_t lo = 0, hi = row.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) >> 1;
    if (row[mid].column < column)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < row.size() && row[lo].column == column ? &row[lo] : nullptr;
}

class Elimination {
 public:
  Elimination(const core::DoubleCsr& matrix, const StopCallback& stop)
      : n_rows_(matrix.rows), n_cols_(matrix.cols), limit_(n_cols_ - kTrailingColumns),
        check_(stop) {
    rows_.resize(static_cast<std::size_t>(n_rows_));
    std::vector<int> scratch;
    for (detail::Index i = 0; i < n_rows_; ++i) {
      const auto view = matrix.row(i);
      Row& row = rows_[static_cast<std::size_t>(i)];
      row.reserve(static_cast<std::size_t>(view.size));
      detail::for_each_looked_up(view, scratch,
                                 [&](int column, double value) { row.emplace_back(column, value); });
      check_.work(view.size + 1);
    }
    position_.resize(rows_.size());
    id_at_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) position_[i] = id_at_[i] = static_cast<int>(i);
    mark_.assign(rows_.size(), 0);
    clean_.assign(rows_.size(), 0);
    dense_.resize(rows_.size());

    // Only columns that can pivot are indexed.
    if (limit_ > 0) {
      std::vector<std::size_t> counts(static_cast<std::size_t>(limit_), 0);
      for (const Row& row : rows_)
        for (const Entry& e : row)
          if (e.column < limit_) ++counts[static_cast<std::size_t>(e.column)];
      column_rows_.resize(static_cast<std::size_t>(limit_));
      for (std::size_t k = 0; k < counts.size(); ++k) column_rows_[k].reserve(counts[k]);
      for (std::size_t id = 0; id < rows_.size(); ++id)
        for (const Entry& e : rows_[id])
          if (e.column < limit_) column_rows_[static_cast<std::size_t>(e.column)].push_back(static_cast<int>(id));
    }
  }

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
        ++c;
        if (c >= limit_) return;
      }
      to_sparse(pivot_id);
      Row& pivot_row = rows_[static_cast<std::size_t>(pivot_id)];
      const double p = find(pivot_row, c)->value;
      for (Entry& e : pivot_row) e.value = e.value / p;
      clean_[static_cast<std::size_t>(pivot_id)] = 0;  // may now hold zeros and small entries
      exchange(r, position_[static_cast<std::size_t>(pivot_id)]);
      eliminate(c, pivot_id);
      // The column is not advanced: the next row searches column c again.
    }
  }

  // Compressed rows of the rows in their final order.
  core::CsrArrays result() {
    for (std::size_t id = 0; id < rows_.size(); ++id) to_sparse(static_cast<int>(id));
    std::size_t stored = 0;
    for (const Row& row : rows_) stored += row.size();
    if (stored > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::length_error("the reduced matrix has more stored entries than 32-bit indices hold");
    core::CsrArrays out;
    out.rows = n_rows_;
    out.cols = n_cols_;
    out.outer.resize(static_cast<std::size_t>(n_rows_) + 1);
    out.inner.resize(stored);
    out.values.resize(stored);
    std::size_t k = 0;
    out.outer[0] = 0;
    for (detail::Index r = 0; r < n_rows_; ++r) {
      for (const Entry& e : rows_[static_cast<std::size_t>(id_at_[static_cast<std::size_t>(r)])]) {
        out.inner[k] = e.column;
        out.values[k] = e.value;
        ++k;
      }
      out.outer[static_cast<std::size_t>(r) + 1] = static_cast<int>(k);
    }
    return out;
  }

 private:
  // Starts a scan of a column list: entries of rows that no longer store
  // the column, and repeats, are dropped from it.
  std::uint64_t next_stamp() { return ++stamp_; }

  // The id of the first row at or below position r whose entry in column c
  // is a pivot candidate, or -1.
  int find_pivot(std::int32_t c, std::int32_t r) {
    std::vector<int>& ids = column_rows_[static_cast<std::size_t>(c)];
    const std::uint64_t stamp = next_stamp();
    int best_id = -1;
    int best_position = 0;
    std::size_t kept = 0;
    for (const int id : ids) {
      if (mark_[static_cast<std::size_t>(id)] == stamp) continue;
      const double* x = value_at(id, c);
      if (!x) continue;
      mark_[static_cast<std::size_t>(id)] = stamp;
      ids[kept++] = id;
      const int position = position_[static_cast<std::size_t>(id)];
      if (position >= r && (best_id < 0 || position < best_position) &&
          is_pivot_candidate(*x)) {
        best_id = id;
        best_position = position;
      }
    }
    ids.resize(kept);
    check_.work(static_cast<std::int64_t>(ids.size()) + 1);
    return best_id;
  }

  void exchange(int a, int b) {
    if (a == b) return;
    const int id_a = id_at_[static_cast<std::size_t>(a)];
    const int id_b = id_at_[static_cast<std::size_t>(b)];
    id_at_[static_cast<std::size_t>(a)] = id_b;
    id_at_[static_cast<std::size_t>(b)] = id_a;
    position_[static_cast<std::size_t>(id_a)] = b;
    position_[static_cast<std::size_t>(id_b)] = a;
  }

  // Eliminates column c from every row but the pivot row.
  void eliminate(std::int32_t c, int pivot_id) {
    std::vector<int>& ids = column_rows_[static_cast<std::size_t>(c)];
    const Row& pivot_row = rows_[static_cast<std::size_t>(pivot_id)];
    const std::uint64_t stamp = next_stamp();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const int id = ids[k];
      if (mark_[static_cast<std::size_t>(id)] == stamp) continue;
      const double* x = value_at(id, c);
      if (!x) continue;
      mark_[static_cast<std::size_t>(id)] = stamp;
      // +0.0 and -0.0 compare equal to 0.0; NaN does not.
      if (id != pivot_id && *x != 0.0) {
        check_.work(static_cast<std::int64_t>(pivot_row.size() + rows_[static_cast<std::size_t>(id)].size()) + 1);
        update(id, -*x, pivot_row, c);
        if (!value_at(id, c)) continue;  // the row no longer stores column c
      }
      ids[kept++] = id;
    }
    ids.resize(kept);
  }

  // row <- prune(row + factor * pivot_row) over the union of the stored
  // columns in ascending order: a column stored in both gets
  // row[k] + factor * pivot_row[k], one stored only in the row row[k] + 0.0,
  // one stored only in the pivot row 0.0 + factor * pivot_row[k]; the
  // product and the sum are rounded separately.  Every entry with
  // |x| <= 2^-23 is then dropped.  Columns the row gains are entered in
  // their lists.
  void update(int id, double factor, const Row& pivot_row, std::int32_t c) {
    if (dense_[static_cast<std::size_t>(id)]) {
      update_dense(*dense_[static_cast<std::size_t>(id)], id, factor, pivot_row, c);
      return;
    }
    Row& row = rows_[static_cast<std::size_t>(id)];
    const double drop = std::fabs(kDropReference) * kDropEpsilon;
    const std::size_t na = row.size(), nb = pivot_row.size();
    merged_.resize(na + nb);
    const Entry* w = row.data();
    const Entry* p = pivot_row.data();
    Entry* out = merged_.data();
    std::size_t n = 0;
    auto gain = [&](int column, double x) {
      if (!(std::fabs(x) <= drop)) {
        out[n++] = Entry(column, x);
        if (column > c && column < limit_) column_rows_[static_cast<std::size_t>(column)].push_back(id);
      }
    };
    std::size_t a = 0;
    if (clean_[static_cast<std::size_t>(id)]) {
      // Every entry of a clean row is the result of an earlier update and
      // survived its pruning: it is nonzero and not small, or a quiet NaN.
      // For such x, x + 0.0 is x and pruning keeps it, so the entries stored
      // only in the row are copied as runs and only the pivot row's columns
      // are visited.
      for (std::size_t b = 0; b < nb; ++b) {
        const int column = p[b].column;
        const std::size_t at = lower_bound_from(w, a, na, column);
        std::copy(w + a, w + at, out + n);
        n += at - a;
        a = at;
        const double product = factor * p[b].value;
        if (a < na && w[a].column == column) {
          const double x = w[a].value + product;
          if (!(std::fabs(x) <= drop)) out[n++] = Entry(column, x);
          ++a;
        } else {
          gain(column, 0.0 + product);
        }
      }
      std::copy(w + a, w + na, out + n);
      n += na - a;
    } else {
      std::size_t b = 0;
      while (a < na && b < nb) {
        const int ca = w[a].column, cb = p[b].column;
        if (ca == cb) {
          const double product = factor * p[b].value;
          const double x = w[a].value + product;
          if (!(std::fabs(x) <= drop)) out[n++] = Entry(ca, x);
          ++a;
          ++b;
        } else if (ca < cb) {
          const double x = w[a].value + 0.0;
          if (!(std::fabs(x) <= drop)) out[n++] = Entry(ca, x);
          ++a;
        } else {
          const double product = factor * p[b].value;
          gain(cb, 0.0 + product);
          ++b;
        }
      }
      for (; a < na; ++a) {
        const double x = w[a].value + 0.0;
        if (!(std::fabs(x) <= drop)) out[n++] = Entry(w[a].column, x);
      }
      for (; b < nb; ++b) {
        const double product = factor * p[b].value;
        gain(p[b].column, 0.0 + product);
      }
      clean_[static_cast<std::size_t>(id)] = 1;
    }
    merged_.resize(n);
    row.swap(merged_);
    if (n > kDenseMinimum && n > static_cast<std::size_t>(n_cols_) / kDenseFraction) to_dense(id);
  }

  // The same update on a dense row, which is always clean: only the pivot
  // row's columns are visited.
  void update_dense(DenseRow& row, int id, double factor, const Row& pivot_row, std::int32_t c) {
    const double drop = std::fabs(kDropReference) * kDropEpsilon;
    for (const Entry& e : pivot_row) {
      const std::size_t k = static_cast<std::size_t>(e.column);
      const double product = factor * e.value;
      if (row.stored[k]) {
        const double x = row.values[k] + product;
        if (!(std::fabs(x) <= drop)) {
          row.values[k] = x;
        } else {
          row.stored[k] = 0;
          --row.count;
        }
      } else {
        const double x = 0.0 + product;
        if (!(std::fabs(x) <= drop)) {
          row.values[k] = x;
          row.stored[k] = 1;
          ++row.count;
          if (e.column > c && e.column < limit_) column_rows_[k].push_back(id);
        }
      }
    }
  }

  // The stored value of row `id` in column c, or nullptr.
  const double* value_at(int id, std::int32_t c) {
    if (const DenseRow* d = dense_[static_cast<std::size_t>(id)].get())
      return d->stored[static_cast<std::size_t>(c)] ? &d->values[static_cast<std::size_t>(c)]
                                                   : nullptr;
    const Entry* e = find(rows_[static_cast<std::size_t>(id)], c);
    return e ? &e->value : nullptr;
  }

  std::size_t dense_bytes() const {
    return static_cast<std::size_t>(n_cols_) * (sizeof(double) + sizeof(unsigned char));
  }

  // Moves a clean row into a dense array when the budget allows.
  void to_dense(int id) {
    if (dense_in_use_ + dense_bytes() > kDenseBudget) return;
    Row& row = rows_[static_cast<std::size_t>(id)];
    auto d = std::make_unique<DenseRow>();
    d->values.assign(static_cast<std::size_t>(n_cols_), 0.0);
    d->stored.assign(static_cast<std::size_t>(n_cols_), 0);
    for (const Entry& e : row) {
      d->values[static_cast<std::size_t>(e.column)] = e.value;
      d->stored[static_cast<std::size_t>(e.column)] = 1;
    }
    d->count = row.size();
    Row().swap(row);
    dense_[static_cast<std::size_t>(id)] = std::move(d);
    dense_in_use_ += dense_bytes();
  }

  // Moves a dense row back into a sorted vector.
  void to_sparse(int id) {
    std::unique_ptr<DenseRow>& d = dense_[static_cast<std::size_t>(id)];
    if (!d) return;
    Row& row = rows_[static_cast<std::size_t>(id)];
    row.clear();
    row.reserve(d->count);
    for (std::size_t k = 0; k < d->stored.size(); ++k)
      if (d->stored[k]) row.emplace_back(static_cast<int>(k), d->values[k]);
    d.reset();
    dense_in_use_ -= dense_bytes();
  }

  // The first index in [from, n) whose column is not below `column` (n if
  // none), found by doubling steps from `from` and then bisection.
  static std::size_t lower_bound_from(const Entry* w, std::size_t from, std::size_t n,
                                      int column) {
    std::size_t lo = from, hi = from, step = 1;
    while (hi < n && w[hi].column < column) {
      lo = hi + 1;
      hi = lo + step;
      step <<= 1;
    }
    if (hi > n) hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + ((hi - lo) >> 1);
      if (w[mid].column < column)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  const detail::Index n_rows_;
  const detail::Index n_cols_;
  const std::int64_t limit_;  // columns 0 .. limit_ - 1 can pivot
  std::vector<Row> rows_;     // by id
  std::vector<int> position_;  // id -> row position
  std::vector<int> id_at_;     // row position -> id
  std::vector<std::vector<int>> column_rows_;  // column -> ids of rows storing it
  std::vector<std::uint64_t> mark_;           // id -> stamp of the last scan that met it
  std::vector<unsigned char> clean_;          // id -> every entry came out of an update
  std::vector<std::unique_ptr<DenseRow>> dense_;  // id -> the row, when held dense
  std::size_t dense_in_use_ = 0;                  // bytes of the dense rows
  std::uint64_t stamp_ = 0;
  Row merged_;
  detail::StopCheck check_;
};

}  // namespace

namespace core {

CsrArrays reduced_row_echelon_form(const DoubleCsr& matrix, const StopCallback& stop) {
  Elimination elimination(matrix, stop);
  elimination.run();
  return elimination.result();
}

}  // namespace core

EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix, const StopCallback& stop) {
  const bool compressed = matrix.isCompressed();
  core::CsrArrays r = core::reduced_row_echelon_form(detail::view_of(matrix), stop);
  EliminationMatrix reduced(r.rows, r.cols);
  reduced.resizeNonZeros(static_cast<detail::Index>(r.values.size()));
  std::copy(r.outer.begin(), r.outer.end(), reduced.outerIndexPtr());
  std::copy(r.inner.begin(), r.inner.end(), reduced.innerIndexPtr());
  std::copy(r.values.begin(), r.values.end(), reduced.valuePtr());
  matrix = reduced;
  if (!compressed) matrix.uncompress();
  return reduced;
}

EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix) {
  return to_reduced_row_echelon_form(matrix, StopCallback());
}

}  // namespace Dornvex

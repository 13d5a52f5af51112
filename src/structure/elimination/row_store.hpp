// The rows of the matrix under elimination, each held on its own.
//
// Rows are addressed by a stable id, the row's position in the argument.
// Exchanging two rows swaps their positions (position_of / id_at) and moves
// no entry, so everything that refers to a row by id (the column lists) stays
// valid across exchanges.
//
// A row is held in one of two representations:
//  * sparse: its stored entries in strictly ascending column order, as two
//    parallel arrays (columns, values), explicit zeros included;
//  * dense: one value per column of the matrix, 0.0 where the row stores
//    nothing.  Only clean rows (see below) are held dense, and only while
//    the dense rows together stay within a memory budget: updating a dense
//    row costs the pivot row's entries, whatever the row holds.  A dense row
//    returns to the sparse form when it becomes the pivot row; the result is
//    written from either form.
//
// A row is clean when every entry it stores came out of an update and
// survived that update's pruning; update_kernel.hpp says what follows from
// that.  Rows start unclean (the argument may store zeros and small
// entries), become clean with their first update and unclean again when
// they are divided as the pivot row.
//
// Memory.  Every row is sized to its entries: a row copied from the
// argument has room for exactly its stored entries, and a row that an
// update has written has room for at most fitted(n) = n + n/8 + 4 entries
// for its n entries (SparseRow::take).  The one buffer that updates write
// into (the driver's merged row) is the only sparse storage beyond that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace elimination {

using detail::Index;

// One row in sparse form: `size()` entries, columns strictly ascending, in
// two parallel arrays that share one allocation.
class SparseRow {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  int* columns() { return columns_; }
  const int* columns() const { return columns_; }
  double* values() { return values_; }
  const double* values() const { return values_; }
  detail::RowView<double> view() const {
    return detail::RowView<double>{columns_, values_, static_cast<Index>(size_)};
  }

  // The most room that a row of n entries written by an update keeps.
  static std::size_t fitted(std::size_t n) { return n + n / 8 + 4; }

  // Room for n entries, to be written through columns() and values() and
  // then declared with set_size.  The current entries are not kept.  Room
  // that has to grow grows to exactly n.
  void prepare(std::size_t n) {
    if (n > capacity_) allocate(n);
  }
  void set_size(std::size_t n) { size_ = n; }

  void assign(const int* columns, const double* values, std::size_t n) {
    prepare(n);
    std::copy(columns, columns + n, columns_);
    std::copy(values, values + n, values_);
    size_ = n;
  }

  // Takes the entries that an update has just written into `merged` and
  // leaves in `merged` a buffer for the next update (its entries do not
  // matter).  The buffers change hands when the merged one fits the result;
  // otherwise the entries are copied into this row's buffer, which is
  // first replaced by one of n + n/16 + 2 entries unless it fits as well.
  // Either way the row keeps room for at most fitted(n) entries.
  void take(SparseRow& merged) {
    const std::size_t n = merged.size_;
    if (merged.capacity_ <= fitted(n)) {
      swap(merged);
    } else {
      if (capacity_ < n || capacity_ > fitted(n)) allocate(n + n / 16 + 2);
      std::copy(merged.columns_, merged.columns_ + n, columns_);
      std::copy(merged.values_, merged.values_ + n, values_);
      size_ = n;
    }
    merged.size_ = 0;
  }

  // Gives the storage back.
  void release() noexcept { SparseRow().swap(*this); }

  void swap(SparseRow& other) noexcept {
    storage_.swap(other.storage_);
    std::swap(columns_, other.columns_);
    std::swap(values_, other.values_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // A new buffer of exactly `capacity` entries; the current entries are
  // lost.
  void allocate(std::size_t capacity) {
    unsigned char* bytes =
        static_cast<unsigned char*>(::operator new(capacity*(sizeof(double) + sizeof(int))));
    storage_.reset(bytes);
    values_ = reinterpret_cast<double*>(bytes);
    columns_ = reinterpret_cast<int*>(bytes + capacity * sizeof(double));
    capacity_ = capacity;
    size_ = 0;
  }

  struct Release {
    void operator()(unsigned char* p) const noexcept { ::operator delete(p); }
  };
  std::unique_ptr<unsigned char, Release> storage_;
  int* columns_ = nullptr;
  double* values_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One row in dense form: values[k] is the row's entry in column k, 0.0 where
// the row stores nothing.  Only clean rows are held dense, and a clean row
// stores no zero of either sign: every entry it stores has |x| > 2^-23 or
// is NaN, and so compares unequal to 0.0.  The row therefore stores column k
// exactly when values[k] != 0.0, and no flag per column is needed.
struct DenseRow {
  std::vector<double> values;
  std::size_t count = 0;  // the number of stored columns

  bool stores(std::size_t column) const { return values[column] != 0.0; }
};

// The stored value of a sparse row in `column`, or nullptr.  The row's
// columns ascend strictly, so this binary search finds the entry that the
// coefficient lookup reads.
inline const double* find(const SparseRow& row, int column) {
  const Index n = static_cast<Index>(row.size());
  const Index at = detail::lower_bound(row.columns(), 0, n, column);
  return at < n && row.columns()[at] == column ? row.values() + at : nullptr;
}

class RowStore {
 public:
  // A clean row holding more than 1/kDenseFraction of the columns (and more
  // than kDenseMinimum entries) is held dense while the dense rows' storage
  // stays within kDenseBudget bytes.
  static constexpr std::size_t kDenseFraction = 32;
  static constexpr std::size_t kDenseMinimum = 4;
  static constexpr std::size_t kDenseBudget = std::size_t(256) << 20;

  // Copies every row of the matrix in its canonical form: each distinct
  // stored column once, ascending, with the value that the coefficient
  // lookup reads for it.  For rows already strictly ascending that is the
  // row as stored; for the others every later read agrees with the lookup
  // on the argument.
  RowStore(const detail::CsrView<double>& matrix, detail::StopCheck& check)
      : n_cols_(matrix.cols),
        sparse_(static_cast<std::size_t>(matrix.rows)),
        dense_(static_cast<std::size_t>(matrix.rows)),
        clean_(static_cast<std::size_t>(matrix.rows), 0),
        position_(static_cast<std::size_t>(matrix.rows)),
        id_at_(static_cast<std::size_t>(matrix.rows)) {
    std::vector<int> scratch;
    for (Index i = 0; i < matrix.rows; ++i) {
      const detail::RowView<double> stored = matrix.row(i);
      SparseRow& row = sparse_[static_cast<std::size_t>(i)];
      if (stored.canonical()) {
        row.assign(stored.columns, stored.values, static_cast<std::size_t>(stored.size));
      } else {
        row.prepare(static_cast<std::size_t>(stored.size));
        std::size_t n = 0;
        detail::for_each_looked_up(stored, scratch, [&](int column, double value) {
          row.columns()[n] = column;
          row.values()[n] = value;
          ++n;
        });
        row.set_size(n);
      }
      check.work(stored.size + 1);
    }
    for (std::size_t id = 0; id < position_.size(); ++id)
      position_[id] = id_at_[id] = static_cast<int>(id);
  }

  std::size_t rows() const { return sparse_.size(); }

  int id_at(int position) const { return id_at_[static_cast<std::size_t>(position)]; }
  int position_of(int id) const { return position_[static_cast<std::size_t>(id)]; }

  // Exchanges the rows at positions a and b.
  void exchange(int a, int b) {
    if (a == b) return;
    const int id_a = id_at(a);
    const int id_b = id_at(b);
    id_at_[static_cast<std::size_t>(a)] = id_b;
    id_at_[static_cast<std::size_t>(b)] = id_a;
    position_[static_cast<std::size_t>(id_a)] = b;
    position_[static_cast<std::size_t>(id_b)] = a;
  }

  // The stored value of row `id` in `column`, or nullptr when the row does
  // not store that column (it then reads 0.0).
  const double* value_at(int id, int column) const {
    if (const DenseRow* d = dense_row(id))
      return d->stores(static_cast<std::size_t>(column))
                 ? &d->values[static_cast<std::size_t>(column)]
                 : nullptr;
    return find(sparse_[static_cast<std::size_t>(id)], column);
  }

  // The number of entries that row `id` stores, in either form.
  std::size_t size(int id) const {
    if (const DenseRow* d = dense_row(id)) return d->count;
    return sparse_[static_cast<std::size_t>(id)].size();
  }

  // The row in dense form, or nullptr when it is held sparse.
  DenseRow* dense_row(int id) { return dense_[static_cast<std::size_t>(id)].get(); }
  const DenseRow* dense_row(int id) const { return dense_[static_cast<std::size_t>(id)].get(); }
  // The row in sparse form; empty (and meaningless) while it is held dense.
  SparseRow& sparse_row(int id) { return sparse_[static_cast<std::size_t>(id)]; }
  const SparseRow& sparse_row(int id) const { return sparse_[static_cast<std::size_t>(id)]; }

  bool clean(int id) const { return clean_[static_cast<std::size_t>(id)] != 0; }
  void set_clean(int id, bool clean) { clean_[static_cast<std::size_t>(id)] = clean ? 1 : 0; }

  // Moves a clean sparse row into dense form when it holds a sizeable share
  // of the columns and the budget allows.
  void consider_dense(int id, detail::StopCheck& check) {
    const SparseRow& row = sparse_row(id);
    const std::size_t n = row.size();
    if (!(n > kDenseMinimum && n > static_cast<std::size_t>(n_cols_) / kDenseFraction)) return;
    if (dense_in_use_ + dense_bytes() > kDenseBudget) return;
    auto d = std::make_unique<DenseRow>();
    d->values.assign(static_cast<std::size_t>(n_cols_), 0.0);
    for (std::size_t k = 0; k < n; ++k)
      d->values[static_cast<std::size_t>(row.columns()[k])] = row.values()[k];
    d->count = n;
    sparse_row(id).release();
    dense_[static_cast<std::size_t>(id)] = std::move(d);
    dense_in_use_ += dense_bytes();
    check.work(n_cols_);
  }

  // Moves a dense row back into sparse form (nothing for a sparse row).
  void make_sparse(int id, detail::StopCheck& check) {
    std::unique_ptr<DenseRow>& d = dense_[static_cast<std::size_t>(id)];
    if (!d) return;
    SparseRow& row = sparse_row(id);
    row.prepare(d->count);
    row.set_size(write_dense(*d, row.columns(), row.values()));
    d.reset();
    dense_in_use_ -= dense_bytes();
    check.work(n_cols_);
  }

  // Writes the stored entries of a dense row, ascending, to the arrays and
  // returns their number (the row's count).
  static std::size_t write_dense(const DenseRow& d, int* columns, double* values) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < d.values.size(); ++k)
      if (d.stores(k)) {
        columns[n] = static_cast<int>(k);
        values[n] = d.values[k];
        ++n;
      }
    return n;
  }

  // Gives the storage of row `id` back, in either form; the row then reads
  // as empty.
  void release(int id) {
    std::unique_ptr<DenseRow>& d = dense_[static_cast<std::size_t>(id)];
    if (d) {
      d.reset();
      dense_in_use_ -= dense_bytes();
    }
    sparse_row(id).release();
  }

 private:
  std::size_t dense_bytes() const { return static_cast<std::size_t>(n_cols_) * sizeof(double); }

  const Index n_cols_;
  std::vector<SparseRow> sparse_;                 // id -> the row, when held sparse
  std::vector<std::unique_ptr<DenseRow>> dense_;  // id -> the row, when held dense
  std::vector<unsigned char> clean_;              // id -> every entry came out of an update
  std::vector<int> position_;                     // id -> position
  std::vector<int> id_at_;                        // position -> id
  std::size_t dense_in_use_ = 0;                  // bytes held by the dense rows
};

}  // namespace elimination
}  // namespace Dornvex

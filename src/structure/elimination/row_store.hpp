// The rows of the matrix under elimination, each held on its own.
//
// Rows are addressed by a stable id, the row's position in the argument.
// Exchanging two rows swaps their positions (position_of / id_at) and moves
// no entry, so everything that refers to a row by id (the column lists) stays
// valid across exchanges.
//
// A row is held in one of three forms:
//  * sparse (SparseRow, sparse_row.hpp): its stored entries in strictly
//    ascending column order, as two parallel arrays (columns, values),
//    explicit zeros included;
//  * dense (DenseRow): one value per column of the matrix;
//  * hashed (HashedRow, hashed_row.hpp): its entries in a hash table keyed
//    by column.
// Only long clean rows (see below) are dense or hashed: an update of a
// sparse row rewrites the whole row, while one of a dense or hashed row
// costs the pivot row's entries, however long the row.  A dense row is the
// fastest to update and costs 8 bytes per column of the matrix, a hashed
// row about 22 bytes per entry, so long rows are held dense while the dense
// rows stay within a budget (EliminationForms) and hashed beyond it.  A
// dense or hashed row returns to the sparse form when it becomes the pivot
// row; the result is written from any form.
//
// A row is clean when every entry it stores came out of an update and
// survived that update's pruning; update_kernel.hpp says what follows from
// that.  Rows start unclean (the argument may store zeros and small
// entries), become clean with their first update and unclean again when
// they are divided as the pivot row.
//
// Memory.  Every sparse row is sized to its entries: a row copied from the
// argument has room for exactly its stored entries, and a row that an
// update has written has room for at most fitted(n) = n + n/8 + 4 entries
// for its n entries (SparseRow::take).  A hashed row has between 5/4 and 5
// slots of 12 bytes per entry, 9/5 after each rebuild.  The one buffer
// that the sparse updates write into (the driver's merged row) is the only
// row storage beyond that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "structure/elimination/hashed_row.hpp"
#include "structure/elimination/sparse_row.hpp"
#include "structure/reduced_row_echelon_form.hpp"

namespace Dornvex {
namespace elimination {

using detail::Index;

// One row in dense form: values[k] is the row's entry in column k, +0.0
// where the row stores nothing.  Only clean rows are held dense, and a clean
// row stores no zero (hashed_row.hpp): the row stores column k exactly when
// values[k] != 0.0.
struct DenseRow {
  std::vector<double, detail::ReturningAllocator<double>> values;
  std::size_t count = 0;  // the number of stored columns
};

class RowStore {
 public:
  // Copies every row of the matrix in its canonical form: each distinct
  // stored column once, ascending, with the value that the coefficient
  // lookup reads for it.  For rows already strictly ascending that is the
  // row as stored; for the others every later read agrees with the lookup
  // on the argument.
  RowStore(const detail::CsrView<double>& matrix, const core::EliminationForms& forms,
           detail::StopCheck& check)
      : forms_(forms),
        n_cols_(matrix.cols),
        long_from_(long_from(forms, static_cast<std::size_t>(matrix.cols))),
        sparse_(static_cast<std::size_t>(matrix.rows)),
        dense_(static_cast<std::size_t>(matrix.rows)),
        hashed_(static_cast<std::size_t>(matrix.rows)),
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
      stored_ += row.size();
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

  // Whether row `id` stores `column` (if not, it reads 0.0 there), and the
  // stored value.
  bool value_at(int id, int column, double& value) const {
    if (const DenseRow* d = dense_row(id)) {
      value = d->values[static_cast<std::size_t>(column)];
      return value != 0.0;
    }
    if (const HashedRow* h = hashed_row(id)) return h->find(column, value);
    const double* x = find(sparse_[static_cast<std::size_t>(id)], column);
    if (x) value = *x;
    return x != nullptr;
  }

  // The number of entries that row `id` stores, in any form.
  std::size_t size(int id) const {
    if (const DenseRow* d = dense_row(id)) return d->count;
    if (const HashedRow* h = hashed_row(id)) return h->size();
    return sparse_[static_cast<std::size_t>(id)].size();
  }
  // Row id has gone from `before` to `after` entries.
  void resized(std::size_t before, std::size_t after) {
    stored_ = stored_ - before + after;
    note_footprint();
  }

  // The most bytes that the rows have held at once, roughly: 12 per stored
  // entry, and the dense rows.
  std::size_t most_bytes() const { return most_bytes_; }

  // The row in dense form, or nullptr.
  DenseRow* dense_row(int id) { return dense_[static_cast<std::size_t>(id)].get(); }
  const DenseRow* dense_row(int id) const { return dense_[static_cast<std::size_t>(id)].get(); }
  // The row in hashed form, or nullptr.
  HashedRow* hashed_row(int id) { return hashed_[static_cast<std::size_t>(id)].get(); }
  const HashedRow* hashed_row(int id) const { return hashed_[static_cast<std::size_t>(id)].get(); }
  // The row in sparse form; empty (and meaningless) while it is held dense
  // or hashed.
  SparseRow& sparse_row(int id) { return sparse_[static_cast<std::size_t>(id)]; }
  const SparseRow& sparse_row(int id) const { return sparse_[static_cast<std::size_t>(id)]; }

  bool clean(int id) const { return clean_[static_cast<std::size_t>(id)] != 0; }
  void set_clean(int id, bool clean) { clean_[static_cast<std::size_t>(id)] = clean ? 1 : 0; }

  // After an update of a clean row: a long sparse row becomes dense or
  // hashed, a hashed row dense when the budget has room for it.
  void consider_form(int id, detail::StopCheck& check) {
    if (dense_row(id)) return;
    HashedRow* h = hashed_row(id);
    const std::size_t n = h ? h->size() : sparse_row(id).size();
    if (n < long_from_) return;
    if (dense_room()) {
      auto d = std::make_unique<DenseRow>();
      d->values.assign(static_cast<std::size_t>(n_cols_), 0.0);
      if (h) {
        h->for_each([&](int column, double x) { d->values[static_cast<std::size_t>(column)] = x; });
        check.work(static_cast<std::int64_t>(h->slots()));
        hashed_[static_cast<std::size_t>(id)].reset();
      } else {
        const SparseRow& row = sparse_row(id);
        for (std::size_t k = 0; k < n; ++k)
          d->values[static_cast<std::size_t>(row.columns()[k])] = row.values()[k];
        sparse_row(id).release();
      }
      d->count = n;
      dense_[static_cast<std::size_t>(id)] = std::move(d);
      dense_in_use_ += dense_bytes();
      note_footprint();
      check.work(n_cols_);
    } else if (!h) {
      hashed_[static_cast<std::size_t>(id)] = std::make_unique<HashedRow>(sparse_row(id));
      sparse_row(id).release();
      check.work(static_cast<std::int64_t>(n));
    }
  }

  // Moves a dense or hashed row back into sparse form.
  void make_sparse(int id, detail::StopCheck& check) {
    if (!dense_row(id) && !hashed_row(id)) return;
    SparseRow& row = sparse_row(id);
    row.prepare(size(id));
    row.set_size(write(id, row.columns(), row.values(), check));
    release_long(id);
  }

  // Writes the entries of row `id`, ascending, to the arrays (room for
  // size(id) entries) and returns their number.
  std::size_t write(int id, int* columns, double* values, detail::StopCheck& check) const {
    if (const DenseRow* d = dense_row(id)) {
      std::size_t n = 0;
      for (std::size_t k = 0; k < d->values.size(); ++k)
        if (d->values[k] != 0.0) {
          columns[n] = static_cast<int>(k);
          values[n] = d->values[k];
          ++n;
        }
      check.work(n_cols_);
      return n;
    }
    if (const HashedRow* h = hashed_row(id)) {
      check.work(static_cast<std::int64_t>(h->slots() + h->size()));
      return h->write_sorted(columns, values);
    }
    const SparseRow& row = sparse_row(id);
    std::copy(row.columns(), row.columns() + row.size(), columns);
    std::copy(row.values(), row.values() + row.size(), values);
    check.work(static_cast<std::int64_t>(row.size()) + 1);
    return row.size();
  }

  // Calls f(column, entry) for every entry of row `id` in a column from
  // `from` on (and perhaps for others), in no particular order, and returns
  // the work done.
  template <typename F>
  std::int64_t for_each_entry(int id, int from, F&& f) const {
    if (const DenseRow* d = dense_row(id)) {
      for (std::size_t k = static_cast<std::size_t>(from); k < d->values.size(); ++k)
        if (d->values[k] != 0.0) f(static_cast<int>(k), d->values[k]);
      return n_cols_ - from;
    }
    if (const HashedRow* h = hashed_row(id)) {
      h->for_each(f);
      return static_cast<std::int64_t>(h->slots());
    }
    const SparseRow& row = sparse_row(id);
    const Index n = static_cast<Index>(row.size());
    const Index at = detail::lower_bound(row.columns(), 0, n, from);
    for (Index k = at; k < n; ++k) f(row.columns()[k], row.values()[k]);
    return n - at + 1;
  }

  // The number of entries that all rows store together.
  std::size_t stored() const { return stored_; }

  // Gives the storage of row `id` back, in any form; the row then reads as
  // empty.
  void release(int id) {
    release_long(id);
    sparse_row(id).release();
  }

 private:
  // More than long_minimum entries and more than 1/long_fraction of the
  // columns (a long_minimum of SIZE_MAX: never).
  static std::size_t long_from(const core::EliminationForms& forms, std::size_t cols) {
    const std::size_t most_short = std::max(forms.long_minimum, cols / forms.long_fraction);
    return most_short == std::numeric_limits<std::size_t>::max() ? most_short : most_short + 1;
  }
  void note_footprint() {
    most_bytes_ = std::max(most_bytes_, stored_ * (sizeof(double) + sizeof(int)) + dense_in_use_);
  }
  std::size_t dense_bytes() const { return static_cast<std::size_t>(n_cols_) * sizeof(double); }
  // Whether one more dense row stays within the budget.
  bool dense_room() const {
    const double sparse_bytes = static_cast<double>(stored_) * (sizeof(double) + sizeof(int));
    const double budget =
        static_cast<double>(forms_.dense_allowance) + forms_.dense_share * sparse_bytes;
    return static_cast<double>(dense_in_use_ + dense_bytes()) <= budget;
  }
  void release_long(int id) {
    std::unique_ptr<DenseRow>& d = dense_[static_cast<std::size_t>(id)];
    if (d) {
      d.reset();
      dense_in_use_ -= dense_bytes();
    }
    hashed_[static_cast<std::size_t>(id)].reset();
  }

  const core::EliminationForms forms_;
  const Index n_cols_;
  const std::size_t long_from_;                     // a clean row of this many entries is long
  std::vector<SparseRow> sparse_;                   // id -> the row, when held sparse
  std::vector<std::unique_ptr<DenseRow>> dense_;    // id -> the row, when held dense
  std::vector<std::unique_ptr<HashedRow>> hashed_;  // id -> the row, when hashed
  std::vector<unsigned char> clean_;                // id -> every entry came out of an update
  std::vector<int> position_;                       // id -> position
  std::vector<int> id_at_;                          // position -> id
  std::size_t dense_in_use_ = 0;                    // bytes held by the dense rows
  std::size_t stored_ = 0;                          // entries stored by all rows
  std::size_t most_bytes_ = 0;                      // see most_bytes()
};

}  // namespace elimination
}  // namespace Dornvex

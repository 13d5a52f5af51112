// One row of the elimination in sparse form, and the entry lookup in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/memory.hpp"
#include "common/sparse_rows.hpp"

namespace Dornvex {
namespace elimination {

using detail::Index;

// One row in sparse form: `size()` entries, columns strictly ascending, in
// two parallel arrays that share one allocation (the values first).
class SparseRow {
 public:
  SparseRow() = default;
  SparseRow(SparseRow&& other) noexcept { swap(other); }
  SparseRow& operator=(SparseRow&& other) noexcept {
    SparseRow(std::move(other)).swap(*this);
    return *this;
  }
  ~SparseRow() { detail::free_block(values_, bytes(capacity_)); }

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
  // matter).  The entries are copied into this row's buffer when that has
  // room for them and not more than fitted(n); otherwise the buffers change
  // hands when the merged one fits that way; otherwise the row gets a
  // buffer of n + n/16 + 2 entries.  Either way the row keeps room for at
  // most fitted(n) entries, and the merged buffer, which only grows, rarely
  // has to.
  void take(SparseRow& merged) {
    const std::size_t n = merged.size_;
    const bool fits = capacity_ >= n && capacity_ <= fitted(n);
    if (!fits && merged.capacity_ <= fitted(n)) {
      swap(merged);
    } else {
      if (!fits) allocate(n + n / 16 + 2);
      std::copy(merged.columns_, merged.columns_ + n, columns_);
      std::copy(merged.values_, merged.values_ + n, values_);
      size_ = n;
    }
    merged.size_ = 0;
  }

  // Gives the storage back.
  void release() noexcept { SparseRow().swap(*this); }

  void swap(SparseRow& other) noexcept {
    std::swap(columns_, other.columns_);
    std::swap(values_, other.values_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // A new buffer of exactly `capacity` entries; the current entries are
  // lost.
  static std::size_t bytes(std::size_t capacity) {
    return capacity * (sizeof(double) + sizeof(int));
  }

  void allocate(std::size_t capacity) {
    unsigned char* block = static_cast<unsigned char*>(detail::allocate_block(bytes(capacity)));
    detail::free_block(values_, bytes(capacity_));
    values_ = reinterpret_cast<double*>(block);
    columns_ = reinterpret_cast<int*>(block + capacity * sizeof(double));
    capacity_ = capacity;
    size_ = 0;
  }

  int* columns_ = nullptr;
  double* values_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The stored value of a sparse row in `column`, or nullptr.  The row's
// columns ascend strictly, so this binary search finds the entry that the
// coefficient lookup reads.
inline const double* find(const SparseRow& row, int column) {
  const Index n = static_cast<Index>(row.size());
  const Index at = detail::lower_bound(row.columns(), 0, n, column);
  return at < n && row.columns()[at] == column ? row.values() + at : nullptr;
}

}  // namespace elimination
}  // namespace Dornvex

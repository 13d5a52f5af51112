// One long row of the elimination as a hash table of its entries.
//
// A slot holds a column (or kEmpty) and a value, packed in 12 bytes so that
// one memory access fetches both.  A column's home slot is its Fibonacci
// hash mapped onto the table; a column that finds its home taken goes to
// the next free slot (linear probing), and removing an entry moves the
// entries behind it in its run back so that no probe stops early (backward
// shift: no slot is ever marked deleted).  The table is rebuilt with 9/5
// slots per entry when an insertion would take more than 4/5 of the slots,
// and when an update leaves fewer than 1/5 of them taken; in between it has
// between 5/4 and 5 slots per entry.  Only the set of (column, value) pairs
// is held: the order of the slots means nothing, and the way out
// (write_sorted) sorts by column.
//
// Only clean rows are hashed (row_store.hpp), and a clean row stores no
// zero of either sign: every entry it stores has |x| > 2^-23 or is NaN, and
// so compares unequal to 0.0.  A free slot holds +0.0 as its value, so that
// value(probe(k)) reads the row's entry in column k, +0.0 where the row does
// not store k, exactly as the coefficient lookup reads it; the update adds
// to it without asking which case it is (update_kernel.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/memory.hpp"
#include "structure/elimination/sparse_row.hpp"

namespace Dornvex {
namespace elimination {

class HashedRow {
 public:
  static constexpr int kEmpty = -1;

  // The table of the entries of a sparse row.
  explicit HashedRow(const SparseRow& row) {
    rebuild(row.size());
    for (std::size_t k = 0; k < row.size(); ++k)
      put(probe(row.columns()[k]), row.columns()[k], row.values()[k]);
    count_ = row.size();
  }
  ~HashedRow() { detail::free_block(slots_, bytes(capacity_)); }
  HashedRow(const HashedRow&) = delete;
  HashedRow& operator=(const HashedRow&) = delete;

  // The number of entries, and of slots.
  std::size_t size() const { return count_; }
  std::size_t slots() const { return capacity_; }

  // The slot that holds `column`, or the free slot where it would go.
  std::size_t probe(int column) const {
    std::size_t s = home(column);
    for (;;) {
      const int key = key_at(s);
      if (key == column || key == kEmpty) return s;
      s = next(s);
    }
  }
  // The value in a slot that probe gave: the entry, or +0.0 when the row
  // does not store the column.
  double value(std::size_t slot) const {
    double v;
    std::memcpy(&v, slots_ + slot * kSlot + sizeof(int), sizeof v);
    return v;
  }

  // Whether the row stores `column`, and its entry there.
  bool find(int column, double& v) const {
    v = value(probe(column));
    return v != 0.0;
  }

  // Stores `column`, which the row does not store, with the entry x (which
  // survives pruning, so is not zero) in the free slot that probe gave.
  void insert(std::size_t slot, int column, double x) {
    if (5 * (count_ + 1) > 4 * capacity_) {
      rebuild(count_ + 1);
      slot = probe(column);
    }
    put(slot, column, x);
    ++count_;
  }
  // Replaces the entry in `slot`.
  void replace(std::size_t slot, double x) { put_value(slot, x); }
  // Removes the entry in `slot`.
  void remove(std::size_t slot) {
    std::size_t hole = slot;
    for (std::size_t s = next(hole);; s = next(s)) {
      const int key = key_at(s);
      if (key == kEmpty) break;
      // The entry in s stays unless its home lies cyclically outside
      // (hole, s], where a probe for it would now meet the hole first.
      const std::size_t h = home(key);
      const bool stays = hole < s ? (hole < h && h <= s) : (hole < h || h <= s);
      if (stays) continue;
      std::memcpy(slots_ + hole * kSlot, slots_ + s * kSlot, kSlot);
      hole = s;
    }
    put(hole, kEmpty, 0.0);
    --count_;
  }

  // After an update: a table of which fewer than 1/5 of the slots are taken
  // is rebuilt smaller.
  void fit() {
    if (capacity_ > kMinimumSlots && 5 * count_ < capacity_) rebuild(count_);
  }

  // Calls f(column, entry) for every entry, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t s = 0; s < capacity_; ++s) {
      const int key = key_at(s);
      if (key != kEmpty) f(key, value(s));
    }
  }

  // Writes the entries to the arrays, by ascending column, and returns
  // their number.  The pairs (column, slot) are sorted by column with a
  // radix sort of 11-bit digits (the columns are distinct and not
  // negative), and the values then read from their slots.
  std::size_t write_sorted(int* columns, double* values) const {
    std::vector<std::uint64_t> keys, spare;
    keys.reserve(count_);
    std::uint64_t high = 0;
    for (std::size_t s = 0; s < capacity_; ++s) {
      const int key = key_at(s);
      if (key == kEmpty) continue;
      keys.push_back(static_cast<std::uint64_t>(key) << 32 | s);
      high = std::max(high, static_cast<std::uint64_t>(key));
    }
    spare.resize(keys.size());
    constexpr int kDigit = 11;
    constexpr std::uint64_t kMask = (std::uint64_t(1) << kDigit) - 1;
    for (int shift = 0; shift < 32 && (high >> shift) != 0; shift += kDigit) {
      std::size_t start[kMask + 2] = {};
      for (const std::uint64_t k : keys) ++start[((k >> (32 + shift)) & kMask) + 1];
      for (std::size_t d = 1; d <= kMask + 1; ++d) start[d] += start[d - 1];
      for (const std::uint64_t k : keys) spare[start[(k >> (32 + shift)) & kMask]++] = k;
      keys.swap(spare);
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
      columns[k] = static_cast<int>(keys[k] >> 32);
      values[k] = value(static_cast<std::size_t>(keys[k] & 0xffffffffu));
    }
    return keys.size();
  }

 private:
  static constexpr std::size_t kSlot = sizeof(int) + sizeof(double);
  static constexpr std::size_t kMinimumSlots = 16;
  static std::size_t bytes(std::size_t slots) { return slots * kSlot; }

  int key_at(std::size_t s) const {
    int key;
    std::memcpy(&key, slots_ + s * kSlot, sizeof key);
    return key;
  }
  void put_value(std::size_t s, double v) {
    std::memcpy(slots_ + s * kSlot + sizeof(int), &v, sizeof v);
  }
  void put(std::size_t s, int key, double v) {
    std::memcpy(slots_ + s * kSlot, &key, sizeof key);
    put_value(s, v);
  }
  std::size_t next(std::size_t s) const { return s + 1 == capacity_ ? 0 : s + 1; }
  std::size_t home(int column) const {
    const std::uint32_t h = static_cast<std::uint32_t>(column) * 0x9E3779B1u;
    return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * capacity_) >> 32);
  }

  // A new table of 9/5 slots per entry for n entries (at least
  // kMinimumSlots), holding the current entries.
  void rebuild(std::size_t n) {
    const std::size_t capacity = std::max(kMinimumSlots, n + 4 * n / 5 + 1);
    unsigned char* old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = static_cast<unsigned char*>(detail::allocate_block(bytes(capacity)));
    capacity_ = capacity;
    for (std::size_t s = 0; s < capacity; ++s) put(s, kEmpty, 0.0);
    for (std::size_t s = 0; s < old_capacity; ++s) {
      int key;
      std::memcpy(&key, old + s * kSlot, sizeof key);
      if (key != kEmpty) std::memcpy(slots_ + probe(key) * kSlot, old + s * kSlot, kSlot);
    }
    detail::free_block(old, bytes(old_capacity));
  }

  unsigned char* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

}  // namespace elimination
}  // namespace Dornvex

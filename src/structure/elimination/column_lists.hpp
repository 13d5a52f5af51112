// For every column that can still pivot, the ids of the rows that store an
// entry in it.
//
// Invariant: while the elimination works on column c, the list of every
// column k with c <= k < limit holds the id of every row that stores k.  It
// is built from the copied rows, and a row comes to store a new column only
// through an update, which reports each column it gains (gained() of the
// update's tracking).  During the elimination of column c no row gains c
// itself: only rows that store c are updated.  Columns left of c are never
// scanned again, so rows that gain them are not entered.
//
// The lists are purged lazily.  A row that loses a column (by pruning) keeps
// its id in that column's list, and a row that loses a column and gains it
// again is entered twice.  A scan meets such ids, skips them and drops them
// from the list, so every list shrinks back to the rows that store the
// column each time it is scanned, and the cost of the stale ids is paid
// once.  The updates report the columns that rows lose (lost()), and once
// the stale ids are more than a third of all ids and than a quarter of the
// stored entries (and more than EliminationForms::tidy_minimum), the lists
// are built afresh from the rows between two pivot steps (tidy), which
// drops them all at once: in a network matrix, where eliminations cancel
// entries exactly, stale ids would otherwise come to outnumber the live
// ones.  Building the lists frees and allocates many blocks, so the free
// memory of the heap is then given back to the system.
//
// The search moves past a column for good (it is never scanned again), and
// the list of that column is then given back (release); when the
// elimination ends, all of them are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/stop.hpp"
#include "structure/elimination/row_store.hpp"
#include "structure/reduced_row_echelon_form.hpp"

namespace Dornvex {
namespace elimination {

class ColumnLists {
 public:
  // Lists for the columns 0 .. limit - 1 of the rows as `rows` holds them.
  ColumnLists(const RowStore& rows, std::int64_t limit, const core::EliminationForms& forms,
              detail::StopCheck& check)
      : tidy_minimum_(forms.tidy_minimum),
        tidy_listed_(forms.tidy_listed_share),
        tidy_stored_(forms.tidy_stored_share),
        lists_(limit > 0 ? static_cast<std::size_t>(limit) : 0),
        seen_(rows.rows(), 0) {
    build(rows, 0, check);
  }

  // Enters row `id`, which has come to store `column`.
  void add(int column, int id) {
    List& list = lists_[static_cast<std::size_t>(column)];
    if (list.size == list.room) grow(list);
    // grow() gives room for at least four more ids, so `ids` is not null.
    list.ids[list.size++] = id;  // NOLINT(clang-analyzer-core.NullDereference)
    ++listed_;
  }

  // A row has stopped storing a column whose list has yet to be scanned:
  // its id has gone stale there.
  void lost() { ++lost_; }

  // Gives back the list of a column that is never scanned again.
  void release(int column) {
    List& list = lists_[static_cast<std::size_t>(column)];
    listed_ -= list.size;
    resize(list, 0);
  }

  // Gives back every list.
  void release_all() {
    std::vector<List>().swap(lists_);
    std::vector<std::uint32_t>().swap(seen_);
    listed_ = 0;
  }

  // Between two pivot steps, with the list of every column left of `from`
  // given back: builds the lists afresh when the stale ids are many (see
  // above).
  void tidy(const RowStore& rows, int from, detail::StopCheck& check) {
    const double lost = static_cast<double>(lost_);
    if (lost_ <= tidy_minimum_ || lost <= tidy_listed_ * static_cast<double>(listed_) ||
        lost <= tidy_stored_ * static_cast<double>(rows.stored()))
      return;
    build(rows, static_cast<std::size_t>(from), check);
    detail::return_free_memory();
  }

  // Calls visit(id) for every id in the list of `column`, stale ones and
  // repeats included, in list order.  Counts one step per listed id, and
  // one for the scan.
  template <typename Visit>
  void for_each_listed(int column, detail::StopCheck& check, Visit&& visit) const {
    const List& list = lists_[static_cast<std::size_t>(column)];
    check.work(1);
    for (std::size_t k = 0; k < list.size;) {
      const std::size_t end = std::min<std::size_t>(list.size, k + kBlock);
      check.work(static_cast<std::int64_t>(end - k));
      for (; k < end; ++k) visit(list.ids[k]);
    }
  }

  // Calls visit(id, value) once for every row that stores `column`, with the
  // stored value, in list order.  visit returns whether the row still stores
  // the column afterwards; rows for which it returns false are dropped from
  // the list.  visit may add rows to the lists of other columns, never to
  // this one.  Counts one step per listed id, and one for the scan.
  template <typename Visit>
  void scan(int column, const RowStore& rows, detail::StopCheck& check, Visit&& visit) {
    List& list = lists_[static_cast<std::size_t>(column)];
    int* ids = list.ids;
    if (++stamp_ == 0) {  // after 2^32 - 1 scans: the stamps start again
      std::fill(seen_.begin(), seen_.end(), 0u);
      stamp_ = 1;
    }
    const std::uint32_t stamp = stamp_;
    std::size_t kept = 0;
    check.work(1);
    for (std::size_t k = 0; k < list.size;) {
      const std::size_t end = std::min<std::size_t>(list.size, k + kBlock);
      check.work(static_cast<std::int64_t>(end - k));
      for (; k < end; ++k) {
        const int id = ids[k];
        std::uint32_t& seen = seen_[static_cast<std::size_t>(id)];
        if (seen == stamp) continue;  // a repeat
        double x;
        if (!rows.value_at(id, column, x)) continue;  // pruned from the column since it was entered
        seen = stamp;
        if (visit(id, x)) ids[kept++] = id;
      }
    }
    listed_ -= list.size - kept;
    list.size = static_cast<std::uint32_t>(kept);
  }

 private:
  // The ids of one column: `size` of them in room for `room`.
  struct List {
    int* ids = nullptr;
    std::uint32_t size = 0;
    std::uint32_t room = 0;

    List() = default;
    List(List&& other) noexcept
        : ids(std::exchange(other.ids, nullptr)),
          size(std::exchange(other.size, 0u)),
          room(std::exchange(other.room, 0u)) {}
    List& operator=(List&&) = delete;
    ~List() { detail::free_block(ids, room * sizeof(int)); }
  };

  // Ids scanned between two counts of work.
  static constexpr std::size_t kBlock = 1024;

  // Gives the list room for `room` ids, keeping the first min(size, room).
  static void resize(List& list, std::size_t room) {
    if (room > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("a column list has grown beyond 2^32 ids");
    int* ids = nullptr;
    std::size_t kept = 0;
    if (room > 0) {
      ids = static_cast<int*>(detail::allocate_block(room * sizeof(int)));
      kept = std::min<std::size_t>(list.size, room);
      std::copy(list.ids, list.ids + kept, ids);
    }
    detail::free_block(list.ids, list.room * sizeof(int));
    list.ids = ids;
    list.size = static_cast<std::uint32_t>(kept);
    list.room = static_cast<std::uint32_t>(room);
  }
  // A full list grows by a quarter.
  static void grow(List& list) { resize(list, std::size_t(list.room) + list.room / 4 + 4); }

  // The lists of the columns from .. end, from the rows.  The first time
  // the ids of each list are counted first and the list given room for an
  // eighth more.  Afterwards every list already has room for its ids: it
  // holds every row that stores its column (the invariant above), and the
  // new list holds each of them once and nothing else.  It is filled in
  // place, and given room for an eighth more only if it has more than a
  // quarter more.
  void build(const RowStore& rows, std::size_t from, detail::StopCheck& check) {
    const std::size_t end = lists_.size();
    lost_ = 0;
    if (from >= end) return;
    auto in_range = [&](int column) {
      return static_cast<std::size_t>(column) >= from && static_cast<std::size_t>(column) < end;
    };
    const int first = static_cast<int>(from);
    auto fill = [&] {
      for (std::size_t id = 0; id < rows.rows(); ++id)
        check.work(rows.for_each_entry(static_cast<int>(id), first, [&](int column, double) {
          if (in_range(column)) {
            List& list = lists_[static_cast<std::size_t>(column)];
            if (list.size == list.room) grow(list);  // never, while the invariant holds
            list.ids[list.size++] = static_cast<int>(id);
          }
        }));
    };
    for (std::size_t k = from; k < end; ++k) {
      listed_ -= lists_[k].size;
      lists_[k].size = 0;
    }
    if (!built_) {
      for (std::size_t id = 0; id < rows.rows(); ++id)
        check.work(rows.for_each_entry(static_cast<int>(id), first, [&](int column, double) {
          if (in_range(column)) ++lists_[static_cast<std::size_t>(column)].size;
        }));
      for (std::size_t k = from; k < end; ++k) {
        List& list = lists_[k];
        const std::size_t n = list.size;
        list.size = 0;
        if (n > 0) resize(list, n + n / 8 + 2);
      }
      built_ = true;
      fill();
    } else {
      fill();
      for (std::size_t k = from; k < end; ++k) {
        List& list = lists_[k];
        const std::size_t n = list.size;
        if (list.room > n + n / 4 + 8) resize(list, n ? n + n / 8 + 2 : 0);
      }
    }
    for (std::size_t k = from; k < end; ++k) listed_ += lists_[k].size;
  }

  const std::size_t tidy_minimum_;
  const double tidy_listed_, tidy_stored_;
  std::vector<List> lists_;          // column -> ids of rows storing it
  std::size_t listed_ = 0;           // ids in all lists
  std::size_t lost_ = 0;             // ids gone stale since the lists were built
  bool built_ = false;               // whether the lists have been built once
  std::vector<std::uint32_t> seen_;  // id -> the last scan that met it
  std::uint32_t stamp_ = 0;
};

}  // namespace elimination
}  // namespace Dornvex

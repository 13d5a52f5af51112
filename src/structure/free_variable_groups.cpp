// Groups of rows and columns that hang together through the matrix.
//
// The group started at row s is the smallest row set R and column set C with
// s in R, every column stored in a row of R in C (whatever value is stored
// there), and every row whose looked-up coefficient at a column of C is
// nonzero in R.  The two links differ on stored zeros: a stored zero brings
// its column into the group of its row, but no row enters a group through a
// column where it stores a zero.
//
// Rows are reached through a column-oriented index built once: for each
// column, the rows whose looked-up coefficient there is nonzero.  Each group
// is gathered breadth first with its own row list as the work list, so a
// group of any size needs no recursion.  Membership in the group under
// construction is a stamp per row and per column (the group's number), which
// keeps a row that an earlier group already holds available to a later
// group; the closure does not depend on the order of exploration.
//
// The lists of a group are emitted in ascending order.  Most groups hold only
// rows and columns that no earlier group took: those are filled by one final
// ascending pass over all rows and all columns, which keeps the whole
// analysis linear in stored entries plus rows plus columns.  The other groups
// (possible only through stored zeros or rows whose columns do not ascend
// strictly) sort their own lists, at a cost in proportion to their size.
#include <algorithm>
#include <cstdint>

#include "dornvex/dornvex.hpp"
#include "structure/coefficient_lookup.hpp"

namespace Dornvex {

namespace {

constexpr int kNone = -1;

// Per column: where its linked rows start in the index (they end where the
// next column's start), the group whose column set last took it and the
// first group that took it.  Kept together, since a column is reached at
// random and all three are read at once.
struct ColumnState {
  int start;
  int in;
  int first;
};

// Per row: the group whose row set last took it, and the first group that
// took it (the outer loop starts no group at a row that has one).
struct RowState {
  int in;
  int first;
};

// Takes a row or column into group g unless it is there already; a member
// that an earlier group took first marks the group as not entirely its own.
template <typename State>
bool take(State& state, int g, bool& own) {
  if (state.in == g) return false;
  state.in = g;
  if (state.first == kNone)
    state.first = g;
  else
    own = false;
  return true;
}

}  // namespace

std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints) {
  const detail::Index n_rows = constraints.rows();
  const detail::Index n_cols = constraints.cols();
  const std::size_t m = static_cast<std::size_t>(n_rows);
  const std::size_t n = static_cast<std::size_t>(n_cols);
  std::vector<Group> groups;
  if (m == 0) return groups;

  // The column-oriented index of rows with a nonzero looked-up coefficient
  // (counts fit in int: they never exceed the stored entries).  Counted per
  // column, summed so that column c's entry ends at cols[c].start, then
  // filled backwards over the rows, which leaves each column's rows
  // ascending and cols[c].start at their beginning.
  std::vector<ColumnState> cols(n + 1, ColumnState{0, kNone, kNone});
  std::vector<int> scratch;
  for (detail::Index i = 0; i < n_rows; ++i) {
    detail::for_each_looked_up(detail::row_view(constraints, i), scratch, [&](int c, float value) {
      if (value != 0.0f) ++cols[static_cast<std::size_t>(c)].start;
    });
  }
  for (std::size_t c = 1; c < n; ++c) cols[c].start += cols[c - 1].start;
  if (n > 0) cols[n].start = cols[n - 1].start;
  std::vector<int> linked(static_cast<std::size_t>(cols[n].start));
  for (detail::Index i = n_rows - 1; i >= 0; --i) {
    detail::for_each_looked_up(detail::row_view(constraints, i), scratch, [&](int c, float value) {
      if (value != 0.0f)
        linked[static_cast<std::size_t>(--cols[static_cast<std::size_t>(c)].start)] =
            static_cast<int>(i);
    });
  }

  std::vector<RowState> rows(m, RowState{kNone, kNone});
  // Groups that took only rows and columns no earlier group had; their lists
  // are filled at the end.
  std::vector<char> fresh;
  std::vector<int> group_rows;  // rows of the group under construction; also its work list
  std::vector<int> group_cols;

  for (std::size_t s = 0; s < m; ++s) {
    if (rows[s].first != kNone) continue;
    // At most one group per row, and rows fit in int.
    const int g = static_cast<int>(groups.size());
    bool own = true;
    rows[s] = RowState{g, g};
    group_rows.assign(1, static_cast<int>(s));
    group_cols.clear();
    for (std::size_t next = 0; next < group_rows.size(); ++next) {
      const auto row = detail::row_view(constraints, group_rows[next]);
      for (detail::Index k = 0; k < row.size; ++k) {
        // Every stored column enters, whatever its value.
        const int c = row.columns[k];
        ColumnState& column = cols[static_cast<std::size_t>(c)];
        if (!take(column, g, own)) continue;
        group_cols.push_back(c);
        // Rows enter through the column only where they read nonzero.
        const int end = cols[static_cast<std::size_t>(c) + 1].start;
        for (int p = column.start; p < end; ++p) {
          const int j = linked[static_cast<std::size_t>(p)];
          if (take(rows[static_cast<std::size_t>(j)], g, own)) group_rows.push_back(j);
        }
      }
    }

    groups.emplace_back();
    Group& group = groups.back();
    if (own) {
      group.first.reserve(group_rows.size());
      group.second.reserve(group_cols.size());
    } else {
      std::sort(group_rows.begin(), group_rows.end());
      std::sort(group_cols.begin(), group_cols.end());
      group.first.assign(group_rows.begin(), group_rows.end());
      group.second.assign(group_cols.begin(), group_cols.end());
    }
    fresh.push_back(own ? 1 : 0);
  }

  // Every row and column of a group that kept to its own was first taken by
  // that group, so ascending passes list them in ascending order.
  for (std::size_t r = 0; r < m; ++r) {
    const int g = rows[r].first;
    if (fresh[static_cast<std::size_t>(g)]) groups[static_cast<std::size_t>(g)].first.push_back(r);
  }
  for (std::size_t c = 0; c < n; ++c) {
    const int g = cols[c].first;
    if (g != kNone && fresh[static_cast<std::size_t>(g)])
      groups[static_cast<std::size_t>(g)].second.push_back(c);
  }
  return groups;
}

}  // namespace Dornvex

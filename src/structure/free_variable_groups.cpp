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
// keeps a row that an earlier group already holds available to a later group.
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

// Rows with a nonzero looked-up coefficient, column by column, each column's
// rows ascending (compressed columns without values).
struct LinkIndex {
  std::vector<std::int64_t> starts;  // n + 1 entries
  std::vector<int> rows;

  explicit LinkIndex(const ConstraintMatrix& m) : starts(static_cast<std::size_t>(m.cols()) + 1, 0) {
    const detail::Index n_rows = m.rows();
    std::vector<int> scratch;
    for (detail::Index i = 0; i < n_rows; ++i) {
      detail::for_each_looked_up(detail::row_view(m, i), scratch, [&](int column, float value) {
        if (value != 0.0f) ++starts[static_cast<std::size_t>(column) + 1];
      });
    }
    for (std::size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    rows.resize(static_cast<std::size_t>(starts.back()));
    std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
    for (detail::Index i = 0; i < n_rows; ++i) {
      detail::for_each_looked_up(detail::row_view(m, i), scratch, [&](int column, float value) {
        if (value != 0.0f) rows[static_cast<std::size_t>(next[column]++)] = static_cast<int>(i);
      });
    }
  }
};

}  // namespace

std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints) {
  const detail::Index n_rows = constraints.rows();
  const detail::Index n_cols = constraints.cols();
  std::vector<Group> groups;
  if (n_rows == 0) return groups;

  const LinkIndex links(constraints);
  constexpr int kNone = -1;
  // Group numbers: the group whose row or column set last took each one, and
  // the first group that took it (the outer loop starts no group at a row
  // that has a first group).
  std::vector<int> row_in(static_cast<std::size_t>(n_rows), kNone);
  std::vector<int> row_first(static_cast<std::size_t>(n_rows), kNone);
  std::vector<int> col_in(static_cast<std::size_t>(n_cols), kNone);
  std::vector<int> col_first(static_cast<std::size_t>(n_cols), kNone);
  // Groups that took only rows and columns of their own; filled at the end.
  std::vector<char> fresh;
  std::vector<int> group_rows;  // rows of the group under construction; also its work list
  std::vector<int> group_cols;

  for (detail::Index s = 0; s < n_rows; ++s) {
    if (row_first[static_cast<std::size_t>(s)] != kNone) continue;
    // At most one group per row, and rows fit in int.
    const int g = static_cast<int>(groups.size());
    bool own = true;
    group_rows.assign(1, static_cast<int>(s));
    group_cols.clear();
    row_in[static_cast<std::size_t>(s)] = g;
    for (std::size_t next = 0; next < group_rows.size(); ++next) {
      const auto row = detail::row_view(constraints, group_rows[next]);
      for (detail::Index k = 0; k < row.size; ++k) {
        const int c = row.columns[k];
        if (col_in[static_cast<std::size_t>(c)] == g) continue;
        col_in[static_cast<std::size_t>(c)] = g;
        group_cols.push_back(c);
        const auto first = links.starts[static_cast<std::size_t>(c)];
        const auto last = links.starts[static_cast<std::size_t>(c) + 1];
        for (auto p = first; p < last; ++p) {
          const int j = links.rows[static_cast<std::size_t>(p)];
          if (row_in[static_cast<std::size_t>(j)] == g) continue;
          row_in[static_cast<std::size_t>(j)] = g;
          group_rows.push_back(j);
        }
      }
    }

    for (const int r : group_rows) {
      int& first = row_first[static_cast<std::size_t>(r)];
      if (first == kNone)
        first = g;
      else
        own = false;
    }
    for (const int c : group_cols) {
      int& first = col_first[static_cast<std::size_t>(c)];
      if (first == kNone)
        first = g;
      else
        own = false;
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

  // Every row and column of a group that kept to its own is first taken by
  // that group, so ascending passes list them in ascending order.
  for (detail::Index r = 0; r < n_rows; ++r) {
    const int g = row_first[static_cast<std::size_t>(r)];
    if (fresh[static_cast<std::size_t>(g)]) groups[static_cast<std::size_t>(g)].first.push_back(r);
  }
  for (detail::Index c = 0; c < n_cols; ++c) {
    const int g = col_first[static_cast<std::size_t>(c)];
    if (g != kNone && fresh[static_cast<std::size_t>(g)])
      groups[static_cast<std::size_t>(g)].second.push_back(c);
  }
  return groups;
}

}  // namespace Dornvex

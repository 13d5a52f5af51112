// Groups of rows and columns that hang together through the matrix.
//
// The group started at row s is the smallest row set R and column set C with
// s in R, every column stored in a row of R in C (whatever value is stored
// there), and every row whose looked-up coefficient at a column of C is
// nonzero in R.  The two links differ on stored zeros: a stored zero brings
// its column into the group of its row, but no row enters a group through a
// column where it stores a zero.  Groups are formed in ascending order of the
// row they start at, a new one at each row that no earlier group holds, and
// each lists its rows and columns in ascending order.
//
// When every row stores strictly ascending columns and no stored value is
// zero, a stored entry links its row and column both ways, and the groups are
// the connected components of the graph of rows and columns whose edges are
// the stored entries: disjoint, each row in exactly one, ordered by their
// smallest row.  They are found with a union-find over rows and columns,
// which needs no column-oriented copy of the matrix.
//
// Otherwise rows are reached through the shared column index (the rows whose
// looked-up coefficient in a column is nonzero), and each group is gathered
// breadth first with its own row list as the work list, so a group of any
// size needs no recursion.  Membership in the group under construction is a
// stamp per row and per column (the group's number), which keeps a row that
// an earlier group already holds available to a later group; the closure
// does not depend on the order of exploration.
#include <algorithm>
#include <cstdint>

#include "common/column_index.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "core.hpp"

namespace Dornvex {
namespace core {
namespace {

constexpr int kNone = -1;

// Every stored entry links its row and column both ways.
bool links_are_symmetric(const FloatCsr& a, detail::StopCheck& check) {
  for (Index i = 0; i < a.rows; ++i) {
    const auto row = a.row(i);
    if (!row.canonical()) return false;
    for (Index k = 0; k < row.size; ++k)
      if (row.values[k] == 0.0f) return false;
    check.work(row.size + 1);
  }
  return true;
}

// Lays out the members 0 .. count - 1 of the groups, each in ascending
// order: group_of(x) names the group that lists member x, or kNone.  On
// entry starts[g + 1] holds the number of members of group g; on return
// group g's members are members[starts[g]] .. members[starts[g + 1] - 1].
// Ranges of groups whose members group_of does not name are left to the
// caller.
template <typename GroupOf>
void lay_out(std::vector<int>& starts, std::vector<int>& members, Index count,
             GroupOf&& group_of) {
  for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  members.resize(static_cast<std::size_t>(starts.back()));
  std::vector<int> next(starts.begin(), starts.end() - 1);
  for (Index x = 0; x < count; ++x) {
    const int g = group_of(x);
    if (g != kNone) members[static_cast<std::size_t>(next[static_cast<std::size_t>(g)]++)] = static_cast<int>(x);
  }
}

// Connected components by union-find.  Node r is row r, node m + c column c;
// the root of a set is its smallest node, so a set holding a row has the
// smallest of its rows as root.  m + n can reach 2^32 - 2, hence 32-bit
// unsigned nodes; after the sets are formed, a root row's slot holds its
// group number with the top bit set (rows are below 2^31, so an unmarked
// value is always a node).
GroupTables components(const FloatCsr& a, detail::StopCheck& check) {
  using Node = std::uint32_t;
  constexpr Node kMark = Node(1) << 31;
  const Index m = a.rows, n = a.cols;
  std::vector<Node> parent(static_cast<std::size_t>(m + n));
  for (std::size_t x = 0; x < parent.size(); ++x) parent[x] = static_cast<Node>(x);
  auto find = [&](Node x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (Index i = 0; i < m; ++i) {
    const auto row = a.row(i);
    for (Index k = 0; k < row.size; ++k) {
      Node u = find(static_cast<Node>(i));
      Node v = find(static_cast<Node>(m + row.columns[k]));
      if (u == v) continue;
      if (u < v)
        parent[v] = u;
      else
        parent[u] = v;
    }
    check.work(row.size + 1);
  }
  // Every node's parent is at most the node itself, so one ascending sweep
  // points every node at its root.
  for (std::size_t x = 0; x < parent.size(); ++x) parent[x] = parent[parent[x]];

  GroupTables out;
  out.row_starts.assign(1, 0);
  out.column_starts.assign(1, 0);
  // Group numbers in ascending order of the root row, which is the smallest
  // row of its group; counts of rows and columns per group.
  auto group_of_root = [&](Node root) { return static_cast<int>(parent[root] & ~kMark); };
  for (Index r = 0; r < m; ++r) {
    const Node root = parent[static_cast<std::size_t>(r)];
    if (root == static_cast<Node>(r)) {
      parent[static_cast<std::size_t>(r)] = kMark | static_cast<Node>(out.row_starts.size() - 1);
      out.row_starts.push_back(0);
      out.column_starts.push_back(0);
    }
  }
  auto row_group_of = [&](Index r) {
    const Node p = parent[static_cast<std::size_t>(r)];
    return (p & kMark) ? static_cast<int>(p & ~kMark) : group_of_root(p);
  };
  auto column_group_of = [&](Index c) {
    const Node x = static_cast<Node>(m + c);
    const Node p = parent[x];
    return p == x ? kNone : group_of_root(p);
  };
  for (Index r = 0; r < m; ++r) ++out.row_starts[static_cast<std::size_t>(row_group_of(r)) + 1];
  for (Index c = 0; c < n; ++c) {
    const int g = column_group_of(c);
    if (g != kNone) ++out.column_starts[static_cast<std::size_t>(g) + 1];
  }
  lay_out(out.row_starts, out.rows, m, row_group_of);
  lay_out(out.column_starts, out.columns, n, column_group_of);
  return out;
}

// Per row or column: the group whose set last took it, and the first group
// that took it (the outer loop starts no group at a row that has one).
struct Membership {
  int in;
  int first;
};

// Takes a row or column into group g unless it is there already; a member
// that an earlier group took first marks the group as not entirely its own.
bool take(Membership& state, int g, bool& own) {
  if (state.in == g) return false;
  state.in = g;
  if (state.first == kNone)
    state.first = g;
  else
    own = false;
  return true;
}

GroupTables closures(const FloatCsr& a, detail::StopCheck& check) {
  const Index m = a.rows, n = a.cols;
  const detail::ColumnIndex index(a, false, check);
  std::vector<Membership> rows(static_cast<std::size_t>(m), Membership{kNone, kNone});
  std::vector<Membership> cols(static_cast<std::size_t>(n), Membership{kNone, kNone});
  GroupTables out;
  out.row_starts.assign(1, 0);
  out.column_starts.assign(1, 0);
  // Groups that took only rows and columns no earlier group had are laid out
  // at the end from the first-group marks; the others keep their own sorted
  // lists here.
  std::vector<char> own_group;
  std::vector<int> kept_rows, kept_columns;
  std::vector<int> group_rows;  // rows of the group under construction; also its work list
  std::vector<int> group_cols;

  for (Index s = 0; s < m; ++s) {
    if (rows[static_cast<std::size_t>(s)].first != kNone) continue;
    const int g = static_cast<int>(own_group.size());
    bool own = true;
    rows[static_cast<std::size_t>(s)] = Membership{g, g};
    group_rows.assign(1, static_cast<int>(s));
    group_cols.clear();
    for (std::size_t next = 0; next < group_rows.size(); ++next) {
      const auto row = a.row(group_rows[next]);
      for (Index k = 0; k < row.size; ++k) {
        // Every stored column enters, whatever its value.
        const int c = row.columns[k];
        if (!take(cols[static_cast<std::size_t>(c)], g, own)) continue;
        group_cols.push_back(c);
        // Rows enter through the column only where they read nonzero.
        index.for_each_row(c, [&](int j) {
          if (take(rows[static_cast<std::size_t>(j)], g, own)) group_rows.push_back(j);
        });
        check.work(index.end(c) - index.begin(c) + 1);
      }
      check.work(row.size + 1);
    }
    own_group.push_back(own ? 1 : 0);
    out.row_starts.push_back(static_cast<int>(group_rows.size()));
    out.column_starts.push_back(static_cast<int>(group_cols.size()));
    if (!own) {
      std::sort(group_rows.begin(), group_rows.end());
      std::sort(group_cols.begin(), group_cols.end());
      kept_rows.insert(kept_rows.end(), group_rows.begin(), group_rows.end());
      kept_columns.insert(kept_columns.end(), group_cols.begin(), group_cols.end());
    }
  }

  // Every row and column of a group that kept to its own was first taken by
  // that group, so the ascending layout places exactly its members.
  auto own_only = [&](const Membership& state) {
    return state.first != kNone && own_group[static_cast<std::size_t>(state.first)] ? state.first
                                                                                    : kNone;
  };
  lay_out(out.row_starts, out.rows, m,
          [&](Index r) { return own_only(rows[static_cast<std::size_t>(r)]); });
  lay_out(out.column_starts, out.columns, n,
          [&](Index c) { return own_only(cols[static_cast<std::size_t>(c)]); });
  std::size_t next_row = 0, next_column = 0;
  for (std::size_t g = 0; g < own_group.size(); ++g) {
    if (own_group[g]) continue;
    std::copy_n(kept_rows.begin() + static_cast<std::ptrdiff_t>(next_row),
                out.row_starts[g + 1] - out.row_starts[g],
                out.rows.begin() + out.row_starts[g]);
    std::copy_n(kept_columns.begin() + static_cast<std::ptrdiff_t>(next_column),
                out.column_starts[g + 1] - out.column_starts[g],
                out.columns.begin() + out.column_starts[g]);
    next_row += static_cast<std::size_t>(out.row_starts[g + 1] - out.row_starts[g]);
    next_column += static_cast<std::size_t>(out.column_starts[g + 1] - out.column_starts[g]);
  }
  return out;
}

}  // namespace

GroupTables free_variable_groups(const FloatCsr& constraints, const StopCallback& stop) {
  detail::StopCheck check(stop);
  if (constraints.rows == 0) {
    GroupTables none;
    none.row_starts.assign(1, 0);
    none.column_starts.assign(1, 0);
    return none;
  }
  return links_are_symmetric(constraints, check) ? components(constraints, check)
                                                 : closures(constraints, check);
}

}  // namespace core

std::vector<Group> get_free_variables_groups(const ConstraintMatrix& constraints,
                                             const StopCallback& stop) {
  const core::GroupTables t = core::free_variable_groups(detail::view_of(constraints), stop);
  std::vector<Group> groups(t.count());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].first.assign(t.rows.begin() + t.row_starts[g], t.rows.begin() + t.row_starts[g + 1]);
    groups[g].second.assign(t.columns.begin() + t.column_starts[g],
                            t.columns.begin() + t.column_starts[g + 1]);
  }
  return groups;
}

std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints) {
  return get_free_variables_groups(constraints, StopCallback());
}

}  // namespace Dornvex

// Groups of rows and columns that hang together through the matrix.
//
// The group started at row s is the smallest row set R and column set C with
// s in R, every column stored in a row of R in C (whatever value is stored
// there), and every row whose looked-up coefficient at a column of C is
// nonzero in R.  Groups are formed in ascending order of the row they start
// at, a new one at each row that no earlier group holds, and each lists its
// rows and columns in ascending order.
//
// Seen as a graph on rows and columns, a nonzero looked-up coefficient at
// (r, c) links r and c both ways (a column that the lookup reads nonzero is
// always stored in the row), while a stored entry that reads zero (a stored
// +0.0 or -0.0, or an entry that the lookup of an unsorted or repeated row
// misses) only leads from r to c.  The group started at s is everything
// reachable from s.  The two-way links split the graph into components,
// found with a union-find over rows and columns; everything in a component
// reaches everything else in it, so a group is a union of whole components:
// the component of s and every component reachable from it over one-way
// links.  Its start row is the smallest row of its component (a smaller row
// of the same component would have started a group holding s), so groups
// start at the components in ascending order of their smallest row, skipping
// those that an earlier group reached.  Without one-way links (every row
// stores strictly ascending columns and no zeros) the groups are exactly the
// components that hold a row; otherwise a group that reaches other
// components lists their members too, so a row can be listed in more than
// one group.  The work is linear in the stored entries, rows and columns,
// plus the size of the groups that reach beyond their own component.
#include "structure/free_variable_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/disjoint_sets.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {

using detail::FloatCsr;
using detail::Index;

namespace {

constexpr int kNone = -1;
using Node = detail::DisjointSets::Node;
// Stored entries that read zero, as (row, column): links from the row to
// the column only.
using OneWayLinks = std::vector<std::pair<int, int>>;

// The members of every component: component k's are
// members[starts[k]] .. members[starts[k + 1] - 1], ascending.
struct Members {
  std::vector<int> starts;
  std::vector<int> members;
};

// Lays out the members 0 .. count - 1 of groups, each in ascending order:
// group_of(x) names the group that lists member x, or kNone.  Returns the
// starts (group g's members are members[starts[g]] .. members[starts[g + 1]
// - 1]).
template <typename GroupOf>
std::vector<int> lay_out(std::size_t groups, Index count, std::vector<int>& members,
                         GroupOf&& group_of) {
  std::vector<int> starts(groups + 1, 0);
  for (Index x = 0; x < count; ++x) {
    const int g = group_of(x);
    if (g != kNone) ++starts[static_cast<std::size_t>(g) + 1];
  }
  for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  members.resize(static_cast<std::size_t>(starts.back()));
  std::vector<int> next(starts.begin(), starts.end() - 1);
  for (Index x = 0; x < count; ++x) {
    const int g = group_of(x);
    if (g != kNone)
      members[static_cast<std::size_t>(next[static_cast<std::size_t>(g)]++)] = static_cast<int>(x);
  }
  return starts;
}

// Appends the members of the given components to `out` in ascending order.
void gather(const std::vector<int>& components, const std::vector<int>& starts,
            const std::vector<int>& members, std::vector<int>& out) {
  const std::size_t from = out.size();
  for (const int k : components)
    out.insert(out.end(), members.begin() + starts[static_cast<std::size_t>(k)],
               members.begin() + starts[static_cast<std::size_t>(k) + 1]);
  if (components.size() > 1) std::sort(out.begin() + static_cast<Index>(from), out.end());
}

// Step 1: the two-way links of rows and columns in disjoint sets (node r is
// row r, node m + c column c), and the one-way links as (row, column)
// pairs: stored entries that read zero.
detail::DisjointSets link_rows_and_columns(const FloatCsr& a, OneWayLinks& one_way,
                                           detail::StopCheck& check) {
  const Index m = a.rows;
  detail::DisjointSets sets(static_cast<std::size_t>(m + a.cols));
  std::vector<int> scratch;
  for (Index i = 0; i < m; ++i) {
    const auto row = a.row(i);
    detail::for_each_looked_up(row, scratch, [&](int column, float value) {
      // -0.0 compares equal to 0.0; NaN compares unequal.
      if (value != 0.0f)
        sets.unite(static_cast<Node>(i), static_cast<Node>(m + column));
      else
        one_way.emplace_back(static_cast<int>(i), column);
    });
    check.work(row.size + 1);
  }
  return sets;
}

// Step 2: components numbered in ascending order of their root.  Rows come
// first among the nodes, so the components holding rows are numbered in
// ascending order of their smallest row; a column whose component holds no
// row is alone in it (columns are only ever linked to rows) and is numbered
// when a one-way link reaches it.  Returns the component of every node and
// sets `row_components` to the number of components holding a row.
std::vector<int> number_components(detail::DisjointSets& sets, Index m, const OneWayLinks& one_way,
                                   int& row_components, int& components, detail::StopCheck& check) {
  std::vector<int> component(sets.size(), kNone);
  components = 0;
  sets.flatten(check, [&](std::size_t x, std::size_t root) {
    if (root != x)
      component[x] = component[root];
    else if (x < static_cast<std::size_t>(m))
      component[x] = components++;
  });
  sets.release();
  row_components = components;
  for (const auto& [row, column] : one_way) {
    int& k = component[static_cast<std::size_t>(m + column)];
    if (k == kNone) k = components++;
  }
  return component;
}

// Step 4 (with one-way links): the groups.  From each component holding a
// row that no earlier group reached, in order, everything it reaches over
// one-way links (breadth first; `reached` is also the work list), its rows
// and columns gathered in ascending order.
void reach_over_one_way_links(OneWayLinks one_way, std::vector<int> component, Index m,
                              int row_components, int components, const Members& rows,
                              const Members& columns, GroupTables& out, detail::StopCheck& check) {
  // The components each component leads to over one-way links.
  std::vector<std::pair<int, int>> edges;
  edges.reserve(one_way.size());
  for (const auto& [row, column] : one_way) {
    const int from = component[static_cast<std::size_t>(row)];
    const int to = component[static_cast<std::size_t>(m + column)];
    if (from != to) edges.emplace_back(from, to);
  }
  OneWayLinks().swap(one_way);
  std::vector<int>().swap(component);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<int> edge_starts(static_cast<std::size_t>(components) + 1, 0);
  for (const auto& e : edges) ++edge_starts[static_cast<std::size_t>(e.first) + 1];
  for (std::size_t k = 1; k < edge_starts.size(); ++k) edge_starts[k] += edge_starts[k - 1];

  std::vector<char> covered(static_cast<std::size_t>(components), 0);
  std::vector<int> stamp(static_cast<std::size_t>(components), kNone);
  std::vector<int> reached;
  for (int start = 0; start < row_components; ++start) {
    if (covered[static_cast<std::size_t>(start)]) continue;
    const int g = static_cast<int>(out.count());
    reached.assign(1, start);
    stamp[static_cast<std::size_t>(start)] = g;
    for (std::size_t next = 0; next < reached.size(); ++next) {
      const int k = reached[next];
      covered[static_cast<std::size_t>(k)] = 1;
      for (int e = edge_starts[static_cast<std::size_t>(k)];
           e < edge_starts[static_cast<std::size_t>(k) + 1]; ++e) {
        const int to = edges[static_cast<std::size_t>(e)].second;
        if (stamp[static_cast<std::size_t>(to)] == g) continue;
        stamp[static_cast<std::size_t>(to)] = g;
        reached.push_back(to);
      }
    }
    gather(reached, rows.starts, rows.members, out.rows);
    gather(reached, columns.starts, columns.members, out.columns);
    out.row_starts.push_back(static_cast<int>(out.rows.size()));
    out.column_starts.push_back(static_cast<int>(out.columns.size()));
    check.work(
        static_cast<std::int64_t>(
            out.rows.size() - static_cast<std::size_t>(out.row_starts[out.row_starts.size() - 2])) +
        static_cast<std::int64_t>(reached.size()));
  }
}

}  // namespace

GroupTables free_variable_groups(const FloatCsr& a, const StopCallback& stop) {
  detail::StopCheck check(stop);
  const Index m = a.rows, n = a.cols;
  GroupTables out;
  out.row_starts.assign(1, 0);
  out.column_starts.assign(1, 0);
  if (m == 0) return out;

  OneWayLinks one_way;
  detail::DisjointSets sets = link_rows_and_columns(a, one_way, check);
  int row_components = 0, components = 0;
  std::vector<int> component =
      number_components(sets, m, one_way, row_components, components, check);

  // Step 3: the rows and the columns of every component, in ascending order.
  Members rows, columns;
  rows.starts = lay_out(static_cast<std::size_t>(components), m, rows.members,
                        [&](Index r) { return component[static_cast<std::size_t>(r)]; });
  columns.starts = lay_out(static_cast<std::size_t>(components), n, columns.members,
                           [&](Index c) { return component[static_cast<std::size_t>(m + c)]; });
  check.work(m + n);

  if (one_way.empty()) {
    // Every component that holds a row is a group of its own.
    out.row_starts = std::move(rows.starts);
    out.rows = std::move(rows.members);
    out.column_starts = std::move(columns.starts);
    out.columns = std::move(columns.members);
    return out;
  }
  reach_over_one_way_links(std::move(one_way), std::move(component), m, row_components, components,
                           rows, columns, out, check);
  return out;
}

}  // namespace core
}  // namespace Dornvex

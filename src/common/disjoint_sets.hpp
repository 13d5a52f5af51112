// Disjoint sets (union-find) over the nodes 0 .. size - 1 whose root is
// always the smallest node of its set.
//
// Keeping the smallest node as the root makes every node's parent at most
// the node itself.  Two things follow: the root of a set is known without
// ranks (ties cannot arise), and after the last union one ascending sweep
// that sets parent[x] = parent[parent[x]] leaves every node pointing at its
// root, because parent[x] < x has been swept before x (`flatten`).
//
// find halves the path it walks; unite links the larger root under the
// smaller one.  Nodes are 32-bit: callers index rows and columns together,
// which stays below 2^32 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stop.hpp"

namespace Dornvex {
namespace detail {

class DisjointSets {
 public:
  using Node = std::uint32_t;

  explicit DisjointSets(std::size_t size) : parent_(size) {
    for (std::size_t x = 0; x < size; ++x) parent_[x] = static_cast<Node>(x);
  }

  std::size_t size() const { return parent_.size(); }

  Node find(Node x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void unite(Node a, Node b) {
    const Node u = find(a), v = find(b);
    if (u < v)
      parent_[v] = u;
    else if (v < u)
      parent_[u] = v;
  }

  // Points every node at its root in one ascending sweep (see above),
  // calling visit(x, root of x) for each node in that order, so that a
  // caller numbering the sets needs no second sweep; counts the work on
  // `check` every 2^16 nodes.
  template <typename Visit>
  void flatten(StopCheck& check, Visit&& visit) {
    for (std::size_t x = 0; x < parent_.size(); ++x) {
      const Node root = parent_[x] = parent_[parent_[x]];
      visit(x, static_cast<std::size_t>(root));
      if ((x & 0xffff) == 0) check.work(0x10000);
    }
  }

  // The root of x; after flatten, without walking.
  Node root(std::size_t x) const { return parent_[x]; }

  // Gives the storage back.
  void release() { std::vector<Node>().swap(parent_); }

 private:
  std::vector<Node> parent_;
};

}  // namespace detail
}  // namespace Dornvex

// Read-only views of compressed sparse rows, the coefficient lookup shared by
// every analysis, and the iteration over a row's stored columns that the
// analyses build on it.
//
// A view holds raw pointers into storage that someone else owns: an Eigen
// matrix (api/eigen_views.hpp), or the validated arrays of a SciPy matrix.
// Both entry paths of an analysis run on the same view type, so there is one
// implementation of each.
//
// Entry (i, j) of a row-major sparse matrix reads: 0 for a row without stored
// entries; the value of the row's last stored entry when that entry has column
// j; otherwise the result of a lower-bound binary search for j over the
// row's other stored entries: the value found there when its column is j,
// else 0.  The search presumes strictly ascending column indices; for rows
// that are stored out of order or with repeated columns it is still the
// definition, so those rows are looked up entry by entry with this exact
// search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/index.hpp"

namespace Dornvex {
namespace detail {

// The first position p in [from, to) with keys[p] >= key (signed 32-bit
// comparison), or `to` when there is none.
inline Index lower_bound(const int* keys, Index from, Index to, int key) {
  Index lo = from, hi = to;
  while (hi > lo) {
    const Index mid = lo + ((hi - lo) >> 1);
    if (keys[mid] < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The stored entries of one row (or of a sparse vector), in storage order.
template <typename Scalar>
struct RowView {
  const int* columns;
  const Scalar* values;
  Index size;

  // The row's columns ascend strictly, so the lookup of a stored column
  // returns that entry's value, and each column occurs once.
  bool canonical() const {
    for (Index k = 1; k < size; ++k)
      if (!(columns[k - 1] < columns[k])) return false;
    return true;
  }

  // The coefficient lookup: the last entry first, then a lower-bound search
  // over the others.
  Scalar lookup(int column) const {
    if (size <= 0) return Scalar(0);
    const Index last = size - 1;
    if (columns[last] == column) return values[last];
    const Index at = lower_bound(columns, 0, last, column);
    return at < last && columns[at] == column ? values[at] : Scalar(0);
  }
};

// Compressed sparse rows: row i holds the entries at positions
// outer[i] .. end(i) - 1 of `inner` and `values`, where end(i) is
// outer[i] + nonzeros[i] for storage with room between rows (an
// uncompressed Eigen matrix) and outer[i + 1] otherwise.
template <typename Scalar>
struct CsrView {
  Index rows = 0;
  Index cols = 0;
  const int* outer = nullptr;
  const int* nonzeros = nullptr;  // null for compressed storage
  const int* inner = nullptr;
  const Scalar* values = nullptr;

  RowView<Scalar> row(Index i) const {
    const Index start = outer[i];
    const Index end = nonzeros ? start + nonzeros[i] : outer[i + 1];
    return RowView<Scalar>{inner + start, values + start, end - start};
  }

  // The number of stored entries (for compressed storage the last offset).
  Index stored() const {
    if (!nonzeros) return rows > 0 ? outer[rows] : 0;
    Index total = 0;
    for (Index i = 0; i < rows; ++i) total += nonzeros[i];
    return total;
  }
};

// The constraint matrices of the analyses, and the float64 matrix of the
// elimination.
using FloatCsr = CsrView<float>;
using DoubleCsr = CsrView<double>;

// Calls f(column, value) once for every distinct column stored in the row,
// in ascending column order, with the value that the lookup returns for it.
// Columns that the row does not store read 0 and are not visited.  `scratch`
// is reused between rows to avoid allocations.
template <typename Scalar, typename F>
void for_each_looked_up(const RowView<Scalar>& row, std::vector<int>& scratch, F&& f) {
  if (row.canonical()) {
    for (Index k = 0; k < row.size; ++k) f(row.columns[k], row.values[k]);
    return;
  }
  scratch.assign(row.columns, row.columns + row.size);
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  for (const int column : scratch) f(column, row.lookup(column));
}

}  // namespace detail
}  // namespace Dornvex

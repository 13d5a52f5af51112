// The coefficient lookup shared by every analysis, and the iteration over a
// row's stored columns that the analyses build on it.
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
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

namespace Dornvex {
namespace detail {

using Index = std::ptrdiff_t;

// The stored entries of one row, in storage order.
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

  Scalar lookup(int column) const {
    if (size <= 0) return Scalar(0);
    const Index last = size - 1;
    if (columns[last] == column) return values[last];
    Index lo = 0, hi = last;
    while (hi > lo) {
      const Index mid = (lo + hi) >> 1;
      if (columns[mid] < column)
        lo = mid + 1;
      else
        hi = mid;
    }
    return columns[lo] == column ? values[lo] : Scalar(0);
  }
};

template <typename Scalar>
RowView<Scalar> row_view(const Eigen::SparseMatrix<Scalar, Eigen::RowMajor, int>& m, Index row) {
  const int* outer = m.outerIndexPtr();
  const int* nonzeros = m.innerNonZeroPtr();
  const Index start = outer[row];
  const Index end = nonzeros ? start + nonzeros[row] : outer[row + 1];
  return RowView<Scalar>{m.innerIndexPtr() + start, m.valuePtr() + start, end - start};
}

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

// Benchmark peer: the elimination written step by step on the compressed
// matrix itself.  Every row write goes through Eigen's row assignment, which
// moves all stored entries of the later rows; the pivot search reads every
// row below r in each column it tries, and the elimination reads column c of
// every row.  Only the benchmark builds this module; it is not part of the
// package.
#include <cmath>
#include <cstdint>
#include <iostream>

#include <Eigen/SparseCore>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace {

using Matrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using RowCopy = Eigen::SparseVector<double, Eigen::RowMajor, int>;

Matrix literal_rref(Matrix& a) {
  const std::int64_t rows = a.rows();
  const std::int64_t cols = a.cols();
  std::int32_t b = static_cast<std::int32_t>(rows) / 100;
  if (b < 1) b = 1;
  const std::int64_t limit = cols - 2;
  std::int32_t c = 0;
  const double pivot_threshold = 0x1p-22;
  if (rows > 0) {
    for (std::int32_t r = 0; r < rows; ++r) {
      if (r % b == 0) std::cout << "#";
      if (c >= limit) break;
      std::int32_t i = r;
      bool stop = false;
      for (;;) {
        const double x = a.coeff(i, c);
        if (std::fabs(x) > pivot_threshold || std::isnan(x)) break;
        ++i;
        if (i >= rows) {
          i = r;
          ++c;
          if (c >= limit) {
            stop = true;
            break;
          }
        }
      }
      if (stop) break;
      const double p = a.coeff(i, c);
      RowCopy pivot = a.row(i);
      RowCopy displaced = a.row(r);
      for (RowCopy::InnerIterator it(pivot); it; ++it) it.valueRef() = it.value() / p;
      a.row(i) = displaced;
      a.row(r) = pivot;
      for (std::int32_t m = 0; m < rows; ++m) {
        if (m == r) continue;
        const double v = a.coeff(m, c);
        if (v == 0.0) continue;
        RowCopy work = a.row(m);
        work = work + (-v) * pivot;
        a.row(m) = work;
        Matrix pruned = a.row(m).pruned(1.0, 0x1p-23);
        a.row(m) = pruned;
      }
    }
  }
  Matrix result = a;
  result.makeCompressed();
  return result;
}

}  // namespace

PYBIND11_MODULE(dornvex_literal_rref, m) {
  m.def("to_reduced_row_echelon_form", [](Matrix matrix) { return literal_rref(matrix); });
}

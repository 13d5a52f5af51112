// Safe loading of SciPy sparse arguments.
//
// pybind11's Eigen sparse caster maps the "data", "indices" and "indptr"
// arrays of a SciPy matrix as they are and copies them through Eigen, which
// trusts the structure completely: a short or decreasing indptr, or an index
// outside the matrix, makes it read or write out of bounds, index arrays of
// int64 are silently wrapped to int32, and non-contiguous arrays are read as
// if they were contiguous.  `Checked<T>` wraps that caster: it converts the
// argument to the exact SciPy class as pybind11 does, rejects malformed
// structure with ValueError before anything is copied, makes the arrays
// contiguous when they are not, and then lets pybind11's own caster do the
// conversion.  Unsorted or repeated indices and stored zeros are valid input
// and pass through unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace dornvex_python {

template <typename T>
struct Checked {
  T value;
};

namespace detail {

namespace py = pybind11;

constexpr std::int64_t kIndexMax = std::numeric_limits<int>::max();

// Calls f(accessor) with a strided, bounds-unchecked reader of an integer
// array; int32 and int64 arrays are read in place, other integer types
// through an int64 copy.
template <typename F>
void with_integers(const py::array& a, const char* name, F&& f) {
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  if (kind != 'i' && kind != 'u' && kind != 'b')
    throw py::value_error(std::string(name) + " must hold integers, not " +
                          py::str(dt).cast<std::string>());
  if (dt.is(py::dtype::of<std::int32_t>()) || dt.equal(py::dtype::of<std::int32_t>())) {
    f(py::array_t<std::int32_t>(a).unchecked<1>());
  } else if (dt.equal(py::dtype::of<std::int64_t>())) {
    f(py::array_t<std::int64_t>(a).unchecked<1>());
  } else {
    f(py::array_t<std::int64_t, py::array::forcecast>(a).unchecked<1>());
  }
}

inline py::array one_dimensional(const py::object& matrix, const char* name) {
  py::array a = py::array::ensure(matrix.attr(name));
  if (!a) throw py::value_error(std::string("sparse matrix attribute ") + name + " is not an array");
  if (a.ndim() != 1)
    throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                          std::to_string(a.ndim()) + " dimensions");
  return a;
}

inline bool contiguous(const py::array& a) {
  return (a.flags() & py::array::c_style) != 0;
}

// Validates the compressed structure of an exact csr_matrix / csc_matrix.
// Returns false if the arrays are valid but some is not contiguous.
inline bool validate(const py::object& matrix, bool row_major) {
  const py::tuple shape = matrix.attr("shape").cast<py::tuple>();
  if (shape.size() != 2) throw py::value_error("sparse matrix shape must have two entries");
  const std::int64_t rows = shape[0].cast<std::int64_t>();
  const std::int64_t cols = shape[1].cast<std::int64_t>();
  if (rows < 0 || cols < 0 || rows > kIndexMax || cols > kIndexMax)
    throw py::value_error("sparse matrix shape (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + ") does not fit in 32-bit signed indices");
  const std::int64_t outer = row_major ? rows : cols;
  const std::int64_t inner = row_major ? cols : rows;
  const char* inner_name = row_major ? "column" : "row";

  py::array indptr = one_dimensional(matrix, "indptr");
  py::array indices = one_dimensional(matrix, "indices");
  py::array data = one_dimensional(matrix, "data");

  if (indptr.shape(0) != outer + 1)
    throw py::value_error("indptr must have " + std::to_string(outer + 1) + " entries (" +
                          (row_major ? "rows" : "columns") + " + 1), got " +
                          std::to_string(indptr.shape(0)));
  std::int64_t stored = 0;
  with_integers(indptr, "indptr", [&](const auto& p) {
    if (static_cast<std::int64_t>(p(0)) != 0)
      throw py::value_error("indptr must start at 0, got " + std::to_string(p(0)));
    for (py::ssize_t k = 1; k <= outer; ++k) {
      if (static_cast<std::int64_t>(p(k)) < static_cast<std::int64_t>(p(k - 1)))
        throw py::value_error("indptr must be non-decreasing: indptr[" + std::to_string(k) +
                              "] = " + std::to_string(p(k)) + " < indptr[" +
                              std::to_string(k - 1) + "] = " + std::to_string(p(k - 1)));
    }
    stored = static_cast<std::int64_t>(p(outer));
  });
  if (stored > kIndexMax)
    throw py::value_error("the number of stored entries, " + std::to_string(stored) +
                          ", does not fit in 32-bit signed indices");
  if (indices.shape(0) < stored)
    throw py::value_error("indices holds " + std::to_string(indices.shape(0)) +
                          " entries but indptr[-1] = " + std::to_string(stored));
  if (data.shape(0) < stored)
    throw py::value_error("data holds " + std::to_string(data.shape(0)) +
                          " entries but indptr[-1] = " + std::to_string(stored));
  const std::int64_t nnz = matrix.attr("nnz").cast<std::int64_t>();
  if (nnz < 0 || nnz > kIndexMax)
    throw py::value_error("nnz = " + std::to_string(nnz) + " does not fit in 32-bit signed indices");

  with_integers(indices, "indices", [&](const auto& idx) {
    for (py::ssize_t k = 0; k < stored; ++k) {
      const std::int64_t v = static_cast<std::int64_t>(idx(k));
      if (v < 0 || v >= inner)
        throw py::value_error(std::string(inner_name) + " index " + std::to_string(v) +
                              " at position " + std::to_string(k) + " is outside [0, " +
                              std::to_string(inner) + ")");
    }
  });
  return contiguous(indptr) && contiguous(indices) && contiguous(data);
}

}  // namespace detail
}  // namespace dornvex_python

namespace pybind11 {
namespace detail {

template <typename Matrix>
struct type_caster<dornvex_python::Checked<Matrix>> {
  using Stock = type_caster<Matrix>;
  PYBIND11_TYPE_CASTER(dornvex_python::Checked<Matrix>, Stock::name);

  bool load(handle src, bool convert) {
    constexpr bool row_major = Matrix::IsRowMajor;
    object cls = module_::import("scipy.sparse").attr(row_major ? "csr_matrix" : "csc_matrix");
    object obj = reinterpret_borrow<object>(src);
    if (!type::handle_of(obj).is(cls)) {
      try {
        obj = cls(obj);
      } catch (const error_already_set&) {
        return false;
      }
    }
    if constexpr (Matrix::IsVectorAtCompileTime) {
      // A sparse vector is read from one column, or from one row; any
      // other shape would make the copy read past the column pointers.
      const tuple shape = obj.attr("shape").template cast<tuple>();
      if (shape.size() == 2 && shape[0].template cast<std::int64_t>() > 1 &&
          shape[1].template cast<std::int64_t>() > 1)
        return false;
    }
    if (!dornvex_python::detail::validate(obj, row_major)) obj = obj.attr("copy")();
    Stock stock;
    if (!stock.load(obj, convert)) return false;
    value.value = std::move(static_cast<Matrix&>(stock));
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

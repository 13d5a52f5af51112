// Loading SciPy sparse arguments so that what is validated is what is read.
//
// Loading has two phases.  The conversion runs while pybind11 converts the
// arguments: the argument becomes the exact SciPy class (any other format,
// an array or a list goes through that class's constructor), its "data",
// "indices", "indptr" and "shape" are each read once, and every array is
// turned into a base-class NumPy array that is contiguous and in native byte
// order, with the element type kept for the index arrays and for float32 or
// float64 values (other value types are cast by NumPy).  Python code may run
// during this phase (properties, __array__, SciPy's constructor), so nothing
// is checked yet.  The validation runs in the function body, after every
// argument has been converted (validated_view()): it checks the compressed
// structure of the arrays it holds and gives a read-only view of them,
// copying only what has to change type (index arrays other than int32,
// float64 values of a float32 matrix).  From then on no Python code runs
// until the analysis has finished reading: the interpreter lock is held
// throughout and the analyses call back into Python only to look at a
// signal flag, so no other thread and no Python code can change the arrays
// in between.
//
// Unsorted or repeated indices and stored zeros are valid input and reach
// the analyses unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bounds/bound_tightening.hpp"
#include "common/compressed_check.hpp"
#include "common/index.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace dornvex_python {

namespace py = pybind11;

using Dornvex::detail::kIndexMax;

// scipy.sparse.csr_matrix or csc_matrix, imported on first use and kept for
// the rest of the process.
inline py::handle scipy_class(bool row_major) {
  if (row_major) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> csr;
    return csr
        .call_once_and_store_result(
            [] { return py::module_::import("scipy.sparse").attr("csr_matrix"); })
        .get_stored();
  }
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> csc;
  return csc
      .call_once_and_store_result(
          [] { return py::module_::import("scipy.sparse").attr("csc_matrix"); })
      .get_stored();
}

namespace detail {

// obj.name, with the name kept as an interned string for the rest of the
// process (no new string per call).
inline py::object attribute(const py::object& obj, const char* name, PyObject*& interned) {
  if (!interned) {
    interned = PyUnicode_InternFromString(name);
    if (!interned) throw py::error_already_set();
  }
  PyObject* value = PyObject_GetAttr(obj.ptr(), interned);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// A NumPy array that is contiguous and in native byte order, converted to
// `descr` when that is given (forced cast) and otherwise of its own type.
inline py::array contiguous_array(py::handle a, py::handle descr = py::handle()) {
  auto& api = py::detail::npy_api::get();
  int flags = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
              py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
              py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  PyObject* d = descr.ptr();
  if (d) {
    flags |= py::detail::npy_api::NPY_ARRAY_FORCECAST_;
    Py_INCREF(d);  // PyArray_FromAny steals the descriptor
  }
  PyObject* out = api.PyArray_FromAny_(a.ptr(), d, 0, 0, flags, nullptr);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(out);
}

// NumPy writes the native byte order as '=' (and '|' where it does not
// apply); an explicit order is taken as foreign, which at worst converts.
inline bool native_order(const py::dtype& dt) {
  const char order = dt.byteorder();
  return order == '=' || order == '|';
}

inline bool is_contiguous(const py::array& a) {
  return (a.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
         (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// The attribute as a one-dimensional base-class array.
inline py::array one_dimensional(const py::object& attribute, const char* name) {
  // A plain ndarray is taken as it is; anything else becomes one.
  py::array a = Py_TYPE(attribute.ptr()) == py::detail::npy_api::get().PyArray_Type_
                    ? py::reinterpret_borrow<py::array>(attribute)
                    : py::array::ensure(attribute);
  if (!a)
    throw py::value_error(std::string("sparse matrix attribute ") + name + " is not an array");
  if (a.ndim() != 1)
    throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                          std::to_string(a.ndim()) + " dimensions");
  return a;
}

// An index array: integers of any width, contiguous, native byte order.
inline py::array index_array(const py::object& attribute, const char* name) {
  py::array a = one_dimensional(attribute, name);
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  if (kind != 'i' && kind != 'u' && kind != 'b')
    throw py::value_error(std::string(name) + " must hold integers, not " +
                          py::str(dt).cast<std::string>());
  if (!native_order(dt)) return contiguous_array(a, py::dtype(dt.num()));
  if (!is_contiguous(a)) return contiguous_array(a);
  if (dt.num() == py::detail::npy_api::NPY_INT_ && !a.writeable())
    throw py::value_error("array is not writeable");
  return a;
}

// The values: Scalar, or float64 for a float32 matrix (rounded natively
// later), contiguous and in native byte order; other real types are cast by
// NumPy.  Complex, date, string and object values are refused.
template <typename Scalar>
py::array value_array(const py::object& attribute) {
  py::array a = one_dimensional(attribute, "data");
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    throw py::type_error("sparse matrix data must hold real numbers, not " +
                         py::str(dt).cast<std::string>());
  const py::dtype target = py::dtype::of<Scalar>();
  const bool exact = dt.equal(target) && native_order(dt);
  const bool wide =
      std::is_same<Scalar, float>::value && kind == 'f' && dt.itemsize() == 8 && native_order(dt);
  if (exact || wide) {
    if (!is_contiguous(a)) return contiguous_array(a);
    if (exact && !a.writeable()) throw py::value_error("array is not writeable");
    return a;
  }
  return contiguous_array(a, target);
}

// Calls f(pointer) with the array's elements as their own integer type.
template <typename F>
void with_integers(const py::array& a, F&& f) {
  const py::dtype dt = a.dtype();
  const bool is_signed = dt.kind() == 'i';
  const void* p = a.data();
  switch (dt.itemsize()) {
    case 1:
      return is_signed ? f(static_cast<const std::int8_t*>(p))
                       : f(static_cast<const std::uint8_t*>(p));
    case 2:
      return is_signed ? f(static_cast<const std::int16_t*>(p))
                       : f(static_cast<const std::uint16_t*>(p));
    case 4:
      return is_signed ? f(static_cast<const std::int32_t*>(p))
                       : f(static_cast<const std::uint32_t*>(p));
    default:
      return is_signed ? f(static_cast<const std::int64_t*>(p))
                       : f(static_cast<const std::uint64_t*>(p));
  }
}

}  // namespace detail

// A SciPy compressed matrix after conversion, validated on request.  For a
// row-major matrix the outer dimension is the rows, for a column-major one
// the columns.
template <typename Scalar, bool RowMajor>
class SparseArrays {
 public:
  // The conversion phase.  Returns false when the argument does not
  // convert to the SciPy class (a mismatch); raises for a converted matrix
  // whose attributes are missing or of the wrong kind.
  bool load(py::handle src) {
    const py::handle cls = scipy_class(RowMajor);
    py::object obj = py::reinterpret_borrow<py::object>(src);
    if (!py::type::handle_of(obj).is(cls)) {
      try {
        obj = cls(obj);
      } catch (const py::error_already_set&) {
        return false;
      }
    }
    static PyObject *data_name, *indices_name, *indptr_name, *shape_name;
    py::object data = detail::attribute(obj, "data", data_name);
    py::object indices = detail::attribute(obj, "indices", indices_name);
    py::object indptr = detail::attribute(obj, "indptr", indptr_name);
    py::object shape = detail::attribute(obj, "shape", shape_name);
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2)
      throw py::value_error("sparse matrix shape must be a tuple of two entries");
    for (int k = 0; k < 2; ++k) {
      PyObject* entry = PyTuple_GET_ITEM(shape.ptr(), k);
      py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(entry));
      if (!as_int) {
        PyErr_Clear();
        throw py::type_error(
            "sparse matrix shape entries must be integers, not " +
            py::str(py::type::handle_of(entry).attr("__name__")).cast<std::string>());
      }
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
      if (overflow || v < 0 || v > kIndexMax)
        throw py::value_error("sparse matrix shape " + py::repr(shape).cast<std::string>() +
                              " does not fit in 32-bit signed indices");
      (k == 0 ? rows_ : cols_) = v;
    }
    data_object_ = detail::value_array<Scalar>(data);
    indices_object_ = detail::index_array(indices, "indices");
    indptr_object_ = detail::index_array(indptr, "indptr");
    return true;
  }

  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }

  // The validation phase: checks the structure (Dornvex::detail::
  // check_compressed) and returns a view of the arrays (or of native copies
  // where a type had to change).  Raises ValueError naming the fault.  May
  // be called again; it reads the arrays afresh each time.
  Dornvex::detail::CsrView<Scalar> validated_view() {
    const std::int64_t outer = RowMajor ? rows_ : cols_;
    const std::int64_t inner = RowMajor ? cols_ : rows_;
    const auto data_ = py::reinterpret_borrow<py::array>(data_object_);
    const auto indices_ = py::reinterpret_borrow<py::array>(indices_object_);
    const auto indptr_ = py::reinterpret_borrow<py::array>(indptr_object_);

    if (indptr_.ndim() != 1 || indices_.ndim() != 1 || data_.ndim() != 1)
      throw py::value_error("the sparse matrix arrays must be one-dimensional");
    const Dornvex::detail::CompressedLayout layout =
        RowMajor ? Dornvex::detail::kCompressedRows : Dornvex::detail::kCompressedColumns;
    // The checks of Dornvex::detail::check_compressed, each on its array's
    // own integer type.
    std::int64_t stored = 0;
    detail::with_integers(indptr_, [&](const auto* p) {
      stored = Dornvex::detail::check_outer_starts(p, indptr_.shape(0), outer, layout);
    });
    Dornvex::detail::check_stored_lengths(stored, indices_.shape(0), data_.shape(0));
    detail::with_integers(indices_, [&](const auto* idx) {
      Dornvex::detail::check_inner_indices(idx, stored, inner, layout);
    });

    Dornvex::detail::CsrView<Scalar> v;
    v.rows = static_cast<Dornvex::detail::Index>(outer);
    v.cols = static_cast<Dornvex::detail::Index>(inner);
    v.outer = as_int32(indptr_, outer + 1, owned_outer_);
    v.inner = as_int32(indices_, stored, owned_inner_);
    if (data_.dtype().equal(py::dtype::of<Scalar>())) {
      v.values = static_cast<const Scalar*>(data_.data());
    } else {
      // float64 values of a float32 matrix, rounded to nearest.
      const double* d = static_cast<const double*>(data_.data());
      owned_values_.assign(d, d + stored);
      v.values = owned_values_.data();
    }
    return v;
  }

 private:
  // The first `count` entries of a validated index array as int32: in place
  // when they are int32 already, else copied.
  static const int* as_int32(const py::array& a, std::int64_t count, std::vector<int>& owned) {
    const py::dtype dt = a.dtype();
    if (dt.kind() == 'i' && dt.itemsize() == 4) return static_cast<const int*>(a.data());
    owned.resize(static_cast<std::size_t>(count));
    detail::with_integers(a, [&](const auto* p) {
      for (std::int64_t k = 0; k < count; ++k)
        // int8 index arrays hold signed values: sign extension is meant.
        // NOLINTNEXTLINE(bugprone-signed-char-misuse)
        owned[static_cast<std::size_t>(k)] = static_cast<int>(p[k]);
    });
    return owned.data();
  }

  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  // Plain objects: a default-constructed pybind11 array would be a new
  // empty NumPy array.
  py::object data_object_, indices_object_, indptr_object_;
  std::vector<int> owned_outer_, owned_inner_;
  std::vector<Scalar> owned_values_;
};

// Argument types of the registered functions.  Their Python names are those
// of pybind11's own conversions of the Eigen types they stand for.
template <typename Scalar>
struct RowMatrixArg : SparseArrays<Scalar, true> {};

// A constraint-bounds vector: one column, or one row of several columns.
struct BoundsVectorArg : SparseArrays<float, false> {
  std::int64_t length() const { return rows() * cols(); }

  // The validation phase: the vector as the analysis reads it.  One column:
  // its stored entries, inserted in ascending row order (equal rows in
  // their stored order).  One row of several columns: element c is the
  // first stored entry of column c.
  Dornvex::core::SparseBounds validated_vector() {
    const Dornvex::detail::CsrView<float> v = validated_view();
    if (cols() == 1) return {Dornvex::detail::RowView<float>{v.inner, v.values, v.outer[1]}, true};
    first_indices_.clear();
    first_values_.clear();
    for (Dornvex::detail::Index c = 0; c < v.rows; ++c) {
      if (v.outer[c + 1] > v.outer[c]) {
        first_indices_.push_back(static_cast<int>(c));
        first_values_.push_back(v.values[v.outer[c]]);
      }
    }
    return {
        Dornvex::detail::RowView<float>{first_indices_.data(), first_values_.data(),
                                        static_cast<Dornvex::detail::Index>(first_indices_.size())},
        true};
  }

 private:
  // The first entry of every column of a one-row matrix that stores any.
  std::vector<int> first_indices_;
  std::vector<float> first_values_;
};

// The arguments of ineq_red as the core reads them: the sizes as converted,
// the arrays validated when the core asks for them.
inline Dornvex::core::SparseTighteningInput tightening_input(Dornvex::BoundsMatrix& bounds,
                                                             RowMatrixArg<float>& constraints,
                                                             BoundsVectorArg& lower,
                                                             BoundsVectorArg& upper) {
  Dornvex::core::SparseTighteningInput input;
  input.bounds = bounds.data();
  input.bound_rows = bounds.rows();
  input.bound_columns = bounds.cols();
  input.constraint_rows = static_cast<Dornvex::detail::Index>(constraints.rows());
  input.constraint_columns = static_cast<Dornvex::detail::Index>(constraints.cols());
  input.lower_length = static_cast<Dornvex::detail::Index>(lower.length());
  input.upper_length = static_cast<Dornvex::detail::Index>(upper.length());
  input.lower = [&lower] { return lower.validated_vector(); };
  input.upper = [&upper] { return upper.validated_vector(); };
  input.constraints = [&constraints] { return constraints.validated_view(); };
  return input;
}

}  // namespace dornvex_python

namespace pybind11 {
namespace detail {

template <typename Scalar>
struct type_caster<dornvex_python::RowMatrixArg<Scalar>> {
  using Matrix = Eigen::SparseMatrix<Scalar, Eigen::RowMajor, int>;
  PYBIND11_TYPE_CASTER(dornvex_python::RowMatrixArg<Scalar>, make_caster<Matrix>::name);
  bool load(handle src, bool) { return value.load(src); }
};

template <>
struct type_caster<dornvex_python::BoundsVectorArg> {
  PYBIND11_TYPE_CASTER(dornvex_python::BoundsVectorArg,
                       make_caster<Dornvex::ConstraintBounds>::name);
  bool load(handle src, bool) {
    if (!value.load(src)) return false;
    // A vector is read from one column, or from one row; any other shape is
    // not a vector.
    return !(value.rows() > 1 && value.cols() > 1);
  }
};

}  // namespace detail
}  // namespace pybind11

// The NumPy array arguments of ineq_red_old in the Python module: each as
// given and as converted, the names that the module's messages give them,
// and whether the conversion of an index table to int32 changed an entry.
#pragma once

#include <Python.h>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bounds/flat_bound_tightening.hpp"
#include "dornvex/numpy_arrays.hpp"

namespace dornvex_python {

namespace py = pybind11;

// The tables as the Python function's positional arguments.
inline const Dornvex::FlatTableNames& flat_argument_names() {
  static const Dornvex::FlatTableNames names{{"argument 1 (bounds matrix)", "argument 1"},
                                             {"argument 2 (constraint lower bounds)", "argument 2"},
                                             {"argument 3 (constraint upper bounds)", "argument 3"},
                                             {"argument 4 (column table)", "argument 4"},
                                             {"argument 5 (magnitude table)", "argument 5"},
                                             {"argument 6 (sign table)", "argument 6"},
                                             {"argument 7 (row table)", "argument 7"}};
  return names;
}

// An array argument of ineq_red_old as given and as converted (C-contiguous,
// forced cast to T, a base-class array).
// (Array wrappers are held as plain objects: a default-constructed
// pybind11 array would be a new empty NumPy array.)
template <typename T>
struct GivenArray {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  py::object given;
  py::object converted;
  // For an integer table converted from another type: the given values as
  // a contiguous array in native byte order, to compare with the converted
  // ones; null when nothing was converted.
  py::object source;

  Array value() const { return py::reinterpret_borrow<Array>(converted); }
};

namespace detail {

inline std::string float_text(double v) {
  std::unique_ptr<char, void (*)(void*)> text(
      PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
  return text ? std::string(text.get()) : std::to_string(v);
}

template <typename T>
bool differs(const T* given, const int* converted, Dornvex::detail::Index offset,
             std::string& text) {
  const T g = given[offset];
  const int c = converted[offset];
  if constexpr (std::is_floating_point<T>::value) {
    if (static_cast<double>(c) == static_cast<double>(g)) return false;
    text = float_text(static_cast<double>(g));
  } else if constexpr (std::is_signed<T>::value) {
    if (static_cast<std::int64_t>(g) == c) return false;
    text = std::to_string(g);
  } else {
    if (c >= 0 && static_cast<std::uint64_t>(g) == static_cast<std::uint64_t>(c)) return false;
    text = std::to_string(g);
  }
  return true;
}

// Whether entry `offset` of `source` differs from the int32 value it was
// converted to; sets `given` to the value as given.
inline bool changed_in_conversion(const py::array& source, const int* converted,
                                  Dornvex::detail::Index offset, std::string& given) {
  const py::dtype dt = source.dtype();
  const void* p = source.data();
  const bool is_signed = dt.kind() == 'i';
  if (dt.kind() == 'f')
    return dt.itemsize() == 4 ? differs(static_cast<const float*>(p), converted, offset, given)
                              : differs(static_cast<const double*>(p), converted, offset, given);
  switch (dt.itemsize()) {
    case 1:
      return is_signed ? differs(static_cast<const std::int8_t*>(p), converted, offset, given)
                       : differs(static_cast<const std::uint8_t*>(p), converted, offset, given);
    case 2:
      return is_signed ? differs(static_cast<const std::int16_t*>(p), converted, offset, given)
                       : differs(static_cast<const std::uint16_t*>(p), converted, offset, given);
    case 4:
      return is_signed ? differs(static_cast<const std::int32_t*>(p), converted, offset, given)
                       : differs(static_cast<const std::uint32_t*>(p), converted, offset, given);
    default:
      return is_signed ? differs(static_cast<const std::int64_t*>(p), converted, offset, given)
                       : differs(static_cast<const std::uint64_t*>(p), converted, offset, given);
  }
}

}  // namespace detail

// The core's test of the entries of the column and row tables: those that
// the conversion of the given tables to int32 changed.
inline Dornvex::core::ChangedEntry changed_entries(const GivenArray<int>& columns,
                                                   const GivenArray<int>& rows) {
  return [&columns, &rows](Dornvex::core::IndexTable table, Dornvex::detail::Index offset,
                           std::string& given) {
    const GivenArray<int>& argument = table == Dornvex::core::IndexTable::columns ? columns : rows;
    return argument.source && detail::changed_in_conversion(
                                  py::reinterpret_borrow<py::array>(argument.source),
                                  static_cast<const int*>(
                                      py::reinterpret_borrow<py::array>(argument.converted).data()),
                                  offset, given);
  };
}

}  // namespace dornvex_python

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<dornvex_python::GivenArray<T>> {
  using Array = array_t<T, array::c_style | array::forcecast>;
  PYBIND11_TYPE_CASTER(dornvex_python::GivenArray<T>, make_caster<Array>::name);

  bool load(handle src, bool) {
    value.given = reinterpret_borrow<object>(src);
    if (!std::is_integral<T>::value) {
      value.converted = Array::ensure(src);
      if (!value.converted) {
        PyErr_Clear();
        return false;
      }
      return true;
    }
    // An integer table is made an array once, and both the converted table
    // and the values compared with it come from that one array: an object
    // whose __array__ answers differently on each call could otherwise pair
    // a converted table with values of another size.
    array source = array::ensure(src);
    if (!source) {
      PyErr_Clear();
      return false;
    }
    value.converted = Array::ensure(source);
    if (!value.converted) {
      PyErr_Clear();
      return false;
    }
    if (value.converted.is(source)) return true;  // nothing was cast
    const dtype dt = source.dtype();
    const char kind = dt.kind();
    const bool integer = kind == 'i' || kind == 'u' || kind == 'b';
    const bool floating = kind == 'f';
    if (!integer && !floating) return true;  // compared by no one: NumPy's cast stands
    const bool plain = integer || dt.itemsize() == 4 || dt.itemsize() == 8;
    // A private copy, contiguous and in native byte order (other floats as
    // float64), so that it keeps matching the converted table even if the
    // caller's array changes before the table is checked (a SIGINT handler
    // that lets the call restart).
    constexpr int kEnsureCopy = 0x0020;  // NPY_ARRAY_ENSURECOPY
    auto& api = npy_api::get();
    PyObject* descr = plain ? dtype(dt.num()).release().ptr() : dtype::of<double>().release().ptr();
    PyObject* out = api.PyArray_FromAny_(
        source.ptr(), descr, 0, 0,
        npy_api::NPY_ARRAY_ENSUREARRAY_ | npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
            npy_api::NPY_ARRAY_ALIGNED_ | npy_api::NPY_ARRAY_FORCECAST_ | kEnsureCopy,
        nullptr);
    if (!out) throw error_already_set();
    value.source = reinterpret_steal<object>(out);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

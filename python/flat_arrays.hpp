// The NumPy arrays of ineq_red_old: the checks that come with the array
// types, in their order, and the description of the arrays as flat tables.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core.hpp"
#include "dornvex/dornvex.hpp"

namespace dornvex_python {

namespace py = pybind11;

// Checks the arrays in this order, with the array accessors' own errors:
// argument 2 needs a first dimension (IndexError "invalid axis: 0 (ndim =
// 0)"); argument 1 must have two dimensions and be writeable; arguments 4 to
// 7 must have two dimensions; arguments 2 and 3 must hold the constraint
// bounds that argument 2's first dimension announces.  Returns the arrays as
// flat tables (they are C-contiguous).
Dornvex::FlatTables describe_tables(Dornvex::FloatArray& bounds, Dornvex::FloatArray& lower,
                                    Dornvex::FloatArray& upper, Dornvex::IntArray& columns,
                                    Dornvex::FloatArray& magnitudes, Dornvex::FloatArray& signs,
                                    Dornvex::IntArray& rows);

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

// Whether entry `offset` of `source` differs from the int32 value it was
// converted to; sets `given` to the value as given.
bool changed_in_conversion(const py::array& source, const int* converted, std::ptrdiff_t offset,
                           std::string& given);

}  // namespace detail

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

// Python results built directly from the analyses' flat native buffers.
//
// Lists, tuples and dicts are created with their final sizes and filled in
// one pass through the C API.  The cyclic garbage collector is paused while
// a result is built (new containers would otherwise trigger collections that
// walk the growing result again and again) and restored on every path.
#pragma once

#include <Python.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/column_index.hpp"
#include "common/magnitude_sign.hpp"
#include "interrupt.hpp"
#include "sparse_input.hpp"
#include "structure/constraint_properties.hpp"
#include "structure/determinable_variables.hpp"
#include "structure/free_variable_groups.hpp"
#include "structure/reduced_row_echelon_form.hpp"

namespace dornvex_python {

namespace py = pybind11;

// A finished Python result standing for a value of type T: it converts to
// Python as itself, under the name that pybind11 gives T.
template <typename T>
struct Built {
  py::object object;
};

// Pauses the cyclic garbage collector for its lifetime, if it was enabled.
class GcPause {
 public:
  GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable() != 0;
#else
    py::module_ gc = py::module_::import("gc");
    was_enabled_ = gc.attr("isenabled")().cast<bool>();
    if (was_enabled_) gc.attr("disable")();
#endif
  }
  ~GcPause() {
    if (!was_enabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
    PyGC_Enable();
#else
    // Keeps a pending exception (the result failed) across the call.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* gc = PyImport_ImportModule("gc");
    if (gc) {
      PyObject* r = PyObject_CallMethod(gc, "enable", nullptr);
      Py_XDECREF(r);
      Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
#endif
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_ = false;
};

namespace detail {

inline py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

template <typename T>
PyObject* to_python(T v) {
  if constexpr (std::is_floating_point<T>::value)
    return PyFloat_FromDouble(static_cast<double>(v));
  else if constexpr (std::is_signed<T>::value)
    return PyLong_FromLongLong(static_cast<long long>(v));
  else
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

// A large result takes seconds to build, so building it stops on Ctrl-C as
// the analyses do: every new container, and every 2^16 items of one, asks
// whether SIGINT has arrived (Dornvex::Stopped; see interrupt.hpp).
inline void ask_stop() {
  if (python_stop()()) throw Dornvex::Stopped();
}

// A new list of `count` items made by item(k).
template <typename Item>
py::object list_of(std::size_t count, Item&& item) {
  ask_stop();
  py::object list = steal(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t k = 0; k < count; ++k) {
    if ((k & 0xffff) == 0xffff) ask_stop();
    PyObject* x = item(k);
    if (!x) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), x);
  }
  return list;
}

// A list of the numbers p[0] .. p[count - 1], each converted by `as`.
template <typename T, typename As = T>
py::object number_list(const T* p, std::size_t count) {
  return list_of(count, [&](std::size_t k) { return to_python(static_cast<As>(p[k])); });
}

inline py::object tuple_of(std::initializer_list<py::object> items) {
  py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t k = 0;
  for (const py::object& item : items) PyTuple_SET_ITEM(t.ptr(), k++, item.inc_ref().ptr());
  return t;
}

// Python floats for float32 values, shared between equal bit patterns met
// close together (coefficients repeat a few values often): a small
// direct-mapped table keyed by the bits.
class SharedFloats {
 public:
  // No sharing for results of fewer than kShareFrom values, where the table
  // would cost more than it saves.
  explicit SharedFloats(std::size_t values)
      : slots_(values < kShareFrom ? 0 : std::size_t(1) << kLogSlots) {}

  PyObject* operator()(float v) {
    if (slots_.empty()) return to_python(v);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Slot& slot = slots_[(bits * 2654435761u) >> (32 - kLogSlots)];
    if (!slot.value || slot.bits != bits) {
      slot.value = steal(to_python(v));
      slot.bits = bits;
    }
    return slot.value.inc_ref().ptr();
  }

 private:
  static constexpr int kLogSlots = 10;
  static constexpr std::size_t kShareFrom = 4096;
  struct Slot {
    std::uint32_t bits = 0;
    py::object value;
  };
  std::vector<Slot> slots_;
};

}  // namespace detail

// (columns, rows) of the determinable variables.
inline py::object determinable_result(const Dornvex::core::Determinable& d) {
  GcPause pause;
  return detail::tuple_of({detail::number_list(d.columns.data(), d.columns.size()),
                           detail::number_list(d.rows.data(), d.rows.size())});
}

// (column lists, magnitude lists, sign lists, position index).
// Each table is released as soon as the part of the result made from it is
// built (the position index first, as it is made from the largest ones).
inline py::object properties_result(Dornvex::core::PropertiesTables t) {
  GcPause pause;
  const std::size_t m = t.row_starts.size() - 1;
  const int* starts = t.row_starts.data();
  auto per_row = [&](auto&& item) {
    return detail::list_of(m, [&](std::size_t i) {
      const auto first = static_cast<std::size_t>(starts[i]);
      const auto count = static_cast<std::size_t>(starts[i + 1] - starts[i]);
      return detail::list_of(count, [&](std::size_t k) { return item(first + k); }).release().ptr();
    });
  };

  // Keys ascending at both levels: columns in order, rows ascending within.
  py::object positions = detail::steal(PyDict_New());
  {
    const Dornvex::detail::ColumnIndex& index = t.index;
    const int* rows = index.rows().data();
    const int* places = index.positions().data();
    for (int c = 0; c < index.columns(); ++c) {
      const auto begin = index.begin(c), end = index.end(c);
      if (begin == end) continue;
      detail::ask_stop();
      py::object inner = detail::steal(PyDict_New());
      for (auto p = begin; p < end; ++p) {
        py::object key = detail::steal(detail::to_python(rows[p]));
        py::object value = detail::steal(detail::to_python(places[p]));
        if (PyDict_SetItem(inner.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
      }
      py::object key = detail::steal(detail::to_python(c));
      if (PyDict_SetItem(positions.ptr(), key.ptr(), inner.ptr()) != 0)
        throw py::error_already_set();
    }
  }
  t.index = Dornvex::detail::ColumnIndex();
  py::object columns = per_row([&](std::size_t k) { return detail::to_python(t.columns[k]); });
  std::vector<int>().swap(t.columns);
  detail::SharedFloats floats(t.values.size());
  py::object magnitudes =
      per_row([&](std::size_t k) { return floats(Dornvex::detail::magnitude(t.values[k])); });
  py::object signs =
      per_row([&](std::size_t k) { return detail::to_python(Dornvex::detail::sign(t.values[k])); });
  return detail::tuple_of({columns, magnitudes, signs, positions});
}

// The elimination of `matrix` as a new scipy.sparse.csr_matrix: the result
// is written straight into the matrix's three NumPy arrays, which are made
// once the elimination knows the number of stored entries.  `row_order`,
// when given, receives the input row of every result row.
template <typename Matrix>
py::object elimination_result(Matrix& matrix, std::vector<int>* row_order = nullptr) {
  py::object values, inner, outer, shape;
  interruptible([&] {
    Dornvex::core::reduced_row_echelon_form(
        matrix.validated_view(), python_stop(),
        [&](Dornvex::detail::Index rows, Dornvex::detail::Index cols,
            Dornvex::detail::Index stored) {
          py::array_t<double> v(static_cast<py::ssize_t>(stored));
          py::array_t<int> i(static_cast<py::ssize_t>(stored));
          py::array_t<int> o(static_cast<py::ssize_t>(rows + 1));
          const Dornvex::core::CsrDestination to{o.mutable_data(), i.mutable_data(),
                                                 v.mutable_data()};
          values = std::move(v);
          inner = std::move(i);
          outer = std::move(o);
          shape = py::make_tuple(rows, cols);
          return to;
        },
        Dornvex::core::EliminationForms(), row_order);
    return 0;
  });
  return scipy_class(true)(py::make_tuple(values, inner, outer), shape);
}

// [(rows, columns), ...] of the groups.
inline py::object groups_result(const Dornvex::core::GroupTables& t) {
  GcPause pause;
  return detail::list_of(t.count(), [&](std::size_t g) {
    py::object rows =
        detail::number_list(t.rows.data() + t.row_starts[g],
                            static_cast<std::size_t>(t.row_starts[g + 1] - t.row_starts[g]));
    py::object columns =
        detail::number_list(t.columns.data() + t.column_starts[g],
                            static_cast<std::size_t>(t.column_starts[g + 1] - t.column_starts[g]));
    return detail::tuple_of({rows, columns}).release().ptr();
  });
}

}  // namespace dornvex_python

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<dornvex_python::Built<T>> {
  PYBIND11_TYPE_CASTER(dornvex_python::Built<T>, make_caster<T>::name);
  bool load(handle, bool) { return false; }
  static handle cast(const dornvex_python::Built<T>& src, return_value_policy, handle) {
    return src.object.inc_ref();
  }
};

}  // namespace detail
}  // namespace pybind11

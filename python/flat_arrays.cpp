// ineq_red_old on NumPy arrays: the checks of the array types, then the
// bound tightening on the arrays as flat tables.
#include "flat_arrays.hpp"

#include <Python.h>
#include <cstdint>
#include <memory>
#include <string>

namespace dornvex_python {

// Borrows the arrays' memory instead of copying it, so the result is valid only while the seven
// arrays live. The order of the accessor calls decides which error a caller with several bad
// arguments sees: `lower` without a first dimension, then `bounds` not two-dimensional or not
// writeable, then the other four tables.
Dornvex::FlatTables describe_tables(Dornvex::FloatArray& bounds, Dornvex::FloatArray& lower,
                                    Dornvex::FloatArray& upper, Dornvex::IntArray& columns,
                                    Dornvex::FloatArray& magnitudes, Dornvex::FloatArray& signs,
                                    Dornvex::IntArray& rows) {
  const py::ssize_t count = lower.shape(0);
  auto bnd = bounds.mutable_unchecked<2>();
  const auto col = columns.unchecked<2>();
  const auto mag = magnitudes.unchecked<2>();
  const auto sgn = signs.unchecked<2>();
  const auto tab = rows.unchecked<2>();
  // size() is the product of all dimensions, so a `lower` of shape (3, 0) announces 3 bounds but
  // holds 0 and is refused here. Shape (3, 2) holds 6 and passes.
  if (lower.size() < count)
    throw std::invalid_argument("ineq_red_old: argument 2 (constraint lower bounds) holds " +
                                std::to_string(lower.size()) +
                                " values, fewer than its first dimension " + std::to_string(count));
  // Only the total size of `upper` counts, not its shape; surplus values are accepted.
  if (upper.size() < count)
    throw std::invalid_argument("ineq_red_old: argument 3 (constraint upper bounds) holds " +
                                std::to_string(upper.size()) + " values, fewer than the " +
                                std::to_string(count) + " of argument 2");
  Dornvex::FlatTables t;
  t.bounds = bounds.mutable_data();
  t.variables = bnd.shape(0);
  t.bound_columns = bnd.shape(1);
  t.lower = lower.data();
  t.upper = upper.data();
  t.bound_count = count;
  t.columns = columns.data();
  t.constraints = col.shape(0);
  t.width = col.shape(1);
  t.magnitudes = magnitudes.data();
  t.magnitude_rows = mag.shape(0);
  t.magnitude_width = mag.shape(1);
  t.signs = signs.data();
  t.sign_rows = sgn.shape(0);
  t.sign_width = sgn.shape(1);
  t.rows = rows.data();
  t.row_table_rows = tab.shape(0);
  t.row_table_width = tab.shape(1);
  return t;
}

namespace detail {

namespace {

// Gives the shortest text that reads back as the same double, with ".0" added to whole numbers: 2
// becomes "2.0". The buffer comes from Python's allocator and must go back through PyMem_Free.
std::string float_text(double v) {
  std::unique_ptr<char, void (*)(void*)> text(
      PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
  return text ? std::string(text.get()) : std::to_string(v);
}

// Writes `text` only when the values differ; on equality it is left untouched.
template <typename T>
bool differs(const T* given, const int* converted, std::ptrdiff_t offset, std::string& text) {
  const T g = given[offset];
  const int c = converted[offset];
  if constexpr (std::is_floating_point<T>::value) {
    // Every int32 is exact in a double, so 2.5 converted to 2 is caught. NaN equals nothing and is
    // always reported.
    if (static_cast<double>(c) == static_cast<double>(g)) return false;
    text = float_text(static_cast<double>(g));
  } else if constexpr (std::is_signed<T>::value) {
    if (static_cast<std::int64_t>(g) == c) return false;
    text = std::to_string(g);
  } else {
    // The sign test must come first: a converted -1 cast to uint64 would equal the largest uint64
    // and hide the wrap.
    if (c >= 0 && static_cast<std::uint64_t>(g) == static_cast<std::uint64_t>(c)) return false;
    text = std::to_string(g);
  }
  return true;
}

}  // namespace

// `offset` counts elements, not bytes, and indexes both buffers, so `source` must be contiguous in
// the same order as `converted`. Kinds other than 'f' and 'i' are read as unsigned integers of
// their item size.
bool changed_in_conversion(const py::array& source, const int* converted, std::ptrdiff_t offset,
                           std::string& given) {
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

}  // namespace dornvex_python

namespace Dornvex {

FloatArray ineq_red_old(FloatArray bounds, FloatArray lower, FloatArray upper, IntArray columns,
                        FloatArray magnitudes, FloatArray signs, IntArray rows) {
  // The by-value parameters are handles that keep the arrays alive while `tables` points into
  // them.
  const FlatTables tables =
      dornvex_python::describe_tables(bounds, lower, upper, columns, magnitudes, signs, rows);
  // The single argument selects the flat-table overload, which writes through to the array
  // returned below.
  ineq_red_old(tables);
  return bounds;
}

}  // namespace Dornvex

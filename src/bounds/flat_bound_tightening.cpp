// Bound tightening on flat tables, in place.
//
// The constraints come as rectangles: row i of the column table lists the
// variables of constraint i (-1 where there is none), the magnitude and
// sign tables give |a| and the sign of each coefficient at the same
// positions, and row k of the row table lists the constraints of variable k
// (-1 where there is none).  The coefficient at (i, t) is S(i,t) * M(i,t).
//
// The entries of a constraint that are tightened are its positions up to
// the first -1; the terms that enter the candidates are all its positions
// that hold a variable, also after a -1.  The candidates start from the
// constraint bounds divided by the coefficient R and are chosen by the sign
// entry P; another entry with sign Z contributes the ratio (Z * M) / R and
// pulls the same way when Z equals P.  Adoption, the change test and the
// pass loop are those of ineq_red.  A changed variable flags the
// constraints of its row-table row.
//
// Every index the tables hold is checked before the bounds are touched, so
// malformed tables are rejected instead of reading or writing outside the
// arrays.  The tables are then read once into compact per-constraint lists
// (the positions holding a variable, with the product S * M, which is the
// same float32 product whichever entry it serves), and per-variable lists
// of constraints, so that a visit costs the constraint's entries rather
// than the table width.
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/propagation.hpp"
#include "dornvex/dornvex.hpp"

namespace Dornvex {
namespace detail {
namespace {

namespace py = pybind11;

std::string shape_text(py::ssize_t rows, py::ssize_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// Entries of one table row that hold an index (not -1), in position order,
// for all rows: offsets into flat lists.
struct CompactRows {
  std::vector<py::ssize_t> start{0};
  std::vector<int> index;
};

}  // namespace
}  // namespace detail

FloatArray ineq_red_old(FloatArray bounds, FloatArray lower, FloatArray upper, IntArray columns,
                        FloatArray magnitudes, FloatArray signs, IntArray rows) {
  namespace py = pybind11;
  using detail::shape_text;

  // The checks of the arrays' dimensions, in this order, with the array
  // accessors' own messages: argument 2 needs a first dimension (IndexError
  // "invalid axis: 0 (ndim = 0)"); argument 1 must have two dimensions and
  // be writeable; arguments 4 to 7 must have two dimensions.
  const py::ssize_t count = lower.shape(0);
  auto bnd = bounds.mutable_unchecked<2>();
  const auto col = columns.unchecked<2>();
  const auto mag = magnitudes.unchecked<2>();
  const auto sgn = signs.unchecked<2>();
  const auto tab = rows.unchecked<2>();

  // Sizes and indices, so that nothing outside the arrays is read or
  // written.
  const py::ssize_t n = col.shape(0);
  const py::ssize_t w = col.shape(1);
  const py::ssize_t variables = bnd.shape(0);
  const py::ssize_t listed = tab.shape(0);
  if (lower.size() < count)
    throw std::invalid_argument("ineq_red_old: argument 2 (constraint lower bounds) holds " +
                                std::to_string(lower.size()) + " values, fewer than its first dimension " +
                                std::to_string(count));
  if (upper.size() < count)
    throw std::invalid_argument("ineq_red_old: argument 3 (constraint upper bounds) holds " +
                                std::to_string(upper.size()) + " values, fewer than the " +
                                std::to_string(count) + " of argument 2");
  if (count < n)
    throw std::invalid_argument("ineq_red_old: argument 2 (constraint lower bounds) gives " +
                                std::to_string(count) + " constraint bounds, fewer than the " +
                                std::to_string(n) + " constraints of argument 4 (column table)");
  if (bnd.shape(1) < 2)
    throw std::invalid_argument(
        "ineq_red_old: argument 1 (bounds matrix) needs two columns (lower and upper bound), got " +
        std::to_string(bnd.shape(1)));
  if (mag.shape(0) < n || mag.shape(1) < w)
    throw std::invalid_argument("ineq_red_old: argument 5 (magnitude table) of shape " +
                                shape_text(mag.shape(0), mag.shape(1)) +
                                " is smaller than argument 4 (column table) " + shape_text(n, w));
  if (sgn.shape(0) < n || sgn.shape(1) < w)
    throw std::invalid_argument("ineq_red_old: argument 6 (sign table) of shape " +
                                shape_text(sgn.shape(0), sgn.shape(1)) +
                                " is smaller than argument 4 (column table) " + shape_text(n, w));
  if (n > 0 && w == 0)
    throw std::invalid_argument("ineq_red_old: argument 4 (column table) has " + std::to_string(n) +
                                " constraints but no columns");
  const py::ssize_t usable = variables < listed ? variables : listed;
  for (py::ssize_t i = 0; i < n; ++i)
    for (py::ssize_t t = 0; t < w; ++t) {
      const int v = col(i, t);
      if (v != -1 && (v < 0 || v >= usable))
        throw std::out_of_range("ineq_red_old: argument 4 (column table) holds " + std::to_string(v) +
                                " at " + shape_text(i, t) +
                                ", neither -1 nor a variable with a row in argument 1 (" +
                                std::to_string(variables) + " rows) and argument 7 (" +
                                std::to_string(listed) + " rows)");
    }
  for (py::ssize_t k = 0; k < listed; ++k)
    for (py::ssize_t t = 0; t < tab.shape(1); ++t) {
      const int v = tab(k, t);
      if (v != -1 && (v < 0 || v >= n))
        throw std::out_of_range("ineq_red_old: argument 7 (row table) holds " + std::to_string(v) +
                                " at " + shape_text(k, t) + ", neither -1 nor one of the " +
                                std::to_string(n) + " constraints of argument 4 (column table)");
    }

  // The constraint bounds, copied in storage order (the arrays are
  // C-contiguous); only the first n are ever used.
  const std::vector<float> lo(lower.data(), lower.data() + n);
  const std::vector<float> hi(upper.data(), upper.data() + n);

  // Per constraint: the positions holding a variable, with the coefficient
  // S * M and the sign entry; `tightened` counts the positions before the
  // first -1.
  detail::CompactRows entries;
  std::vector<float> coefficient;
  std::vector<float> sign;
  std::vector<py::ssize_t> tightened(static_cast<std::size_t>(n));
  for (py::ssize_t i = 0; i < n; ++i) {
    py::ssize_t prefix = w;
    for (py::ssize_t t = 0; t < w; ++t) {
      const int v = col(i, t);
      if (v == -1) {
        if (prefix == w) prefix = t;
        continue;
      }
      entries.index.push_back(v);
      coefficient.push_back(sgn(i, t) * mag(i, t));
      sign.push_back(sgn(i, t));
    }
    entries.start.push_back(static_cast<py::ssize_t>(entries.index.size()));
    tightened[static_cast<std::size_t>(i)] = prefix;
  }
  // Per variable: the constraints its row-table row lists.
  detail::CompactRows constraints_of;
  for (py::ssize_t k = 0; k < listed; ++k) {
    for (py::ssize_t t = 0; t < tab.shape(1); ++t)
      if (tab(k, t) != -1) constraints_of.index.push_back(tab(k, t));
    constraints_of.start.push_back(static_cast<py::ssize_t>(constraints_of.index.size()));
  }

  detail::Worklist flags(n);
  for (py::ssize_t i = 0; i < n; ++i)
    if (col(i, 0) != -1) flags.set(i);

  detail::run_passes(flags, [&](std::ptrdiff_t i) {
    const py::ssize_t first = entries.start[static_cast<std::size_t>(i)];
    const py::ssize_t last = entries.start[static_cast<std::size_t>(i) + 1];
    const py::ssize_t end = first + tightened[static_cast<std::size_t>(i)];
    const float lo_i = lo[static_cast<std::size_t>(i)];
    const float hi_i = hi[static_cast<std::size_t>(i)];
    bool changed = false;
    for (py::ssize_t p = first; p < end; ++p) {
      const int e = entries.index[static_cast<std::size_t>(p)];
      const float r_e = coefficient[static_cast<std::size_t>(p)];
      const float p_e = sign[static_cast<std::size_t>(p)];
      detail::Candidates cand(p_e < 0.0f, lo_i, hi_i, r_e);
      for (py::ssize_t q = first; q < last; ++q) {
        const int k2 = entries.index[static_cast<std::size_t>(q)];
        if (k2 == e) continue;
        const float r = coefficient[static_cast<std::size_t>(q)] / r_e;
        cand.subtract(!(sign[static_cast<std::size_t>(q)] == p_e), r, bnd(k2, 0), bnd(k2, 1));
      }
      if (detail::adopt(bnd(e, 0), bnd(e, 1), cand)) {
        const py::ssize_t to = constraints_of.start[static_cast<std::size_t>(e) + 1];
        for (py::ssize_t s = constraints_of.start[static_cast<std::size_t>(e)]; s < to; ++s)
          flags.set(constraints_of.index[static_cast<std::size_t>(s)]);
        changed = true;
      }
    }
    return changed;
  });
  return bounds;
}

}  // namespace Dornvex

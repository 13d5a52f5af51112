// dornvex: analyses of sparse linear constraint systems.
//
// Rows of a constraint matrix are constraints, columns are variables.  The
// six analyses are the native API; the Python module `dornvex` exposes the
// same functions.  Five of them, and the Python-free form of the sixth, are
// declared in dornvex/analyses.hpp, which needs only Eigen; this header adds
// the form of ineq_red_old that takes NumPy arrays, and with it pybind11 and
// the Python library.  Every function throws on failure (std::bad_alloc,
// std::invalid_argument, ...) and keeps no state between calls.
#pragma once

#include <pybind11/numpy.h>

#include "dornvex/analyses.hpp"

namespace Dornvex {

// Flat arrays of ineq_red_old: C-contiguous, force-cast (flags value 17).
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using IntArray = pybind11::array_t<int, pybind11::array::c_style | pybind11::array::forcecast>;

// Bound tightening on flat tables; tightens `bounds` in place and returns it.
// Needs a running interpreter (the arrays are NumPy arrays).
DORNVEX_API FloatArray ineq_red_old(FloatArray bounds, FloatArray lower, FloatArray upper,
                                    IntArray columns, FloatArray magnitudes, FloatArray signs,
                                    IntArray rows);

}  // namespace Dornvex

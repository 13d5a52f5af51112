// dornvex: analyses of sparse linear constraint systems.
//
// Rows of a constraint matrix are constraints, columns are variables.  The
// six analyses are the native API; the Python module `dornvex` exposes the
// same functions.  Five of them, and the Python-free form of the sixth, are
// declared in dornvex/analyses.hpp, which needs only Eigen; this header adds
// dornvex/numpy_arrays.hpp, the form of ineq_red_old that takes NumPy arrays,
// and with it pybind11 and the Python library.  Every function throws on
// failure (std::bad_alloc, std::invalid_argument, ...) and keeps no state
// between calls.
#pragma once

#include "dornvex/analyses.hpp"
#include "dornvex/numpy_arrays.hpp"

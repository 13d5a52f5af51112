// dornvex: analyses of sparse linear constraint systems.
//
// Rows of a constraint matrix are constraints, columns are variables.  The
// six analyses below are the native API; the Python module `dornvex` exposes
// the same functions.  Every function throws on failure (std::bad_alloc,
// std::invalid_argument, ...) and keeps no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <pybind11/numpy.h>

#if defined(_WIN32)
#define DORNVEX_API __declspec(dllexport)
#else
#define DORNVEX_API __attribute__((visibility("default")))
#endif

namespace Dornvex {

// Constraint matrix: compressed sparse rows of float32, int32 indices.
using ConstraintMatrix = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
// Matrix reduced by to_reduced_row_echelon_form: the same layout in float64.
using EliminationMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
// Bounds matrix: one row per variable; column 0 lower, column 1 upper bound.
using BoundsMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
// Constraint bounds of ineq_red: a sparse column vector, unstored entries read 0.
using ConstraintBounds = Eigen::SparseVector<float, Eigen::ColMajor, int>;
// Flat arrays of ineq_red_old: C-contiguous, force-cast (flags value 17).
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using IntArray = pybind11::array_t<int, pybind11::array::c_style | pybind11::array::forcecast>;

using IndexList = std::vector<std::uint64_t>;
using Group = std::pair<IndexList, IndexList>;
using PositionIndex = std::map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>>;
using ConstraintProperties =
    std::tuple<std::vector<IndexList>, std::vector<std::vector<float>>,
               std::vector<std::vector<std::int16_t>>, PositionIndex>;

// Groups (rows, columns) of constraints and variables linked by nonzero
// coefficients, in the order of their first row.
DORNVEX_API std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints);

// Bound tightening on flat tables; tightens `bounds` in place and returns it.
DORNVEX_API FloatArray ineq_red_old(FloatArray bounds, FloatArray lower, FloatArray upper,
                                    IntArray columns, FloatArray magnitudes, FloatArray signs,
                                    IntArray rows);

// Bound tightening through a sparse constraint matrix; returns the new bounds.
DORNVEX_API BoundsMatrix ineq_red(BoundsMatrix bounds, ConstraintMatrix constraints,
                                  ConstraintBounds& lower, ConstraintBounds& upper);

// Gauss-Jordan elimination in place (the last two columns carry right-hand
// sides and never pivot); returns a compressed copy of the reduced matrix.
DORNVEX_API EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix);

// Rows with exactly one coefficient whose magnitude exceeds `tolerance`:
// (columns, rows).  `flag` has no effect.
DORNVEX_API std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(ConstraintMatrix constraints, float tolerance, bool flag);

// Per row: nonzero columns, their magnitudes and signs; per column: the
// position of that column in each row's list.
DORNVEX_API ConstraintProperties define_constraints_properties(ConstraintMatrix constraints);

}  // namespace Dornvex

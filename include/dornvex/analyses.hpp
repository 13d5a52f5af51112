// dornvex: analyses of sparse linear constraint systems, without Python.
//
// Rows of a constraint matrix are constraints, columns are variables.  This
// header needs only Eigen and the standard library: it declares the five
// analyses that take Eigen types, and the Python-free form of the bound
// tightening on flat tables.  `dornvex/dornvex.hpp` includes it and adds the
// form of that analysis that takes NumPy arrays.
//
// Every function throws on failure (std::bad_alloc, std::invalid_argument,
// std::out_of_range, ...) and keeps no state between calls.  Each analysis
// also has an overload taking a stop callback: the analysis asks it now and
// then during long work (every few milliseconds at most), and when it returns
// true the analysis throws Dornvex::Stopped, releasing everything it built;
// arguments taken by reference are then as they were at entry.  An empty
// callback is never asked, and the overloads without one run the same code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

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

using IndexList = std::vector<std::uint64_t>;
using Group = std::pair<IndexList, IndexList>;
using PositionIndex = std::map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>>;
using ConstraintProperties = std::tuple<std::vector<IndexList>, std::vector<std::vector<float>>,
                                        std::vector<std::vector<std::int16_t>>, PositionIndex>;

// Asked during long work; returning true stops the analysis.
using StopCallback = std::function<bool()>;

// Thrown by an analysis whose stop callback asked it to stop.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("the analysis was stopped by its stop callback") {}
};

// The flat tables of the bound tightening on flat arrays, as C-contiguous
// row-major arrays that the caller owns.  `bounds` has `variables` rows of
// `bound_columns` floats (column 0 lower, column 1 upper bound) and is
// tightened in place; the other arrays are only read.  Entry (i, t) of a
// table of width w is at offset i * w + t.
struct FlatTables {
  float* bounds;
  std::ptrdiff_t variables;
  std::ptrdiff_t bound_columns;
  // The constraint bounds: `bound_count` values each, in storage order.
  const float* lower;
  const float* upper;
  std::ptrdiff_t bound_count;
  // Column table (constraints x width): the variables of each constraint,
  // -1 where there is none.
  const int* columns;
  std::ptrdiff_t constraints;
  std::ptrdiff_t width;
  // Magnitude and sign tables: at least constraints x width, read through
  // their own row widths.
  const float* magnitudes;
  std::ptrdiff_t magnitude_rows;
  std::ptrdiff_t magnitude_width;
  const float* signs;
  std::ptrdiff_t sign_rows;
  std::ptrdiff_t sign_width;
  // Row table (row_table_rows x row_table_width): the constraints of each
  // variable, -1 where there is none.
  const int* rows;
  std::ptrdiff_t row_table_rows;
  std::ptrdiff_t row_table_width;
};

// Groups (rows, columns) of constraints and variables linked by nonzero
// coefficients, in the order of their first row.
DORNVEX_API std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints);
DORNVEX_API std::vector<Group> get_free_variables_groups(const ConstraintMatrix& constraints,
                                                         const StopCallback& stop);

// Bound tightening through a sparse constraint matrix; returns the new bounds.
DORNVEX_API BoundsMatrix ineq_red(BoundsMatrix bounds, ConstraintMatrix constraints,
                                  ConstraintBounds& lower, ConstraintBounds& upper);
DORNVEX_API BoundsMatrix ineq_red(BoundsMatrix bounds, const ConstraintMatrix& constraints,
                                  const ConstraintBounds& lower, const ConstraintBounds& upper,
                                  const StopCallback& stop);

// Bound tightening on flat tables, in place.  Every size and every table
// entry is checked first (std::invalid_argument, std::out_of_range), before
// the bounds are touched; a stopped call leaves the bounds as they were.
DORNVEX_API void ineq_red_old(const FlatTables& tables, const StopCallback& stop = {});

// Gauss-Jordan elimination in place (the last two columns carry right-hand
// sides and never pivot); returns a compressed copy of the reduced matrix.
// A stopped call leaves the matrix as it was.
DORNVEX_API EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix);
DORNVEX_API EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix,
                                                          const StopCallback& stop);

// Rows with exactly one coefficient whose magnitude exceeds `tolerance`:
// (columns, rows).  `flag` has no effect.
DORNVEX_API std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(ConstraintMatrix constraints, float tolerance, bool flag);
DORNVEX_API std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(const ConstraintMatrix& constraints, float tolerance, bool flag,
                               const StopCallback& stop);

// Per row: nonzero columns, their magnitudes and signs; per column: the
// position of that column in each row's list.
DORNVEX_API ConstraintProperties define_constraints_properties(ConstraintMatrix constraints);
DORNVEX_API ConstraintProperties define_constraints_properties(const ConstraintMatrix& constraints,
                                                               const StopCallback& stop);

}  // namespace Dornvex

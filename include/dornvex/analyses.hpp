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

#include <cstddef>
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

// A C-contiguous row-major table that the caller owns: `rows` rows of
// `width` entries, entry (i, t) at data[i * width + t].
template <typename T>
struct FlatTable {
  T* data;
  std::ptrdiff_t rows;
  std::ptrdiff_t width;

  T* row(std::ptrdiff_t i) const { return data + i * width; }
};

// The flat tables of the bound tightening on flat arrays.  The bounds are
// tightened in place; everything else is only read.
struct FlatTables {
  // One row per variable: column 0 its lower, column 1 its upper bound;
  // further columns are left as they are.
  FlatTable<float> bounds;
  // The constraint bounds: `bound_count` values each, in storage order.
  const float* lower;
  const float* upper;
  std::ptrdiff_t bound_count;
  // Column table (constraints x width): the variables of each constraint,
  // -1 where there is none.
  FlatTable<const int> columns;
  // Magnitude and sign tables: at least as many rows and columns as the
  // column table.
  FlatTable<const float> magnitudes;
  FlatTable<const float> signs;
  // Row table: the constraints of each variable, -1 where there is none.
  FlatTable<const int> rows;
};

// What the messages about flat tables call each of them: `full` where a
// message names the table, and `brief`, when given, where a message only
// refers back to a table or counts its rows.  A binding that takes the
// tables as arguments of its own can name those instead.
struct FlatTableName {
  constexpr FlatTableName(const char* full_name, const char* brief_name = nullptr)
      : full(full_name), brief(brief_name) {}

  const char* referred() const { return brief ? brief : full; }

  const char* full;
  const char* brief;
};
struct FlatTableNames {
  FlatTableName bounds{"the bounds matrix"};
  FlatTableName lower{"the array of constraint lower bounds"};
  FlatTableName upper{"the array of constraint upper bounds"};
  FlatTableName columns{"the column table"};
  FlatTableName magnitudes{"the magnitude table"};
  FlatTableName signs{"the sign table"};
  FlatTableName rows{"the row table"};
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

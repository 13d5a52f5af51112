// The analyses on read-only views, with flat results.
//
// Each exported function of dornvex/analyses.hpp wraps one of these: it
// views its Eigen argument and turns the flat result into the declared
// containers.  The Python module calls the same functions on views of the
// validated SciPy arrays and builds Python objects from the flat results, so
// both paths run one implementation of each analysis.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/column_index.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

using detail::Index;
using FloatCsr = detail::CsrView<float>;
using DoubleCsr = detail::CsrView<double>;

// |a| by clearing the sign bit: a NaN stays a NaN (of either sign bit).
inline float magnitude(float a) {
  std::uint32_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  bits &= 0x7fffffffu;
  std::memcpy(&a, &bits, sizeof bits);
  return a;
}

// -1 for a coefficient less than zero, +1 otherwise (NaN included).
inline std::int16_t sign(float a) { return a < 0.0f ? std::int16_t{-1} : std::int16_t{1}; }

// Determinable variables: row rows[k] determines column columns[k].
struct Determinable {
  std::vector<std::int64_t> columns;
  std::vector<std::int64_t> rows;
};
Determinable determinable_variables(const FloatCsr& constraints, float tolerance,
                                    const StopCallback& stop);

// Constraint properties: the entries of row i with a nonzero looked-up
// coefficient are listed at row_starts[i] .. row_starts[i + 1] - 1 of
// `columns` (ascending) and `values`; `index` is the transpose, with the
// position of each column within its row's list.
struct PropertiesTables {
  std::vector<int> row_starts;
  std::vector<int> columns;
  std::vector<float> values;
  detail::ColumnIndex index;
};
PropertiesTables constraint_properties(const FloatCsr& constraints, const StopCallback& stop);

// Free-variable groups, in the order they are formed: group g holds rows
// rows[row_starts[g]] .. rows[row_starts[g + 1] - 1] and columns likewise,
// both ascending.
struct GroupTables {
  std::vector<int> row_starts;
  std::vector<int> rows;
  std::vector<int> column_starts;
  std::vector<int> columns;
  std::size_t count() const { return row_starts.empty() ? 0 : row_starts.size() - 1; }
};
GroupTables free_variable_groups(const FloatCsr& constraints, const StopCallback& stop);

// The lower and upper bounds of `variables` variables, as two columns of
// column-major storage (or any other two arrays).
struct BoundColumns {
  float* lower;
  float* upper;
  Index variables;
};

// Checks that a bounds matrix of `rows` x `cols` and constraint bounds of
// the given lengths fit a constraint matrix of `constraints` rows and
// `variables` columns (std::invalid_argument otherwise).
void check_bound_shapes(Index rows, Index cols, Index constraints, Index variables,
                        Index lower_length, Index upper_length);

// Entries 0 .. length - 1 of a sparse vector as the vector's lookup reads
// them (an entry that is not stored reads 0), from its stored indices and
// values in storage order.
std::vector<float> dense_constraint_bounds(const detail::RowView<float>& stored, Index length);

// Entries 0 .. length - 1 of the sparse vector into which the stored
// entries are inserted in ascending index order, entries of equal index in
// their stored order: O(stored log stored) whatever the order given.
std::vector<float> dense_sorted_constraint_bounds(const detail::RowView<float>& stored,
                                                  Index length);

// Tightens the bounds through the constraint matrix, with the constraint
// bounds lo and hi given densely (one per constraint).  The bounds are
// written back only when the passes have finished, so a stopped call leaves
// them as they were.  When `passes` is given it receives the number of
// passes that ran.
void tighten_bounds(const BoundColumns& bounds, const FloatCsr& constraints, const float* lo,
                    const float* hi, const StopCallback& stop, int* passes = nullptr);

// Checks the sizes of flat tables and every entry of the column and row
// tables, in this order (std::invalid_argument, std::out_of_range).
// changed(argument, offset, given), when given, tells whether the entry at
// that offset of the column table (argument 4) or row table (argument 7)
// changed its value when the table was converted to int32, and sets `given`
// to the value as given; such an entry is no valid index.
using ChangedEntry = std::function<bool(int argument, Index offset, std::string& given)>;
void check_flat_tables(const FlatTables& tables, const ChangedEntry& changed);

// The bound tightening on checked flat tables.
void tighten_flat(const FlatTables& tables, const StopCallback& stop);

// Where the elimination writes its result: the row starts (rows + 1
// entries), the column indices and the values (one per stored entry) of
// compressed rows.
struct CsrDestination {
  int* outer;
  int* inner;
  double* values;
};

// Provides the destination for a result of `rows` x `cols` with `stored`
// stored entries; it may throw (std::bad_alloc, say), which ends the call.
using CsrAllocator = std::function<CsrDestination(Index rows, Index cols, Index stored)>;

// How the elimination holds its rows (structure/elimination/row_store.hpp);
// the forms change its time and memory, never its result.  A clean row of
// more than long_minimum entries and more than 1/long_fraction of the
// columns is long: it is held dense while all dense rows take at most
// dense_allowance bytes plus dense_share times the 12 bytes per stored
// entry of all rows, and hashed otherwise.  The column lists are built
// afresh once the ids that have gone stale in them are more than
// tidy_minimum, more than tidy_listed_share of all their ids and more than
// tidy_stored_share of the stored entries of all rows
// (structure/elimination/column_lists.hpp).
struct EliminationForms {
  std::size_t long_fraction = 32;
  std::size_t long_minimum = 4;
  std::size_t dense_allowance = std::size_t(16) << 20;
  double dense_share = 0.3;
  std::size_t tidy_minimum = std::size_t(1) << 20;
  double tidy_listed_share = 1.0 / 3.0;
  double tidy_stored_share = 1.0 / 4.0;
};

// The Gauss-Jordan elimination of a float64 matrix; the input is only read.
// When the elimination has finished, `allocate` is called once and the
// reduced matrix is written into what it returns.  When `row_order` is given
// it receives, for every row of the result, the row of the input that ended
// there through the row exchanges.
void reduced_row_echelon_form(const DoubleCsr& matrix, const StopCallback& stop,
                              const CsrAllocator& allocate,
                              const EliminationForms& forms = EliminationForms(),
                              std::vector<int>* row_order = nullptr);

}  // namespace core
}  // namespace Dornvex

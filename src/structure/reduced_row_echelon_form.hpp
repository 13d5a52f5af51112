// The Gauss-Jordan elimination on a read-only view: the core of
// Dornvex::to_reduced_row_echelon_form and of both Python modules'.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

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
using CsrAllocator =
    std::function<CsrDestination(detail::Index rows, detail::Index cols, detail::Index stored)>;

// How the elimination holds its rows (elimination/row_store.hpp); the forms
// change its time and memory, never its result.  A clean row of more than
// long_minimum entries and more than 1/long_fraction of the columns is
// long: it is held dense while all dense rows take at most dense_allowance
// bytes plus dense_share times the 12 bytes per stored entry of all rows,
// and hashed otherwise.  The column lists are built afresh once the ids that
// have gone stale in them are more than tidy_minimum, more than
// tidy_listed_share of all their ids and more than tidy_stored_share of the
// stored entries of all rows (elimination/column_lists.hpp).
struct EliminationForms {
  std::size_t long_fraction = 32;
  std::size_t long_minimum = 4;
  std::size_t dense_allowance = std::size_t(16) << 20;
  double dense_share = 0.3;
  std::size_t tidy_minimum = std::size_t(1) << 20;
  double tidy_listed_share = 1.0 / 3.0;
  double tidy_stored_share = 1.0 / 4.0;
};

// The elimination of a float64 matrix; the input is only read.  When the
// elimination has finished, `allocate` is called once and the reduced
// matrix is written into what it returns.  When `row_order` is given it
// receives, for every row of the result, the row of the input that ended
// there through the row exchanges.
void reduced_row_echelon_form(const detail::DoubleCsr& matrix, const StopCallback& stop,
                              const CsrAllocator& allocate,
                              const EliminationForms& forms = EliminationForms(),
                              std::vector<int>* row_order = nullptr);

}  // namespace core
}  // namespace Dornvex

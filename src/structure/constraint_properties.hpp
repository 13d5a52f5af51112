// Constraint properties on a read-only view: the core of
// Dornvex::define_constraints_properties and of the Python module's.
#pragma once

#include <vector>

#include "common/column_index.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// The entries of row i with a nonzero looked-up coefficient are listed at
// row_starts[i] .. row_starts[i + 1] - 1 of `columns` (ascending) and
// `values`; `index` is the transpose, with the position of each column
// within its row's list.  The magnitudes and signs that the results report
// are detail::magnitude() and detail::sign() of the values.
struct PropertiesTables {
  std::vector<int> row_starts;
  std::vector<int> columns;
  std::vector<float> values;
  detail::ColumnIndex index;
};

PropertiesTables constraint_properties(const detail::FloatCsr& constraints,
                                       const StopCallback& stop);

}  // namespace core
}  // namespace Dornvex

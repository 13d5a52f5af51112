// Free-variable groups on a read-only view: the core of
// Dornvex::get_free_variables_groups and of the Python module's.
#pragma once

#include <cstddef>
#include <vector>

#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// The groups in the order they are formed: group g holds the rows
// rows[row_starts[g]] .. rows[row_starts[g + 1] - 1] and the columns
// likewise, both ascending.
struct GroupTables {
  std::vector<int> row_starts;
  std::vector<int> rows;
  std::vector<int> column_starts;
  std::vector<int> columns;
  std::size_t count() const { return row_starts.empty() ? 0 : row_starts.size() - 1; }
};

GroupTables free_variable_groups(const detail::FloatCsr& constraints, const StopCallback& stop);

}  // namespace core
}  // namespace Dornvex

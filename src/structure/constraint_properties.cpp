// Per row: the columns with a nonzero coefficient, ascending, with the
// magnitude and sign of each; per column: the position of that column in the
// list of every row that holds it.
//
// A column that a row does not store reads 0 and is never listed, so only
// stored columns are candidates: each distinct stored column is read through
// the lookup, in ascending column order, which gives the column-by-column
// scan's tables with work proportional to the stored entries.  The position
// index is the transpose of the column lists (the shared column index, with
// positions).
#include "structure/constraint_properties.hpp"

#include <cstdint>
#include <utility>

#include "common/column_index.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {

using detail::FloatCsr;
using detail::Index;

PropertiesTables constraint_properties(const FloatCsr& constraints, const StopCallback& stop) {
  detail::StopCheck check(stop);
  std::vector<int> row_starts(static_cast<std::size_t>(constraints.rows) + 1, 0);
  std::vector<int> columns;
  std::vector<float> values;
  const auto stored = static_cast<std::size_t>(constraints.stored());
  columns.reserve(stored);
  values.reserve(stored);
  std::vector<int> scratch;
  for (Index i = 0; i < constraints.rows; ++i) {
    const auto row = constraints.row(i);
    detail::for_each_looked_up(row, scratch, [&](int column, float value) {
      // -0.0 compares equal to 0.0; NaN compares unequal.
      if (value != 0.0f) {
        columns.push_back(column);
        values.push_back(value);
      }
    });
    row_starts[static_cast<std::size_t>(i) + 1] = static_cast<int>(columns.size());
    check.work(row.size + 1);
  }
  detail::ColumnIndex index(constraints, true, check);
  return PropertiesTables{std::move(row_starts), std::move(columns), std::move(values),
                          std::move(index)};
}

}  // namespace core
}  // namespace Dornvex

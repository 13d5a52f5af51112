// Rows with exactly one significant coefficient (|a| > tolerance).
//
// Every column of a row is a candidate, stored or not.  Columns the row does
// not store read 0, so they are significant exactly when 0 > tolerance, that
// is for a negative tolerance; stored columns are read through the lookup.
// This gives the column-by-column scan's result with work proportional to
// the row's stored entries.
#include <cmath>

#include "dornvex/dornvex.hpp"
#include "structure/coefficient_lookup.hpp"

namespace Dornvex {

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(ConstraintMatrix constraints, float tolerance, bool /*flag*/) {
  std::vector<std::int64_t> columns;
  std::vector<std::int64_t> rows;
  const detail::Index n_rows = constraints.rows();
  const detail::Index n_cols = constraints.cols();
  // A NaN tolerance makes every comparison false: nothing is significant.
  if (n_cols == 0 || std::isnan(tolerance)) return {std::move(columns), std::move(rows)};

  // -0.0 compares equal to 0.0, so it takes the non-negative branch.
  const bool unstored_significant = tolerance < 0.0f;
  std::vector<int> scratch;
  std::vector<int> insignificant;  // stored columns that fail the test (negative tolerance)

  for (detail::Index i = 0; i < n_rows; ++i) {
    const auto row = detail::row_view(constraints, i);
    if (!unstored_significant) {
      // Only stored columns can be significant; stop counting at two.
      int count = 0;
      std::int64_t candidate = -1;
      detail::for_each_looked_up(row, scratch, [&](int column, float value) {
        if (std::fabs(value) > tolerance) {
          ++count;
          candidate = count == 1 ? column : -1;
        }
      });
      if (count == 1) {
        columns.push_back(candidate);
        rows.push_back(i);
      }
    } else {
      // Every column is significant except those whose value fails
      // |a| > tolerance, which for a negative tolerance means a NaN value.
      insignificant.clear();
      detail::for_each_looked_up(row, scratch, [&](int column, float value) {
        if (!(std::fabs(value) > tolerance)) insignificant.push_back(column);
      });
      const detail::Index significant = n_cols - static_cast<detail::Index>(insignificant.size());
      if (significant == 1) {
        // The one column missing from the ascending list of insignificant ones.
        std::int64_t column = 0;
        for (const int c : insignificant) {
          if (c != column) break;
          ++column;
        }
        columns.push_back(column);
        rows.push_back(i);
      }
    }
  }
  return {std::move(columns), std::move(rows)};
}

}  // namespace Dornvex

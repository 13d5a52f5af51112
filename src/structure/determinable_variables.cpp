// Rows with exactly one significant coefficient (|a| > tolerance).
//
// Every column of a row is a candidate, stored or not.  Columns the row does
// not store read 0, so they are significant exactly when 0 > tolerance, that
// is for a negative tolerance; stored columns are read through the lookup.
// This gives the column-by-column scan's result with work proportional to
// the row's stored entries.
#include <cmath>

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "core.hpp"

namespace Dornvex {
namespace core {

Determinable determinable_variables(const FloatCsr& constraints, float tolerance,
                                    const StopCallback& stop) {
  Determinable out;
  // A NaN tolerance makes every comparison false: nothing is significant.
  if (constraints.cols == 0 || std::isnan(tolerance)) return out;

  detail::StopCheck check(stop);
  // -0.0 compares equal to 0.0, so it takes the non-negative branch.
  const bool unstored_significant = tolerance < 0.0f;
  std::vector<int> scratch;
  std::vector<int> insignificant;  // stored columns that fail the test (negative tolerance)

  for (Index i = 0; i < constraints.rows; ++i) {
    const auto row = constraints.row(i);
    check.work(row.size + 1);
    if (!unstored_significant) {
      // Only stored columns can be significant.  One sweep counts them
      // (up to two) while it checks that the columns ascend strictly, in
      // which case each stored value is its column's looked-up value;
      // other rows are read through the lookup.
      int count = 0;
      std::int64_t candidate = -1;
      bool canonical = true;
      for (Index k = 0; k < row.size; ++k) {
        if (k > 0 && !(row.columns[k - 1] < row.columns[k])) {
          canonical = false;
          break;
        }
        if (std::fabs(row.values[k]) > tolerance) {
          candidate = count == 0 ? row.columns[k] : -1;
          count = count < 2 ? count + 1 : 2;
        }
      }
      if (!canonical) {
        count = 0;
        candidate = -1;
        detail::for_each_looked_up(row, scratch, [&](int column, float value) {
          if (std::fabs(value) > tolerance) {
            candidate = count == 0 ? column : -1;
            count = count < 2 ? count + 1 : 2;
          }
        });
      }
      if (count == 1) {
        out.columns.push_back(candidate);
        out.rows.push_back(i);
      }
    } else {
      // Every column is significant except those whose value fails
      // |a| > tolerance, which for a negative tolerance means a NaN value.
      insignificant.clear();
      detail::for_each_looked_up(row, scratch, [&](int column, float value) {
        if (!(std::fabs(value) > tolerance)) insignificant.push_back(column);
      });
      const Index significant = constraints.cols - static_cast<Index>(insignificant.size());
      if (significant == 1) {
        // The one column missing from the ascending list of insignificant ones.
        std::int64_t column = 0;
        for (const int c : insignificant) {
          if (c != column) break;
          ++column;
        }
        out.columns.push_back(column);
        out.rows.push_back(i);
      }
    }
  }
  return out;
}

}  // namespace core

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(const ConstraintMatrix& constraints, float tolerance, bool /*flag*/,
                               const StopCallback& stop) {
  core::Determinable found =
      core::determinable_variables(detail::view_of(constraints), tolerance, stop);
  return {std::move(found.columns), std::move(found.rows)};
}

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>
extract_determinable_variables(ConstraintMatrix constraints, float tolerance, bool flag) {
  return extract_determinable_variables(constraints, tolerance, flag, StopCallback());
}

}  // namespace Dornvex

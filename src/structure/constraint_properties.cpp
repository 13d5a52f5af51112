// Per row: the columns with a nonzero coefficient, ascending, with the
// magnitude and sign of each; per column: the position of that column in the
// list of every row that holds it.
//
// A column that a row does not store reads 0 and is never listed, so only
// stored columns are candidates: each distinct stored column is read through
// the lookup, in ascending column order, which gives the column-by-column
// scan's tables with work proportional to the stored entries.  The position
// index is the transpose of the column lists (the shared column index, with
// positions).  The native result fills its maps column by column in
// ascending order and, within a column, row by row in ascending order, so
// every insertion goes to the end of its map.
#include <cstdint>
#include <utility>

#include "common/column_index.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "core.hpp"

namespace Dornvex {
namespace core {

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

ConstraintProperties define_constraints_properties(const ConstraintMatrix& constraints,
                                                   const StopCallback& stop) {
  const core::PropertiesTables t = core::constraint_properties(detail::view_of(constraints), stop);
  const std::size_t m = t.row_starts.size() - 1;

  // Each table is built in one sweep over the rows, so its inner vectors lie
  // in memory in the order in which the result is read.
  std::vector<IndexList> columns(m);
  for (std::size_t i = 0; i < m; ++i)
    columns[i].assign(t.columns.begin() + t.row_starts[i], t.columns.begin() + t.row_starts[i + 1]);
  std::vector<std::vector<float>> magnitudes(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<float>& mags = magnitudes[i];
    mags.reserve(static_cast<std::size_t>(t.row_starts[i + 1] - t.row_starts[i]));
    for (int k = t.row_starts[i]; k < t.row_starts[i + 1]; ++k)
      mags.push_back(core::magnitude(t.values[static_cast<std::size_t>(k)]));
  }
  std::vector<std::vector<std::int16_t>> signs(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<std::int16_t>& sgns = signs[i];
    sgns.reserve(static_cast<std::size_t>(t.row_starts[i + 1] - t.row_starts[i]));
    for (int k = t.row_starts[i]; k < t.row_starts[i + 1]; ++k)
      sgns.push_back(core::sign(t.values[static_cast<std::size_t>(k)]));
  }

  // Ascending keys at both levels: every insertion goes to the end of its map.
  PositionIndex positions;
  const detail::ColumnIndex& index = t.index;
  for (int c = 0; c < index.columns(); ++c) {
    if (index.begin(c) == index.end(c)) continue;
    auto& rows = positions
                     .emplace_hint(positions.end(), static_cast<std::uint64_t>(c),
                                   PositionIndex::mapped_type())
                     ->second;
    for (detail::Index p = index.begin(c); p < index.end(c); ++p)
      rows.emplace_hint(rows.end(),
                        static_cast<std::uint64_t>(index.rows()[static_cast<std::size_t>(p)]),
                        static_cast<std::uint64_t>(index.positions()[static_cast<std::size_t>(p)]));
  }
  return {std::move(columns), std::move(magnitudes), std::move(signs), std::move(positions)};
}

ConstraintProperties define_constraints_properties(ConstraintMatrix constraints) {
  return define_constraints_properties(constraints, StopCallback());
}

}  // namespace Dornvex

// Per row: the columns with a nonzero coefficient, ascending, with the
// magnitude and sign of each; per column: the position of that column in the
// list of every row that holds it.
//
// A column that a row does not store reads 0 and is never listed, so only
// stored columns are candidates: each distinct stored column is read through
// the lookup, in ascending column order, which gives the column-by-column
// scan's tables with work proportional to the stored entries.  The position
// index is the transpose of the column lists, formed by a counting sort on
// the column; it is filled column by column in ascending order and, within a
// column, row by row in ascending order, so every insertion goes to the end
// of its map, and the map's nodes are allocated in the order in which the
// result is later read.
#include <cstdint>
#include <cstring>
#include <utility>

#include "dornvex/dornvex.hpp"
#include "structure/coefficient_lookup.hpp"

namespace Dornvex {

namespace {

// |a| by clearing the sign bit: a NaN stays a NaN (of either sign bit).
float magnitude(float a) {
  std::uint32_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  bits &= 0x7fffffffu;
  std::memcpy(&a, &bits, sizeof bits);
  return a;
}

}  // namespace

ConstraintProperties define_constraints_properties(ConstraintMatrix constraints) {
  const detail::Index n_rows = constraints.rows();
  const detail::Index n_cols = constraints.cols();
  const std::size_t m = static_cast<std::size_t>(n_rows);
  const std::size_t n = static_cast<std::size_t>(n_cols);

  // The listed entries of all rows, flat: column, value, and where each
  // row's entries start.
  std::vector<int> listed_columns;
  std::vector<float> listed_values;
  std::vector<std::size_t> row_starts(m + 1, 0);
  listed_columns.reserve(static_cast<std::size_t>(constraints.nonZeros()));
  listed_values.reserve(static_cast<std::size_t>(constraints.nonZeros()));
  std::vector<std::size_t> column_starts(n + 1, 0);
  std::vector<int> scratch;
  for (detail::Index i = 0; i < n_rows; ++i) {
    detail::for_each_looked_up(detail::row_view(constraints, i), scratch,
                               [&](int column, float value) {
                                 // -0.0 compares equal to 0.0; NaN compares unequal.
                                 if (value != 0.0f) {
                                   listed_columns.push_back(column);
                                   listed_values.push_back(value);
                                   ++column_starts[static_cast<std::size_t>(column) + 1];
                                 }
                               });
    row_starts[static_cast<std::size_t>(i) + 1] = listed_columns.size();
  }

  // Each table is built in one sweep over the rows, so its inner vectors lie
  // in memory in the order in which the result is read.
  std::vector<IndexList> columns(m);
  for (std::size_t i = 0; i < m; ++i)
    columns[i].assign(listed_columns.begin() + static_cast<std::ptrdiff_t>(row_starts[i]),
                      listed_columns.begin() + static_cast<std::ptrdiff_t>(row_starts[i + 1]));
  std::vector<std::vector<float>> magnitudes(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<float>& mags = magnitudes[i];
    mags.reserve(row_starts[i + 1] - row_starts[i]);
    for (std::size_t k = row_starts[i]; k < row_starts[i + 1]; ++k)
      mags.push_back(magnitude(listed_values[k]));
  }
  std::vector<std::vector<std::int16_t>> signs(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<std::int16_t>& sgns = signs[i];
    sgns.reserve(row_starts[i + 1] - row_starts[i]);
    // NaN is not less than 0, so it gets +1 whatever its sign bit.
    for (std::size_t k = row_starts[i]; k < row_starts[i + 1]; ++k)
      sgns.push_back(listed_values[k] < 0.0f ? std::int16_t{-1} : std::int16_t{1});
  }
  std::vector<float>().swap(listed_values);

  // The transpose, column by column with rows ascending: (row, position).
  for (std::size_t c = 0; c < n; ++c) column_starts[c + 1] += column_starts[c];
  std::vector<std::pair<int, int>> entries(listed_columns.size());
  {
    std::vector<std::size_t> next(column_starts.begin(), column_starts.end() - 1);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = row_starts[i]; k < row_starts[i + 1]; ++k)
        entries[next[static_cast<std::size_t>(listed_columns[k])]++] = {
            static_cast<int>(i), static_cast<int>(k - row_starts[i])};
  }

  // Ascending keys at both levels: every insertion goes to the end of its map.
  PositionIndex positions;
  for (std::size_t c = 0; c < n; ++c) {
    if (column_starts[c] == column_starts[c + 1]) continue;
    auto& rows = positions.emplace_hint(positions.end(), c, PositionIndex::mapped_type())->second;
    for (std::size_t p = column_starts[c]; p < column_starts[c + 1]; ++p)
      rows.emplace_hint(rows.end(), static_cast<std::uint64_t>(entries[p].first),
                        static_cast<std::uint64_t>(entries[p].second));
  }
  return {std::move(columns), std::move(magnitudes), std::move(signs), std::move(positions)};
}

}  // namespace Dornvex

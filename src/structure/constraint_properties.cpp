// Per row: the columns with a nonzero coefficient, ascending, with the
// magnitude and sign of each; per column: the position of that column in the
// list of every row that holds it.
//
// A column that a row does not store reads 0 and is never listed, so only
// stored columns are candidates: each distinct stored column is read through
// the lookup, in ascending column order, which gives the column-by-column
// scan's tables with work proportional to the stored entries.  The position
// index is the transpose of the column lists; it is filled column by column
// in ascending order and, within a column, row by row in ascending order, so
// every insertion goes to the end of its map.
#include <cstdint>
#include <cstring>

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
  std::vector<IndexList> columns(static_cast<std::size_t>(n_rows));
  std::vector<std::vector<float>> magnitudes(static_cast<std::size_t>(n_rows));
  std::vector<std::vector<std::int16_t>> signs(static_cast<std::size_t>(n_rows));
  PositionIndex positions;

  std::vector<char> listed(static_cast<std::size_t>(n_cols), 0);
  std::vector<int> scratch;
  std::vector<int> row_columns;
  std::vector<float> row_values;
  for (detail::Index i = 0; i < n_rows; ++i) {
    row_columns.clear();
    row_values.clear();
    detail::for_each_looked_up(detail::row_view(constraints, i), scratch,
                               [&](int column, float value) {
                                 // -0.0 compares equal to 0.0; NaN compares unequal.
                                 if (value != 0.0f) {
                                   row_columns.push_back(column);
                                   row_values.push_back(value);
                                 }
                               });
    const std::size_t count = row_columns.size();
    IndexList& cols = columns[static_cast<std::size_t>(i)];
    std::vector<float>& mags = magnitudes[static_cast<std::size_t>(i)];
    std::vector<std::int16_t>& sgns = signs[static_cast<std::size_t>(i)];
    cols.reserve(count);
    mags.reserve(count);
    sgns.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const float a = row_values[k];
      cols.push_back(static_cast<std::uint64_t>(row_columns[k]));
      mags.push_back(magnitude(a));
      // NaN is not less than 0, so it gets +1 whatever its sign bit.
      sgns.push_back(a < 0.0f ? std::int16_t{-1} : std::int16_t{1});
      listed[static_cast<std::size_t>(row_columns[k])] = 1;
    }
  }

  // One inner map per listed column, created in ascending column order.
  using Inner = PositionIndex::mapped_type;
  std::vector<Inner*> inner(static_cast<std::size_t>(n_cols), nullptr);
  for (detail::Index c = 0; c < n_cols; ++c) {
    if (!listed[static_cast<std::size_t>(c)]) continue;
    auto it = positions.emplace_hint(positions.end(), static_cast<std::uint64_t>(c), Inner());
    inner[static_cast<std::size_t>(c)] = &it->second;
  }
  for (detail::Index i = 0; i < n_rows; ++i) {
    const IndexList& cols = columns[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < cols.size(); ++k) {
      Inner& rows = *inner[static_cast<std::size_t>(cols[k])];
      rows.emplace_hint(rows.end(), static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(k));
    }
  }
  return {std::move(columns), std::move(magnitudes), std::move(signs), std::move(positions)};
}

}  // namespace Dornvex

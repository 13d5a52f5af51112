// The native API of dornvex/analyses.hpp: each function views its Eigen (or
// flat) arguments, runs the analysis's core entry on the views, and turns
// the flat result into the declared containers.  The Python modules call
// the same core entries on views of the validated SciPy and NumPy arrays.
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "api/eigen_views.hpp"
#include "bounds/bound_tightening.hpp"
#include "bounds/flat_bound_tightening.hpp"
#include "common/column_index.hpp"
#include "common/magnitude_sign.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"
#include "structure/constraint_properties.hpp"
#include "structure/determinable_variables.hpp"
#include "structure/free_variable_groups.hpp"
#include "structure/reduced_row_echelon_form.hpp"

namespace Dornvex {

// --- free-variable groups ---------------------------------------------------

std::vector<Group> get_free_variables_groups(const ConstraintMatrix& constraints,
                                             const StopCallback& stop) {
  const core::GroupTables t = core::free_variable_groups(api::view_of(constraints), stop);
  std::vector<Group> groups(t.count());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].first.assign(t.rows.begin() + t.row_starts[g], t.rows.begin() + t.row_starts[g + 1]);
    groups[g].second.assign(t.columns.begin() + t.column_starts[g],
                            t.columns.begin() + t.column_starts[g + 1]);
  }
  return groups;
}

std::vector<Group> get_free_variables_groups(ConstraintMatrix constraints) {
  return get_free_variables_groups(constraints, StopCallback());
}

// --- bound tightening through a sparse matrix -----------------------------

BoundsMatrix ineq_red(BoundsMatrix bounds, const ConstraintMatrix& constraints,
                      const ConstraintBounds& lower, const ConstraintBounds& upper,
                      const StopCallback& stop) {
  core::bound_tightening(api::tightening_input(bounds, constraints, lower, upper), stop);
  return bounds;
}

BoundsMatrix ineq_red(BoundsMatrix bounds, ConstraintMatrix constraints, ConstraintBounds& lower,
                      ConstraintBounds& upper) {
  return ineq_red(std::move(bounds), constraints, lower, upper, StopCallback());
}

// --- bound tightening on flat tables ------------------------------------------

void ineq_red_old(const FlatTables& tables, const StopCallback& stop) {
  core::flat_bound_tightening(tables, FlatTableNames(), core::ChangedEntry(), stop);
}

// --- reduced row echelon form ---------------------------------------------

// The result is written straight into the returned matrix; the argument
// then takes a copy of it.
EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix, const StopCallback& stop) {
  const bool compressed = matrix.isCompressed();
  EliminationMatrix reduced;
  core::reduced_row_echelon_form(api::view_of(matrix), stop,
                                 [&](detail::Index rows, detail::Index cols, detail::Index stored) {
                                   reduced.resize(rows, cols);
                                   reduced.resizeNonZeros(stored);
                                   return core::CsrDestination{reduced.outerIndexPtr(),
                                                               reduced.innerIndexPtr(),
                                                               reduced.valuePtr()};
                                 });
  matrix = reduced;
  if (!compressed) matrix.uncompress();
  return reduced;
}

EliminationMatrix to_reduced_row_echelon_form(EliminationMatrix& matrix) {
  return to_reduced_row_echelon_form(matrix, StopCallback());
}

// --- determinable variables -------------------------------------------------

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>> extract_determinable_variables(
    const ConstraintMatrix& constraints, float tolerance, bool /*flag*/, const StopCallback& stop) {
  core::Determinable found =
      core::determinable_variables(api::view_of(constraints), tolerance, stop);
  return {std::move(found.columns), std::move(found.rows)};
}

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>> extract_determinable_variables(
    ConstraintMatrix constraints, float tolerance, bool flag) {
  return extract_determinable_variables(constraints, tolerance, flag, StopCallback());
}

// --- constraint properties --------------------------------------------------

ConstraintProperties define_constraints_properties(const ConstraintMatrix& constraints,
                                                   const StopCallback& stop) {
  const core::PropertiesTables t = core::constraint_properties(api::view_of(constraints), stop);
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
      mags.push_back(detail::magnitude(t.values[static_cast<std::size_t>(k)]));
  }
  std::vector<std::vector<std::int16_t>> signs(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<std::int16_t>& sgns = signs[i];
    sgns.reserve(static_cast<std::size_t>(t.row_starts[i + 1] - t.row_starts[i]));
    for (int k = t.row_starts[i]; k < t.row_starts[i + 1]; ++k)
      sgns.push_back(detail::sign(t.values[static_cast<std::size_t>(k)]));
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

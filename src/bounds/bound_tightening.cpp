// Bound tightening through a sparse constraint matrix.
//
// The passes are those of sparse_tightening.hpp.  When variable k's bounds
// change, every constraint whose coefficient of k (read with the coefficient
// lookup) is nonzero is flagged again.  Instead of looking k up in every
// row, the constraints of each variable come from the shared column index,
// built once per call from the same lookup; the set of constraints flagged
// is the same, and since flagged constraints are visited in index order, the
// same set of flags means the same run.  A change then costs the number of
// constraints of the variable instead of the number of constraints in the
// system.
//
// The constraint bounds are read once, as the vectors' own lookup reads
// them, into dense arrays.
#include "bounds/bound_tightening.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/sparse_tightening.hpp"
#include "common/column_index.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {
namespace {

using detail::Index;

void check_sizes(const SparseTighteningInput& in) {
  if (in.bound_columns < 2)
    throw std::invalid_argument(
        "ineq_red: the bounds matrix needs two columns (lower and upper bound), got " +
        std::to_string(in.bound_columns));
  if (in.bound_rows < in.constraint_columns)
    throw std::invalid_argument("ineq_red: the bounds matrix has " + std::to_string(in.bound_rows) +
                                " rows but the constraint matrix has " +
                                std::to_string(in.constraint_columns) +
                                " columns (one row of bounds per variable)");
  if (in.lower_length != in.constraint_rows)
    throw std::invalid_argument(
        "ineq_red: the constraint lower bounds have length " + std::to_string(in.lower_length) +
        " but the constraint matrix has " + std::to_string(in.constraint_rows) +
        " rows (one bound per constraint)");
  if (in.upper_length != in.constraint_rows)
    throw std::invalid_argument(
        "ineq_red: the constraint upper bounds have length " + std::to_string(in.upper_length) +
        " but the constraint matrix has " + std::to_string(in.constraint_rows) +
        " rows (one bound per constraint)");
}

// For stored indices in ascending order (equal indices in their stored
// order), the lookup's lower-bound search finds the first entry of a run of
// equal indices, and the last stored entry wins for its own index: one
// backward sweep and a final write give every entry.
void sweep_sorted(const int* indices, const float* values, Index size, std::vector<float>& out) {
  const Index length = static_cast<Index>(out.size());
  for (Index p = size - 1; p >= 0; --p) {
    const Index j = indices[p];
    if (j >= 0 && j < length) out[static_cast<std::size_t>(j)] = values[p];
  }
  if (size > 0) {
    const Index j = indices[size - 1];
    if (j >= 0 && j < length) out[static_cast<std::size_t>(j)] = values[size - 1];
  }
}

bool ascending(const detail::RowView<float>& stored) {
  for (Index p = 1; p < stored.size; ++p)
    if (!(stored.columns[p - 1] <= stored.columns[p])) return false;
  return true;
}

// Entries 0 .. length - 1 of the vector of the stored entries as they stand.
std::vector<float> dense_as_stored(const detail::RowView<float>& stored, Index length) {
  std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
  if (ascending(stored)) {
    sweep_sorted(stored.columns, stored.values, stored.size, out);
  } else {
    for (Index j = 0; j < length; ++j)
      out[static_cast<std::size_t>(j)] = stored.lookup(static_cast<int>(j));
  }
  return out;
}

// Entries 0 .. length - 1 of the vector into which the stored entries are
// inserted in ascending index order, entries of equal index in their stored
// order: O(stored log stored) whatever the order given.
std::vector<float> dense_inserted_in_order(const detail::RowView<float>& stored, Index length) {
  if (ascending(stored)) return dense_as_stored(stored, length);
  std::vector<int> order(static_cast<std::size_t>(stored.size));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return stored.columns[a] < stored.columns[b]; });
  std::vector<int> indices(order.size());
  std::vector<float> values(order.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    indices[p] = stored.columns[order[p]];
    values[p] = stored.values[order[p]];
  }
  std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
  sweep_sorted(indices.data(), values.data(), stored.size, out);
  return out;
}

std::vector<float> dense(const SparseBounds& bounds, Index length) {
  return bounds.inserted_in_order ? dense_inserted_in_order(bounds.stored, length)
                                  : dense_as_stored(bounds.stored, length);
}

}  // namespace

SparseSystem read_sparse_system(const SparseTighteningInput& in) {
  check_sizes(in);
  SparseSystem system;
  system.bounds = BoundColumns{in.bounds, in.bounds + in.bound_rows, in.bound_rows};
  system.lo = dense(in.lower(), in.constraint_rows);
  system.hi = dense(in.upper(), in.constraint_rows);
  system.constraints = in.constraints();
  return system;
}

void bound_tightening(const SparseTighteningInput& input, const StopCallback& stop, int* passes) {
  const SparseSystem system = read_sparse_system(input);
  detail::StopCheck check(stop);
  const detail::ColumnIndex index(system.constraints, false, check);
  detail::TighteningCounts counts;
  detail::tighten(
      system,
      [&](int k, detail::Worklist& flags) { index.for_each_row(k, [&](int i) { flags.set(i); }); },
      check, passes ? &counts : nullptr);
  if (passes) *passes = counts.passes;
}

}  // namespace core
}  // namespace Dornvex

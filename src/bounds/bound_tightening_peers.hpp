// Benchmark-only forms of ineq_red, compiled in with DORNVEX_BENCHMARK_PEERS
// (CMake option DORNVEX_BENCHMARKS): the same passes with every constraint looked up per change (the
// literal re-marking that the column index replaces), and a run that counts
// its work.
#pragma once

#include <cstdint>

#include "dornvex/dornvex.hpp"

namespace Dornvex {
namespace detail {

struct TighteningCounts {
  int passes;
  std::int64_t visits;   // constraint visits
  std::int64_t entries;  // entry steps (candidate pairs formed)
  std::int64_t changes;  // entry steps that changed a bound
};

BoundsMatrix ineq_red_literal_remarking(BoundsMatrix bounds, ConstraintMatrix constraints,
                                        ConstraintBounds& lower, ConstraintBounds& upper);

TighteningCounts ineq_red_counts(BoundsMatrix bounds, ConstraintMatrix constraints,
                                 ConstraintBounds& lower, ConstraintBounds& upper);

}  // namespace detail
}  // namespace Dornvex

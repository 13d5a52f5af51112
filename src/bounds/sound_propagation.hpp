// The sound propagation: float64 variable bounds that every point of a
// model satisfies, proved by propagation through its constraints on the
// model's own float64 data.  It is the proof behind the bounds that
// dornvex_models exports from ineq_red's float32 result.
//
// It follows ineq_red's scheme (constraints visited in order, a worklist of
// constraints whose variables changed, at most kPassLimit passes, no bound
// adopted that crosses the opposite one) but derives all bounds of one
// constraint from the bounds at the start of its visit, in float64.  Each
// candidate is the exact implied bound moved outward by a bound on every
// rounding error made in computing it: the products and the sum of the
// other terms (at most (n + 1) u times the sum of their magnitudes for n
// terms, u = 2^-53), the subtraction from the constraint bound and the
// division by the coefficient (u times the result each), all doubled, plus
// one float64 ulp.  A candidate is adopted when it improves the bound by
// more than kProofStep.  When the coefficients, the bounds involved and the
// constraint bounds are all integers and the sum of the magnitudes stays
// below 2^50, the products, sums and differences are exact and only the
// division's error is added.  NaN data gives no bound: a constraint with a
// NaN or infinite coefficient is skipped, a NaN term counts as unbounded.
//
// The result is defined to the bit: the sums are NumPy's float64 sums (its
// pairwise summation, in the same blocks), and every other step is one
// IEEE float64 operation in a fixed order (the build does not contract
// a*b+c).  dornvex_models keeps a NumPy transcription of the same steps in
// its tests.
#pragma once

#include <vector>

#include "common/index.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// An adoption needs an improvement of more than this (ineq_red's float32
// propagation needs 0.1, so this one goes at least as far in most cases).
constexpr double kProofStep = 0.05;

// The arguments: the constraint matrix in float64 (rows as stored: any
// column order, repeated columns and stored zeros are taken entry by
// entry), the constraint bounds row_lower and row_upper (one per
// constraint) and the variable bounds lower and upper (one per variable);
// a missing side is -inf or inf.
struct SoundPropagationInput {
  detail::DoubleCsr constraints;
  const double* row_lower = nullptr;
  const double* row_upper = nullptr;
  detail::Index row_lower_length = 0;
  detail::Index row_upper_length = 0;
  const double* lower = nullptr;
  const double* upper = nullptr;
  detail::Index lower_length = 0;
  detail::Index upper_length = 0;
};

// The proved bounds of every variable, and the number of passes run.
struct ProvedBounds {
  std::vector<double> lower;
  std::vector<double> upper;
  int passes = 0;
};

// Checks that the lengths fit the matrix (std::invalid_argument naming the
// mismatch) and runs the propagation.  The stop callback is asked between
// passes and now and then within one.
ProvedBounds sound_propagation(const SoundPropagationInput& input, const StopCallback& stop);

}  // namespace core
}  // namespace Dornvex

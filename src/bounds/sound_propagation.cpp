// The sound propagation, step for step.
//
// A visit of constraint j takes the row's entries in storage order.  A NaN
// or infinite coefficient ends the visit without a bound; zero coefficients
// (+0.0 and -0.0) are dropped.  For the remaining n entries (variable k,
// coefficient d, bounds L and U at the start of the visit) the smallest and
// the largest term d x_k are formed (d L and d U or the other way round by
// the sign of d; NaN counts as -inf and inf), then for each side the sum of
// the other entries' terms and its error bound (side_sums below), and from
// them the candidates of every entry.  All candidates come from the bounds
// at the start of the visit; adopted ones are written in entry order, so a
// variable stored twice keeps the last.  Every constraint with a nonzero
// stored coefficient of a changed variable (and a finite bound and a stored
// entry, as every constraint visited) is flagged again.
#include "bounds/sound_propagation.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/propagation.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {
namespace {

using detail::Index;

// The unit roundoff of float64.
constexpr double kU = 0x1p-53;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Integer data whose magnitudes sum below this is computed exactly.
constexpr double kExactBelow = 0x1p50;

// std::nextafter(x, direction * inf) for x that is not NaN, inline: the
// float64 next to x in that direction (+-0 to the smallest subnormal of
// that sign, the largest finite to inf; inf toward inf stays).
double next_toward(double x, double direction) {
  if (x == direction * kInf) return x;
  if (x == 0.0) return std::copysign(std::numeric_limits<double>::denorm_min(), direction);
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // away from 0 adds one to the magnitude's bits, toward 0 takes one off
  if ((x > 0) == (direction > 0)) {
    ++bits;
  } else {
    --bits;
  }
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// NumPy's pairwise summation of a contiguous float64 array: fewer than 8
// values added in turn to 0.0; up to 128 values in 8 accumulators (one per
// position modulo 8, the first 8 values as their start) combined as
// ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), then the values past
// the last multiple of 8 added in turn; more values split at half the
// count rounded down to a multiple of 8, each half summed so and the two
// sums added.
double pairwise_sum(const double* a, Index n) {
  if (n < 8) {
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    Index i = 8;
    for (; i < n - n % 8; i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[i + k];
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  Index half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// numpy.sum of a contiguous float64 array: the reduction starts from the
// identity 0.0 and adds the pairwise sum of all values.
double numpy_sum(const std::vector<double>& a, Index n) { return 0.0 + pairwise_sum(a.data(), n); }

bool integral(double v) { return !std::isfinite(v) || std::floor(v) == v; }

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

void check_lengths(const SoundPropagationInput& in) {
  const auto mismatch = [](const char* what, Index length, Index size, const char* dimension,
                           const char* per) {
    return std::invalid_argument("sound_propagation: the " + std::string(what) + " have length " +
                                 std::to_string(length) + " but the constraint matrix has " +
                                 std::to_string(size) + " " + dimension + " (" + per + ")");
  };
  const Index m = in.constraints.rows, n = in.constraints.cols;
  if (in.row_lower_length != m)
    throw mismatch("constraint lower bounds", in.row_lower_length, m, "rows",
                   "one bound per constraint");
  if (in.row_upper_length != m)
    throw mismatch("constraint upper bounds", in.row_upper_length, m, "rows",
                   "one bound per constraint");
  if (in.lower_length != n)
    throw mismatch("variable lower bounds", in.lower_length, n, "columns",
                   "one bound per variable");
  if (in.upper_length != n)
    throw mismatch("variable upper bounds", in.upper_length, n, "columns",
                   "one bound per variable");
}

// For every column, the constraints to flag again when the column's
// variable changes: those with a nonzero stored coefficient of it, among
// the constraints that are ever visited, in ascending order.
class Dependents {
 public:
  Dependents(const detail::DoubleCsr& a, const std::vector<char>& visited, detail::StopCheck& check)
      : start_(static_cast<std::size_t>(a.cols) + 1, 0) {
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<int> fill(start_.begin(), start_.end() - 1);
      for (Index i = 0; i < a.rows; ++i) {
        if (!visited[static_cast<std::size_t>(i)]) continue;
        const detail::RowView<double> row = a.row(i);
        for (Index p = 0; p < row.size; ++p) {
          if (!(row.values[p] != 0.0)) continue;
          const auto c = static_cast<std::size_t>(row.columns[p]);
          if (pass == 0)
            ++start_[c + 1];
          else
            rows_[static_cast<std::size_t>(fill[c]++)] = static_cast<int>(i);
        }
        check.work(row.size + 1);
      }
      if (pass == 0) {
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        rows_.resize(static_cast<std::size_t>(start_.back()));
      }
    }
  }

  template <typename F>
  void for_each(int column, F&& f) const {
    const auto c = static_cast<std::size_t>(column);
    for (int p = start_[c]; p < start_[c + 1]; ++p) f(rows_[static_cast<std::size_t>(p)]);
  }

 private:
  std::vector<int> start_;
  std::vector<int> rows_;
};

// The working arrays of one visit, one entry per usable coefficient, kept
// between visits.
struct Visit {
  std::vector<int> columns;
  std::vector<double> coef, lower, upper;
  std::vector<double> low_terms, high_terms, low_rest, high_rest, low_error, high_error;
  std::vector<double> finite, magnitude;  // scratch of the sums

  explicit Visit(std::size_t size)
      : columns(size),
        coef(size),
        lower(size),
        upper(size),
        low_terms(size),
        high_terms(size),
        low_rest(size),
        high_rest(size),
        low_error(size),
        high_error(size),
        finite(size),
        magnitude(size) {}

  // For each entry the sum of the other entries' terms, and a bound on its
  // rounding error.  A term that is infinite (or NaN) makes the sums of the
  // others unbounded (bad_sign * inf); the sum of the others of the one
  // infinite term is the sum of the finite ones.
  void side_sums(const std::vector<double>& terms, Index n, double bad_sign,
                 std::vector<double>& rest, std::vector<double>& error) {
    Index infinite = 0;
    for (Index i = 0; i < n; ++i) {
      const auto q = static_cast<std::size_t>(i);
      const bool is_finite = std::isfinite(terms[q]);
      finite[q] = is_finite ? terms[q] : 0.0;
      if (!is_finite) ++infinite;
    }
    const double total = numpy_sum(finite, n);
    for (Index i = 0; i < n; ++i)
      magnitude[static_cast<std::size_t>(i)] = std::fabs(finite[static_cast<std::size_t>(i)]);
    const double sum_of_magnitudes = numpy_sum(magnitude, n);
    const double terms_error = static_cast<double>(n + 1) * kU * sum_of_magnitudes;
    for (Index i = 0; i < n; ++i) {
      const auto q = static_cast<std::size_t>(i);
      if (infinite == 0)
        rest[q] = total - finite[q];
      else if (infinite == 1 && !std::isfinite(terms[q]))
        rest[q] = total;
      else
        rest[q] = bad_sign * kInf;
      error[q] = terms_error + 4 * kU * std::fabs(rest[q]);
    }
  }

  // Integers throughout (the finite coefficients, variable bounds and
  // constraint bounds) whose magnitudes sum below 2^50: the products, sums
  // and differences of the visit are exact.
  bool exact_integers(Index n, double lo, double hi) {
    for (Index i = 0; i < n; ++i) {
      const auto q = static_cast<std::size_t>(i);
      if (!integral(coef[q]) || !integral(lower[q]) || !integral(upper[q])) return false;
    }
    if (!integral(lo) || !integral(hi)) return false;
    for (Index i = 0; i < n; ++i) {
      const auto q = static_cast<std::size_t>(i);
      finite[q] = std::fabs(coef[q]) * std::fmax(std::fabs(finite_or_zero(lower[q])),
                                                 std::fabs(finite_or_zero(upper[q])));
    }
    const double products = numpy_sum(finite, n);
    return products + std::fabs(finite_or_zero(lo)) + std::fabs(finite_or_zero(hi)) < kExactBelow;
  }
};

}  // namespace

ProvedBounds sound_propagation(const SoundPropagationInput& input, const StopCallback& stop) {
  check_lengths(input);
  const detail::DoubleCsr& a = input.constraints;
  const auto m = static_cast<std::size_t>(a.rows);
  const auto n = static_cast<std::size_t>(a.cols);
  detail::StopCheck check(stop);

  ProvedBounds out;
  out.lower.assign(input.lower, input.lower + n);
  out.upper.assign(input.upper, input.upper + n);
  std::vector<double>& lower = out.lower;
  std::vector<double>& upper = out.upper;

  // Only constraints with a finite bound and a stored entry are visited.
  std::vector<char> useful(m, 0);
  Index longest = 0;
  detail::Worklist flags(a.rows);
  for (Index j = 0; j < a.rows; ++j) {
    const auto q = static_cast<std::size_t>(j);
    const Index size = a.row(j).size;
    if ((std::isfinite(input.row_lower[q]) || std::isfinite(input.row_upper[q])) && size > 0) {
      useful[q] = 1;
      flags.set(j);
      if (size > longest) longest = size;
    }
  }
  const Dependents dependents(a, useful, check);
  Visit v(static_cast<std::size_t>(longest));

  out.passes = detail::run_passes(flags, check, [&](Index j) {
    const detail::RowView<double> row = a.row(j);
    check.work(row.size);
    Index count = 0;
    for (Index p = 0; p < row.size; ++p) {
      const double d = row.values[p];
      if (!std::isfinite(d)) return false;  // no bound through this constraint
      if (d == 0.0) continue;
      const auto q = static_cast<std::size_t>(count++);
      v.columns[q] = row.columns[p];
      v.coef[q] = d;
    }
    if (count == 0) return false;
    const double lo = input.row_lower[static_cast<std::size_t>(j)];
    const double hi = input.row_upper[static_cast<std::size_t>(j)];
    for (Index i = 0; i < count; ++i) {
      const auto q = static_cast<std::size_t>(i);
      const auto k = static_cast<std::size_t>(v.columns[q]);
      const double d = v.coef[q];
      const double L = lower[k], U = upper[k];
      v.lower[q] = L;
      v.upper[q] = U;
      // The smallest and the largest a_k x_k.
      const double low = d > 0 ? d * L : d * U;
      const double high = d > 0 ? d * U : d * L;
      v.low_terms[q] = std::isnan(low) ? -kInf : low;
      v.high_terms[q] = std::isnan(high) ? kInf : high;
    }
    v.side_sums(v.low_terms, count, -1.0, v.low_rest, v.low_error);
    v.side_sums(v.high_terms, count, 1.0, v.high_rest, v.high_error);
    const bool exact = v.exact_integers(count, lo, hi);
    bool changed = false;
    for (Index i = 0; i < count; ++i) {
      const auto q = static_cast<std::size_t>(i);
      const double d = v.coef[q];
      const double L = v.lower[q], U = v.upper[q];
      // a_k x_k <= hi - low_rest and a_k x_k >= lo - high_rest
      const double top = hi - v.low_rest[q];
      const double bottom = lo - v.high_rest[q];
      double top_error = v.low_error[q] + 4 * kU * (std::fabs(hi) + std::fabs(v.low_rest[q]));
      double bottom_error = v.high_error[q] + 4 * kU * (std::fabs(lo) + std::fabs(v.high_rest[q]));
      if (exact) top_error = bottom_error = 0.0;
      const bool positive = d > 0;
      const double magnitude = std::fabs(d);
      double up = positive ? top / d : bottom / d;
      const double up_error =
          (positive ? top_error : bottom_error) / magnitude + 4 * kU * std::fabs(up);
      double down = positive ? bottom / d : top / d;
      const double down_error =
          (positive ? bottom_error : top_error) / magnitude + 4 * kU * std::fabs(down);
      up = up + 2 * up_error;
      down = down - 2 * down_error;
      // NaN: no bound either way
      up = std::isnan(up) ? kInf : next_toward(up, 1.0);
      down = std::isnan(down) ? -kInf : next_toward(down, -1.0);
      if (!std::isfinite(up)) up = kInf;
      if (!std::isfinite(down)) down = -kInf;
      const bool new_upper = up < U - kProofStep && up >= L;
      const bool new_lower = down > L + kProofStep && down <= U;
      if (!(new_upper || new_lower)) continue;
      const int k = v.columns[q];
      if (new_upper) upper[static_cast<std::size_t>(k)] = up;
      if (new_lower) lower[static_cast<std::size_t>(k)] = down;
      dependents.for_each(k, [&](int row_of_k) { flags.set(row_of_k); });
      changed = true;
    }
    return changed;
  });
  return out;
}

}  // namespace core
}  // namespace Dornvex

// The sound propagation's core entry (src/bounds/sound_propagation.hpp) on
// worked examples, its checks and its stop callback, under the sanitizers
// as well.  Its results are compared bit for bit with the NumPy reference
// by tests/test_sound_propagation.py.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "bounds/sound_propagation.hpp"

namespace {

using Dornvex::core::ProvedBounds;
using Dornvex::core::SoundPropagationInput;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A system in compressed rows that owns its arrays.
struct System {
  int cols = 0;
  std::vector<int> indptr{0}, indices;
  std::vector<double> values, row_lower, row_upper, lower, upper;

  System(int variables, double low, double high)
      : cols(variables),
        lower(static_cast<std::size_t>(variables), low),
        upper(static_cast<std::size_t>(variables), high) {}

  void add_row(const std::vector<int>& columns, const std::vector<double>& coefficients, double lo,
               double hi) {
    indices.insert(indices.end(), columns.begin(), columns.end());
    values.insert(values.end(), coefficients.begin(), coefficients.end());
    indptr.push_back(static_cast<int>(indices.size()));
    row_lower.push_back(lo);
    row_upper.push_back(hi);
  }

  SoundPropagationInput input() const {
    SoundPropagationInput in;
    in.constraints.rows = static_cast<Dornvex::detail::Index>(row_lower.size());
    in.constraints.cols = cols;
    in.constraints.outer = indptr.data();
    in.constraints.inner = indices.data();
    in.constraints.values = values.data();
    in.row_lower = row_lower.data();
    in.row_upper = row_upper.data();
    in.row_lower_length = static_cast<Dornvex::detail::Index>(row_lower.size());
    in.row_upper_length = static_cast<Dornvex::detail::Index>(row_upper.size());
    in.lower = lower.data();
    in.upper = upper.data();
    in.lower_length = static_cast<Dornvex::detail::Index>(lower.size());
    in.upper_length = static_cast<Dornvex::detail::Index>(upper.size());
    return in;
  }
};

// x_i - x_(i+1) <= -1 around a cycle of n variables in [0, 1e6]: the
// bounds move on every visit, so all passes run.
System cycle(int n) {
  System s(n, 0.0, 1e6);
  for (int i = 0; i < n; ++i) s.add_row({i, (i + 1) % n}, {1.0, -1.0}, -kInf, -1.0);
  return s;
}

TEST(SoundPropagation, IntegerDataAddsOnlyTheDivisionsErrorAndOneUlp) {
  // x + y <= 10 with x, y in [0, 100]: each upper bound is 10 moved up by
  // twice 4 u 10 (5 ulps of 10) and one ulp; the lower bounds stay.
  System s(2, 0.0, 100.0);
  s.add_row({0, 1}, {1.0, 1.0}, -kInf, 10.0);
  const ProvedBounds proved = Dornvex::core::sound_propagation(s.input(), {});
  const double expected = 10.0 + 6 * std::ldexp(1.0, -49);
  EXPECT_EQ(proved.upper, std::vector<double>(2, expected));
  EXPECT_EQ(proved.lower, std::vector<double>(2, 0.0));
  EXPECT_EQ(proved.passes, 2);  // the second pass changes nothing
}

TEST(SoundPropagation, NaNAndInfiniteCoefficientsAndZerosGiveNoBound) {
  System s(3, 0.0, 100.0);
  s.add_row({0, 1}, {kNaN, 1.0}, -kInf, 1.0);
  s.add_row({1, 2}, {1.0, kInf}, -kInf, 1.0);
  s.add_row({2, 0}, {0.0, -0.0}, 0.0, 0.0);
  s.add_row({}, {}, 0.0, 0.0);
  const ProvedBounds proved = Dornvex::core::sound_propagation(s.input(), {});
  EXPECT_EQ(proved.lower, s.lower);
  EXPECT_EQ(proved.upper, s.upper);
  EXPECT_EQ(proved.passes, 1);
}

TEST(SoundPropagation, RunsAtMostOneHundredPassesAndStopsWhenAsked) {
  const System s = cycle(50);
  const ProvedBounds plain = Dornvex::core::sound_propagation(s.input(), {});
  EXPECT_EQ(plain.passes, 100);
  EXPECT_GT(plain.lower[0], 4000.0);  // moved by about 50 in each pass

  const Dornvex::StopCallback now = [] { return true; };
  EXPECT_THROW(Dornvex::core::sound_propagation(s.input(), now), Dornvex::Stopped);
  int asked = 0;
  const Dornvex::StopCallback never = [&asked] { return ++asked < 0; };
  const ProvedBounds counted = Dornvex::core::sound_propagation(s.input(), never);
  EXPECT_GE(asked, 100);  // once per pass at least
  EXPECT_EQ(counted.lower, plain.lower);
  EXPECT_EQ(counted.upper, plain.upper);
}

TEST(SoundPropagation, LengthsThatDoNotFitTheMatrixAreRefused) {
  const System s = cycle(3);
  const std::vector<std::function<void(SoundPropagationInput&)>> shorten = {
      [](SoundPropagationInput& in) { --in.row_lower_length; },
      [](SoundPropagationInput& in) { --in.row_upper_length; },
      [](SoundPropagationInput& in) { --in.lower_length; },
      [](SoundPropagationInput& in) { ++in.upper_length; },
  };
  for (const auto& change : shorten) {
    SoundPropagationInput in = s.input();
    change(in);
    EXPECT_THROW(Dornvex::core::sound_propagation(in, {}), std::invalid_argument);
  }
}

}  // namespace

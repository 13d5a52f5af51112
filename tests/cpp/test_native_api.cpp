// Calls the native API directly, without Python.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dornvex/dornvex.hpp"

namespace {

using Dornvex::ConstraintMatrix;

// A matrix holding exactly these compressed arrays, in this order: rows may
// be stored with unsorted or repeated columns (the copy keeps them as they
// are in a build with NDEBUG, which is how the module is built).
ConstraintMatrix from_arrays(int rows, int cols, std::vector<int> indptr, std::vector<int> indices,
                             std::vector<float> values) {
  Eigen::Map<const ConstraintMatrix> map(rows, cols, static_cast<int>(values.size()), indptr.data(),
                                         indices.data(), values.data());
  return ConstraintMatrix(map);
}

using Result = std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>;

TEST(ExtractDeterminableVariables, ReportsRowsWithOneSignificantCoefficient) {
  // Row 0: one significant entry; row 1: two; row 2: -5 and a stored zero;
  // row 3: empty.
  auto m = from_arrays(4, 3, {0, 1, 3, 5, 5}, {1, 0, 1, 0, 2}, {2.f, 1.f, 1.f, 0.f, -5.f});
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, 1e-6f, false), Result({1, 2}, {0, 2}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, 1e-6f, true), Result({1, 2}, {0, 2}));
}

TEST(ExtractDeterminableVariables, ToleranceEdgeCases) {
  auto m = from_arrays(2, 2, {0, 1, 2}, {0, 1}, {std::nanf(""), 3.f});
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, std::nanf(""), false), Result({}, {}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, -0.0f, false), Result({1}, {1}));
  // Negative tolerance: every column but NaN ones is significant.
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, -1.f, false), Result({1}, {0}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, inf, false), Result({}, {}));
}

TEST(ExtractDeterminableVariables, EmptyShapes) {
  EXPECT_EQ(Dornvex::extract_determinable_variables(ConstraintMatrix(0, 5), 0.f, false), Result({}, {}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(ConstraintMatrix(5, 0), -1.f, false), Result({}, {}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(ConstraintMatrix(3, 1), -1.f, false),
            Result({0, 0, 0}, {0, 1, 2}));
}

TEST(ExtractDeterminableVariables, RowsStoredOutOfOrderUseTheLookup) {
  // Row [2, 0, 1]: the lookup finds only the last entry (column 1).
  auto m = from_arrays(1, 3, {0, 3}, {2, 0, 1}, {1.f, 4.f, 3.f});
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, 0.5f, false), Result({1}, {0}));
  // Repeated column: the last stored entry wins.
  auto r = from_arrays(1, 2, {0, 2}, {1, 1}, {5.f, 0.f});
  EXPECT_EQ(Dornvex::extract_determinable_variables(r, 0.5f, false), Result({}, {}));
}

}  // namespace

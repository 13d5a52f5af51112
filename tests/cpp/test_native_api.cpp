// Calls the native API directly, without Python.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dornvex/analyses.hpp"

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

// The bits of a double, so that -0.0, 0.0 and NaN payloads compare exactly.
std::uint64_t bits(double x) {
  std::uint64_t out;
  std::memcpy(&out, &x, sizeof out);
  return out;
}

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
  EXPECT_EQ(Dornvex::extract_determinable_variables(ConstraintMatrix(0, 5), 0.f, false),
            Result({}, {}));
  EXPECT_EQ(Dornvex::extract_determinable_variables(ConstraintMatrix(5, 0), -1.f, false),
            Result({}, {}));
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

namespace {

TEST(DefineConstraintsProperties, WorkedExample) {
  // Row 0 = [0, -2.5, 0, 4] with a stored -0.0 at column 2; row 1 = [3, 0, 0, 0].
  auto m = from_arrays(2, 4, {0, 3, 4}, {1, 2, 3, 0}, {-2.5f, -0.0f, 4.f, 3.f});
  const auto [columns, magnitudes, signs, positions] = Dornvex::define_constraints_properties(m);
  EXPECT_EQ(columns, (std::vector<Dornvex::IndexList>{{1, 3}, {0}}));
  EXPECT_EQ(magnitudes, (std::vector<std::vector<float>>{{2.5f, 4.f}, {3.f}}));
  EXPECT_EQ(signs, (std::vector<std::vector<std::int16_t>>{{-1, 1}, {1}}));
  EXPECT_EQ(positions, (Dornvex::PositionIndex{{0, {{1, 0}}}, {1, {{0, 0}}}, {3, {{0, 1}}}}));
}

TEST(GetFreeVariablesGroups, StoredZeroLinksColumnButNotRow) {
  // Row 0 stores 5 at column 0; row 1 stores 0.0 at column 0 and 7 at column 1.
  auto m = from_arrays(2, 2, {0, 1, 3}, {0, 0, 1}, {5.f, 0.f, 7.f});
  const std::vector<Dornvex::Group> expected{{{0}, {0}}, {{0, 1}, {0, 1}}};
  EXPECT_EQ(Dornvex::get_free_variables_groups(m), expected);
}

TEST(GetFreeVariablesGroups, LongChainIsOneGroup) {
  const int n = 200000;
  std::vector<int> indptr{0}, indices;
  std::vector<float> values;
  for (int i = 0; i < n; ++i) {
    indices.insert(indices.end(), {i, i + 1});
    values.insert(values.end(), {1.f, -1.f});
    indptr.push_back(static_cast<int>(indices.size()));
  }
  const auto groups =
      Dornvex::get_free_variables_groups(from_arrays(n, n + 1, indptr, indices, values));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(groups[0].second.size(), static_cast<std::size_t>(n + 1));
}

TEST(ToReducedRowEchelonForm, ReducesInPlaceAndReturnsACompressedCopy) {
  // Column 0 holds 1e-7, 0.5, 2: row 1 is the first above the pivot
  // threshold, so rows 0 and 1 are exchanged.
  Dornvex::EliminationMatrix a(3, 4);
  a.insert(0, 0) = 1e-7;
  a.insert(0, 2) = 1.0;
  a.insert(1, 0) = 0.5;
  a.insert(1, 1) = 1.0;
  a.insert(2, 0) = 2.0;
  a.insert(2, 3) = 4.0;
  a.makeCompressed();
  testing::internal::CaptureStdout();
  const Dornvex::EliminationMatrix result = Dornvex::to_reduced_row_echelon_form(a);
  std::cout << std::flush;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "###");
  EXPECT_TRUE(result.isCompressed());
  ASSERT_EQ(result.nonZeros(), a.nonZeros());
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(result.coeff(r, c), a.coeff(r, c)) << r << "," << c;
  // Pivots 1.0 at (0, 0) and (1, 1); the columns are cleared elsewhere.
  EXPECT_EQ(a.coeff(0, 0), 1.0);
  EXPECT_EQ(a.coeff(1, 1), 1.0);
  EXPECT_EQ(a.coeff(0, 1), 0.0);
  EXPECT_EQ(a.coeff(1, 0), 0.0);
  EXPECT_EQ(a.coeff(2, 0), 0.0);
}

TEST(IneqRed, OneConstraintTwoVariables) {
  // x + y in [0, 10], both in [0, 100]: both upper bounds become 10.
  auto m = from_arrays(1, 2, {0, 2}, {0, 1}, {1.f, 1.f});
  Dornvex::BoundsMatrix bounds(2, 3);
  bounds << 0.f, 100.f, 7.f, 0.f, 100.f, 8.f;
  Dornvex::ConstraintBounds lo(1), hi(1);
  hi.insert(0) = 10.f;
  const Dornvex::BoundsMatrix out = Dornvex::ineq_red(bounds, m, lo, hi);
  Dornvex::BoundsMatrix expected(2, 3);
  expected << 0.f, 10.f, 7.f, 0.f, 10.f, 8.f;
  EXPECT_EQ(out, expected);
  EXPECT_THROW(Dornvex::ineq_red(Dornvex::BoundsMatrix(1, 2), m, lo, hi), std::invalid_argument);
  Dornvex::ConstraintBounds longer(2);
  EXPECT_THROW(Dornvex::ineq_red(bounds, m, lo, longer), std::invalid_argument);
}

// A stop callback that asks to stop from its n-th question on.
struct StopAfter {
  int questions;
  int asked = 0;
  bool operator()() { return ++asked >= questions; }
};

TEST(StopCallback, EveryAnalysisStopsAndLeavesItsArgumentsAsTheyWere) {
  // A chain of 2000 rows x + y, with bounds that keep improving: every
  // analysis works long enough to be asked more than once.
  const int n = 2000;
  std::vector<int> indptr{0}, indices;
  std::vector<float> values;
  for (int i = 0; i < n; ++i) {
    indices.push_back(i);
    indices.push_back(i + 1);
    values.push_back(1.f);
    values.push_back(-1.f);
    indptr.push_back(static_cast<int>(indices.size()));
  }
  auto m = from_arrays(n, n + 1, indptr, indices, values);
  Dornvex::BoundsMatrix bounds(n + 1, 2);
  for (int k = 0; k <= n; ++k) {
    bounds(k, 0) = 0.f;
    bounds(k, 1) = 1e6f;
  }
  Dornvex::ConstraintBounds lo(n), hi(n);
  for (int i = 0; i < n; ++i) {
    lo.insert(i) = 1.f;
    hi.insert(i) = std::numeric_limits<float>::infinity();
  }
  Dornvex::EliminationMatrix e = m.cast<double>();
  const Dornvex::EliminationMatrix before = e;

  // The first question already stops.
  const Dornvex::StopCallback now = [] { return true; };
  EXPECT_THROW(Dornvex::ineq_red(bounds, m, lo, hi, now), Dornvex::Stopped);
  EXPECT_THROW(Dornvex::to_reduced_row_echelon_form(e, now), Dornvex::Stopped);
  EXPECT_TRUE(e.isApprox(before) && e.nonZeros() == before.nonZeros());

  // Asked again and again; never stopping gives the plain result.
  StopAfter never{1 << 30};
  const Dornvex::StopCallback counting = std::ref(never);
  EXPECT_EQ(Dornvex::ineq_red(bounds, m, lo, hi, counting), Dornvex::ineq_red(bounds, m, lo, hi));
  EXPECT_GT(never.asked, 1);
  EXPECT_EQ(Dornvex::get_free_variables_groups(m, counting), Dornvex::get_free_variables_groups(m));
  EXPECT_EQ(Dornvex::define_constraints_properties(m, counting),
            Dornvex::define_constraints_properties(m));
  EXPECT_EQ(Dornvex::extract_determinable_variables(m, 0.f, false, counting),
            Dornvex::extract_determinable_variables(m, 0.f, false));

  // Flat tables: stopped on the first question, the bounds are untouched.
  std::vector<float> flat_bounds{0.f, 100.f, 0.f, 100.f};
  const std::vector<float> flat_lo{0.f}, flat_hi{10.f}, mags{1.f, 1.f}, signs{1.f, 1.f};
  const std::vector<int> columns{0, 1}, rows{0, 0};
  const Dornvex::FlatTables t{
      {flat_bounds.data(), 2, 2}, flat_lo.data(),      flat_hi.data(),       1,
      {columns.data(), 1, 2},     {mags.data(), 1, 2}, {signs.data(), 1, 2}, {rows.data(), 2, 1}};
  EXPECT_THROW(Dornvex::ineq_red_old(t, now), Dornvex::Stopped);
  EXPECT_EQ(flat_bounds, (std::vector<float>{0.f, 100.f, 0.f, 100.f}));
  Dornvex::ineq_red_old(t);
  EXPECT_EQ(flat_bounds, (std::vector<float>{0.f, 10.f, 0.f, 10.f}));
}

// The same arrays, entry for entry (values compared as bits).
bool same_storage(const Dornvex::EliminationMatrix& a, const Dornvex::EliminationMatrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros() ||
      a.isCompressed() != b.isCompressed())
    return false;
  for (int r = 0; r < a.outerSize(); ++r) {
    Dornvex::EliminationMatrix::InnerIterator x(a, r), y(b, r);
    for (; x && y; ++x, ++y)
      if (x.index() != y.index() || bits(x.value()) != bits(y.value())) return false;
    if (x || y) return false;
  }
  return true;
}

// Matrices whose elimination asks the stop callback many times: updates
// that fill in on dense-ish rows and on a long chain, and one update that
// runs over millions of entries.
std::vector<Dornvex::EliminationMatrix> large_elimination_matrices() {
  std::vector<Dornvex::EliminationMatrix> out;
  // Dense-ish: 300 x 302 with a fifth of the entries stored, random values.
  std::mt19937 random(1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Dornvex::EliminationMatrix dense(300, 302);
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 302; ++c)
      if (random() % 5 == 0) dense.insert(r, c) = value(random);
  dense.makeCompressed();
  out.push_back(dense);
  // A chain x[i] - x[i + 1] of 2000 rows: each pivot fills the next column
  // into every row above it.
  const int n = 2000;
  Dornvex::EliminationMatrix chain(n, n + 2);
  for (int r = 0; r < n; ++r) {
    chain.insert(r, r) = 1.0;
    chain.insert(r, r + 1) = -1.0;
  }
  chain.makeCompressed();
  out.push_back(chain);
  // Two rows of 5 * 10^5 entries sharing column 0: one long update.
  const int m = 500000;
  Dornvex::EliminationMatrix wide(2, m + 2);
  for (int c = 0; c < m; ++c) {
    wide.insert(0, c) = 1.0 + c % 3;
    wide.insert(1, c + 1) = 2.0;
  }
  wide.insert(1, 0) = 3.0;
  wide.makeCompressed();
  out.push_back(wide);
  // The dense-ish one again, with room between its rows (uncompressed).
  Dornvex::EliminationMatrix loose = dense;
  loose.uncompress();
  out.push_back(loose);
  return out;
}

TEST(ToReducedRowEchelonForm, StopAtAnyQuestionLeavesTheMatrixAsItWas) {
  // The progress marks go to a string instead of the test's output.
  std::ostringstream marks;
  std::streambuf* const saved = std::cout.rdbuf(marks.rdbuf());
  for (const Dornvex::EliminationMatrix& given : large_elimination_matrices()) {
    SCOPED_TRACE(testing::Message() << given.rows() << " x " << given.cols());
    // Never stopping: asked many times, the plain result.
    Dornvex::EliminationMatrix plain = given;
    const Dornvex::EliminationMatrix expected = Dornvex::to_reduced_row_echelon_form(plain);
    StopAfter never{1 << 30};
    Dornvex::EliminationMatrix counted = given;
    EXPECT_TRUE(
        same_storage(Dornvex::to_reduced_row_echelon_form(counted, std::ref(never)), expected));
    EXPECT_TRUE(same_storage(counted, plain));
    const int questions = never.asked;
    ASSERT_GT(questions, 8);
    // Stopped at the first question, in the middle and at the last one (the
    // result being built): Stopped, and the matrix untouched.
    for (const int stop_at : {1, questions / 2, questions}) {
      StopAfter stop{stop_at};
      Dornvex::EliminationMatrix m = given;
      EXPECT_THROW(Dornvex::to_reduced_row_echelon_form(m, std::ref(stop)), Dornvex::Stopped)
          << "stop at question " << stop_at;
      EXPECT_EQ(stop.asked, stop_at);
      EXPECT_TRUE(same_storage(m, given)) << "stop at question " << stop_at;
    }
  }
  std::cout.rdbuf(saved);
}

// x + y in [0, 10], both in [0, 100], as flat tables that a case may spoil.
struct FlatSystem {
  std::vector<float> bounds{0.f, 100.f, 0.f, 100.f};
  std::vector<float> lo{0.f}, hi{10.f}, mags{1.f, 1.f}, signs{1.f, 1.f};
  std::vector<int> columns{0, 1}, rows{0, 0};
  Dornvex::FlatTables tables{{bounds.data(), 2, 2},
                             lo.data(),
                             hi.data(),
                             1,
                             {columns.data(), 1, 2},
                             {mags.data(), 1, 2},
                             {signs.data(), 1, 2},
                             {rows.data(), 2, 1}};
};

struct FlatRefusal {
  const char* name;
  std::function<void(FlatSystem&)> spoil;
  bool out_of_range;  // std::out_of_range, else std::invalid_argument
  const char* message;
};

class FlatTableRefusals : public testing::TestWithParam<FlatRefusal> {};

// The messages of the native API name the tables, not argument positions,
// and a refused call leaves the bounds as they were.
TEST_P(FlatTableRefusals, NameTheTable) {
  const FlatRefusal& c = GetParam();
  FlatSystem system;
  c.spoil(system);
  const std::vector<float> before = system.bounds;
  try {
    Dornvex::ineq_red_old(system.tables);
    FAIL() << "accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_TRUE(c.out_of_range);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const std::invalid_argument& e) {
    EXPECT_FALSE(c.out_of_range);
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(system.bounds, before);
}

INSTANTIATE_TEST_SUITE_P(
    IneqRedOld, FlatTableRefusals,
    testing::Values(
        FlatRefusal{"FewerBounds", [](FlatSystem& s) { s.tables.bound_count = 0; }, false,
                    "ineq_red_old: the array of constraint lower bounds gives 0 constraint "
                    "bounds, fewer than the 1 constraints of the column table"},
        FlatRefusal{"OneBoundColumn", [](FlatSystem& s) { s.tables.bounds.width = 1; }, false,
                    "ineq_red_old: the bounds matrix needs two columns (lower and upper bound), "
                    "got 1"},
        FlatRefusal{"NarrowMagnitudes", [](FlatSystem& s) { s.tables.magnitudes.width = 1; }, false,
                    "ineq_red_old: the magnitude table of shape (1, 1) is smaller than the "
                    "column table (1, 2)"},
        FlatRefusal{"ShortSigns", [](FlatSystem& s) { s.tables.signs.rows = 0; }, false,
                    "ineq_red_old: the sign table of shape (0, 2) is smaller than the column "
                    "table (1, 2)"},
        FlatRefusal{"NoColumns", [](FlatSystem& s) { s.tables.columns.width = 0; }, false,
                    "ineq_red_old: the column table has 1 constraints but no columns"},
        FlatRefusal{"VariableOutside", [](FlatSystem& s) { s.columns[1] = 2; }, true,
                    "ineq_red_old: the column table holds 2 at (0, 1), neither -1 nor a "
                    "variable with a row in the bounds matrix (2 rows) and the row table (2 "
                    "rows)"},
        FlatRefusal{"ConstraintOutside", [](FlatSystem& s) { s.rows[1] = 1; }, true,
                    "ineq_red_old: the row table holds 1 at (1, 0), neither -1 nor one of the 1 "
                    "constraints of the column table"}),
    [](const testing::TestParamInfo<FlatRefusal>& param) { return std::string(param.param.name); });

}  // namespace

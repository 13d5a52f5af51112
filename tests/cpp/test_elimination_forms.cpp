// The forms in which the elimination holds its rows (sparse, dense,
// hashed) and the rebuilding of its column lists change its time and
// memory, never its result: the same matrices reduced with every row kept
// sparse, with the default forms, with every long row hashed or dense and
// with the lists rebuilt after every pivot step give the same arrays to the
// bit (every NaN counted as one value).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "structure/reduced_row_echelon_form.hpp"

namespace {

using Dornvex::core::EliminationForms;

struct Csr {
  int rows = 0, cols = 0;
  std::vector<int> outer{0}, inner;
  std::vector<double> values;

  Dornvex::detail::DoubleCsr view() const {
    Dornvex::detail::DoubleCsr v;
    v.rows = rows;
    v.cols = cols;
    v.outer = outer.data();
    v.inner = inner.data();
    v.values = values.data();
    return v;
  }
};

// Bit patterns, with every NaN as one pattern: which NaN an operation on NaNs
// returns is not part of the result.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (const double x : values) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    out.push_back(std::isnan(x) ? ~std::uint64_t(0) : b);
  }
  return out;
}

Csr reduce(const Csr& m, const EliminationForms& forms) {
  Csr out;
  testing::internal::CaptureStdout();  // the progress marks
  Dornvex::core::reduced_row_echelon_form(
      m.view(), Dornvex::StopCallback(),
      [&](Dornvex::detail::Index rows, Dornvex::detail::Index cols, Dornvex::detail::Index stored) {
        out.rows = static_cast<int>(rows);
        out.cols = static_cast<int>(cols);
        out.outer.assign(static_cast<std::size_t>(rows) + 1, -1);
        out.inner.assign(static_cast<std::size_t>(stored), -1);
        out.values.assign(static_cast<std::size_t>(stored), -1.0);
        return Dornvex::core::CsrDestination{out.outer.data(), out.inner.data(), out.values.data()};
      },
      forms);
  std::cout << std::flush;
  testing::internal::GetCapturedStdout();
  return out;
}

// Random rows of small integers (eliminations cancel them exactly), values
// at and around both thresholds, zeros of both signs, NaN and infinities;
// some rows with unsorted or repeated columns.
Csr random_matrix(std::mt19937& rng) {
  const double special[] = {
      0x1p-22, -0x1p-22, 0x1.0000000000001p-22, 0x1p-23,  -0x1p-23,  1e-7, 3e-7,
      0.0,     -0.0,     std::nan(""),          INFINITY, -INFINITY, 0.1,  -2.5};
  std::uniform_int_distribution<int> shape(1, 40);
  Csr m;
  m.rows = shape(rng);
  m.cols = shape(rng) + 2;
  const double density = std::uniform_real_distribution<double>(0.05, 0.6)(rng);
  std::uniform_int_distribution<int> small(-3, 3), pick(0, 13), kind(0, 9);
  std::bernoulli_distribution stored(density), scrambled(0.05);
  for (int r = 0; r < m.rows; ++r) {
    std::vector<int> columns;
    for (int c = 0; c < m.cols; ++c)
      if (stored(rng)) columns.push_back(c);
    if (scrambled(rng) && !columns.empty()) {
      columns.push_back(columns.front());
      std::shuffle(columns.begin(), columns.end(), rng);
    }
    for (const int c : columns) {
      m.inner.push_back(c);
      const int k = kind(rng);
      m.values.push_back(k < 8 ? static_cast<double>(small(rng)) : special[pick(rng)]);
    }
    m.outer.push_back(static_cast<int>(m.inner.size()));
  }
  return m;
}

// The node-arc incidence matrix of a random graph with two right-hand
// sides: long rows fill in and entries cancel exactly, so stale list ids
// pile up.
Csr network(std::mt19937& rng, int nodes) {
  const int arcs = 3 * nodes;
  std::vector<std::vector<std::pair<int, double>>> rows(static_cast<std::size_t>(nodes));
  std::uniform_int_distribution<int> other(1, nodes - 1);
  for (int a = 0; a < arcs; ++a) {
    const int tail = a / 3;
    const int head = (tail + other(rng)) % nodes;
    rows[static_cast<std::size_t>(tail)].push_back({a, -1.0});
    rows[static_cast<std::size_t>(head)].push_back({a, 1.0});
  }
  std::uniform_int_distribution<int> supply(-2, 2);
  Csr m;
  m.rows = nodes;
  m.cols = arcs + 2;
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    const double b = static_cast<double>(supply(rng));
    for (const auto& e : row) {
      m.inner.push_back(e.first);
      m.values.push_back(e.second);
    }
    if (b != 0.0) {
      m.inner.push_back(arcs);
      m.values.push_back(b);
      m.inner.push_back(arcs + 1);
      m.values.push_back(-b);
    }
    m.outer.push_back(static_cast<int>(m.inner.size()));
  }
  return m;
}

std::vector<std::pair<std::string, EliminationForms>> all_forms() {
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  EliminationForms sparse;
  sparse.long_minimum = none;
  EliminationForms hashed;
  hashed.long_minimum = 0;
  hashed.long_fraction = none;
  hashed.dense_allowance = 0;
  hashed.dense_share = 0.0;
  hashed.tidy_minimum = 0;
  hashed.tidy_listed_share = 0.0;
  hashed.tidy_stored_share = 0.0;
  EliminationForms dense = hashed;
  dense.dense_allowance = none / 2;
  EliminationForms mixed = hashed;
  mixed.long_minimum = 3;
  mixed.dense_allowance = 1 << 10;  // a few dense rows, the rest hashed
  return {{"default", EliminationForms()},
          {"sparse", sparse},
          {"hashed", hashed},
          {"dense", dense},
          {"mixed", mixed}};
}

void expect_same_for_all_forms(const Csr& m, const std::string& what) {
  const auto forms = all_forms();
  const Csr want = reduce(m, forms[1].second);
  for (const auto& f : forms) {
    const Csr got = reduce(m, f.second);
    ASSERT_EQ(got.outer, want.outer) << what << ", forms " << f.first;
    ASSERT_EQ(got.inner, want.inner) << what << ", forms " << f.first;
    ASSERT_EQ(bits(got.values), bits(want.values)) << what << ", forms " << f.first;
  }
}

TEST(EliminationForms, GiveTheSameResultOnRandomMatrices) {
  std::mt19937 rng(20240611);
  for (int k = 0; k < 400; ++k)
    expect_same_for_all_forms(random_matrix(rng), "random matrix " + std::to_string(k));
}

TEST(EliminationForms, GiveTheSameResultOnNetworks) {
  std::mt19937 rng(7);
  for (const int nodes : {2, 5, 30, 200, 700})
    expect_same_for_all_forms(network(rng, nodes),
                              "network of " + std::to_string(nodes) + " nodes");
}

}  // namespace

// The native API of the analysis that takes NumPy arrays, called from C++
// with an embedded interpreter.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "dornvex/dornvex.hpp"

namespace {

TEST(IneqRedOld, TightensTheBoundsArrayInPlace) {
  namespace py = pybind11;
  py::scoped_interpreter interpreter;
  try {
    py::module_::import("numpy");
  } catch (const py::error_already_set&) {
    GTEST_SKIP() << "numpy is not importable from the embedded interpreter";
  }
  Dornvex::FloatArray bounds({2, 2});
  auto b = bounds.mutable_unchecked<2>();
  b(0, 0) = 0.f, b(0, 1) = 100.f, b(1, 0) = 0.f, b(1, 1) = 100.f;
  Dornvex::FloatArray lower(std::vector<py::ssize_t>{1}), upper(std::vector<py::ssize_t>{1});
  lower.mutable_at(0) = 0.f;
  upper.mutable_at(0) = 10.f;
  Dornvex::IntArray columns({1, 2}), rows({2, 1});
  columns.mutable_at(0, 0) = 0, columns.mutable_at(0, 1) = 1;
  rows.mutable_at(0, 0) = 0, rows.mutable_at(1, 0) = 0;
  Dornvex::FloatArray ones({1, 2});
  ones.mutable_at(0, 0) = 1.f, ones.mutable_at(0, 1) = 1.f;
  const Dornvex::FloatArray out =
      Dornvex::ineq_red_old(bounds, lower, upper, columns, ones, ones, rows);
  EXPECT_TRUE(out.is(bounds));
  EXPECT_EQ(b(0, 1), 10.f);
  EXPECT_EQ(b(1, 1), 10.f);
  EXPECT_EQ(b(0, 0), 0.f);
  // A column-table entry outside the bounds matrix is rejected before
  // anything is written.
  columns.mutable_at(0, 1) = 5;
  b(0, 1) = 100.f;
  EXPECT_THROW(Dornvex::ineq_red_old(bounds, lower, upper, columns, ones, ones, rows),
               std::out_of_range);
  EXPECT_EQ(b(0, 1), 100.f);
  columns.mutable_at(0, 1) = 1;

  // The constraint-bound arrays must hold the bounds that the first
  // dimension of the lower ones announces; the messages name the arrays.
  struct Case {
    Dornvex::FloatArray lower, upper;
    const char* message;
  };
  const Case cases[] = {
      {Dornvex::FloatArray(std::vector<py::ssize_t>{1, 0}), upper,
       "ineq_red_old: the array of constraint lower bounds holds 0 values, fewer than its first "
       "dimension 1"},
      {lower, Dornvex::FloatArray(std::vector<py::ssize_t>{0}),
       "ineq_red_old: the array of constraint upper bounds holds 0 values, fewer than the 1 of "
       "the array of constraint lower bounds"},
  };
  for (const Case& c : cases) {
    try {
      Dornvex::ineq_red_old(bounds, c.lower, c.upper, columns, ones, ones, rows);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(b(0, 1), 100.f);
  }
}

}  // namespace

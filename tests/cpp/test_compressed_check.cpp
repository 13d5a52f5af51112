// The checks of compressed input (src/common/compressed_check.hpp) on the
// table of malformed matrices that the Python tests also run against every
// sparse entry point of the module (tests/malformed_compressed.txt).
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/compressed_check.hpp"

namespace {

// One line of the table. Of the data array only the length is kept, since the check takes no
// values. The arrays are held as 64-bit integers, so the table exercises that index type alone;
// the tests further down pass other widths.
struct Case {
  std::string name;
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> indptr, indices;
  std::int64_t data_length = 0;
  std::string message;
};

// Strips spaces only: a tab or carriage return stays in the field and would make an expected
// message differ.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Reads up to the first token that is not an integer or does not fit; an empty field gives an
// empty vector, which is how the table can state an empty array.
std::vector<std::int64_t> numbers(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::int64_t> out;
  for (std::int64_t v; in >> v;) out.push_back(v);
  return out;
}

// An unreadable table is recorded as a failure but does not stop the function, which then returns
// no cases.
std::vector<Case> table() {
  std::ifstream in(DORNVEX_MALFORMED_TABLE);
  EXPECT_TRUE(in.good()) << "cannot read " << DORNVEX_MALFORMED_TABLE;
  std::vector<Case> cases;
  for (std::string line; std::getline(in, line);) {
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    // An empty field between two bars is kept as an empty string, but getline yields nothing after
    // a trailing bar, so the message, which comes last, must not be empty. Nor can it contain a
    // bar.
    for (std::string field; std::getline(split, field, '|');) fields.push_back(trimmed(field));
    EXPECT_EQ(fields.size(), 6u) << line;
    // EXPECT_EQ lets execution go on, so this keeps fields[5] from being read out of range.
    if (fields.size() != 6) continue;
    Case c;
    c.name = fields[0];
    const auto shape = numbers(fields[1]);
    // With fewer than two numbers, at() throws and the test fails instead of reading past the
    // vector.
    c.rows = shape.at(0);
    c.cols = shape.at(1);
    c.indptr = numbers(fields[2]);
    c.indices = numbers(fields[3]);
    c.data_length = numbers(fields[4]).at(0);
    c.message = fields[5];
    cases.push_back(c);
  }
  return cases;
}

// Turns the outcome into a string, so acceptance shows up as a mismatch with the expected message.
// An exception of another type passes through and fails the test.
std::string error_of(const Case& c) {
  try {
    Dornvex::detail::check_compressed(c.rows, c.cols, c.indptr.data(),
                                      static_cast<std::int64_t>(c.indptr.size()), c.indices.data(),
                                      static_cast<std::int64_t>(c.indices.size()), c.data_length,
                                      Dornvex::detail::kCompressedRows);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(CompressedCheck, RejectsEveryMalformedMatrixOfTheTable) {
  const std::vector<Case> cases = table();
  // Without this an empty table would pass, as the loop below would check nothing.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) EXPECT_EQ(error_of(c), c.message) << c.name;
}

TEST(CompressedCheck, AcceptsWellFormedMatricesWithAnyIndexOrder) {
  // Unsorted and repeated indices and empty rows are valid input.
  const std::vector<std::int32_t> indptr{0, 0, 3, 3};
  // Row 1 spans positions 0 to 2 and holds columns 2, 0, 2; rows 0 and 2 are empty. The expected
  // return value is the last indptr entry, 3.
  const std::vector<std::int32_t> indices{2, 0, 2};
  EXPECT_EQ(Dornvex::detail::check_compressed(3, 3, indptr.data(), 4, indices.data(), 3, 3,
                                              Dornvex::detail::kCompressedRows),
            3);
  // Longer indices and data than indptr[-1] are allowed; the rest is not read.
  const std::vector<std::uint8_t> small_indptr{0, 1};
  // Column 99 does not exist in a matrix one column wide, but it stands at position 1, past the
  // single entry that indptr covers.
  const std::vector<std::int64_t> long_indices{0, 99};
  EXPECT_EQ(Dornvex::detail::check_compressed(1, 1, small_indptr.data(), 2, long_indices.data(), 2,
                                              5, Dornvex::detail::kCompressedRows),
            1);
}

TEST(CompressedCheck, NamesTheDimensionsOfTheLayout) {
  const std::vector<std::int32_t> indptr{0, 1};
  const std::vector<std::int32_t> indices{4};
  try {
    // The compressed dimension comes first: here 1 column and 2 rows, hence the range [0, 2) for
    // row indices.
    Dornvex::detail::check_compressed(1, 2, indptr.data(), 2, indices.data(), 1, 1,
                                      Dornvex::detail::kCompressedColumns);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "row index 4 at position 0 is outside [0, 2)");
  }
  try {
    // Index 4 is still out of range, so the message also shows that the indptr length is checked
    // before the indices.
    Dornvex::detail::check_compressed(1, 2, indptr.data(), 1, indices.data(), 1, 1,
                                      Dornvex::detail::kCompressedColumns);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "indptr must have 2 entries (columns + 1), got 1");
  }
}

TEST(CompressedCheck, UnsignedIndicesBeyondInt64AreOutOfRange) {
  const std::vector<std::uint64_t> indptr{0, 1};
  // Converted to a signed 64-bit integer this value would become -1; the expected message requires
  // the unsigned number.
  const std::vector<std::uint64_t> indices{UINT64_MAX};
  try {
    Dornvex::detail::check_compressed(1, 2, indptr.data(), 2, indices.data(), 1, 1,
                                      Dornvex::detail::kCompressedRows);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "column index 18446744073709551615 at position 0 is outside [0, 2)");
  }
}

}  // namespace

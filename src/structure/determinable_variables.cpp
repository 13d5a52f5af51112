// Rows with exactly one significant coefficient (|a| > tolerance).
//
// Every column of a row is a candidate, stored or not.  Columns the row does
// not store read 0, so they are significant exactly when 0 > tolerance, that
// is for a negative tolerance; stored columns are read through the lookup.
// This gives the column-by-column scan's result with work proportional to
// the row's stored entries.
//
// For a non-negative tolerance and compressed storage the entries are first
// summarised as two bit sets over the positions of the stored entries:
// "significant" (|value| > tolerance) and "descent" (the column is not
// greater than the one stored before it).  A row whose positions hold no
// descent after its first entry ascends strictly, so each stored value is
// its column's looked-up value, and the row is reported exactly when its
// range of positions holds one significant bit.  Most rows lie within one
// 64-bit word, where that is a few word operations without branches on the
// data; the bit sets are built by a vectorised sweep over the arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "core.hpp"

namespace Dornvex {
namespace core {

namespace {

using Word = std::uint64_t;
constexpr int kWordBits = 64;

// The significant and descent bits of positions 64 first_word .. end - 1,
// word w of each set standing for positions 64 (first_word + w) onwards.
// Significant: |values[k]| > tolerance (false for NaN).  Descent, for
// k >= 1: !(columns[k - 1] < columns[k]); position 0 starts a row and is
// clear.  Bits from `end` on are clear.
void entry_bits(const float* values, const int* columns, Index first_word, Index end,
                float tolerance, Word* significant, Word* descents) {
  const Index words = (end + kWordBits - 1) / kWordBits - first_word;
  Index k = first_word * kWordBits;
  Index w = 0;
#if defined(__SSE2__)
  const __m128 sign_clear = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 limit = _mm_set1_ps(tolerance);
  for (; k + kWordBits <= end; k += kWordBits, ++w) {
    Word sig = 0, desc = 0;
    for (int j = 0; j < kWordBits; j += 4) {
      const __m128 v = _mm_and_ps(_mm_loadu_ps(values + k + j), sign_clear);
      // Ordered comparison: false when either side is NaN, as |a| > t is.
      sig |= Word(static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(v, limit)))) << j;
    }
    // columns[p - 1] < columns[p] for p in k .. k + 63; position 0 has no
    // predecessor, so there the first four follow one by one.
    int j = 0;
    if (k == 0) {
      for (j = 1; j < 4; ++j)
        if (!(columns[j - 1] < columns[j])) desc |= Word(1) << j;
    }
    for (; j < kWordBits; j += 4) {
      const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + k + j));
      const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + k + j - 1));
      const unsigned ascending =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(cur, prev))));
      desc |= Word(~ascending & 0xfu) << j;
    }
    significant[w] = sig;
    descents[w] = desc;
  }
#endif
  for (; w < words; ++w) {
    Word sig = 0, desc = 0;
    for (int j = 0; j < kWordBits && k < end; ++j, ++k) {
      if (std::fabs(values[k]) > tolerance) sig |= Word(1) << j;
      if (k > 0 && !(columns[k - 1] < columns[k])) desc |= Word(1) << j;
    }
    significant[w] = sig;
    descents[w] = desc;
  }
}

// The bits of word `word` (positions 64 word .. 64 word + 63) that lie in
// the positions [from, to).
inline Word range_mask(Index word, Index from, Index to) {
  const Index low = from - word * kWordBits, high = to - word * kWordBits;
  if (high <= 0 || low >= kWordBits || high <= low) return 0;
  Word mask = low > 0 ? ~Word(0) << low : ~Word(0);
  if (high < kWordBits) mask &= ~Word(0) >> (kWordBits - high);
  return mask;
}

}  // namespace

Determinable determinable_variables(const FloatCsr& constraints, float tolerance,
                                    const StopCallback& stop) {
  Determinable out;
  // A NaN tolerance makes every comparison false: nothing is significant.
  if (constraints.cols == 0 || std::isnan(tolerance)) return out;

  detail::StopCheck check(stop);
  // -0.0 compares equal to 0.0, so it takes the non-negative branch.
  const bool unstored_significant = tolerance < 0.0f;
  std::vector<int> scratch;

  // A row read through the lookup: its number of significant columns (up
  // to two) and the column when there is one.
  auto looked_up = [&](const detail::RowView<float>& row, int& count, std::int64_t& candidate) {
    count = 0;
    candidate = -1;
    detail::for_each_looked_up(row, scratch, [&](int column, float value) {
      if (std::fabs(value) > tolerance) {
        candidate = count == 0 ? column : -1;
        count = count < 2 ? count + 1 : 2;
      }
    });
  };

  if (!unstored_significant && !constraints.nonzeros && constraints.rows > 0) {
    // Only stored columns can be significant.  Rows are taken in blocks of
    // about kBlock entries (and at most kBlock rows), whose arrays stay in
    // cache from the sweep that makes their bits to the reads of the
    // reported columns.
    constexpr Index kBlock = Index(1) << 14;
    std::vector<Word> significant, descents;
    std::vector<std::int64_t> found_columns, found_rows;
    const int* outer = constraints.outer;
    const int* inner = constraints.inner;
    for (Index i = 0; i < constraints.rows;) {
      const Index block_start = outer[i];
      const Index last_row = std::min(constraints.rows, i + kBlock);
      const Index limit = std::min<Index>(block_start + kBlock, outer[last_row]);
      // Rows i .. end_row - 1, end_row being the first row boundary at or
      // past `limit` (there is one: outer[last_row] >= limit), and at least
      // one row.
      const Index end_row =
          std::max(i + 1, detail::lower_bound(outer, i + 1, last_row + 1, static_cast<int>(limit)));
      const Index block_end = outer[end_row];
      const Index first_word = block_start / kWordBits;
      const auto words =
          static_cast<std::size_t>((block_end + kWordBits - 1) / kWordBits - first_word + 1);
      if (significant.size() < words) {
        significant.resize(words);
        descents.resize(words);
      }
      entry_bits(constraints.values, inner, first_word, block_end, tolerance, significant.data(),
                 descents.data());
      check.work(end_row - i + block_end - block_start);
      found_columns.resize(static_cast<std::size_t>(end_row - i));
      found_rows.resize(static_cast<std::size_t>(end_row - i));
      std::size_t found = 0;

      for (; i < end_row; ++i) {
        const Index from = outer[i], to = outer[i + 1];
        if (to == from) continue;
        const Index word = from / kWordBits, last_word = (to - 1) / kWordBits;
        const auto at = static_cast<std::size_t>(word - first_word);
        bool single, ascending;
        std::int64_t column;
        if (word == last_word) {
          // The row's positions are bits low .. high - 1 of one word, with
          // 0 <= low < high <= 64.
          const int low = static_cast<int>(from - word * kWordBits);
          const int high = static_cast<int>(to - word * kWordBits);
          const Word mask = (~Word(0) << low) & (~Word(0) >> (kWordBits - high));
          const Word sig = significant[at] & mask;
          // No descent at the row's positions after its first.
          ascending = (descents[at] & mask & (mask << 1)) == 0;
          single = sig != 0 && (sig & (sig - 1)) == 0;
          // The lowest significant position, or the row's last when there
          // is none, so that the read stays inside the row.
          const Index p = word * kWordBits + __builtin_ctzll(sig | (Word(1) << 63));
          column = inner[p < to ? p : to - 1];
        } else {
          ascending = true;
          for (Index w = word; w <= last_word && ascending; ++w)
            ascending = (descents[static_cast<std::size_t>(w - first_word)] &
                         range_mask(w, from + 1, to)) == 0;
          int count = 0;
          column = -1;
          for (Index w = word; w <= last_word && count < 2; ++w) {
            const Word sig =
                significant[static_cast<std::size_t>(w - first_word)] & range_mask(w, from, to);
            if (sig == 0) continue;
            if (count == 0 && (sig & (sig - 1)) == 0) {
              count = 1;
              column = inner[w * kWordBits + __builtin_ctzll(sig)];
            } else {
              count = 2;
            }
          }
          single = count == 1;
        }
        if (!ascending) {
          int count;
          looked_up(constraints.row(i), count, column);
          single = count == 1;
        }
        // Written always, kept when the row is reported.
        found_columns[found] = column;
        found_rows[found] = i;
        found += single ? 1 : 0;
      }
      out.columns.insert(out.columns.end(), found_columns.begin(),
                         found_columns.begin() + static_cast<std::ptrdiff_t>(found));
      out.rows.insert(out.rows.end(), found_rows.begin(),
                      found_rows.begin() + static_cast<std::ptrdiff_t>(found));
    }
    return out;
  }

  std::vector<int> insignificant;  // stored columns that fail the test (negative tolerance)
  for (Index i = 0; i < constraints.rows; ++i) {
    const auto row = constraints.row(i);
    check.work(row.size + 1);
    if (!unstored_significant) {
      int count;
      std::int64_t candidate;
      looked_up(row, count, candidate);
      if (count == 1) {
        out.columns.push_back(candidate);
        out.rows.push_back(i);
      }
    } else {
      // Every column is significant except those whose value fails
      // |a| > tolerance, which for a negative tolerance means a NaN value.
      insignificant.clear();
      detail::for_each_looked_up(row, scratch, [&](int column, float value) {
        if (!(std::fabs(value) > tolerance)) insignificant.push_back(column);
      });
      const Index significant = constraints.cols - static_cast<Index>(insignificant.size());
      if (significant == 1) {
        // The one column missing from the ascending list of insignificant ones.
        std::int64_t column = 0;
        for (const int c : insignificant) {
          if (c != column) break;
          ++column;
        }
        out.columns.push_back(column);
        out.rows.push_back(i);
      }
    }
  }
  return out;
}

}  // namespace core

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>> extract_determinable_variables(
    const ConstraintMatrix& constraints, float tolerance, bool /*flag*/, const StopCallback& stop) {
  core::Determinable found =
      core::determinable_variables(detail::view_of(constraints), tolerance, stop);
  return {std::move(found.columns), std::move(found.rows)};
}

std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>> extract_determinable_variables(
    ConstraintMatrix constraints, float tolerance, bool flag) {
  return extract_determinable_variables(constraints, tolerance, flag, StopCallback());
}

}  // namespace Dornvex

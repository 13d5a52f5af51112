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
//
// So there are three scans: by bit sets (non-negative tolerance, compressed
// storage), by the lookup (non-negative tolerance otherwise, and the rows of
// the bit-set scan that do not ascend), and for a negative tolerance, where
// every column is significant unless its value is NaN.
#include "structure/determinable_variables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bit_words.hpp"
#include "common/sparse_rows.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace core {

using detail::FloatCsr;
using detail::Index;

namespace {

using detail::kWordBits;
using detail::Word;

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

// The significant columns of a row read through the lookup: their number
// (up to two) and, when there is one, that column (else -1).
void count_significant(const detail::RowView<float>& row, float tolerance,
                       std::vector<int>& scratch, int& count, std::int64_t& candidate) {
  count = 0;
  candidate = -1;
  detail::for_each_looked_up(row, scratch, [&](int column, float value) {
    if (std::fabs(value) > tolerance) {
      candidate = count == 0 ? column : -1;
      count = count < 2 ? count + 1 : 2;
    }
  });
}

// The scan by bit sets: a non-negative tolerance (only stored columns can
// be significant) and compressed storage.  Rows are taken in blocks of about
// kBlock entries (and at most kBlock rows), whose arrays stay in cache from
// the sweep that makes their bits to the reads of the reported columns.
void scan_by_bit_sets(const FloatCsr& constraints, float tolerance, Determinable& out,
                      detail::StopCheck& check) {
  constexpr Index kBlock = Index(1) << 14;
  std::vector<int> scratch;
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
        const Word mask = detail::bits_between(static_cast<int>(from - word * kWordBits),
                                               static_cast<int>(to - word * kWordBits));
        const Word sig = significant[at] & mask;
        // No descent at the row's positions after its first.
        ascending = (descents[at] & mask & (mask << 1)) == 0;
        single = detail::one_bit(sig);
        // The lowest significant position, or the row's last when there
        // is none, so that the read stays inside the row.
        const Index p = word * kWordBits + detail::lowest_bit(sig | (Word(1) << 63));
        column = inner[p < to ? p : to - 1];
      } else {
        ascending = true;
        for (Index w = word; w <= last_word && ascending; ++w)
          ascending = (descents[static_cast<std::size_t>(w - first_word)] &
                       detail::range_mask(w, from + 1, to)) == 0;
        int count = 0;
        column = -1;
        for (Index w = word; w <= last_word && count < 2; ++w) {
          const Word sig = significant[static_cast<std::size_t>(w - first_word)] &
                           detail::range_mask(w, from, to);
          if (sig == 0) continue;
          if (count == 0 && detail::one_bit(sig)) {
            count = 1;
            column = inner[w * kWordBits + detail::lowest_bit(sig)];
          } else {
            count = 2;
          }
        }
        single = count == 1;
      }
      if (!ascending) {
        int count;
        count_significant(constraints.row(i), tolerance, scratch, count, column);
        single = count == 1;
      }
      // Written always, kept when the row is reported.
      found_columns[found] = column;
      found_rows[found] = i;
      found += single ? 1 : 0;
    }
    out.columns.insert(out.columns.end(), found_columns.begin(),
                       found_columns.begin() + static_cast<Index>(found));
    out.rows.insert(out.rows.end(), found_rows.begin(),
                    found_rows.begin() + static_cast<Index>(found));
  }
}

// The scan by the lookup, row by row: a non-negative tolerance on storage
// that is not compressed.
void scan_by_lookup(const FloatCsr& constraints, float tolerance, Determinable& out,
                    detail::StopCheck& check) {
  std::vector<int> scratch;
  for (Index i = 0; i < constraints.rows; ++i) {
    const auto row = constraints.row(i);
    check.work(row.size + 1);
    int count;
    std::int64_t candidate;
    count_significant(row, tolerance, scratch, count, candidate);
    if (count == 1) {
      out.columns.push_back(candidate);
      out.rows.push_back(i);
    }
  }
}

// The scan for a negative tolerance: every column is significant except
// those whose value fails |a| > tolerance, which means a NaN value.
void scan_negative_tolerance(const FloatCsr& constraints, float tolerance, Determinable& out,
                             detail::StopCheck& check) {
  std::vector<int> scratch;
  std::vector<int> insignificant;  // stored columns that fail the test
  for (Index i = 0; i < constraints.rows; ++i) {
    const auto row = constraints.row(i);
    check.work(row.size + 1);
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

}  // namespace

Determinable determinable_variables(const FloatCsr& constraints, float tolerance,
                                    const StopCallback& stop) {
  Determinable out;
  // A NaN tolerance makes every comparison false: nothing is significant.
  if (constraints.cols == 0 || std::isnan(tolerance)) return out;
  detail::StopCheck check(stop);
  // -0.0 compares equal to 0.0, so it takes the non-negative branch.
  if (tolerance < 0.0f)
    scan_negative_tolerance(constraints, tolerance, out, check);
  else if (!constraints.nonzeros && constraints.rows > 0)
    scan_by_bit_sets(constraints, tolerance, out, check);
  else
    scan_by_lookup(constraints, tolerance, out, check);
  return out;
}

}  // namespace core
}  // namespace Dornvex

// 64-bit words of a bit set over positions, and the few operations on them
// that the scans use: the bits of a position range, a single set bit, the
// lowest set bit.
#pragma once

#include <cstdint>

namespace Dornvex {
namespace detail {

using Word = std::uint64_t;
constexpr int kWordBits = 64;

// The bits of word `word` (positions 64 word .. 64 word + 63) that lie in
// the positions [from, to).
inline Word range_mask(std::int64_t word, std::int64_t from, std::int64_t to) {
  const std::int64_t low = from - word * kWordBits, high = to - word * kWordBits;
  if (high <= 0 || low >= kWordBits || high <= low) return 0;
  Word mask = low > 0 ? ~Word(0) << low : ~Word(0);
  if (high < kWordBits) mask &= ~Word(0) >> (kWordBits - high);
  return mask;
}

// The bits low .. high - 1 of a word, for 0 <= low < high <= 64.
inline Word bits_between(int low, int high) {
  return (~Word(0) << low) & (~Word(0) >> (kWordBits - high));
}

// Exactly one bit of `w` is set.
inline bool one_bit(Word w) { return w != 0 && (w & (w - 1)) == 0; }

// The position of the lowest set bit of `w`, which must not be 0.
inline int lowest_bit(Word w) { return __builtin_ctzll(w); }

}  // namespace detail
}  // namespace Dornvex

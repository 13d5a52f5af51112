// The propagation step shared by both bound-tightening analyses.
//
// For one entry of a constraint (variable k with coefficient d), two
// candidates are formed in float32: g, the largest value x_k can take under
// the constraint and the other variables' current bounds, and h, the
// smallest.  They start from the constraint's bounds divided by d and lose
// one term per other entry of the constraint, in the constraint's order.
// A candidate is adopted when it improves the current bound by more than
// kMargin (compared in double precision) without crossing the opposite
// bound.  Passes over a worklist of constraints repeat until a pass changes
// nothing or kPassLimit passes have run.
//
// Every operation below is a single IEEE float32 operation (the build does
// not contract a*b+c), so the results are defined to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/index.hpp"
#include "common/stop.hpp"

namespace Dornvex {
namespace detail {

constexpr int kPassLimit = 100;
constexpr double kMargin = 0.1;

// The two candidates of one entry.
struct Candidates {
  float g;  // for the upper bound
  float h;  // for the lower bound

  // Starts from the constraint bounds lo and hi divided by the entry's
  // coefficient d; `negative` decides which bound limits which side.
  Candidates(bool negative, float lo, float hi, float d)
      : g(negative ? lo / d : hi / d), h(negative ? hi / d : lo / d) {}

  // Removes the term of another entry whose coefficient, divided by d, is
  // r.  `opposite` says that this entry pulls against the one tightened, so
  // its upper bound limits g and its lower bound limits h.
  void subtract(bool opposite, float r, float lower, float upper) {
    if (opposite) {
      g = g - upper * r;
      h = h - lower * r;
    } else {
      g = g - lower * r;
      h = h - upper * r;
    }
  }
};

// Adopts the candidates into the variable's bounds and tells whether they
// changed.  The lower update is tested against the upper bound as it was
// before the upper update; the change test is IEEE inequality, so a NaN
// bound counts as a change every time.
inline bool adopt(float& lower, float& upper, const Candidates& cand) {
  const float b = lower;
  const float c = upper;
  if (cand.g >= b && static_cast<double>(c) - kMargin > static_cast<double>(cand.g)) upper = cand.g;
  if (static_cast<double>(cand.h) > static_cast<double>(b) + kMargin && cand.h <= c) lower = cand.h;
  return lower != b || upper != c;
}

// One flag per constraint, packed 64 to a word, with a scan for the next
// flagged constraint that skips empty words.
class Worklist {
 public:
  explicit Worklist(Index size)
      : size_(size), words_(static_cast<std::size_t>((size + 63) / 64), 0) {}

  Index size() const { return size_; }

  void set(Index i) { words_[word_of(i)] |= bit(i); }
  void reset(Index i) { words_[word_of(i)] &= ~bit(i); }

  void set_all() {
    if (size_ == 0) return;
    for (auto& w : words_) w = ~std::uint64_t(0);
    const int tail = static_cast<int>(size_ & 63);
    if (tail) words_.back() = (std::uint64_t(1) << tail) - 1;
  }

  // The first flagged constraint at or after `from`, or size() if none.
  Index next(Index from) const {
    if (from >= size_) return size_;
    std::size_t w = static_cast<std::size_t>(from >> 6);
    std::uint64_t word = words_[w] & (~std::uint64_t(0) << (from & 63));
    while (word == 0) {
      if (++w == words_.size()) return size_;
      word = words_[w];
    }
    return static_cast<Index>(w * 64) + __builtin_ctzll(word);
  }

 private:
  static std::size_t word_of(Index i) { return static_cast<std::size_t>(i >> 6); }
  static std::uint64_t bit(Index i) { return std::uint64_t(1) << (i & 63); }

  Index size_;
  std::vector<std::uint64_t> words_;
};

// Runs the passes: visits the flagged constraints in increasing order,
// clearing each flag before the visit, so that a constraint flagged during
// the pass is visited later in the same pass if its index is higher and in
// the next pass otherwise.  visit(j) tightens constraint j, flags the
// constraints to revisit and returns whether any bound changed.  The stop
// callback is asked between passes (visits count their own work).  Returns
// the number of passes run.
template <typename Visit>
int run_passes(Worklist& flags, StopCheck& check, Visit&& visit) {
  int passes = 0;
  while (passes < kPassLimit) {
    check.ask();
    bool changed = false;
    for (Index j = flags.next(0); j < flags.size(); j = flags.next(j + 1)) {
      flags.reset(j);
      check.work(1);
      if (visit(j)) changed = true;
    }
    ++passes;
    if (!changed) break;
  }
  return passes;
}

}  // namespace detail
}  // namespace Dornvex

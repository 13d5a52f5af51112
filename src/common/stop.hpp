// Asking the caller's stop callback now and then during long work.
//
// An analysis counts its work in elementary steps (an entry visited, a term
// added) and asks the callback once per kStopInterval steps, so the cost of
// asking stays negligible while the time between two questions stays in the
// order of a millisecond.  An empty callback is never asked.
#pragma once

#include <cstdint>

#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace detail {

constexpr std::int64_t kStopInterval = std::int64_t(1) << 18;

class StopCheck {
 public:
  explicit StopCheck(const StopCallback& stop) : stop_(stop ? &stop : nullptr) {}

  // Counts `steps` steps of work; asks the callback when an interval is
  // complete and throws Stopped when it says so.
  void work(std::int64_t steps) {
    if (!stop_) return;
    budget_ -= steps;
    if (budget_ <= 0) ask();
  }

  // Asks the callback now (between passes or phases).
  void ask() {
    if (!stop_) return;
    budget_ = kStopInterval;
    if ((*stop_)()) throw Stopped();
  }

 private:
  const StopCallback* stop_;
  std::int64_t budget_ = kStopInterval;
};

}  // namespace detail
}  // namespace Dornvex

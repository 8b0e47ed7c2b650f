// The exchange's minute as vexil's weight counters see it, held still for a test: the counters
// turn over with each minute, so a test that notes a weight and then reads a gate must not
// straddle a minute's end.
#pragma once

#include <chrono>

#include "bridge/core/weight.h"

namespace testsupport {

// Sets the exchange's clock a second into the start of a minute (`later` minutes after the
// next one), so that the steps of the next 59 seconds all fall within that minute. Returns
// that moment.
inline std::chrono::system_clock::time_point atMinuteStart(qex::UsedWeights& weights,
                                                           int later = 0) {
  using std::chrono::system_clock;
  static const system_clock::time_point next =
      std::chrono::ceil<std::chrono::minutes>(system_clock::now());
  // A second into it: the offset is whole milliseconds, and must not land before the minute.
  const system_clock::time_point at = next + std::chrono::minutes(later) + std::chrono::seconds(1);
  weights.setClockOffset(std::chrono::ceil<std::chrono::milliseconds>(at - system_clock::now()));
  return at;
}

}  // namespace testsupport

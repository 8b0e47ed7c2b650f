// The recent stream connection attempts of every family, kept in a small file beside
// debug.log, so that a restart still counts what the run before it started: the exchange
// counts attempts per address, not per run.
//
// The file holds one line per attempt, the family's name and the attempt's time in
// milliseconds since the epoch: "spot 1765900000123". It is written whole each time, to a
// temporary file that then replaces it. A file that cannot be read, or lines that do not
// parse, count as no attempts; a file that cannot be written is left alone (the budget then
// counts this run's attempts only, as it would without the file). Attempts that lie in the
// future (a clock set back) or further back than the window are dropped when read.
//
// Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/core/markets.h"

namespace qex {

class AttemptFile {
 public:
  using WallClock = std::chrono::system_clock;
  using Times = std::vector<WallClock::time_point>;

  // Reads the file (when it can) at utf8Path.
  explicit AttemptFile(std::string utf8Path);

  const std::string& path() const { return path_; }

  // The family's attempts read from the file that lie within `window` before `now`, oldest
  // first.
  Times recent(Family family, WallClock::duration window, WallClock::time_point now) const;

  // The family's attempts are now `times`; writes the file with every family's. False when
  // the file could not be written (nothing else happens).
  bool record(Family family, Times times);

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::array<Times, kFamilyCount> times_;
};

}  // namespace qex

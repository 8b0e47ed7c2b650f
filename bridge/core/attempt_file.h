// The recent stream connection attempts of every family, kept in a small file beside
// debug.log and shared by every vexil that works in that folder: the exchange counts attempts
// per address, not per run or per process. A restart still counts what the run before it
// started, and two processes in one folder share one budget. (Two folders on one address do
// not: each keeps its own file.)
//
// The file holds one line per attempt, the family's name and the attempt's time in
// milliseconds since the epoch: "spot 1765900000123". Each admission takes the file's lock
// (a lock file beside it, os::FileLock), reads the file, counts the family's recent attempts,
// appends its own when there is room, writes the file whole (to a temporary file that then
// replaces it) and lets go of the lock. When read, only the first 1 MiB counts; lines of no
// known family, lines that do not parse, times in the future beyond the lock's wait (a clock
// set back; a time a little ahead is another process's, written while this one waited) or further
// back than the window, and a family's lines beyond its newest `attempts` are dropped. A file
// that cannot be locked, read or written gives an error and counts as no attempts.
//
// Safe from any thread, and from any number of processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/markets.h"
#include "common/result.h"

namespace qex {

class AttemptFile {
 public:
  using WallClock = std::chrono::system_clock;
  using Times = std::vector<WallClock::time_point>;
  // Read no further than this.
  static constexpr std::size_t kReadLimit = 1 << 20;

  explicit AttemptFile(std::string utf8Path) : path_(std::move(utf8Path)) {}

  const std::string& path() const { return path_; }

  // The family's attempts in the file that lie within `window` before `now`, oldest first;
  // none when the file cannot be read.
  Times recent(Family family, WallClock::duration window, WallClock::time_point now) const;

  // Lets one attempt of the family through at `now` when fewer than `attempts` of its
  // attempts lie within `window` before it, recording it (nullopt); otherwise the moment the
  // oldest of them leaves the window, when asking again is worth it. An error (nothing
  // recorded) when the file cannot be locked or written.
  Result<std::optional<WallClock::time_point>> admit(Family family, int attempts,
                                                     WallClock::duration window,
                                                     WallClock::time_point now);

  // Whether the file can be locked and written (for start-up and --check); the error names
  // the path and the reason.
  Status writable() const;

 private:
  std::string path_;
};

}  // namespace qex

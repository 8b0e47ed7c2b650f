#include "bridge/core/attempt_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "platform/os.h"

namespace qex {
namespace {

using Ms = std::chrono::milliseconds;
// How long an admission waits for another process's hold on the file.
constexpr Ms kLockWait{2000};
// A reader's time is taken before it waits for the lock, so another process may have written
// a slightly later attempt meanwhile: such a line counts (dropping it would also erase it at
// the next write). A line further ahead comes from a clock set back and is dropped.
constexpr int64_t kAheadAllowedMs = kLockWait.count() + 1000;

int64_t msOf(AttemptFile::WallClock::time_point t) {
  return std::chrono::duration_cast<Ms>(t.time_since_epoch()).count();
}

// Every family's attempts in the file, in ms since the epoch, oldest first: within the window
// before nowMs, not after it, at most `keep` per family (the newest).
using ByFamily = std::array<std::vector<int64_t>, kFamilyCount>;
ByFamily readTimes(const std::string& path, int64_t nowMs, int64_t windowMs, std::size_t keep) {
  ByFamily out;
  auto content = os::readWholeFile(path, AttemptFile::kReadLimit);
  if (!content) return out;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    // Checked as a number of milliseconds before it becomes a time, which could overflow.
    const auto ms = parseDecimal(line.substr(space + 1));
    if (!ms || *ms < 0 || *ms > nowMs + kAheadAllowedMs || nowMs - *ms >= windowMs) continue;
    for (const FamilyRow& row : familyTable()) {
      if (row.name == name) out[static_cast<std::size_t>(row.family)].push_back(*ms);
    }
  }
  for (auto& times : out) {
    std::sort(times.begin(), times.end());
    if (times.size() > keep) times.erase(times.begin(), times.end() - static_cast<long>(keep));
  }
  return out;
}

std::string lockPath(const std::string& path) {
  return path + ".lock";
}

}  // namespace

AttemptFile::Times AttemptFile::recent(Family family, WallClock::duration window,
                                       WallClock::time_point now) const {
  const int64_t windowMs = std::chrono::duration_cast<Ms>(window).count();
  const ByFamily all = readTimes(path_, msOf(now), windowMs, SIZE_MAX);
  Times out;
  for (int64_t ms : all[static_cast<std::size_t>(family)]) {
    out.push_back(WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(Ms(ms))));
  }
  return out;
}

Result<std::optional<AttemptFile::WallClock::time_point>> AttemptFile::admit(
    Family family, int attempts, WallClock::duration window, WallClock::time_point now) {
  auto lock = os::FileLock::take(lockPath(path_), kLockWait);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail("the lock on " + path_ + " stayed taken");
  const int64_t nowMs = msOf(now);
  const int64_t windowMs = std::chrono::duration_cast<Ms>(window).count();
  const std::size_t keep = static_cast<std::size_t>(std::max(attempts, 1));
  ByFamily all = readTimes(path_, nowMs, windowMs, keep);
  std::vector<int64_t>& mine = all[static_cast<std::size_t>(family)];
  if (mine.size() >= keep) {
    const int64_t again = mine[mine.size() - keep] + windowMs;
    return std::optional<WallClock::time_point>(
        WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(Ms(again))));
  }
  mine.push_back(nowMs);
  std::string text;
  for (const FamilyRow& row : familyTable()) {
    for (int64_t ms : all[static_cast<std::size_t>(row.family)]) {
      text += row.name;
      text += ' ';
      text += std::to_string(ms);
      text += '\n';
    }
  }
  if (Status st = os::writeFileReplacing(path_, text); !st.ok()) return fail(st.error());
  return std::optional<WallClock::time_point>();
}

Status AttemptFile::writable() const {
  auto lock = os::FileLock::take(lockPath(path_), kLockWait);
  if (!lock) return fail(lock.error());
  if (Status st = os::makeOwnerOnlyFile(path_, /*truncate=*/false); !st.ok()) return st;
  // Written as an admission writes it: whole, by replacing.
  auto content = os::readWholeFile(path_, kReadLimit);
  if (!content) return fail(content.error());
  return os::writeFileReplacing(path_, *content);
}

}  // namespace qex

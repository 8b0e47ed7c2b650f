#include "bridge/core/attempt_file.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "platform/os.h"

namespace qex {
namespace {

using Ms = std::chrono::milliseconds;

std::size_t indexOf(Family family) {
  return static_cast<std::size_t>(family);
}

}  // namespace

AttemptFile::AttemptFile(std::string utf8Path) : path_(std::move(utf8Path)) {
  auto content = os::readWholeFile(path_);
  if (!content) return;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    const auto ms = parseDecimal(line.substr(space + 1));
    if (!ms || *ms < 0) continue;
    for (const FamilyRow& row : familyTable()) {
      if (row.name == name) times_[indexOf(row.family)].push_back(WallClock::time_point(Ms(*ms)));
    }
  }
}

AttemptFile::Times AttemptFile::recent(Family family, WallClock::duration window,
                                       WallClock::time_point now) const {
  std::lock_guard<std::mutex> hold(mutex_);
  Times out;
  for (const WallClock::time_point t : times_[indexOf(family)]) {
    if (t <= now && now - t < window) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool AttemptFile::record(Family family, Times times) {
  std::lock_guard<std::mutex> hold(mutex_);
  times_[indexOf(family)] = std::move(times);
  std::string text;
  for (const FamilyRow& row : familyTable()) {
    for (const WallClock::time_point t : times_[indexOf(row.family)]) {
      text += row.name;
      text += ' ';
      text += std::to_string(std::chrono::duration_cast<Ms>(t.time_since_epoch()).count());
      text += '\n';
    }
  }
  return os::writeFileReplacing(path_, text).ok();
}

}  // namespace qex

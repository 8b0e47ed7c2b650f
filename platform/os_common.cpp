// The parts of the os interface that the standard library already makes portable.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/lock_hooks.h"
#include "platform/os.h"

namespace qex::os {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Result<std::string> readWholeFile(std::string_view utf8Path, std::size_t maxBytes) {
  std::ifstream in(pathFromUtf8(utf8Path), std::ios::binary);
  if (!in) return fail("open " + std::string(utf8Path) + ": " + std::strerror(errno));
  // A folder opens like a file on POSIX and fails only at the first read, which the
  // stream reports by throwing: that is a read error like any other.
  std::string text;
  try {
    char chunk[64 * 1024];
    while (text.size() < maxBytes && in) {
      in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, maxBytes - text.size())));
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
  } catch (const std::exception&) {
    return fail("read " + std::string(utf8Path) + ": " + std::strerror(errno));
  }
  if (in.bad()) return fail("read " + std::string(utf8Path) + ": " + std::strerror(errno));
  return text;
}

Result<std::optional<FileLock>> FileLock::take(std::string_view utf8Path,
                                               std::chrono::milliseconds wait) {
  auto handle = detail::openLockFile(utf8Path);
  if (!handle) return fail(handle.error());
  FileLock lock(*handle);  // closes the file on every way out below
  // Neither system offers a wait with a limit on a file lock: short naps between tries.
  constexpr std::chrono::milliseconds kNap{20};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto taken = detail::tryLockFile(lock.handle_, utf8Path);
    if (!taken) return fail(taken.error());
    if (*taken) return std::optional<FileLock>(std::move(lock));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kNap, deadline - now));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) detail::closeLockFile(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) detail::closeLockFile(handle_);
}

}  // namespace qex::os

// The parts of the os interface that the standard library already makes portable.
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/os.h"

namespace qex::os {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Result<std::string> readWholeFile(std::string_view utf8Path) {
  std::ifstream in(pathFromUtf8(utf8Path), std::ios::binary);
  if (!in) return fail("open " + std::string(utf8Path) + ": " + std::strerror(errno));
  // A folder opens like a file on POSIX and fails only at the first read, which the
  // stream reports by throwing: that is a read error like any other.
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return fail("read " + std::string(utf8Path) + ": " + std::strerror(errno));
  }
  if (in.bad()) return fail("read " + std::string(utf8Path) + ": " + std::strerror(errno));
  return text;
}

}  // namespace qex::os

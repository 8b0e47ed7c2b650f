// The one log of vexil: every line goes to standard output and to debug.log in the
// working directory, as "YYYY/MM/DD HH:MM:SS file.cpp:LINE: text". Lines of different
// threads never mix. Several values on one line are joined by single blanks.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace qex::log {

// Opens (truncating) debug.log in the working directory, owner only (os::makeOwnerOnlyFile),
// and directs the log to standard output and that file. When the file cannot be opened or
// made owner only, writes the line "logfile
// open/create error" (in the line format) to the error stream and logs to standard output
// alone.
void init(const std::string& path = "debug.log");

// From now on every line (console-only ones too) goes nowhere, neither to the console nor to
// debug.log: for a tool
// that runs the bridge's modules and prints a report of its own (vexil --rehearse).
void discard();

// Writes one line with the given source position. Before init() lines go to stdout only.
// Safe while another thread calls init(): the line goes whole to the old or the new log.
void writeLine(const char* file, int line, std::string_view text);

// Writes one line with the given source position to debug.log alone (nothing without the
// file): for what start-up already printed in its own form on the console.
void fileOnly(const char* file, int line, std::string_view text);

// Prints text and a line feed on standard output only, without the prefix; debug.log is
// left alone.
void consoleOnly(std::string_view text);

// Flushes both destinations (used before the process ends).
void flush();

namespace detail {
inline void append(std::ostringstream&) {}
template <typename T, typename... Rest>
void append(std::ostringstream& os, const T& first, const Rest&... rest) {
  os << first;
  if constexpr (sizeof...(rest) > 0) {
    os << ' ';
    append(os, rest...);
  }
}
template <typename... Args>
std::string join(const Args&... args) {
  std::ostringstream os;
  append(os, args...);
  return os.str();
}
}  // namespace detail

}  // namespace qex::log

// VLOG(a, b, c): one log line holding the values joined by single blanks.
#define VLOG(...) ::qex::log::writeLine(__FILE__, __LINE__, ::qex::log::detail::join(__VA_ARGS__))
// The same line in debug.log alone.
#define VLOG_FILE(...) \
  ::qex::log::fileOnly(__FILE__, __LINE__, ::qex::log::detail::join(__VA_ARGS__))

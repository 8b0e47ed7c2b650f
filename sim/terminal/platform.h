// The few things termsim needs that differ between POSIX and Win32.
#pragma once

#include <ctime>
#include <string>

namespace termsim {

// Local broken-down time of t (thread-safe).
std::tm localTime(std::time_t t);

// True when standard input is an interactive console.
bool stdinIsConsole();

// Makes the console show and read UTF-8 (a no-op where that is the default).
void useUtf8Console();

}  // namespace termsim

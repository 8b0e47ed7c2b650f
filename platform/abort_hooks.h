// The system-specific pieces of reportAborts (abort_report.cpp), implemented beside the rest
// of the os interface in posix_os.cpp and win32_os.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace qex::os::detail {

// A descriptor that appends to the file at utf8Path (made when missing), or -1.
int openAppending(std::string_view utf8Path);

// Writes the bytes with the system's raw write, nothing more: safe where abort() runs.
void writeRaw(int fd, const char* bytes, size_t size);

// Runs handler when the process aborts; the process still ends as abort() ends it once the
// handler returns.
void catchAbort(void (*handler)(int));

}  // namespace qex::os::detail

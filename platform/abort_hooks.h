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

// Runs handler when the process gets the abort signal: from its own abort(), or sent by
// another process (POSIX: kill -ABRT), whose id `sender` then holds (0 otherwise, and always
// where no other process can send it). Once the handler returns the process ends as the
// signal ends it, also when the signal came from outside and no abort() is under way.
void catchAbort(void (*handler)(long sender));

}  // namespace qex::os::detail

// The stand-in's socket work on one descriptor: whole reads and writes, waits, connecting
// to a window's path and reading the id it answers with. Internal to the desktop library.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace desktop::posix {

// All n bytes; false on error or a closed peer.
bool writeAll(int fd, const void* buf, size_t n);

// Exactly n bytes; false on end of stream or error.
bool readAll(int fd, void* buf, size_t n);

// True once fd is readable (or hung up) within timeoutMs (-1: no limit).
bool waitReadable(int fd, int timeoutMs);

// The socket address of a path; false when the path does not fit sun_path.
bool fillAddress(const std::string& path, sockaddr_un& addr);

// Connects to a window's socket; -1 with errno set when that fails.
int connectTo(const std::string& path);

// The window id every accepted connection starts with; 0 when none comes in time.
uint64_t readId(int fd);

// Whether an idle connection to a window is still open (see the definition).
bool idleConnectionAlive(int fd);

// Whether the peer of a connected socket runs as this process's user.
bool peerIsSameUser(int fd);

}  // namespace desktop::posix

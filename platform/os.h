// What differs between Windows and POSIX for vexil beyond window messages: the local zone,
// threads with a chosen stack, the console, file paths, owner-only files and file locks.
// One implementation per system (posix_os.cpp, win32_os.cpp); the logic above never asks
// which one it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::os {

// Seconds east of UTC of the process's local zone at this moment (daylight saving included).
int64_t localZoneOffsetSeconds();

// Starts body on a detached thread whose stack is stackBytes.
Status startDetachedThread(size_t stackBytes, std::function<void()> body);

// Gives back to the system the pages of the calling thread's stack that lie well below the
// current frame: a task that once went deep (a TLS handshake) and then spends its life in
// shallow calls keeps only what it uses. Nothing where the system offers no way.
void releaseUnusedStack();

// Makes the console show UTF-8 text as it is (Windows consoles otherwise use a legacy
// code page); nothing where the console already speaks UTF-8.
void useUtf8Console();

// A file system path from UTF-8 text, so folders with Chinese names or blanks work everywhere.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// A whole file's bytes; the error names the path and the reason.
// At most maxBytes are read: the start of a longer file.
Result<std::string> readWholeFile(std::string_view utf8Path, std::size_t maxBytes = SIZE_MAX);

// "Owner only", for every file below that says so: on POSIX mode 0600; on Windows an explicit
// security descriptor whose access list is protected (nothing inherited from the folder) and
// holds one entry, full control for the user the process runs as.

// Puts bytes in the file at utf8Path in one step: they go to a new temporary file beside it,
// which then replaces the file, so a reader sees the old content or the new, never a part of
// either, and a failure leaves the old file as it was. A symbolic link at utf8Path stays a
// link: the file it leads to is the one replaced (the temporary file goes beside that one).
// The file is owner only from its first byte. The error names the path and the reason.
Status writeFileReplacing(std::string_view utf8Path, std::string_view bytes);

// Makes the file at utf8Path with bytes, never replacing anything: false when something of
// that name is already there (nothing is written then). Owner only from its first byte. A
// failure part way removes what was made; the error names path and reason.
Result<bool> writeNewFile(std::string_view utf8Path, std::string_view bytes);

// Makes the file at utf8Path owner only, creating it empty when missing and emptying it when
// truncate, for a writer that opens it by name afterwards (a log). A file that was there
// keeps its content unless truncate, and loses any wider access it had. Fails, naming the
// path and the reason, when the file cannot be made or its access cannot be narrowed (a file
// of another user): then nothing should be written to it.
Status makeOwnerOnlyFile(std::string_view utf8Path, bool truncate);

// An exclusive lock on a file, which keeps two processes (or two holders in one process) from
// working on the same files at once. The system lets go of it when the process ends, however
// it ends, so a crash never leaves it taken. The lock file is made owner only when missing
// and stays in place afterwards; its content means nothing. flock on POSIX, LockFileEx on
// Windows.
class FileLock {
 public:
  // Takes the lock on the file at utf8Path, trying again while another holder has it until
  // `wait` has passed (zero: one try). nullopt when it is still taken then; an error naming
  // the path and the reason when the lock file cannot be made or opened.
  static Result<std::optional<FileLock>> take(std::string_view utf8Path,
                                              std::chrono::milliseconds wait = {});

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // lets go of the lock

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;  // the open lock file; -1 once moved from
};

// True when this process is the only one attached to its console, so the console window
// closes the moment the process ends: a Windows console program started by a double click.
// Always false on POSIX, where a terminal outlives the programs it runs.
bool consoleClosesWithProcess();

// The line end text files of this system use ("\r\n" on Windows, "\n" elsewhere).
std::string_view textLineEnd();

// How texts for the trader name the editor of plain text files ("Notepad" on Windows).
std::string_view textEditorName();

// The steps that save a text file as UTF-8 with this system's usual editor.
std::string_view saveAsUtf8Steps();

// Whether the system's file browser hides extensions such as .txt by default, so that
// "config.ini.txt" shows as "config.ini" (Windows' Explorer does).
bool hidesFileExtensions();

// Makes an abort anywhere in the process (a library's failed internal check, a failed
// assertion, an exception nobody caught) leave one line in the log's format on the error
// stream and, unless logPath is empty, at the end of that file, before the process ends as
// abort() ends it. The line says what failed as far as is known there: the exception's text
// for an uncaught exception, else that an internal check failed; or, for SIGABRT sent by
// another process (POSIX), "ended by SIGABRT from process N", and the process ends then too,
// as the signal's default action would end it. The file is opened here,
// so that at the abort only raw writes of a line made ready beforehand remain. Called by
// the main thread before it starts others; a later call replaces the file.
void reportAborts(std::string_view logPathUtf8);

}  // namespace qex::os

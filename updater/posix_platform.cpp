#include "updater/posix_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "updater/ini_text.h"

extern char** environ;

namespace norquil {
namespace fs = std::filesystem;

namespace {

// "<call> failed: <the system's words> (<code>)".
qex::Error failure(std::string_view call, const std::string& message, int code) {
  return qex::fail(std::string(call) + " failed: " + message + " (" + std::to_string(code) + ")");
}
qex::Error osError(std::string_view call, int err) {
  return failure(call, std::strerror(err), err);
}
qex::Error fsError(std::string_view call, const std::error_code& ec) {
  return failure(call, ec.message(), ec.value());
}

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Zombies and dead entries have already ended; they only wait for their parent.
bool hasEnded(const fs::path& dir) {
  std::string stat;
  if (!readFile(dir / "stat", stat)) return true;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

Status writeAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", errno);
    if (n == 0) return qex::fail("write failed: nothing written");
    done += size_t(n);
  }
  return Status::success();
}

// Makes a new file beside `path` with permissions `mode`, has `fill` write it, makes it reach
// the disk and renames it over `path`. Until the rename `path` is untouched; any failure on
// the way removes the new file, so `path` stays as it was and nothing is left beside it.
Status replaceFile(const std::string& path, mode_t mode, const std::function<Status(int)>& fill,
                   const std::function<bool()>& beforeRename) {
  // A link stays a link: the file it names is the one replaced.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return fsError("resolving the link " + path, ec);
  }
  // A short name of its own: the file's name with a suffix could pass the longest name allowed.
  std::string temp = (target.parent_path() / ".norquil-XXXXXX").string();
  if (target.parent_path().empty()) temp = ".norquil-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return osError("mkstemp", errno);
  Status st;  // the first step that failed
  if (fchmod(fd, mode) != 0) st = osError("fchmod", errno);
  if (st.ok()) st = fill(fd);
  if (st.ok() && fsync(fd) != 0) st = osError("fsync", errno);
  if (close(fd) != 0 && st.ok()) st = osError("close", errno);
  if (st.ok() && beforeRename && !beforeRename()) st = qex::fail("abandoned before the rename");
  if (st.ok() && rename(temp.c_str(), target.c_str()) != 0) st = osError("rename", errno);
  if (!st.ok()) {
    unlink(temp.c_str());
    return st;
  }
  // The rename itself reaches the disk with the folder.
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Status::success();
}

}  // namespace

Result<std::vector<ProcessEntry>> PosixPlatform::snapshotProcesses() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fsError("opendir /proc", ec);
  const pid_t self = getpid();
  std::vector<ProcessEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long pid = std::stoul(name);
    if (pid == 0 || pid > 0xFFFFFFFFul || pid_t(pid) == self) continue;
    if (hasEnded(it->path())) continue;

    ProcessEntry entry;
    entry.id = uint32_t(pid);
    std::error_code linkError;
    fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
    if (!linkError) entry.names.push_back(exe.string());
    std::string text;
    if (readFile(it->path() / "comm", text)) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty()) entry.names.push_back(text);
    }
    if (readFile(it->path() / "cmdline", text)) {
      std::string first = text.substr(0, text.find('\0'));
      if (!first.empty()) entry.names.push_back(first);
    }
    if (!entry.names.empty()) out.push_back(std::move(entry));
  }
  return out;
}

Status PosixPlatform::terminateProcess(uint32_t id) {
  if (kill(pid_t(id), SIGKILL) != 0) return osError("kill", errno);
  return Status::success();
}

void PosixPlatform::processMessages() {
  // No window messages here; a short rest keeps the wait from spinning a core.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string PosixPlatform::ownExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

Status PosixPlatform::copyFileReplacing(const std::string& from, const std::string& to) {
  // Without blocking: a pipe or device in the upgrade folder is refused below, not waited on.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return osError("open", errno);
  Status st;
  struct stat source {};
  if (fstat(in, &source) != 0) {
    st = osError("fstat", errno);
  } else if (!S_ISREG(source.st_mode)) {
    st = qex::fail("the source is not a regular file");
  } else {
    // The copy takes the source's permissions, as the new file is meant to be installed.
    st = replaceFile(
        to, source.st_mode & 07777,
        [&](int out) {
          std::vector<char> buffer(size_t(1) << 16);
          for (;;) {
            const ssize_t n = read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Status(osError("read", errno));
            if (n == 0) return Status::success();
            if (Status written = writeAll(out, buffer.data(), size_t(n)); !written) return written;
          }
        },
        nullptr);
  }
  close(in);
  return st;
}

Status PosixPlatform::writeIniValue(const std::string& file, const std::string& section,
                                    const std::string& key, const std::string& value) {
  std::string content;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    errno = 0;
    if (!readFile(file, content))
      return errno ? osError("reading " + file, errno) : qex::fail("reading " + file + " failed");
  }
  return replaceFileContents(file, setIniValue(content, section, key, value));
}

Status replaceFileContents(const std::string& path, std::string_view content,
                           const std::function<bool()>& beforeRename) {
  // The new text keeps the old file's permissions; a new file gets the usual ones.
  mode_t mode = 0;
  struct stat old {};
  if (stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);  // one thread: reading the mask back is safe here
    umask(mask);
    mode = 0666 & ~mask;
  }
  return replaceFile(
      path, mode, [&](int fd) { return writeAll(fd, content.data(), content.size()); },
      beforeRename);
}

Status PosixPlatform::startProgram(const std::string& program, const std::string& argument) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return osError("posix_spawn", rc);
  return Status::success();
}

void PosixPlatform::writeDiagnostic(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void PosixPlatform::memoAdd(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace norquil

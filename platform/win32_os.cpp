#include <windows.h>
// (after windows.h)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/abort_hooks.h"
#include "platform/lock_hooks.h"
#include "platform/os.h"

namespace qex::os {
namespace {

unsigned __stdcall threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

int64_t localZoneOffsetSeconds() {
  // The C runtime applies TZ when set and the system's zone otherwise; reading the local
  // broken-down time back as if it were UTC gives the offset, daylight saving included.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_s(&local, &now) != 0) return 0;
  return static_cast<int64_t>(_mkgmtime(&local) - now);
}

Status startDetachedThread(size_t stackBytes, std::function<void()> body) {
  auto heap = std::make_unique<std::function<void()>>(std::move(body));
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), &threadMain,
                                          heap.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return fail("cannot start a thread: error " + std::to_string(GetLastError()));
  heap.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

// Windows keeps a thread's committed stack pages; nothing is given back here.
void releaseUnusedStack() {}

void useUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

namespace {

std::string errorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// The security descriptor of an owner-only file: a protected access list (the folder's
// inheritable entries do not flow in) with one entry, full control for the user this process
// runs as. Given to CreateFileW, it is the new file's from its first byte.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = GetLastError();
      return;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool known =
        size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    error_ = known ? 0 : GetLastError();
    CloseHandle(token);
    if (!known) return;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize =
        (sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid) + 3) &
        ~DWORD{3};
    acl_.resize(aclSize);
    const PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      error_ = GetLastError();
      return;
    }
    attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  bool ok() const { return error_ == 0; }
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }

 private:
  DWORD error_ = 0;
  std::vector<unsigned char> user_;  // TOKEN_USER and the SID it points to
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

std::string ownerOnlyFailure(std::string_view utf8Path, DWORD error) {
  return "cannot make " + std::string(utf8Path) +
         " readable by its owner only: " + errorText(error);
}

// The file a symbolic link (or another reparse point) at path leads to, as the system
// resolves it; path itself when it is none. A link to nothing fails with the reason.
Result<std::wstring> linkTarget(const std::wstring& path, std::string_view utf8Path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return path;
  }
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("cannot follow the link " + std::string(utf8Path) + ": " +
                errorText(GetLastError()));
  }
  std::wstring target(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, target.data(), static_cast<DWORD>(target.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= target.size()) {
    target.resize(n + 1);
    n = GetFinalPathNameByHandleW(file, target.data(), static_cast<DWORD>(target.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (n == 0 || n >= target.size()) {
    return fail("cannot follow the link " + std::string(utf8Path) + ": " + errorText(error));
  }
  target.resize(n);
  return target;
}

}  // namespace

Result<bool> writeNewFile(std::string_view utf8Path, std::string_view bytes) {
  const std::wstring path = pathFromUtf8(utf8Path).wstring();
  OwnerOnly owner;
  if (!owner.ok()) return fail(ownerOnlyFailure(utf8Path, owner.error()));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    return fail("cannot write " + std::string(utf8Path) + ": " + errorText(error));
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    ok = WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written != 0;
    done += written;
  }
  ok = ok && FlushFileBuffers(file);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    return fail("cannot write " + std::string(utf8Path) + ": " + errorText(error));
  }
  return true;
}

bool consoleClosesWithProcess() {
  // A console made for a double-clicked program lists that program alone; one started from
  // cmd.exe or PowerShell lists the shell too.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

Status writeFileReplacing(std::string_view utf8Path, std::string_view bytes) {
  auto resolved = linkTarget(pathFromUtf8(utf8Path).wstring(), utf8Path);
  if (!resolved) return fail(resolved.error());
  const std::wstring& path = *resolved;
  const auto failed = [&](DWORD error) {
    return fail("cannot write " + std::string(utf8Path) + ": " + errorText(error));
  };
  const std::wstring temp = path + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  // The new file keeps its own descriptor when it is moved over the old one.
  OwnerOnly owner;
  if (!owner.ok()) return fail(ownerOnlyFailure(utf8Path, owner.error()));
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(GetLastError());
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      DeleteFileW(temp.c_str());
      return failed(error);
    }
    done += written;
  }
  if (!FlushFileBuffers(file)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return failed(error);
  }
  CloseHandle(file);
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    return failed(error);
  }
  return {};
}

Status makeOwnerOnlyFile(std::string_view utf8Path, bool truncate) {
  OwnerOnly owner;
  if (!owner.ok()) return fail(ownerOnlyFailure(utf8Path, owner.error()));
  HANDLE file = CreateFileW(pathFromUtf8(utf8Path).wstring().c_str(),
                            GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            owner.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("cannot write " + std::string(utf8Path) + ": " + errorText(GetLastError()));
  }
  // A file that was there keeps the descriptor it had until it is set here. The descriptor
  // goes on as it is, protected flag included (SetSecurityInfo would merge in what the folder
  // passes on unless told otherwise, and Wine's version of it widens the access).
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, owner.descriptor())) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    return fail(ownerOnlyFailure(utf8Path, error));
  }
  DWORD error = ERROR_SUCCESS;
  if (truncate && !SetEndOfFile(file)) error = GetLastError();
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    return fail("cannot empty " + std::string(utf8Path) + ": " + errorText(error));
  }
  return {};
}

std::string_view textLineEnd() {
  return "\r\n";
}

std::string_view textEditorName() {
  return "Notepad";
}

std::string_view saveAsUtf8Steps() {
  return "open it in Notepad, choose Save As, set Encoding to UTF-8 and save";
}

bool hidesFileExtensions() {
  return true;
}

namespace detail {

Result<intptr_t> openLockFile(std::string_view utf8Path) {
  // The lock file holds nothing, but it is made like every other file of vexil's.
  OwnerOnly owner;
  const std::wstring path = pathFromUtf8(utf8Path).wstring();
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare,
                            owner.ok() ? owner.attributes() : nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  // A lock file made read-only still locks: nothing is written to it.
  if (file == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
    file = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    return fail("cannot open " + std::string(utf8Path) + ": " + errorText(error));
  }
  return reinterpret_cast<intptr_t>(file);
}

Result<bool> tryLockFile(intptr_t handle, std::string_view utf8Path) {
  OVERLAPPED at{};  // the first byte, which need not exist
  if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return fail("cannot lock " + std::string(utf8Path) + ": " + errorText(error));
}

void closeLockFile(intptr_t handle) {
  // Closing alone lets go too, but only when the system gets round to it.
  OVERLAPPED at{};
  UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &at);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Text mode: the C runtime writes the line feed as CR LF, as on the console.
int openAppending(std::string_view utf8Path) {
  return _wopen(pathFromUtf8(utf8Path).wstring().c_str(),
                _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
}

void writeRaw(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const int n = _write(fd, bytes, static_cast<unsigned>(std::min<size_t>(size, 1u << 20)));
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

void (*abortHandler)(long) = nullptr;  // set once, before the first abort can come

void onAbortSignal(int) {
  if (abortHandler != nullptr) abortHandler(0);  // no other process sends signals here
}

}  // namespace

// msvcrt's abort() raises SIGABRT (after its own short text on the error stream) and then,
// once the handler returns, ends the process with status 3; only the process itself raises it.
void catchAbort(void (*handler)(long)) {
  abortHandler = handler;
  std::signal(SIGABRT, &onAbortSignal);
}

}  // namespace detail

}  // namespace qex::os

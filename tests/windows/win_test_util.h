// Small helpers of the Win32 test programs: checks, waits, and child processes whose
// standard output is collected.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace wintest {

// Generous: Wine on a busy machine can be slow to start a process.
inline constexpr std::chrono::milliseconds kLong{30000};

class Checker {
 public:
  bool expect(bool ok, const std::string& what) {
    std::printf("%s %s (%.1f s)\n", ok ? "ok  " : "FAIL", what.c_str(),
                double(GetTickCount64() - start_) / 1000.0);
    std::fflush(stdout);
    if (!ok) ++failed_;
    ++count_;
    return ok;
  }
  int finish(const std::string& name) {
    std::printf("%s: %d checks, %d failed\n", name.c_str(), count_, failed_);
    return failed_ == 0 && count_ > 0 ? 0 : 1;
  }

 private:
  int count_ = 0;
  int failed_ = 0;
  ULONGLONG start_ = GetTickCount64();
};

using testsupport::waitUntil;
// Win32 look-ups are cheap to repeat, and Wine runs are long enough already.
inline constexpr std::chrono::milliseconds kPoll{10};

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring ownPath() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  return std::wstring(buf, n);
}

inline std::wstring folderOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

// This program started again with one argument.
inline std::wstring selfCommand(const std::string& mode) {
  return L"\"" + ownPath() + L"\" " + widen(mode);
}

// A child process; its standard output (and error) is collected by a reader thread.
class Child {
 public:
  // pipeSize: the pipe's buffer (0: the system's default).
  explicit Child(std::wstring commandLine, const std::wstring& application = {},
                 DWORD pipeSize = 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, pipeSize)) return;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessW(application.empty() ? nullptr : application.c_str(), commandLine.data(),
                       nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!ok) {
      CloseHandle(readEnd);
      return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    readEnd_ = readEnd;
  }
  ~Child() {
    if (process_) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 5000);
    }
    if (reader_.joinable()) reader_.join();
    if (readEnd_) CloseHandle(readEnd_);
    if (process_) CloseHandle(process_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_ != nullptr; }
  HANDLE process() const { return process_; }
  DWORD pid() const { return pid_; }
  HANDLE pipe() const { return readEnd_; }

  // Starts collecting the output (done at once unless the caller reads the pipe itself).
  void collect() {
    if (!readEnd_ || reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(readEnd_, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, n);
      }
    });
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  std::optional<DWORD> waitExit(std::chrono::milliseconds timeout) {
    if (!process_) return std::nullopt;
    if (WaitForSingleObject(process_, DWORD(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE readEnd_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

}  // namespace wintest

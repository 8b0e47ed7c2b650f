// A test's own working folder under the temporary folder: a fresh name every time (Wine
// hands out the same small process ids run after run, so a pid would collide with an
// earlier run's folder), removed with everything in it when the test ends.
#pragma once
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "win_test_util.h"

namespace wintest {

// Removes a folder and everything below it; true when it is gone.
inline bool removeTree(const std::wstring& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(folder.c_str());
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

class TempFolder {
 public:
  // Makes <temp>\<prefix>-<random hex>; path() is empty when that failed.
  explicit TempFolder(const std::string& prefix) {
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    if (n == 0 || n >= MAX_PATH) return;
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const unsigned long long id =
          (static_cast<unsigned long long>(entropy()) << 32) ^ entropy() ^ GetTickCount64();
      wchar_t hex[17];
      std::swprintf(hex, 17, L"%016llx", id);
      std::wstring candidate = std::wstring(tmp) + widen(prefix) + L"-" + hex;
      if (CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = candidate;
        return;
      }
      if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
  }
  // Whatever the test started there has been ended by now (children are ended when their
  // objects go, before this one); a file still being let go of is tried again for a while.
  ~TempFolder() {
    if (path_.empty()) return;
    waitUntil([this] { return removeTree(path_); }, kLong);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace wintest

// Owner-only files and the file lock under Win32, each descriptor read back with
// GetSecurityInfo. This program plays these parts:
//   files        os::writeFileReplacing, writeNewFile and makeOwnerOnlyFile, on new files and
//                over files whose access list lets everyone in
//   lock         os::FileLock: one holder at a time, a wait with a limit, a killed holder
//   keygen VEXIL the real vexil.exe: --keygen --force over a config.ini and a public.pem that
//                everyone may read, a second run while the lock is held, and debug.log
//   hold PATH    a process that takes the lock on PATH, says "held" and waits to be ended
//
// What an owner-only file must carry: a protected access list (nothing inherited from the
// folder) of one entry, which allows the user this process runs as full control and is not
// itself inherited.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"
#include "temp_folder.h"
#include "win_test_util.h"

namespace {

using namespace wintest;
using namespace std::chrono_literals;

// The SID of the user this process runs as, in its text form.
std::string currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  std::string text;
  if (size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    char* sid = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// Wine keeps no descriptor of a file's own: at every read it builds one from the Unix mode
// bits (an entry for SYSTEM, one for the owner, one for Everyone when others may read),
// never protected, and it maps what is set back to mode bits (the user's entry to the
// owner's and the group's bits). Under Wine the test can show only that nobody but the user
// (and the SYSTEM entry Wine adds) is let in: not the protected flag, not the single entry,
// not that the folder's entries stay out. On Windows the descriptor is checked whole.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string sidText(const void* sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(const_cast<void*>(sid), &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

// What keeps the file at path from being owner only, or "" when it is.
std::string ownerOnlyProblem(const std::wstring& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &acl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: error " + std::to_string(rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  ACL_SIZE_INFORMATION sizes{};
  if (acl != nullptr) GetAclInformation(acl, &sizes, sizeof sizes, AclSizeInformation);
  const bool wine = underWine();
  std::string problem;
  bool userHasAll = false;
  if (acl == nullptr) {
    problem = "no access list: everyone has full control";
  } else if (!wine && !(control & SE_DACL_PROTECTED)) {
    problem = "the access list is not protected: the folder's entries flow in";
  } else if (!wine && sizes.AceCount != 1) {
    problem = std::to_string(sizes.AceCount) + " entries, not 1";
  }
  for (DWORD i = 0; problem.empty() && i < sizes.AceCount; ++i) {
    void* entry = nullptr;
    GetAce(acl, i, &entry);
    const auto* header = static_cast<ACE_HEADER*>(entry);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const std::string who = sidText(&allowed->SidStart);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      problem = "entry " + std::to_string(i) + " does not allow";
    } else if (header->AceFlags & INHERITED_ACE) {
      problem = "entry " + std::to_string(i) + " is inherited";
    } else if (who == currentUser()) {
      userHasAll = allowed->Mask == FILE_ALL_ACCESS;
    } else if (!(wine && who == "S-1-5-18")) {
      problem = "it lets " + who + " in";
    }
  }
  if (problem.empty() && !userHasAll) problem = "the user " + currentUser() + " lacks full control";
  LocalFree(descriptor);
  return problem;
}

void expectOwnerOnly(Checker& c, const std::wstring& path) {
  const std::string problem = ownerOnlyProblem(path);
  c.expect(problem.empty(),
           narrow(path) + " is owner only" + (problem.empty() ? "" : ": " + problem));
}

// A file whose access list lets everyone in, as a folder's inherited entries or an older
// program may have left it.
bool writeOpenToEveryone(const std::wstring& path, const std::string& content) {
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  PSECURITY_DESCRIPTOR parsed = nullptr;
  // Everyone: full control.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &parsed, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, parsed, FALSE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, 0, nullptr);
  LocalFree(parsed);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, content.data(), DWORD(content.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == content.size() && !ownerOnlyProblem(path).empty();
}

std::string utf8(const std::wstring& path) {
  return narrow(path);
}

void caseFiles(Checker& c) {
  TempFolder dir("owner-only-files");
  if (!c.expect(!dir.path().empty(), "a working folder")) return;
  const std::wstring plain = dir.path() + L"\\plain.txt";
  HANDLE h = CreateFileW(plain.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  // Without an explicit descriptor a file is not owner only: the check below can tell.
  c.expect(!ownerOnlyProblem(plain).empty(),
           "a file made without a descriptor is told apart: " + ownerOnlyProblem(plain));

  for (const bool existed : {false, true}) {
    const std::wstring tag = existed ? L"-over-open" : L"-new";
    const std::wstring replaced = dir.path() + L"\\replaced" + tag + L".ini";
    const std::wstring prepared = dir.path() + L"\\prepared" + tag + L".log";
    const std::wstring kept = dir.path() + L"\\kept" + tag + L".log";
    if (existed) {
      c.expect(writeOpenToEveryone(replaced, "old") && writeOpenToEveryone(prepared, "old") &&
                   writeOpenToEveryone(kept, "old"),
               "files that everyone may open");
    }
    c.expect(qex::os::writeFileReplacing(utf8(replaced), "new").ok(), "writeFileReplacing");
    expectOwnerOnly(c, replaced);
    c.expect(qex::os::makeOwnerOnlyFile(utf8(prepared), true).ok(), "makeOwnerOnlyFile, emptied");
    expectOwnerOnly(c, prepared);
    c.expect(qex::os::makeOwnerOnlyFile(utf8(kept), false).ok(), "makeOwnerOnlyFile, kept");
    expectOwnerOnly(c, kept);
  }
  const std::wstring backup = dir.path() + L"\\config.ini.bak";
  auto made = qex::os::writeNewFile(utf8(backup), "backup");
  c.expect(made.ok() && *made, "writeNewFile");
  expectOwnerOnly(c, backup);
}

void caseLock(Checker& c) {
  TempFolder dir("owner-only-lock");
  if (!c.expect(!dir.path().empty(), "a working folder")) return;
  const std::wstring path = dir.path() + L"\\keygen.lock";
  {
    auto first = qex::os::FileLock::take(utf8(path));
    c.expect(first.ok() && first->has_value(), "the first holder takes the lock");
    expectOwnerOnly(c, path);
    auto second = qex::os::FileLock::take(utf8(path));
    c.expect(second.ok() && !second->has_value(), "a second holder in the same process is refused");
    const ULONGLONG start = GetTickCount64();
    auto waited = qex::os::FileLock::take(utf8(path), 150ms);
    c.expect(waited.ok() && !waited->has_value() && GetTickCount64() - start >= 140,
             "a wait that runs out says so once its time has passed");
  }
  auto again = qex::os::FileLock::take(utf8(path));
  c.expect(again.ok() && again->has_value(), "taken again once its holder let go");
  again->reset();

  // A holder ended outright: the system lets go for it.
  Child holder(selfCommand("hold \"" + utf8(path) + "\""));
  holder.collect();
  c.expect(waitUntil([&] { return holder.output().find("held") != std::string::npos; }, kLong),
           "another process holds the lock");
  auto busy = qex::os::FileLock::take(utf8(path));
  c.expect(busy.ok() && !busy->has_value(), "refused while the other process holds it");
  TerminateProcess(holder.process(), 9);
  auto after = qex::os::FileLock::take(utf8(path), 30s);
  c.expect(after.ok() && after->has_value(), "taken once the holding process was ended");
}

int hold(const std::string& path) {
  auto lock = qex::os::FileLock::take(path);
  if (!lock.ok() || !lock->has_value()) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

// vexil.exe in the folder this process works in; its exit code and output.
std::pair<std::optional<DWORD>, std::string> runVexil(const std::wstring& exe,
                                                      const std::wstring& args) {
  Child vexil(L"\"" + exe + L"\" " + args);
  // Read to the end here: the pipe ends when vexil.exe does, so nothing it wrote is missed.
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (vexil.pipe() != nullptr && ReadFile(vexil.pipe(), buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
  return {vexil.waitExit(kLong * 2), out};
}

void caseKeygen(Checker& c, const std::wstring& exe) {
  TempFolder dir("owner-only-keygen");
  if (!c.expect(!dir.path().empty(), "a working folder")) return;
  SetCurrentDirectoryW(dir.path().c_str());
  const std::wstring config = dir.path() + L"\\config.ini";
  c.expect(writeOpenToEveryone(config, "[config]\r\napikey=k\r\nsecretkey=OLDKEYBODY==\r\n") &&
               writeOpenToEveryone(dir.path() + L"\\public.pem", "old public key\r\n"),
           "a config.ini and a public.pem that everyone may open");
  auto [forced, out] = runVexil(exe, L"--keygen --force");
  c.expect(forced && *forced == 0, "vexil.exe --keygen --force: " + out);
  for (const wchar_t* name :
       {L"config.ini", L"config.ini.bak", L"public.pem", L"public.pem.bak", L"keygen.lock"}) {
    expectOwnerOnly(c, dir.path() + L"\\" + name);
  }

  {
    auto held = qex::os::FileLock::take(utf8(dir.path() + L"\\keygen.lock"));
    c.expect(held.ok() && held->has_value(), "this process holds keygen.lock");
    auto [refused, line] = runVexil(exe, L"--keygen --force");
    c.expect(refused && *refused == 1 &&
                 line.find("another vexil --keygen is at work in this folder") != std::string::npos,
             "a second run while the lock is held is refused: " + line);
  }

  // debug.log: made owner only even when an older one let everyone in; no config.ini here,
  // so start-up stops right after opening it.
  TempFolder bare("owner-only-log");
  SetCurrentDirectoryW(bare.path().c_str());
  c.expect(writeOpenToEveryone(bare.path() + L"\\debug.log", "an older run\r\n"),
           "a debug.log that everyone may open");
  auto [stopped, said] = runVexil(exe, L"");
  c.expect(stopped.has_value() && said.find("Fail to read file") != std::string::npos,
           "vexil.exe stops without config.ini: " + said);
  expectOwnerOnly(c, bare.path() + L"\\debug.log");
  SetCurrentDirectoryW(folderOf(ownPath()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc > 2) return hold(argv[2]);
  Checker c;
  if (underWine()) {
    std::printf(
        "note: under Wine a descriptor read back is rebuilt from the file's Unix mode bits: "
        "checked is that no one but the user (and SYSTEM, which Wine adds) is let in, not the "
        "protected flag nor the single entry\n");
  }
  if (mode == "files") {
    caseFiles(c);
  } else if (mode == "lock") {
    caseLock(c);
  } else if (mode == "keygen" && argc > 2) {
    std::string exe = argv[2];
    if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;  // a Unix path from the Linux run
    for (char& ch : exe) ch = ch == '/' ? '\\' : ch;
    caseKeygen(c, widen(exe));
  } else {
    std::fprintf(stderr, "usage: owner_only_win_test files|lock|keygen VEXIL.EXE\n");
    return 2;
  }
  return c.finish(mode);
}

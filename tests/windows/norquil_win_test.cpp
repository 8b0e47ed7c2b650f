// norquil under Win32. This program plays three parts:
//   install|why|userlines|memo ARTIFACTS, fulldisk NEWFILE
//                               the test: lays out a terminal folder, runs the real norquil.exe
//   hold                        a running terminal (copied as qexw.exe): waits to be ended
//   a                           the restarted terminal (copied as QEXW.exe): notes its command line
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png_writer.h"
#include "temp_folder.h"
#include "win_test_util.h"

namespace {

using namespace wintest;

bool writeFile(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, content.data(), DWORD(content.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == content.size();
}

std::optional<std::string> readFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A Unix path (as the Linux test run passes it) names the same place on drive Z:.
std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The names in a folder, "." and ".." left out.
std::set<std::string> namesIn(const std::wstring& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") names.insert(narrow(name));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

std::string joinNames(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::wstring iniValue(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
  wchar_t buf[256] = {};
  GetPrivateProfileStringW(section, key, L"<none>", buf, 256, file.c_str());
  return buf;
}

// The restarted terminal: notes how it was started, beside itself.
int restartedTerminal() {
  std::wstring note = folderOf(ownPath()) + L"\\restarted.txt";
  return writeFile(note, narrow(GetCommandLineW())) ? 0 : 1;
}

// A terminal folder with norquil in its "update" folder, the new files in "upgrade",
// a Config.ini with a section of its own, and QEXW.exe to restart. The folder is the test's
// own and goes when the layout does (declared before the processes, so after them).
struct Layout {
  std::unique_ptr<TempFolder> folder;
  std::wstring root;  // with a trailing backslash, as norquil writes the target folder
  std::wstring norquil;

  bool make(Checker& c, const std::string& name) {
    folder = std::make_unique<TempFolder>("qexnq-" + name);
    if (!c.expect(!folder->path().empty(), "a fresh working folder")) return false;
    root = folder->path() + L"\\term\\";
    const std::wstring built = folderOf(folderOf(folderOf(ownPath()))) + L"\\updater\\norquil.exe";
    norquil = root + L"update\\norquil.exe";
    bool ok = CreateDirectoryW(root.c_str(), nullptr);
    for (const wchar_t* d : {L"update", L"upgrade", L"plugins", L"run1", L"run2"})
      ok = ok && CreateDirectoryW((root + d).c_str(), nullptr);
    ok = ok && CopyFileW(built.c_str(), norquil.c_str(), FALSE);
    ok = ok && writeFile(root + L"upgrade\\a.dll", "new a") &&
         writeFile(root + L"upgrade\\b.dll", "new b") &&
         writeFile(root + L"upgrade\\c.dll", "new c") &&
         writeFile(root + L"upgrade\\norquil.exe", "must not be copied") &&
         writeFile(root + L"escape.dll", "outside") &&
         writeFile(root + L"Config.ini", "[Other]\r\nkeep=1\r\n");
    ok = ok && CopyFileW(ownPath().c_str(), (root + L"QEXW.exe").c_str(), FALSE);
    ok = ok && CopyFileW(ownPath().c_str(), (root + L"run1\\qexw.exe").c_str(), FALSE);
    ok = ok && CopyFileW(ownPath().c_str(), (root + L"run2\\QEXW.EXE").c_str(), FALSE);
    return c.expect(ok, "terminal folder laid out at " + narrow(root));
  }

  std::wstring command(const std::string& first, const std::string& second) const {
    return L"\"" + norquil + L"\" \"" + widen(first) + L"\" \"" + widen(second) + L"\"";
  }
};

// alice's update: two files, the updater itself in mixed case, and two items that would
// leave the terminal's folder.
const std::string kFirst = "alice*a.dll%b.dll:plugins%NorQuil.EXE%..\\escape.dll%c.dll:..\\..";

void checkInstalled(Checker& c, const Layout& l) {
  c.expect(readFile(l.root + L"a.dll") == std::optional<std::string>("new a"), "a.dll copied");
  c.expect(readFile(l.root + L"plugins\\b.dll") == std::optional<std::string>("new b"),
           "b.dll copied into plugins");
  c.expect(!exists(l.root + L"norquil.exe"), "the updater itself is not copied");
  c.expect(!exists(l.root + L"..\\escape.dll") && !exists(l.root + L"..\\..\\c.dll"),
           "nothing written outside the terminal's folder");
  c.expect(iniValue(l.root + L"Config.ini", L"User", L"ugn") == L"alice",
           "Config.ini [User] ugn=alice, read back through the profile API");
  c.expect(iniValue(l.root + L"Config.ini", L"Other", L"keep") == L"1",
           "the rest of Config.ini is left alone");
  std::optional<std::string> note;
  c.expect(waitUntil([&] { return (note = readFile(l.root + L"restarted.txt")).has_value(); },
                     kLong, kPoll),
           "QEXW.exe was started again");
  if (note) {
    std::string lower = *note, want = narrow(l.root) + "qexw.exe";
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    c.expect(lower.find(want) != std::string::npos, "restarted from the target folder: " + *note);
    c.expect(note->size() >= 2 && note->substr(note->size() - 2) == " a",
             "restarted with the argument a");
  }
}

std::vector<std::string> expectedMemo(const Layout& l) {
  return {kFirst,
          "second",
          narrow(l.root),
          "copy a.dll to  success",
          "copy b.dll to pluginssuccess",
          "copy ..\\escape.dll to  failed!",
          "copy c.dll to ..\\..failed!"};
}

std::string joinLines(const std::vector<std::string>& lines, const char* eol) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? eol : "") + lines[i];
  return out;
}

void caseInstall(Checker& c) {
  Layout l;
  if (!l.make(c, "install")) return;
  Child term1(L"\"" + l.root + L"run1\\qexw.exe\" hold");
  Child term2(L"\"" + l.root + L"run2\\QEXW.EXE\" hold");
  if (!c.expect(term1.started() && term2.started(), "two fake terminals running")) return;
  Sleep(500);
  c.expect(WaitForSingleObject(term1.process(), 0) == WAIT_TIMEOUT, "they wait to be ended");

  Child norquil(l.command(kFirst, "second"));
  norquil.collect();
  if (!c.expect(norquil.started(), "norquil.exe started")) return;
  auto code = norquil.waitExit(kLong);
  c.expect(code.has_value(), "norquil ended by itself");
  DWORD e1 = 1, e2 = 1;
  c.expect(WaitForSingleObject(term1.process(), 0) == WAIT_OBJECT_0 &&
               WaitForSingleObject(term2.process(), 0) == WAIT_OBJECT_0,
           "both qexw.exe processes ended");
  GetExitCodeProcess(term1.process(), &e1);
  GetExitCodeProcess(term2.process(), &e2);
  c.expect(e1 == 0 && e2 == 0, "ended with exit code 0");
  checkInstalled(c, l);
  waitUntil([&] { return norquil.output().find("failed!") != std::string::npos; }, kLong, kPoll);
  std::string want = joinLines(expectedMemo(l), "\r\n") + "\r\n";
  c.expect(waitUntil([&] { return norquil.output() == want; }, kLong, kPoll),
           "memo lines as norquil reports them:\n" + norquil.output());
}

// A copy that fails says why on standard error, in the system's words; the memo lines around it
// are the ones it always wrote.
void caseWhy(Checker& c) {
  Layout l;
  if (!l.make(c, "why")) return;
  const std::string first = "dan*missing.dll%a.dll";
  Child norquil(l.command(first, "second"));
  norquil.collect();
  if (!c.expect(norquil.started(), "norquil.exe started")) return;
  c.expect(norquil.waitExit(kLong).has_value(), "norquil ended by itself");
  const std::string memo = joinLines({first, "second", narrow(l.root),
                                      "copy missing.dll to  failed!", "copy a.dll to  success"},
                                     "\r\n") +
                           "\r\n";
  // Standard error and output share the pipe: the reason comes just before its memo line.
  const std::string reason = "cannot copy " + narrow(l.root) + "upgrade\\missing.dll to " +
                             narrow(l.root) + "missing.dll: CopyFileW failed: ";
  std::string out;
  waitUntil([&] { return (out = norquil.output()).find("success") != std::string::npos; }, kLong);
  const size_t at = out.find(reason);
  const size_t end = at == std::string::npos ? at : out.find("\r\n", at);
  if (c.expect(end != std::string::npos, "the failed copy's reason on standard error:\n" + out)) {
    const std::string line = out.substr(at, end - at);
    c.expect(line.size() > reason.size() + 4 && line.substr(line.size() - 4) == " (2)",
             "the system's message and code: " + line);
    out.erase(at, end + 2 - at);
  }
  c.expect(out == memo, "memo lines as norquil has always written them:\n" + out);
}

// The restarted terminal has noted its start (and let go of its folder).
bool restarted(const Layout& l) {
  return waitUntil([&] { return readFile(l.root + L"restarted.txt").has_value(); }, kLong, kPoll);
}

// A user name holding line breaks is recorded up to the first of them: it adds no lines or
// sections to the terminal's settings.
void caseUserLines(Checker& c) {
  Layout l;
  if (!l.make(c, "userlines")) return;
  const std::string first = "mallory\r\n[Evil]\r\nugn=forged\nrun=calc.exe*a.dll";
  Child norquil(l.command(first, "second"));
  norquil.collect();
  if (!c.expect(norquil.started(), "norquil.exe started")) return;
  c.expect(norquil.waitExit(kLong).has_value(), "norquil ended by itself");
  c.expect(readFile(l.root + L"a.dll") == std::optional<std::string>("new a"), "a.dll copied");
  const std::wstring ini = l.root + L"Config.ini";
  c.expect(iniValue(ini, L"User", L"ugn") == L"mallory",
           "[User] ugn is the name before the first line break: " +
               narrow(iniValue(ini, L"User", L"ugn")));
  const std::string text = readFile(ini).value_or("");
  c.expect(text.find("Evil") == std::string::npos && text.find("forged") == std::string::npos &&
               text.find("calc") == std::string::npos,
           "nothing after the line break reached Config.ini:\n" + text);
  c.expect(iniValue(ini, L"Other", L"keep") == L"1", "the rest of Config.ini is left alone");
  c.expect(restarted(l), "QEXW.exe was started again");
}

// The disk fills during a copy. norquil_full_disk runs this under a file-size limit, which the
// new big.dll (made before the limit, at NEWFILE) passes. The installed big.dll files stay whole
// and nothing is left beside them; the memo says "failed!" and the other items go on.
void caseFullDisk(Checker& c, const std::wstring& newBig) {
  Layout l;
  if (!l.make(c, "fulldisk")) return;
  const std::string oldBig(200000, 'o');
  bool ok = writeFile(l.root + L"big.dll", oldBig) &&
            writeFile(l.root + L"plugins\\big.dll", oldBig) &&
            MoveFileExW(newBig.c_str(), (l.root + L"upgrade\\big.dll").c_str(), 0);
  if (!c.expect(ok, "an installed big.dll, and a larger new one moved into upgrade")) return;

  const std::string first = "frank*big.dll%big.dll:plugins%a.dll";
  Child norquil(l.command(first, "second"));
  norquil.collect();
  if (!c.expect(norquil.started(), "norquil.exe started")) return;
  c.expect(norquil.waitExit(kLong).has_value(), "norquil ended by itself");
  c.expect(restarted(l), "QEXW.exe was started again");

  // Standard error shares the pipe: each failed copy's reason comes before its memo line.
  std::string out = norquil.output(), reasons;
  for (size_t at; (at = out.find("cannot copy ")) != std::string::npos;) {
    const size_t end = out.find("\r\n", at);
    if (end == std::string::npos) break;
    reasons += out.substr(at, end + 2 - at);
    out.erase(at, end + 2 - at);
  }
  const std::string memo = joinLines({first, "second", narrow(l.root), "copy big.dll to  failed!",
                                      "copy big.dll to pluginsfailed!", "copy a.dll to  success"},
                                     "\r\n") +
                           "\r\n";
  c.expect(out == memo, "memo lines as norquil has always written them:\n" + out);
  size_t copyFailures = 0;
  for (size_t at = 0; (at = reasons.find("CopyFileW failed: ", at)) != std::string::npos; ++at)
    ++copyFailures;
  c.expect(copyFailures == 2, "each failed copy's reason:\n" + reasons);

  for (const wchar_t* installed : {L"big.dll", L"plugins\\big.dll"}) {
    const std::string now = readFile(l.root + installed).value_or("");
    c.expect(now == oldBig, narrow(installed) + " is the installed file still (" +
                                std::to_string(now.size()) + " bytes)");
  }
  c.expect(readFile(l.root + L"a.dll") == std::optional<std::string>("new a"),
           "a.dll copied after the failed ones");
  c.expect(iniValue(l.root + L"Config.ini", L"User", L"ugn") == L"frank",
           "Config.ini [User] ugn=frank");
  const std::set<std::string> names = namesIn(l.root);
  const std::set<std::string> want = {"Config.ini", "QEXW.exe", "a.dll",         "big.dll",
                                      "escape.dll", "plugins",  "restarted.txt", "run1",
                                      "run2",       "update",   "upgrade"};
  c.expect(names == want, "nothing left beside the installed files: " + joinNames(names));
  c.expect(namesIn(l.root + L"plugins") == std::set<std::string>{"big.dll"},
           "nothing left in plugins: " + joinNames(namesIn(l.root + L"plugins")));
}

// The memo, read from norquil's edit control by this process, and a picture of the form.
//
// norquil's window thread never handles messages between filling the memo and ending, so
// the form would never show the lines. Its output pipe is made one byte deep: the first memo
// line blocks norquil until we read. Meanwhile WM_PAINT and WM_PASTE are queued to the memo.
// After the work norquil handles them: it paints, and pasting asks us (the clipboard owner,
// with delayed rendering) for the text — norquil waits in that call, still answering
// messages sent to it, so we can read the memo and photograph the form, then paste nothing.
struct Photographer {
  HWND owner = nullptr;
  HWND memo = nullptr;
  HWND form = nullptr;
  std::string artifacts;
  std::wstring memoText;
  bool rendered = false;
  bool photographed = false;

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Photographer*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    } else if (msg == WM_RENDERFORMAT && self) {
      self->capture();
      HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(wchar_t));
      SetClipboardData(CF_UNICODETEXT, empty);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  void capture() {
    rendered = true;
    wchar_t buf[4096] = {};
    DWORD_PTR n = 0;
    if (SendMessageTimeoutW(memo, WM_GETTEXT, 4096, LPARAM(buf), SMTO_NORMAL, 10000, &n))
      memoText.assign(buf, n);
    RECT r{};
    GetWindowRect(form, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    auto* px = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      rgb[i * 3] = px[i * 4 + 2];
      rgb[i * 3 + 1] = px[i * 4 + 1];
      rgb[i * 3 + 2] = px[i * 4];
    }
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    CreateDirectoryW(widen(artifacts).c_str(), nullptr);
    photographed = writePng(artifacts + "\\norquil-form.png", w, h, rgb);
  }
};

void caseMemo(Checker& c, const std::string& artifacts) {
  Layout l;
  if (!l.make(c, "memo")) return;

  Photographer ph;
  ph.artifacts = artifacts;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Photographer::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QexClipboardOwner";
  RegisterClassExW(&wc);
  ph.owner = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, &ph);
  bool offered = ph.owner && OpenClipboard(ph.owner) && EmptyClipboard();
  if (offered) SetClipboardData(CF_UNICODETEXT, nullptr);  // rendered when asked
  CloseClipboard();
  if (!c.expect(offered, "clipboard text offered with delayed rendering")) return;

  Child norquil(l.command(kFirst, "second"), {}, /*pipeSize=*/1);
  if (!c.expect(norquil.started(), "norquil.exe started")) return;
  DWORD avail = 0;
  c.expect(waitUntil(
               [&] {
                 return PeekNamedPipe(norquil.pipe(), nullptr, 0, nullptr, &avail, nullptr) &&
                        avail > 0;
               },
               kLong, kPoll),
           "norquil wrote its first memo line");
  ph.form = FindWindowW(L"TForm1", L"Norquil From  QEX");
  ph.memo = ph.form ? FindWindowExW(ph.form, nullptr, L"EDIT", nullptr) : nullptr;
  if (!c.expect(ph.memo != nullptr, "found Form1 \"Norquil From  QEX\" and its memo")) return;
  SendNotifyMessageW(ph.memo, WM_PAINT, 0, 0);
  SendNotifyMessageW(ph.memo, WM_PASTE, 0, 0);

  norquil.collect();
  // Our window must answer WM_RENDERFORMAT while norquil finishes.
  auto end = GetTickCount64() + ULONGLONG(kLong.count());
  while (WaitForSingleObject(norquil.process(), 0) == WAIT_TIMEOUT && GetTickCount64() < end) {
    MsgWaitForMultipleObjects(1, std::array<HANDLE, 1>{norquil.process()}.data(), FALSE, 100,
                              QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  c.expect(norquil.waitExit(std::chrono::milliseconds(0)).has_value(), "norquil ended");
  c.expect(ph.rendered, "norquil's memo asked for the pasted text after the work");
  std::string memo = narrow(ph.memoText);
  c.expect(memo == joinLines(expectedMemo(l), "\r\n"),
           "memo text read from norquil's edit control:\n" + memo);
  c.expect(ph.photographed, "picture of the form saved to " + artifacts + "\\norquil-form.png");
  checkInstalled(c, l);
  DestroyWindow(ph.owner);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "a") return restartedTerminal();
  Checker c;
  if (mode == "install") {
    caseInstall(c);
  } else if (mode == "why") {
    caseWhy(c);
  } else if (mode == "userlines") {
    caseUserLines(c);
  } else if (mode == "fulldisk" && argc > 2) {
    caseFullDisk(c, widen(windowsPath(argv[2])));
  } else if (mode == "memo" && argc > 2) {
    caseMemo(c, windowsPath(argv[2]));
  } else {
    std::fprintf(stderr,
                 "usage: norquil_win_test install|why|userlines|memo ARTIFACTS-FOLDER\n"
                 "       norquil_win_test fulldisk NEW-FILE\n");
    return 2;
  }
  return c.finish(mode);
}

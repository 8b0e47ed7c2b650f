#include "updater/win32_platform.h"

#include <tlhelp32.h>

#include <memory>

#include "updater/ini_text.h"
#include "updater/installer.h"

namespace norquil {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// "<call> failed: <the system's message> (<code>)", in UTF-8.
std::string systemErrorText(const char* call, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring message = n && buffer ? std::wstring(buffer, n) : L"unknown error";
  if (buffer) LocalFree(buffer);
  // The system's messages end in a line break.
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  return std::string(call) + " failed: " + narrow(message) + " (" + std::to_string(code) + ")";
}

qex::Error lastError(const char* call) {
  return qex::fail(systemErrorText(call, GetLastError()));
}

}  // namespace

Result<std::vector<ProcessEntry>> Win32Platform::snapshotProcesses() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return lastError("CreateToolhelp32Snapshot");
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof(pe);
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    ProcessEntry entry;
    entry.id = pe.th32ProcessID;
    entry.names.push_back(narrow(pe.szExeFile));
    out.push_back(std::move(entry));
  }
  CloseHandle(snap);
  return out;
}

Status Win32Platform::terminateProcess(uint32_t id) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  if (!process) return lastError("OpenProcess");
  Status ended;
  if (!TerminateProcess(process, 0)) ended = lastError("TerminateProcess");
  CloseHandle(process);
  return ended;
}

void Win32Platform::processMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quitSeen_ = true;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::string Win32Platform::ownExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The copy goes to a new file in the destination's folder and is moved over the destination
// only when whole: CopyFileW into the destination itself would leave it cut short when the
// disk fills. The wide texts live past the calls, so nothing runs between a failure and
// GetLastError.
Status Win32Platform::copyFileReplacing(const std::string& from, const std::string& to) {
  const std::wstring source = widen(from), destination = widen(to);
  const size_t cut = destination.find_last_of(L"\\/");
  const std::wstring folder = cut == std::wstring::npos ? L"." : destination.substr(0, cut + 1);
  wchar_t temp[MAX_PATH + 1] = {};
  // Creates the new file, with a name no other file in the folder has.
  if (!GetTempFileNameW(folder.c_str(), L"nq", 0, temp)) return lastError("GetTempFileNameW");
  Status st;
  if (!CopyFileW(source.c_str(), temp, FALSE)) st = lastError("CopyFileW");
  if (st.ok()) {
    // On the disk before it takes the old file's place.
    HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      st = lastError("CreateFileW");
    } else {
      if (!FlushFileBuffers(h)) st = lastError("FlushFileBuffers");
      CloseHandle(h);
    }
  }
  if (st.ok() &&
      !MoveFileExW(temp, destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    st = lastError("MoveFileExW");
  if (!st.ok()) DeleteFileW(temp);
  return st;
}

Status Win32Platform::writeIniValue(const std::string& file, const std::string& section,
                                    const std::string& key, const std::string& value) {
  // The profile API writes a value as it is given: a line break in it would start new lines.
  const std::wstring s = widen(section), k = widen(key), f = widen(file);
  const std::wstring v = widen(std::string(singleLineValue(value)));
  if (!WritePrivateProfileStringW(s.c_str(), k.c_str(), v.c_str(), f.c_str()))
    return lastError("WritePrivateProfileStringW");
  return Status::success();
}

Status Win32Platform::startProgram(const std::string& program, const std::string& argument) {
  const std::wstring application = widen(program);
  // Quoted so a folder with blanks still names the one program.
  std::wstring commandLine = L"\"" + application + L"\" " + widen(argument);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return lastError("CreateProcessW");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::success();
}

void Win32Platform::writeDiagnostic(const std::string& line) {
  // A program without a console has no standard error unless its starter handed one over.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return;
  std::string bytes = line + "\r\n";
  DWORD written = 0;
  WriteFile(err, bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

void Win32Platform::memoClear() {
  SetWindowTextW(memo_, L"");
  memoLines_ = 0;
}

void Win32Platform::memoAdd(const std::string& line) {
  std::wstring text = (memoLines_ > 0 ? L"\r\n" : L"") + widen(line);
  int end = GetWindowTextLengthW(memo_);
  SendMessageW(memo_, EM_SETSEL, WPARAM(end), LPARAM(end));
  SendMessageW(memo_, EM_REPLACESEL, FALSE, LPARAM(text.c_str()));
  ++memoLines_;
  // Whoever started us with a redirected output (a test, a script) gets the lines as well.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) {
    std::string bytes = line + "\r\n";
    DWORD written = 0;
    WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  }
}

void Win32Platform::requestEnd() {
  PostQuitMessage(0);
}

namespace {

constexpr wchar_t kFormClass[] = L"TForm1";
constexpr wchar_t kCaption[] = L"Norquil From  QEX";
constexpr int kLeft = 362, kTop = 228, kWidth = 601, kHeight = 383;
constexpr UINT kRunActivate = WM_APP + 1;

struct Form1 {
  HWND window = nullptr;
  HWND memo1 = nullptr;
  HFONT font = nullptr;
  std::unique_ptr<Win32Platform> platform;
  std::unique_ptr<Installer> installer;
  bool activated = false;
  bool working = false;

  void FormActivate() {
    if (activated || !installer) return;
    activated = true;
    working = true;
    installer->FormActivate();
    working = false;
  }
};

LRESULT CALLBACK formProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* form = reinterpret_cast<Form1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(cs->lpCreateParams));
      break;
    }
    case WM_ACTIVATE:
      // Run the work outside the activation itself, so activation completes first.
      if (form && LOWORD(wParam) != WA_INACTIVE && !form->activated) {
        PostMessageW(hwnd, kRunActivate, 0, 0);
      }
      break;
    case kRunActivate:
      if (form) form->FormActivate();
      return 0;
    case WM_SIZE:
      if (form && form->memo1) MoveWindow(form->memo1, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_CLOSE:
      if (form && form->working) return 0;  // the installation finishes first
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HFONT makeFont() {
  LOGFONTW lf{};
  lf.lfHeight = -11;
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  wcscpy_s(lf.lfFaceName, L"MS Sans Serif");
  return CreateFontIndirectW(&lf);
}

}  // namespace

int runForm(HINSTANCE instance, std::vector<std::string> args) {
  Form1 form;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = formProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kFormClass;
  if (!RegisterClassExW(&wc)) return 1;

  form.window = CreateWindowExW(0, kFormClass, kCaption, WS_OVERLAPPEDWINDOW, kLeft, kTop, kWidth,
                                kHeight, nullptr, nullptr, instance, &form);
  if (!form.window) return 1;
  form.font = makeFont();
  RECT client{};
  GetClientRect(form.window, &client);
  form.memo1 =
      CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"Memo1",
                      WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0,
                      client.right, client.bottom, form.window, nullptr, instance, nullptr);
  if (!form.memo1) return 1;
  SendMessageW(form.window, WM_SETFONT, WPARAM(form.font), TRUE);
  SendMessageW(form.memo1, WM_SETFONT, WPARAM(form.font), TRUE);

  form.platform = std::make_unique<Win32Platform>(form.memo1);
  form.installer = std::make_unique<Installer>(*form.platform, std::move(args));

  ShowWindow(form.window, SW_SHOW);
  UpdateWindow(form.window);
  SetForegroundWindow(form.window);

  MSG msg;
  bool quit = false;
  while (!quit) {
    // A WM_QUIT swallowed while the handler processed messages still ends the loop.
    if (form.platform->quitSeen()) break;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      quit = true;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(form.window);
  if (form.font) DeleteObject(form.font);
  return 0;
}

}  // namespace norquil

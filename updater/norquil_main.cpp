// norquil: installs an update of the QEX terminal and starts it again.
#include <string>
#include <vector>

#ifdef _WIN32
// clang-format off
#include "updater/win32_platform.h"  // windows.h, which shellapi.h needs first
#include <shellapi.h>
// clang-format on

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) args.push_back(norquil::narrow(argv[i]));
  if (argv) LocalFree(argv);
  return norquil::runForm(instance, std::move(args));
}

#else
#include <csignal>

#include "updater/installer.h"
#include "updater/posix_platform.h"

int main(int argc, char** argv) {
  // A closed output must not stop the installation halfway.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  norquil::PosixPlatform platform;
  norquil::Installer installer(platform, std::move(args));
  installer.FormActivate();  // the form's one activation
  return 0;
}
#endif

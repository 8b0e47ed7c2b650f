// Keeps one Wine process alive for a whole test run, so Wine's desktop process stays up and
// every test is spared its start-up. Ended by "wineserver -k".
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  GetDesktopWindow();  // starts the desktop now rather than in the first test
  Sleep(INFINITE);
  return 0;
}

// Aborts after os::reportAborts, as a failed check of a library in vexil.exe would:
//   abort_report_win_test LOG check|exception
// tests/windows_run/abort_report reads what it left on the console and in LOG.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/os.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qex::os::reportAborts(argv[1]);
  if (std::string(argv[2]) == "exception") {
    std::thread([] { throw std::runtime_error("pool lock failed"); }).join();
  }
  std::abort();
}

// config.ini reading: any file content gives a configuration or an error text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bridge/config/config.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qex-fuzz-config-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  path = std::string(dir) + "/config.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto cfg = qex::readConfig(path);
  if (!cfg && cfg.error().empty()) __builtin_trap();
  return 0;
}

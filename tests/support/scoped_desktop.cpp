#include "tests/support/scoped_desktop.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

ScopedDesktop::ScopedDesktop() {
  // Short base: socket paths must fit sun_path.
  std::string tmpl = "/tmp/qexd-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();  // mkdtemp makes it 0700
  if (const char* old = std::getenv("QEX_DESKTOP")) previous_ = old;
  ::setenv("QEX_DESKTOP", path_.c_str(), 1);
}

ScopedDesktop::~ScopedDesktop() {
  if (previous_)
    ::setenv("QEX_DESKTOP", previous_->c_str(), 1);
  else
    ::unsetenv("QEX_DESKTOP");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

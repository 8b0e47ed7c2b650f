// A private desktop folder for one test process: a fresh 0700 temp folder that
// QEX_DESKTOP points to while the object lives.
#pragma once

#include <optional>
#include <string>

class ScopedDesktop {
 public:
  ScopedDesktop();
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

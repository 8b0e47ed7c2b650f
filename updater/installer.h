// The update installer: stops the terminal, copies the new files from "upgrade", records the
// user and restarts the terminal. Written once over the Platform services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/platform.h"

namespace norquil {

inline constexpr std::string_view kTerminalProcess = "qexw.exe";
inline constexpr std::string_view kOwnName = "norquil.exe";
inline constexpr std::string_view kTerminalExecutable = "QEXW.exe";
inline constexpr std::string_view kTerminalArgument = "a";
inline constexpr std::string_view kSettingsFile = "Config.ini";
inline constexpr std::string_view kUpgradeFolder = "upgrade";
// Longest list text after "*" and longest subfolder after ":", in characters.
inline constexpr size_t kMaxField = 255;

// Parts between separators, in order; empty parts count; the empty text gives no parts.
std::vector<std::string> SplitList(std::string_view text, char separator);

// At most `count` characters of UTF-8 text; never splits a character.
std::string firstChars(std::string_view text, size_t count);

struct Command {
  bool hasList = false;  // false when the first argument holds no "*"
  std::string user;
  std::string listText;  // already cut to kMaxField characters
};
Command parseFirstArgument(std::string_view first);

struct Item {
  std::string fileName;
  std::string subfolder;  // empty when none
};
Item parseItem(std::string_view item);

// True when `relative` stays inside the folder it is joined to: not absolute, no drive,
// no ".." step. Both '\\' and '/' count as separators.
bool staysInside(std::string_view relative);

// The parent of the folder holding `exePath`, with a trailing separator; a root stays itself.
std::string targetFolderOf(std::string_view exePath, char separator);

// The memo line for one copied (or refused) item.
std::string copyLine(const Item& item, bool ok);

// Without a process list (the reason goes to the diagnostics) nothing is found.
bool ProcessExists(Platform& platform, std::string_view name);
void KillProcessByName(Platform& platform, std::string_view name);

class Installer {
 public:
  Installer(Platform& platform, std::vector<std::string> args)
      : platform_(platform), args_(std::move(args)) {}

  // Does the whole installation, once; later calls (a re-entrant activation too) do nothing.
  // A copy, settings write or restart that fails says why through writeDiagnostic.
  void FormActivate();

 private:
  std::string argument(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  std::string join(std::string_view folder, std::string_view relative) const;
  // Copies one item; a failed copy's reason goes to the diagnostics.
  bool install(const Item& item, const std::string& target);

  Platform& platform_;
  std::vector<std::string> args_;
  bool started_ = false;
};

}  // namespace norquil

#include "updater/installer.h"

#include <algorithm>

namespace norquil {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string upperCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view baseName(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Components between separators, empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool matches(const ProcessEntry& entry, std::string_view name) {
  const std::string wanted = upperCase(name);
  for (const auto& text : entry.names) {
    if (upperCase(baseName(text)) == wanted || upperCase(text) == wanted) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (;;) {
    size_t pos = text.find(separator);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text);
      return parts;
    }
    parts.emplace_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
}

std::string firstChars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

Command parseFirstArgument(std::string_view first) {
  Command cmd;
  size_t star = first.find('*');
  if (star == std::string_view::npos) return cmd;
  cmd.hasList = true;
  cmd.user = std::string(first.substr(0, star));
  cmd.listText = firstChars(first.substr(star + 1), kMaxField);
  return cmd;
}

Item parseItem(std::string_view item) {
  Item out;
  size_t colon = item.find(':');
  if (colon == std::string_view::npos) {
    out.fileName = std::string(item);
  } else {
    out.fileName = std::string(item.substr(0, colon));
    out.subfolder = firstChars(item.substr(colon + 1), kMaxField);
  }
  return out;
}

bool staysInside(std::string_view relative) {
  if (relative.empty()) return true;
  if (isSeparator(relative.front())) return false;
  // A colon names a drive (or an alternate stream); neither belongs in a relative name.
  if (relative.find(':') != std::string_view::npos) return false;
  for (auto part : components(relative)) {
    // Windows drops trailing dots and blanks, so ". ." style steps climb as well.
    const bool onlyDots = part.find_first_not_of(". ") == std::string_view::npos;
    if (onlyDots && std::count(part.begin(), part.end(), '.') >= 2) return false;
  }
  return true;
}

std::string targetFolderOf(std::string_view exePath, char separator) {
  std::string root;
  std::vector<std::string_view> parts = components(exePath);
  const bool windows = separator == '\\';
  if (windows && exePath.size() >= 2 && isSeparator(exePath[0]) && isSeparator(exePath[1])) {
    // \\server\share\ is the root of a network path.
    root = std::string(2, separator);
    const size_t shareParts = std::min<size_t>(2, parts.size());
    for (size_t i = 0; i < shareParts; ++i) root += std::string(parts[i]) + separator;
    parts.erase(parts.begin(), parts.begin() + long(shareParts));
  } else if (windows && exePath.size() >= 2 && exePath[1] == ':' && !isSeparator(exePath[0])) {
    root = std::string(exePath.substr(0, 2)) + separator;
    // "C:" alone is the first component when nothing separates it from the rest.
    if (!parts.empty()) {
      if (parts.front().size() == 2) {
        parts.erase(parts.begin());
      } else {
        parts.front().remove_prefix(2);
      }
    }
  } else if (!exePath.empty() && isSeparator(exePath[0])) {
    root = std::string(1, separator);
  }
  if (!parts.empty()) parts.pop_back();  // the executable
  if (!parts.empty()) parts.pop_back();  // the folder holding it
  std::string out = root;
  for (auto part : parts) {
    out += part;
    out += separator;
  }
  return out;
}

std::string copyLine(const Item& item, bool ok) {
  std::string line = "copy " + item.fileName + " to ";
  if (item.subfolder.empty()) return line + (ok ? " success" : " failed!");
  return line + item.subfolder + (ok ? "success" : "failed!");
}

bool ProcessExists(Platform& platform, std::string_view name) {
  auto snapshot = platform.snapshotProcesses();
  if (!snapshot) {
    platform.writeDiagnostic("cannot look for " + std::string(name) + ": " + snapshot.error());
    return false;
  }
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const ProcessEntry& e) { return matches(e, name); });
}

void KillProcessByName(Platform& platform, std::string_view name) {
  auto snapshot = platform.snapshotProcesses();
  if (!snapshot) return;
  for (const auto& entry : *snapshot) {
    // One that will not end is still there at the caller's next look, which tries again;
    // its reason would only repeat on every round.
    if (matches(entry, name)) (void)platform.terminateProcess(entry.id);
  }
}

std::string Installer::join(std::string_view folder, std::string_view relative) const {
  const char sep = platform_.pathSeparator();
  std::string out(folder);
  for (char c : relative) out += isSeparator(c) ? sep : c;
  return out;
}

bool Installer::install(const Item& item, const std::string& target) {
  // Names come from the command line: nothing may land outside the terminal's folder. The memo
  // line and the name say enough about such a refusal.
  if (!staysInside(item.fileName) || !staysInside(item.subfolder)) return false;
  const char sep = platform_.pathSeparator();
  const std::string source = join(target, std::string(kUpgradeFolder) + sep + item.fileName);
  const std::string destination = item.subfolder.empty()
                                      ? join(target, item.fileName)
                                      : join(target, item.subfolder + sep + item.fileName);
  const Status copied = platform_.copyFileReplacing(source, destination);
  if (!copied)
    platform_.writeDiagnostic("cannot copy " + source + " to " + destination + ": " +
                              copied.error());
  return copied.ok();
}

void Installer::FormActivate() {
  if (started_) return;
  started_ = true;

  while (ProcessExists(platform_, kTerminalProcess)) {
    if (ProcessExists(platform_, kTerminalProcess)) KillProcessByName(platform_, kTerminalProcess);
    platform_.processMessages();
  }

  const std::string target =
      targetFolderOf(platform_.ownExecutablePath(), platform_.pathSeparator());
  platform_.memoClear();
  platform_.memoAdd(argument(0));
  platform_.memoAdd(argument(1));
  platform_.memoAdd(target);

  const Command cmd = parseFirstArgument(argument(0));
  if (!cmd.hasList) {
    platform_.requestEnd();
    return;
  }

  bool anyCopied = false;
  for (const auto& text : SplitList(cmd.listText, '%')) {
    const Item item = parseItem(text);
    if (lowerCase(item.fileName) == kOwnName) continue;
    const bool ok = install(item, target);
    platform_.memoAdd(copyLine(item, ok));
    anyCopied = anyCopied || ok;
  }

  if (anyCopied) {
    const std::string settings = target + std::string(kSettingsFile);
    if (Status written = platform_.writeIniValue(settings, "User", "ugn", cmd.user); !written)
      platform_.writeDiagnostic("cannot record the user in " + settings + ": " + written.error());
  }
  const std::string terminal = target + std::string(kTerminalExecutable);
  if (Status started = platform_.startProgram(terminal, std::string(kTerminalArgument)); !started)
    platform_.writeDiagnostic("cannot start " + terminal + ": " + started.error());
  platform_.requestEnd();
}

}  // namespace norquil

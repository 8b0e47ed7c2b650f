#include "bridge/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "bridge/exchange/signing.h"
#include "common/ini_reader.h"
#include "common/record_fields.h"
#include "common/text.h"
#include "platform/os.h"

namespace qex {
namespace {

// What the keys of config.ini have said so far, before the environment's addresses are
// filled in.
struct Reading {
  VexilConfig config;
  std::string environment;
  size_t environmentLine = 0;
  // [endpoints] addresses given explicitly, in file order; an empty one keeps the default.
  std::vector<std::pair<std::string exchange::Endpoints::*, std::string>> addresses;
};

constexpr std::string_view kBase64Characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

bool looksLikeBase64(std::string_view text) {
  return text.size() >= 16 && text.find_first_not_of(kBase64Characters) == std::string_view::npos;
}

// The text that stands for something config.ini holds but that is not shown.
std::string hiddenLine(size_t line) {
  return "line " + std::to_string(line) + " holds text that is not shown (it may be part of a key)";
}

// A name as shown: itself when it may be shown, else where it stands.
std::string shownName(std::string_view name, size_t line) {
  return mayShowConfigText(name) ? std::string(name) : hiddenLine(line);
}

// A value as shown in a refusal: itself (blanks and controls made visible) unless it is long
// or like a piece of Base64, which could be a key pasted in the wrong place.
std::string shownValue(std::string_view value) {
  constexpr size_t kLongest = 32;
  if (value.size() > kLongest || looksLikeBase64(value)) return "(a value that is not shown)";
  return visibleText(value);
}

using ApplyValue = void (*)(Reading&, const std::string& value);

template <std::string VexilConfig::*field>
void setText(Reading& r, const std::string& value) {
  r.config.*field = value;
}

template <std::string exchange::Endpoints::*field>
void setAddress(Reading& r, const std::string& value) {
  if (!value.empty()) r.addresses.emplace_back(field, value);
}

// A whole number of milliseconds within the fast mode's limits, or 0 for none.
void applyFastPoll(Reading& r, const std::string& v) {
  VexilConfig& cfg = r.config;
  cfg.fastPoll = std::chrono::milliseconds(0);
  cfg.fastPollError.clear();
  const bool digits = !v.empty() && v.size() <= 9 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = digits ? std::stol(v) : -1;
  if (v.empty() || value == 0) return;
  if (value >= kFastPollMin && value <= kFastPollMax) {
    cfg.fastPoll = std::chrono::milliseconds(value);
    return;
  }
  cfg.fastPollError = "[orders] fast_poll_ms=" + shownValue(v) +
                      " refused: it must be a whole number of " + "milliseconds from " +
                      std::to_string(kFastPollMin) + " to " + std::to_string(kFastPollMax) +
                      " (0 or empty: off); orders keep the " + "default pacing";
}

// A positive whole number in plain digits; anything else keeps the default.
void applyConnectBudget(Reading& r, const std::string& v) {
  VexilConfig& cfg = r.config;
  const bool digits =
      !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
  const int budget = digits ? std::stoi(v) : 0;
  if (budget > 0) {
    cfg.connectBudget = budget;
    cfg.connectBudgetRefusal.clear();
  } else {
    cfg.connectBudgetRefusal = "config.ini: [streams] connect_budget=" + shownValue(v) +
                               " is not a positive whole number; the default " +
                               std::to_string(VexilConfig{}.connectBudget) +
                               " connection attempts per 5 minutes stays";
    cfg.connectBudget = VexilConfig{}.connectBudget;
  }
}

// A whole number from kPerConnectionMin to kPerConnectionMax; anything else keeps the default.
void applyPerConnection(Reading& r, const std::string& v) {
  VexilConfig& cfg = r.config;
  const bool digits =
      !v.empty() && v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos;
  const int streams = digits ? std::stoi(v) : 0;
  if (streams >= kPerConnectionMin && streams <= kPerConnectionMax) {
    cfg.perConnection = streams;
    cfg.perConnectionRefusal.clear();
  } else {
    cfg.perConnectionRefusal =
        "config.ini: [streams] per_connection=" + shownValue(v) + " is not a whole number from " +
        std::to_string(kPerConnectionMin) + " to " + std::to_string(kPerConnectionMax) +
        "; the default " + std::to_string(kPerConnectionDefault) + " streams per connection stays";
    cfg.perConnection = kPerConnectionDefault;
  }
}

// A whole number of seconds from kMaxConnectionAgeMinS to kMaxConnectionAgeMaxS; anything
// else keeps the default.
void applyMaxConnectionAge(Reading& r, const std::string& v) {
  VexilConfig& cfg = r.config;
  const bool digits =
      !v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos;
  const int64_t seconds = digits ? std::stoll(v) : 0;
  if (seconds >= kMaxConnectionAgeMinS && seconds <= kMaxConnectionAgeMaxS) {
    cfg.maxConnectionAgeS = seconds;
    cfg.maxConnectionAgeRefusal.clear();
  } else {
    cfg.maxConnectionAgeRefusal = "config.ini: [streams] max_connection_age_s=" + shownValue(v) +
                                  " is not a whole number from " +
                                  std::to_string(kMaxConnectionAgeMinS) + " to " +
                                  std::to_string(kMaxConnectionAgeMaxS) + "; the default " +
                                  std::to_string(kMaxConnectionAgeDefaultS) + " seconds stays";
    cfg.maxConnectionAgeS = kMaxConnectionAgeDefaultS;
  }
}

// Every key vexil reads, by section: a new setting is one row here. Sections and keys are
// matched without regard to case, as Windows' own INI functions do; values stay as written.
// A row without a function is a key that is known (never reported) but whose value nothing
// takes yet.
struct KnownKey {
  std::string_view section;
  std::string_view name;
  ApplyValue apply;
};

const KnownKey kKnownKeys[] = {
    {"config", "apikey", setText<&VexilConfig::apikey>},
    {"config", "secretkey", setText<&VexilConfig::secretkey>},
    {"endpoints", "environment", [](Reading& r, const std::string& v) { r.environment = v; }},
    {"endpoints", "spot", setAddress<&exchange::Endpoints::spot>},
    {"endpoints", "futures", setAddress<&exchange::Endpoints::futures>},
    {"endpoints", "delivery", setAddress<&exchange::Endpoints::delivery>},
    {"endpoints", "spot_stream", setAddress<&exchange::Endpoints::spotStream>},
    {"endpoints", "futures_stream", setAddress<&exchange::Endpoints::futuresStream>},
    {"endpoints", "delivery_stream", setAddress<&exchange::Endpoints::deliveryStream>},
    {"endpoints", "ca_file", setAddress<&exchange::Endpoints::caFile>},
    {"orders", "spot_broker_tag", setText<&VexilConfig::spotBrokerTag>},
    {"orders", "futures_broker_tag", setText<&VexilConfig::futuresBrokerTag>},
    {"orders", "fast_poll_ms", applyFastPoll},
    {"streams", "connect_budget", applyConnectBudget},
    {"streams", "per_connection", applyPerConnection},
    {"streams", "max_connection_age_s", applyMaxConnectionAge},
};

// The section of the keys.
constexpr std::string_view kKeySection = "config";
// The section whose unknown keys stop start-up: it decides where orders go.
constexpr std::string_view kGuardedSection = "endpoints";
// The key that must never be read from the wrong place: production would follow silently.
constexpr std::string_view kEnvironmentKey = "environment";

bool isOurSection(std::string_view section) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                     [&](const KnownKey& k) { return sameConfigName(k.section, section); });
}

const KnownKey* findKnownKey(std::string_view section, std::string_view name) {
  for (const KnownKey& key : kKnownKeys) {
    if (sameConfigName(key.section, section) && sameConfigName(key.name, name)) return &key;
  }
  return nullptr;
}

// "secretkey" for a line such as "secretkey MIIC..." (a known key, a blank, then more, with
// no = or : between); empty otherwise.
std::string_view keyWithoutSeparator(std::string_view line) {
  for (const KnownKey& key : kKnownKeys) {
    if (line.size() > key.name.size() &&
        sameConfigName(line.substr(0, key.name.size()), key.name) &&
        ini_detail::isBlank(line[key.name.size()])) {
      return key.name;
    }
  }
  return {};
}

// What a line such as "secretkey MIIC..." is told.
std::string needsSeparatorText(std::string_view key) {
  return std::string(key) + " needs = right after it (" + std::string(key) + "=...)";
}

// The section that holds a key of this name, or empty when no section does.
std::string_view sectionOfKey(std::string_view name) {
  for (const KnownKey& key : kKnownKeys) {
    if (sameConfigName(key.name, name)) return key.section;
  }
  return {};
}

// "apikey, secretkey": the keys a section knows, as the table lists them.
std::string knownKeysOf(std::string_view section) {
  std::string out;
  for (const KnownKey& key : kKnownKeys) {
    if (key.section != section) continue;
    if (!out.empty()) out += ", ";
    out += key.name;
  }
  return out;
}

std::string sectionText(std::string_view section) {
  // Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) on "[" + std::string(...).
  std::string out = "[";
  out.append(section).append("]");
  return out;
}

std::string lineText(size_t line) {
  return "line " + std::to_string(line);
}

// The canonical spelling of one of our sections ("Endpoints" -> "endpoints").
std::string_view ourSection(std::string_view section) {
  for (const KnownKey& key : kKnownKeys) {
    if (sameConfigName(key.section, section)) return key.section;
  }
  return section;
}

// A section or a key of ours written in two spellings, or a key of ours set twice in its
// section: which of them is meant cannot be told, so neither is guessed. (Windows' own INI
// functions take the first of two, other readers the last.) A section written twice in one
// spelling is one section.
Status refuseRepeats(const std::vector<IniEntry>& entries) {
  struct Seen {
    std::string spelling;
    size_t line;
  };
  std::vector<std::pair<std::string, Seen>> sections, keys;
  const auto find = [](auto& list, const std::string& id) -> Seen* {
    for (auto& [key, seen] : list) {
      if (key == id) return &seen;
    }
    return nullptr;
  };
  for (const IniEntry& e : entries) {
    if (!isOurSection(e.section)) continue;
    const std::string sectionId = lowerAscii(e.section);
    if (Seen* seen = find(sections, sectionId)) {
      if (seen->spelling != e.section) {
        return fail(sectionText(seen->spelling) + " (" + lineText(seen->line) + ") and " +
                    sectionText(e.section) + " (" + lineText(e.sectionLine) +
                    ") are the same section spelt two ways: write it one way, once");
      }
    } else {
      sections.push_back({sectionId, {e.section, e.sectionLine}});
    }
    const std::string keyId = sectionId + "\n" + lowerAscii(e.name);
    if (Seen* seen = find(keys, keyId)) {
      const std::string section = sectionText(ourSection(e.section));
      if (seen->spelling != e.name) {
        return fail(shownName(seen->spelling, seen->line) + " (" + lineText(seen->line) + ") and " +
                    shownName(e.name, e.line) + " (" + lineText(e.line) + ") in " + section +
                    " are the same key spelt two ways: keep one of them");
      }
      if (findKnownKey(e.section, e.name) != nullptr) {
        return fail(e.name + "= is set twice in " + section + " (" + lineText(seen->line) +
                    " and " + lineText(e.line) + "): keep one of them");
      }
    } else {
      keys.push_back({keyId, {e.name, e.line}});
    }
  }
  return {};
}

// The first of text's lines numbered `number` (from 1), trimmed.
std::string_view lineAt(std::string_view text, size_t number) {
  for (size_t n = 1; !text.empty(); ++n) {
    const std::string_view line = ini_detail::takeLine(text).content;
    if (n == number) return ini_detail::trim(line);
  }
  return {};
}

constexpr std::string_view kOneLineKey =
    "secretkey= takes the Base64 body of the private key on one line, without its "
    "-----BEGIN/END----- marker lines: join the body onto the secretkey= line, which keeps the "
    "key registered at the exchange, or run vexil --keygen --force, which makes a new key pair "
    "to register again";

// Whether the line before `number` that holds anything is an empty secretkey=.
bool followsEmptySecretKey(std::string_view text, size_t number) {
  for (size_t n = number; n-- > 1;) {
    const std::string_view line = lineAt(text, n);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const size_t sep = line.find_first_of("=:");
    return sep != std::string_view::npos &&
           sameConfigName(ini_detail::trim(line.substr(0, sep)), "secretkey") &&
           ini_detail::trim(ini_detail::cutInlineComment(line.substr(sep + 1))).empty();
  }
  return false;
}

// What to do about a line that looks like a piece of a key, by where it stands.
std::string keyPieceHint(std::string_view text, size_t number) {
  if (followsEmptySecretKey(text, number)) {
    return "the key's body is on its own line below secretkey=: put it right after "
           "secretkey= on the same line";
  }
  return "part of a key over several lines: " + std::string(kOneLineKey);
}

// The reader's "syntax error on line N", with what to do where the line shows a common
// mistake: a key pasted over several lines, below its key or with its PEM marker lines.
std::string syntaxErrorText(std::string_view text, const std::string& error) {
  constexpr std::string_view kPrefix = "syntax error on line ";
  if (!startsWith(error, kPrefix)) return error;
  const size_t number = std::stoul(error.substr(kPrefix.size()));
  const std::string_view line = lineAt(text, number);
  if (startsWith(line, "-----")) {
    return error + ", a PEM marker line: " + std::string(kOneLineKey);
  }
  if (looksLikeBase64(line)) return error + ", " + keyPieceHint(text, number);
  if (const std::string_view key = keyWithoutSeparator(line); !key.empty()) {
    return error + ": " + needsSeparatorText(key);
  }
  return error;
}

// A file saved as UTF-16 (Notepad's "Unicode"): a byte-order mark of UTF-16, or the zero
// bytes its ASCII letters carry.
bool isUtf16(std::string_view text) {
  if (startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF")) return true;
  return text.size() >= 2 && (text[0] == '\0' || text[1] == '\0');
}

// Where the file is missing, the reader's error, and why when Windows hid its extension.
std::string missingFileText(const std::string& path, const std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(os::pathFromUtf8(path), ec) &&
      std::filesystem::is_regular_file(os::pathFromUtf8(path + ".txt"), ec)) {
    const std::string name = os::pathFromUtf8(path).filename().string();
    if (!os::hidesFileExtensions()) {
      return error + "; but " + name + ".txt is here: rename it to " + name;
    }
    return error + "; but " + name + ".txt is here: Windows hides the extension .txt, so it " +
           "shows as " + name + ". Rename it to " + name + " (Explorer: View, tick File name " +
           "extensions)";
  }
  return error;
}

using Line = ini_detail::Line;

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) lines.push_back(ini_detail::takeLine(text));
  return lines;
}

}  // namespace

bool sameConfigName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerAscii(a) == lowerAscii(b);
}

bool mayShowConfigText(std::string_view text) {
  constexpr size_t kLongest = 32;
  const bool plain =
      !text.empty() && text.size() <= kLongest && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
      });
  return plain && !looksLikeBase64(text);
}

Result<std::vector<IniEntry>> parseConfigText(std::string_view text) {
  if (isUtf16(text)) {
    return fail("the file is saved as UTF-16 (Notepad's \"Unicode\"): " +
                std::string(os::saveAsUtf8Steps()));
  }
  auto entries = parseIni(text);
  if (!entries) return fail(syntaxErrorText(text, entries.error()));
  if (Status st = refuseRepeats(*entries); !st) return fail(st.error());
  return entries;
}

Result<VexilConfig> readConfig(const std::string& path) {
  // The path is UTF-8; the platform's reader keeps folders with Chinese names reachable.
  auto text = os::readWholeFile(path);
  if (!text) return fail(missingFileText(path, text.error()));
  auto entries = parseConfigText(*text);
  if (!entries) return fail(path + ": " + entries.error());
  Reading reading;
  const auto at = [&](const IniEntry& e) { return path + ": " + lineText(e.line) + ": "; };
  // "path: line N: <what> NAME<rest>", or for a name that is not shown "path: line N holds
  // text that is not shown (it may be part of a key)<hidden>" with what to do about it.
  const auto aboutName = [&](const IniEntry& e, const std::string& what, const std::string& rest,
                             const std::string& hidden) {
    if (mayShowConfigText(e.name)) return at(e) + what + e.name + rest;
    std::string out = path + ": " + hiddenLine(e.line) + hidden;
    if (looksLikeBase64(e.name)) {
      out += "; " + keyPieceHint(*text, e.line);
    } else if (const std::string_view key = keyWithoutSeparator(e.name); !key.empty()) {
      out += "; " + needsSeparatorText(key);
    }
    return out;
  };
  // "in [confg]", or where a section name that is not shown stands.
  const auto whereIs = [](const IniEntry& e) {
    if (e.section.empty()) return std::string("before any [section]");
    return mayShowConfigText(e.section)
               ? "in " + sectionText(e.section)
               : "in the section of " + lineText(e.sectionLine) + " (its name is not shown)";
  };
  for (const IniEntry& e : *entries) {
    if (const KnownKey* key = findKnownKey(e.section, e.name)) {
      if (key->apply != nullptr) key->apply(reading, e.value);
      if (sameConfigName(e.name, kEnvironmentKey)) reading.environmentLine = e.line;
      continue;
    }
    if (sameConfigName(e.name, kEnvironmentKey)) {
      return fail(at(e) + e.name + "=" + shownValue(e.value) + " is " + whereIs(e) +
                  ", but it belongs in " + sectionText(kGuardedSection) + ": put the line " +
                  sectionText(kGuardedSection) + " above it");
    }
    if (sameConfigName(e.section, kGuardedSection)) {
      return fail(aboutName(e, sectionText(kGuardedSection) + " has no key ",
                            " (that section decides where orders go, so vexil stops); its keys: " +
                                knownKeysOf(kGuardedSection),
                            "; it is not a key of " + sectionText(kGuardedSection) +
                                " (that section decides where orders go, so vexil stops)"));
    }
    const std::string_view home = sectionOfKey(e.name);
    if (home == kKeySection) {
      // The keys read as empty, and everything signed fails: start-up and --check say so.
      reading.config.misplacedKeys.push_back(lowerAscii(e.name) + "= is " + whereIs(e) + " (" +
                                             lineText(e.line) + "): it belongs in " +
                                             sectionText(kKeySection));
      continue;
    }
    if (isOurSection(e.section)) {
      const std::string_view section = ourSection(e.section);
      reading.config.unknownKeys.push_back(
          aboutName(e, sectionText(section) + " has no key ",
                    ", so it is not read; " + (home.empty() ? "its keys: " + knownKeysOf(section)
                                                            : "it belongs in " + sectionText(home)),
                    "; it is not a key of " + sectionText(section) + ", so it is not read"));
    } else if (e.section.empty()) {
      reading.config.unknownKeys.push_back(
          aboutName(e, "", " stands before any [section], so it is not read",
                    "; it stands before any [section], so it is not read"));
    }
  }
  VexilConfig& cfg = reading.config;
  if (cfg.secretkey.find("-----") != std::string::npos) {
    return fail(path + ": secretkey= holds a PEM marker line: " + std::string(kOneLineKey));
  }
  auto environment = exchange::parseEnvironment(reading.environment);
  if (!environment) {
    return fail(path + ": " + lineText(reading.environmentLine) + ": environment=" +
                shownValue(reading.environment) + " in [endpoints] " + environment.error());
  }
  cfg.endpoints = exchange::endpointsFor(*environment);
  // Explicit keys still move single addresses, in either environment.
  for (const auto& [field, value] : reading.addresses) cfg.endpoints.*field = value;
  return std::move(reading.config);
}

std::string signingProblem(std::string_view secretkey) {
  const exchange::KeyType type = exchange::keyTypeFor(secretkey);
  auto signature = exchange::sign(exchange::wrapPem(secretkey), type, "a trial payload");
  if (signature) return {};
  constexpr std::string_view kLabel = "private key: ";
  std::string why = signature.error();
  if (startsWith(why, kLabel)) why.erase(0, kLabel.size());
  return why;
}

std::vector<std::string> keyProblems(const VexilConfig& config) {
  const std::string refused =
      ": " + std::string(kSignedCommands) + " will be refused; run vexil --check";
  std::vector<std::string> lines;
  for (const std::string& misplaced : config.misplacedKeys) lines.push_back(misplaced + refused);
  const auto misplaced = [&](std::string_view key) {
    return std::any_of(config.misplacedKeys.begin(), config.misplacedKeys.end(),
                       [&](const std::string& line) { return startsWith(line, key); });
  };
  if (config.apikey.empty() && !misplaced("apikey=")) {
    lines.push_back("apikey in [config] is empty" + refused);
  }
  if (config.secretkey.empty()) {
    if (!misplaced("secretkey=")) lines.push_back("secretkey in [config] is empty" + refused);
  } else {
    const std::string why = signingProblem(config.secretkey);
    if (!why.empty()) {
      lines.push_back("secretkey in [config] is not a usable private key (" + why + ")" + refused);
    }
  }
  return lines;
}

std::string withConfigValue(std::string_view text, std::string_view name, std::string_view value,
                            std::string_view lineEnd) {
  using ini_detail::trim;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text.substr(0, kBom.size()) == kBom;
  if (bom) text.remove_prefix(kBom.size());
  const std::vector<Line> lines = splitLines(text);
  if (!lines.empty() && !lines.front().end.empty()) lineEnd = lines.front().end;

  // Where [config] starts and the last line that sets name in it.
  std::string_view section;
  std::ptrdiff_t header = -1, target = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i].content);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      section = trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      if (sameConfigName(section, "config") && header < 0) {
        header = static_cast<std::ptrdiff_t>(i);
      }
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sameConfigName(section, "config") && sep != std::string_view::npos &&
        sameConfigName(trim(line.substr(0, sep)), name)) {
      target = static_cast<std::ptrdiff_t>(i);
    }
  }

  std::string out(bom ? kBom : "");
  const auto setting = [](std::string_view key) { return std::string(key) + "="; };
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (static_cast<std::ptrdiff_t>(i) == target) {
      const std::string_view content = line.content;
      const size_t sep = content.find_first_of("=:");
      const std::string_view rest = content.substr(sep + 1);
      const std::string_view kept = ini_detail::cutInlineComment(rest);
      const std::string_view comment = rest.substr(kept.size());
      size_t lead = 0;
      while (lead < kept.size() && ini_detail::isBlank(kept[lead])) ++lead;
      out.append(content.substr(0, sep + 1));
      out.append(kept.substr(0, lead));
      out.append(value);
      if (!comment.empty()) out.append(" ").append(comment);
      out.append(line.end);
      continue;
    }
    out.append(line.content);
    if (static_cast<std::ptrdiff_t>(i) == header && target < 0) {
      out.append(line.end.empty() ? lineEnd : line.end);
      out.append(setting(name)).append(value);
      // The header was the last line without a line end: so is the added line.
      if (!line.end.empty()) out.append(line.end);
      continue;
    }
    out.append(line.end);
  }
  if (header < 0) {
    if (!lines.empty() && lines.back().end.empty()) out.append(lineEnd);
    out.append("[config]").append(lineEnd);
    for (std::string_view key : {std::string_view("apikey"), std::string_view("secretkey")}) {
      if (key != name) out.append(setting(key)).append(lineEnd);
    }
    out.append(setting(name)).append(value).append(lineEnd);
  }
  return out;
}

std::vector<size_t> keyPieceLines(std::string_view text) {
  using ini_detail::isBlank;
  using ini_detail::trim;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (startsWith(text, kBom)) text.remove_prefix(kBom.size());
  std::vector<size_t> pieces;
  const std::vector<Line> lines = splitLines(text);
  bool afterBody = false;  // the line before was Base64 of a key
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i].content);
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') {
      afterBody = false;
      continue;
    }
    // Base64 allows "=" only as padding at the end: a value after it makes a name=value line.
    // A key's last line may be short ("Rw=="): it counts right after another line of it.
    const size_t equals = line.find('=');
    const bool base64 = line.find_first_not_of(kBase64Characters) == std::string_view::npos &&
                        (equals == std::string_view::npos ||
                         line.find_first_not_of('=', equals) == std::string_view::npos);
    const bool body = base64 && (afterBody || looksLikeBase64(line));
    size_t word = 0;
    while (word < line.size() && !isBlank(line[word])) ++word;
    const bool keyWithoutEquals = sameConfigName(line.substr(0, word), "secretkey") &&
                                  looksLikeBase64(trim(line.substr(word)));
    if (startsWith(line, "-----") || body || keyWithoutEquals) pieces.push_back(i + 1);
    afterBody = body || keyWithoutEquals;
  }
  return pieces;
}

std::string withoutLines(std::string_view text, const std::vector<size_t>& lines,
                         bool keepLineEnds) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = startsWith(text, kBom);
  if (bom) text.remove_prefix(kBom.size());
  std::string out(bom ? kBom : "");
  const std::vector<Line> all = splitLines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    if (std::find(lines.begin(), lines.end(), i + 1) == lines.end()) {
      out.append(all[i].content).append(all[i].end);
    } else if (keepLineEnds) {
      out.append(all[i].end);
    }
  }
  return out;
}

}  // namespace qex

#include "bridge/check/setup_rows.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "bridge/check/keygen.h"
#include "bridge/config/config.h"
#include "bridge/exchange/environment.h"
#include "bridge/exchange/signing.h"
#include "common/text.h"
#include "platform/os.h"

namespace qex::check {
namespace {

// The Unicode names of the characters a copied key most often brings along.
struct CharacterName {
  char32_t code;
  const char* name;
};
constexpr CharacterName kCharacterNames[] = {
    {0x09, "CHARACTER TABULATION"},
    {0x20, "SPACE"},
    {0x22, "QUOTATION MARK"},
    {0x27, "APOSTROPHE"},
    {0x2B, "PLUS SIGN"},
    {0x2C, "COMMA"},
    {0x2D, "HYPHEN-MINUS"},
    {0x2E, "FULL STOP"},
    {0x2F, "SOLIDUS"},
    {0x3A, "COLON"},
    {0x3B, "SEMICOLON"},
    {0x3D, "EQUALS SIGN"},
    {0x5F, "LOW LINE"},
    {0x60, "GRAVE ACCENT"},
    {0xA0, "NO-BREAK SPACE"},
    {0xAD, "SOFT HYPHEN"},
    {0x200B, "ZERO WIDTH SPACE"},
    {0x200C, "ZERO WIDTH NON-JOINER"},
    {0x200D, "ZERO WIDTH JOINER"},
    {0x2013, "EN DASH"},
    {0x2014, "EM DASH"},
    {0x2018, "LEFT SINGLE QUOTATION MARK"},
    {0x2019, "RIGHT SINGLE QUOTATION MARK"},
    {0x201C, "LEFT DOUBLE QUOTATION MARK"},
    {0x201D, "RIGHT DOUBLE QUOTATION MARK"},
    {0x2060, "WORD JOINER"},
    {0x3000, "IDEOGRAPHIC SPACE"},
    {0xFEFF, "ZERO WIDTH NO-BREAK SPACE"},
    {0xFF0C, "FULLWIDTH COMMA"},
};

// "U+0020 SPACE"; the name where it is known (full-width letters and digits by rule).
std::string characterText(char32_t code) {
  char number[16];
  std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
  std::string out = number;
  for (const CharacterName& c : kCharacterNames) {
    if (c.code == code) return out + " " + c.name;
  }
  if (code >= 0xFF10 && code <= 0xFF19) {
    return out + " FULLWIDTH DIGIT " + std::to_string(code - 0xFF10);
  }
  if (code >= 0xFF21 && code <= 0xFF3A) {
    return out + " FULLWIDTH LATIN CAPITAL LETTER " + static_cast<char>('A' + (code - 0xFF21));
  }
  if (code >= 0xFF41 && code <= 0xFF5A) {
    return out + " FULLWIDTH LATIN SMALL LETTER " + static_cast<char>('A' + (code - 0xFF41));
  }
  return out;
}

// The first character of an API key that is not an ASCII letter or digit, by its position
// and Unicode name, never with the characters around it (they are the key); empty when all
// are letters and digits.
std::string firstStrangeCharacter(std::string_view key) {
  size_t position = 0;
  for (size_t i = 0; i < key.size();) {
    ++position;
    const auto byte = static_cast<unsigned char>(key[i]);
    if (std::isalnum(byte) != 0) {
      ++i;
      continue;
    }
    const size_t length = byte < 0x80    ? 1
                          : byte >= 0xF0 ? 4
                          : byte >= 0xE0 ? 3
                          : byte >= 0xC0 ? 2
                                         : 0;
    if (length == 0 || i + length > key.size()) {
      return "character " + std::to_string(position) + " is not UTF-8";
    }
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3F);
    }
    return "character " + std::to_string(position) + " is " + characterText(code);
  }
  return {};
}

// apikey= or secretkey= standing outside [config]: that line, or empty.
std::string misplacedLine(const VexilConfig& config, std::string_view key) {
  for (const std::string& line : config.misplacedKeys) {
    if (startsWith(line, key)) return line;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Configuration

// The first row: the environment comes first, so nobody rehearses believing they trade.
Row configRow(const VexilConfig& config) {
  const exchange::Endpoints& endpoints = config.endpoints;
  const bool demo = endpoints.environment == exchange::Environment::Demo;
  const std::string environment =
      "read; environment " + std::string(exchange::environmentName(endpoints.environment)) +
      (demo ? " (the exchange's demo trading: no real funds; what it does not offer is refused)"
            : "");
  const exchange::Endpoints usual = exchange::endpointsFor(endpoints.environment);
  if (endpoints.spot == usual.spot && endpoints.futures == usual.futures &&
      endpoints.delivery == usual.delivery) {
    return {"config.ini", Verdict::Pass,
            environment + "; the exchange's " + (demo ? "demo" : "production") + " endpoints", ""};
  }
  return {"config.ini", Verdict::Pass,
          environment + "; endpoints from [endpoints] (spot " + shownHostName(endpoints.spot) + ")",
          ""};
}

// A row for what the environment does not offer: nothing was sent, nothing is wrong.
Row notOfferedRow(std::string name) {
  return {std::move(name), Verdict::Info, "not offered in the demo environment; nothing sent", ""};
}

// Which way order batches are polled: the terminal's pacing, or the fast mode.
Row orderModeRow(const VexilConfig& config) {
  if (!config.fastPollError.empty()) {
    return {"order mode", Verdict::Warn,
            "default: ten polls per one-second cycle; " + config.fastPollError,
            "set fast_poll_ms in [orders] to a whole number from " + std::to_string(kFastPollMin) +
                " to " + std::to_string(kFastPollMax) + ", or remove it"};
  }
  if (config.fastPoll.count() > 0) {
    const int64_t ms = config.fastPoll.count();
    return {"order mode", Verdict::Info,
            "fast ([orders] fast_poll_ms=" + std::to_string(ms) + "): one poll every " +
                std::to_string(ms) + " ms while idle, about " + std::to_string(1000 / ms) +
                " polls a second to the terminal; orders run beside the queries",
            ""};
  }
  return {"order mode", Verdict::Info,
          "default: ten polls per one-second cycle, orders before the queries", ""};
}

// How the streams share connections ([streams] per_connection).
Row streamFormRow(const VexilConfig& config) {
  const std::string form =
      config.perConnection == 1
          ? "1 stream per connection (<base>/ws/<name>)"
          : "up to " + std::to_string(config.perConnection) +
                " streams per connection (<base>/stream?streams=...; more by SUBSCRIBE)";
  if (!config.perConnectionRefusal.empty()) {
    return {"stream form", Verdict::Warn, form + "; " + config.perConnectionRefusal,
            "set per_connection in [streams] to a whole number from " +
                std::to_string(kPerConnectionMin) + " to " + std::to_string(kPerConnectionMax) +
                ", or remove it"};
  }
  return {"stream form", Verdict::Info, "[streams] per_connection: " + form, ""};
}

Row apiKeyRow(const VexilConfig& config) {
  const std::string& apikey = config.apikey;
  if (apikey.empty()) {
    const std::string misplaced = misplacedLine(config, "apikey=");
    if (!misplaced.empty()) {
      return {"API key", Verdict::Fail, misplaced, "move the apikey= line below the line [config]"};
    }
    return {"API key", Verdict::Fail, "missing: apikey in [config] is empty",
            "copy the API key from the exchange's API management page into apikey="};
  }
  const std::string length = std::to_string(apikey.size()) + " characters";
  const std::string strange = firstStrangeCharacter(apikey);
  if (apikey.size() != 64 || !strange.empty()) {
    return {"API key", Verdict::Warn,
            "present, " + length + ", not 64 letters and digits" +
                (strange.empty() ? "" : ": " + strange),
            "the exchange's API keys are 64 letters and digits: copy apikey again without "
            "blanks or quotes"};
  }
  return {"API key", Verdict::Pass, "present, " + length, ""};
}

Row privateKeyRow(const VexilConfig& config, bool& usable) {
  const std::string& secret = config.secretkey;
  usable = false;
  if (secret.empty()) {
    const std::string misplaced = misplacedLine(config, "secretkey=");
    if (!misplaced.empty()) {
      return {"private key", Verdict::Fail, misplaced,
              "move the secretkey= line below the line [config]"};
    }
    return {"private key", Verdict::Fail, "missing: secretkey in [config] is empty",
            "put the Base64 body of the unencrypted PKCS#8 private key on one line into "
            "secretkey=, or run vexil --keygen to make a new key pair"};
  }
  const exchange::KeyType type = exchange::keyTypeFor(secret);
  const std::string kind = type == exchange::KeyType::RSA
                               ? "RSA (secretkey of 200 characters or more)"
                               : "Ed25519 (secretkey under 200 characters)";
  // The row's name already says "private key": the reason comes without the signer's label.
  if (const std::string why = signingProblem(secret); !why.empty()) {
    return {"private key", Verdict::Fail, kind + ": " + why,
            "secretkey must be the Base64 body of an unencrypted PKCS#8 private key on one "
            "line, without the BEGIN/END lines; an Ed25519 key is under 200 characters, an RSA "
            "key longer"};
  }
  usable = true;
  return {"private key", Verdict::Pass, kind + ", readable, signs", ""};
}

// ---------------------------------------------------------------------------------------
// Working folder

// The files vexil itself writes beside config.ini; --keygen's are kKeygenFiles.
constexpr std::string_view kRunFiles[] = {"debug.log", "stream-attempts.txt",
                                          "stream-attempts.txt.lock", "rehearsal.txt"};

// Whether vexil can write what it writes in config.ini's folder: each file that is there can
// be opened for writing (nothing is changed), nothing else stands in a file's place, and a new
// file can be made (then removed) where files are replaced or made.
Row workingFolderRow(const std::string& configPath) {
  const size_t slash = configPath.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
  const std::string hint =
      "run vexil in a folder you can write (not inside Program Files), or make the file "
      "named above writable";
  std::error_code ec;
  std::vector<std::string> names(std::begin(kRunFiles), std::end(kRunFiles));
  names.insert(names.end(), kKeygenFiles.begin(), kKeygenFiles.end());
  for (const std::string& name : names) {
    const std::filesystem::path file = os::pathFromUtf8(folder + name);
    if (std::filesystem::is_directory(file, ec)) {
      return {"working folder", Verdict::Fail,
              name + " is a folder: vexil writes a file of that name here",
              "move or rename the folder " + name};
    }
    if (!std::filesystem::exists(file, ec)) continue;
    errno = 0;
    // Opened to append and closed at once: nothing in it changes.
    if (!std::ofstream(file, std::ios::binary | std::ios::app)) {
      return {"working folder", Verdict::Fail,
              name + " cannot be written: " +
                  (errno != 0 ? std::strerror(errno) : "refused by the system"),
              hint};
    }
  }
  const std::string probe = folder + ".vexil-check-write.tmp";
  auto made = os::writeNewFile(probe, "");
  if (!made) {
    return {"working folder", Verdict::Fail, "the folder cannot be written: " + made.error(), hint};
  }
  if (*made) std::filesystem::remove(os::pathFromUtf8(probe), ec);
  return {"working folder", Verdict::Pass,
          "debug.log, stream-attempts.txt, rehearsal.txt, --keygen's: writable", ""};
}

}  // namespace qex::check

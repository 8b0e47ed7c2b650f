// config.ini: [config] apikey/secretkey, the optional [endpoints] section, the optional
// [orders] broker tags and fast poll interval and the optional [streams] connection budget
// and streams per connection.
// Read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/stream_limits.h"
#include "bridge/exchange/endpoints.h"
#include "common/ini_reader.h"
#include "common/result.h"

namespace qex {

struct VexilConfig {
  std::string apikey;
  std::string secretkey;
  exchange::Endpoints endpoints;
  std::string spotBrokerTag;     // empty: the built-in default
  std::string futuresBrokerTag;  // empty: the built-in default
  // Stream connection attempts per family in any 5 minutes ([streams] connect_budget).
  int connectBudget = 250;
  // Why a given connect_budget was refused (the default then stays); empty when it was not.
  std::string connectBudgetRefusal;
  // Streams on one stream connection ([streams] per_connection, 1 to 1024).
  int perConnection = kPerConnectionDefault;
  // Why a given per_connection was refused (the default then stays); empty when it was not.
  std::string perConnectionRefusal;
  // The age at which a shared stream connection is renewed, in seconds ([streams]
  // max_connection_age_s, 1 to 86400), and why a given one was refused (empty: it was not).
  int64_t maxConnectionAgeS = kMaxConnectionAgeDefaultS;
  std::string maxConnectionAgeRefusal;
  // [orders] fast_poll_ms: 0 (absent, empty or 0) keeps the terminal's pacing of order
  // polls; 5 to 1000 turns on the fast order mode. Any other value is refused: the interval
  // stays 0 and fastPollError says why, for the log.
  std::chrono::milliseconds fastPoll{0};
  std::string fastPollError;
  // One line per key that is not read: unknown in a section of ours, or before any section.
  std::vector<std::string> unknownKeys;
  // apikey= or secretkey= outside [config], one line each ("apikey= is in [confg] (line 3):
  // it belongs in [config]"): those keys then read as empty.
  std::vector<std::string> misplacedKeys;
};

// The fast order mode's limits, in milliseconds.
inline constexpr int kFastPollMin = 5;
inline constexpr int kFastPollMax = 1000;

// Whether two section or key names of config.ini are the same to vexil: ASCII letters match
// in either case, as in Windows' own INI functions and Notepad-edited files.
bool sameConfigName(std::string_view a, std::string_view b);

// Whether a name or value read from config.ini may be quoted in what vexil writes (console,
// debug.log, --check, --keygen): at most 32 characters of [A-Za-z0-9_.-], and not like a
// piece of Base64 (16 or more characters, all of [A-Za-z0-9+/=]). Anything else may be part
// of a key pasted in the wrong place, so texts name its line instead.
bool mayShowConfigText(std::string_view text);

// config.ini's name/value pairs. Fails with one line on what to do: a file saved as UTF-16,
// a syntax error (naming its line; a key over several lines, below its key or with its PEM
// marker lines is recognised), one of our sections or keys written in two spellings, or one
// of our keys set twice (naming both lines). No text quotes the file beyond what
// mayShowConfigText allows.
Result<std::vector<IniEntry>> parseConfigText(std::string_view text);

// Reads config.ini. Fails, with one line that says what to do, when the file cannot be opened
// (naming a config.ini.txt whose extension Windows hid) or parsed (parseConfigText); when
// [endpoints] holds a key vexil does not know (that section decides where orders go) or
// environment= is neither empty nor "demo"; when a key environment stands outside
// [endpoints]; when secretkey= holds a PEM marker. Other unknown keys of our sections are
// listed in unknownKeys. The endpoints are the environment's addresses, each replaced by its
// explicit key where one is given.
Result<VexilConfig> readConfig(const std::string& path);

// Why secretkey cannot sign, without the signer's own "private key: " label (the callers
// name the key themselves); empty when it signs. An empty secretkey is the callers' case.
std::string signingProblem(std::string_view secretkey);

// The commands that need both keys, as the texts about unusable keys name them.
inline constexpr std::string_view kSignedCommands =
    "orders, account snapshots, dust conversion and transfers";

// What keeps the keys from signing, one line each (none when nothing local does): either key
// outside [config], apikey empty, secretkey empty or not readable as a private key. Each line
// names the problem, the commands that will be refused and vexil --check. A key the exchange
// does not know cannot be told here. "Not 64 letters and digits" is no problem: local
// exchanges issue other keys.
std::vector<std::string> keyProblems(const VexilConfig& config);

// config.ini's text with `name` of section [config] (both matched as sameConfigName does) set
// to value, every other byte as it
// was: byte-order mark, comments, other lines and each line's own line end. The last line
// of that name is the one the reader takes, so that one changes (an inline comment on it is
// kept). Without such a line it goes right below the [config] header; without the section,
// "[config]" with empty apikey= and secretkey= lines and this one is added at the end. Added
// lines take the line end of the file's first line, or lineEnd in a file without one.
std::string withConfigValue(std::string_view text, std::string_view name, std::string_view value,
                            std::string_view lineEnd);

// config.ini's lines (numbered from 1, as the reader numbers them) that hold a piece of a
// private key where the reader cannot take one: PEM marker lines; Base64 lines of a key over
// several lines or on the line below secretkey= (one ending in "=" padding reads as a name
// with an empty value); secretkey written without "=" before its body. None is ever a
// name=value line with a value of its own. vexil --keygen --force removes them.
std::vector<size_t> keyPieceLines(std::string_view text);

// text without the given lines (numbered from 1), every other byte as it was. With
// keepLineEnds each of them leaves its line end behind, so the lines after it keep their
// numbers.
std::string withoutLines(std::string_view text, const std::vector<size_t>& lines,
                         bool keepLineEnds);

}  // namespace qex

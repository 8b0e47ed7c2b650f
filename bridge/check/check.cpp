#include "bridge/check/check.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/check/key_checks.h"
#include "bridge/check/keygen.h"
#include "bridge/config/config.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/secret_scrubber.h"
#include "bridge/streams/stream_address.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tls.h"
#include "common/text.h"
#include "desktop/desktop.h"
#include "platform/os.h"

namespace qex::check {

namespace {

using Clock = std::chrono::steady_clock;
// The symbol each family's price stream is checked with.
struct MarketInfo {
  Family family;
  const char* streamSymbol;
};

constexpr MarketInfo kMarkets[] = {
    {Family::Spot, "BTCUSDT"},
    {Family::Futures, "BTCUSDT"},
    {Family::Delivery, "BTCUSD_PERP"},
};

// The signed read each account kind's snapshot uses; the first one (spot) every key has.
struct AccountKind {
  const char* row;
  Family family;
  std::string_view path;
};

const AccountKind kAccountKinds[] = {
    {"spot account", Family::Spot, familyRow(Family::Spot).accountPath},
    {"cross margin account", Family::Spot, marginRow(MarginKind::Cross).accountPath},
    {"isolated margin account", Family::Spot, marginRow(MarginKind::Isolated).accountPath},
    {"futures account", Family::Futures, familyRow(Family::Futures).accountPath},
    {"delivery account", Family::Delivery, familyRow(Family::Delivery).accountPath},
};

constexpr const char* kNotEnabledHint =
    "not enabled for this account or key; if you trade it, open it at the exchange (a key made "
    "before the account was opened needs renewing)";
// Isolated margin reaches spot only through cross margin (the exchange has no direct transfer).
constexpr const char* kCrossNotEnabledHint =
    "not enabled for this account or key; if you trade it, or move isolated margin to spot "
    "(ISOMARGIN2SPOTDUST goes through cross margin), open it at the exchange (a key made "
    "before the account was opened needs renewing)";

// What to do about the refusals traders meet most. notEnabled: the code means the account
// kind was never opened, which is fine for someone who does not trade it.
struct CodeHint {
  int64_t code;
  bool notEnabled;
  const char* hint;
};

constexpr CodeHint kCodeHints[] = {
    {-1021, false,
     "the computer's clock is off by more than the exchange allows: synchronise it with "
     "internet time, then check again"},
    {-1022, false,
     "secretkey is not the private key whose public key is registered with this API key: "
     "copy the matching key, or register this key's public key"},
    {-2014, false,
     "apikey is malformed: copy it again from the exchange's API management page (64 letters "
     "and digits, no blanks)"},
    {-2015, false,
     "the exchange refuses this key: check that it still exists, that this computer's IP "
     "address is in its allowed list, and that reading is enabled for it"},
    {-1002, false, "the key is not allowed this call: enable the permission for it"},
    {-1003, false, "too many requests from this IP address: wait a minute, then check again"},
    {-3003, true, kCrossNotEnabledHint},
    {-11001, true, kNotEnabledHint},
};
constexpr const char* kTransportHint =
    "no answer: check the network connection, a proxy or firewall, and [endpoints] in "
    "config.ini";
constexpr const char* kTlsHint =
    "the connection's certificate was not accepted: check the computer's date, a proxy that "
    "inspects TLS, and ca_file in [endpoints]";

const CodeHint* findCodeHint(int64_t code) {
  for (const auto& h : kCodeHints)
    if (h.code == code) return &h;
  return nullptr;
}

// The code of an exchange error text ("<APIError> code=-2015, msg=..."); none for a
// transport failure.
std::optional<int64_t> errorCode(std::string_view text) {
  constexpr std::string_view kPrefix = "<APIError> code=";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const size_t end = text.find(',');
  if (end == std::string_view::npos) return std::nullopt;
  char* stop = nullptr;
  const std::string number(text.substr(0, end));
  const long long code = std::strtoll(number.c_str(), &stop, 10);
  if (stop == number.c_str() || *stop != '\0') return std::nullopt;
  return code;
}

bool mentionsTls(std::string_view text) {
  const std::string lower = lowerAscii(text);
  return lower.find("ssl") != std::string::npos || lower.find("certificate") != std::string::npos ||
         lower.find("tls") != std::string::npos || lower.find("ca file") != std::string::npos;
}

// The hint for a failed request: by the exchange's code, else by the kind of failure.
std::string hintForFailure(std::string_view error) {
  if (auto code = errorCode(error)) {
    if (const CodeHint* h = findCodeHint(*code)) return h->hint;
    return "see the exchange's list of error codes for code " + std::to_string(*code);
  }
  if (error.substr(0, 10) == "<APIError>") return "the exchange answered with an error";
  return mentionsTls(error) ? kTlsHint : kTransportHint;
}

// The host and port of an address ("127.0.0.1:8443"), to name a cause by.
std::string hostOf(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// An address without its scheme and host ("/stream?streams=btcusdt@aggTrade").
std::string pathOf(std::string_view url) {
  const std::string host = hostOf(url);
  const size_t at = url.find(host);
  return std::string(url.substr(at == std::string_view::npos ? 0 : at + host.size()));
}

// What a failed request's error comes from when other rows are likely to share it: the key,
// the clock, the certificate or no answer at all; empty when it is the row's own.
std::string causeOf(std::string_view error, std::string_view url) {
  if (auto code = errorCode(error)) {
    if (*code == -2014 || *code == -2015 || *code == -1022) return "the key refused";
    if (*code == -1021) return "the clock";
    return {};
  }
  if (startsWith(error, "<APIError>")) return {};
  return (mentionsTls(error) ? "certificate refused by " : "no answer from ") + hostOf(url);
}

// A library's wording that repeats itself ("Couldn't connect to server: Failed to connect to
// h port 1: Couldn't connect to server") said once: a ": "-separated part equal to an earlier
// one is left out.
std::string withoutRepeatedParts(const std::string& text) {
  constexpr std::string_view kSeparator = ": ";
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const size_t at = rest.find(kSeparator);
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::find(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts[i]) !=
        parts.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (!out.empty()) out += kSeparator;
    out += parts[i];
  }
  return out;
}

std::string seconds(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string utcTime(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> tp{milliseconds(ms)};
  const sys_days day = floor<days>(tp);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(tp - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::optional<int64_t> serverTime(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  int64_t ms = 0;
  if (parser.parse(body).get(root) || root["serverTime"].get_int64().get(ms)) return std::nullopt;
  return ms;
}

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
          environment + "; endpoints from [endpoints] (spot " + endpoints.spot + ")", ""};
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
  auto signature = exchange::sign(exchange::wrapPem(secret), type, "vexil --check");
  if (!signature) {
    // The signer's texts start with its own label, which the row's name already says.
    constexpr std::string_view kLabel = "private key: ";
    std::string why = signature.error();
    if (startsWith(why, kLabel)) why.erase(0, kLabel.size());
    return {"private key", Verdict::Fail, kind + ": " + why,
            "secretkey must be the Base64 body of an unencrypted PKCS#8 private key on one "
            "line, without the BEGIN/END lines; an Ed25519 key is under 200 characters, an RSA "
            "key longer"};
  }
  usable = true;
  return {"private key", Verdict::Pass, kind + ", readable, signs", ""};
}

// ---------------------------------------------------------------------------------------
// REST and clock

// One server time request: the answer, and the local clock before and after it.
struct TimeSample {
  Result<std::string> answer;
  int64_t before = 0;
  int64_t after = 0;
};

TimeSample askTime(const exchange::Client& client, std::string_view path) {
  exchange::Request request;
  request.path = path;
  const int64_t before = exchange::nowMillis();
  auto answer = client.call(request);
  return {std::move(answer), before, exchange::nowMillis()};
}

Row restRow(const MarketInfo& m, const exchange::Client& client, const Settings& settings,
            exchange::Environment environment, bool& reachable) {
  const FamilyRow& family = familyRow(m.family);
  const std::string name = std::string(family.name) + " REST";
  reachable = false;
  if (exchange::restRefusal(environment, client.baseUrl(), family.timePath)) {
    return notOfferedRow(name);
  }
  TimeSample first = askTime(client, family.timePath);
  if (!first.answer) {
    return {name, Verdict::Fail, client.baseUrl() + ": " + first.answer.error(),
            hintForFailure(first.answer.error()), causeOf(first.answer.error(), client.baseUrl())};
  }
  reachable = true;
  const int64_t firstMs = first.after - first.before;
  // The first request also set up the connection; later ones on it bracket the exchange's
  // clock more tightly, and the shortest round trip gives the best estimate.
  TimeSample sample = std::move(first);
  for (int i = 0; i < 2; ++i) {
    TimeSample next = askTime(client, family.timePath);
    if (next.answer && next.after - next.before < sample.after - sample.before) {
      sample = std::move(next);
    }
  }
  const auto server = serverTime(*sample.answer);
  if (!server) {
    return {name, Verdict::Fail, client.baseUrl() + " answered without a server time",
            "[endpoints] may name something other than the exchange"};
  }
  // The answer was made somewhere between sending and receiving; the middle is the best guess.
  const int64_t difference = *server - (sample.before + sample.after) / 2;
  const std::string clock = difference >= 0
                                ? "local clock " + seconds(difference) + " behind the exchange"
                                : "local clock " + seconds(-difference) + " ahead of the exchange";
  Row row{name, Verdict::Pass,
          "reachable in " + std::to_string(firstMs) + " ms; " + clock + "; server time " +
              utcTime(*server),
          ""};
  if (std::abs(difference) > settings.clockWarnLimit.count()) {
    row.verdict = Verdict::Warn;
    row.cause = "the clock";
    row.hint =
        "synchronise the computer's clock with internet time: the exchange refuses signed "
        "requests (-1021) whose time is too far off";
  }
  return row;
}

// ---------------------------------------------------------------------------------------
// Signed reads

// spotAccepted: the spot account read (the first kind) was accepted before this one.
Row accountRow(const AccountKind& kind, const exchange::Client& client, bool isSpot,
               bool spotAccepted) {
  exchange::Request request;
  request.path = std::string(kind.path);
  request.auth = exchange::Auth::Signed;
  auto answer = client.call(request);
  if (answer) return {kind.row, Verdict::Pass, "signed read accepted", ""};
  const std::string& error = answer.error();
  const auto code = errorCode(error);
  bool notEnabled = false;
  const char* notEnabledHint = kNotEnabledHint;
  if (code) {
    const CodeHint* h = findCodeHint(*code);
    notEnabled = h != nullptr && h->notEnabled;
    if (notEnabled) notEnabledHint = h->hint;
    // The same key and address were accepted for spot: this service is what is missing.
    if (*code == -2015 && !isSpot && spotAccepted) notEnabled = true;
  }
  if (notEnabled) return {kind.row, Verdict::Warn, error, notEnabledHint};
  return {kind.row, Verdict::Fail, error, hintForFailure(error), causeOf(error, client.baseUrl())};
}

// ---------------------------------------------------------------------------------------
// Streams

// A stream that could not open: the certificate, or no connection at all, are causes the
// REST rows of the same host share; anything else (a refused upgrade, say) is its own.
std::string streamCause(std::string_view error, std::string_view url) {
  if (mentionsTls(error)) return "certificate refused by " + hostOf(url);
  const std::string lower = lowerAscii(error);
  for (std::string_view sign : {"connect", "resolve", "timed out", "unreachable"}) {
    if (lower.find(sign) != std::string::npos) return "no answer from " + hostOf(url);
  }
  return {};
}

// One price stream, opened on a task of its own; the check waits for its first event.
class StreamProbe {
 public:
  StreamProbe(std::string url, streams::OpenOptions options) : state_(std::make_shared<State>()) {
    state_->url = std::move(url);
    state_->options = std::move(options);
  }

  void start() {
    auto state = state_;
    Status started = streams::startTask([state] {
      auto conn = streams::StreamConnection::open(state->url, state->options);
      if (!conn) {
        state->finish(Phase::Failed, conn.error());
        return;
      }
      state->set(Phase::Open);
      (*conn)->run(
          [state](std::string_view) -> Status {
            state->finish(Phase::Event, {});
            return {};
          },
          [state](const std::string& error) { state->finish(Phase::Failed, error); });
      // The connection ended; the process ends soon after the check.
    });
    if (!started) state_->finish(Phase::Failed, started.error());
  }

  Row wait(const std::string& name, const Settings& settings) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const Clock::time_point openDeadline =
        state_->startedAt + streams::kOpenLimit + std::chrono::seconds(5);
    for (;;) {
      if (state_->phase == Phase::Event || state_->phase == Phase::Failed) break;
      const Clock::time_point deadline =
          state_->phase == Phase::Open ? state_->openedAt + settings.firstEventLimit : openDeadline;
      if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          Clock::now() >= deadline) {
        break;
      }
    }
    const auto since = [](Clock::time_point from, Clock::time_point to) {
      return seconds(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    switch (state_->phase) {
      case Phase::Event:
        // The path says which form and name were proven; the host is the REST rows' own.
        return {name, Verdict::Pass,
                pathOf(state_->url) + ": first event " + since(state_->openedAt, state_->eventAt) +
                    " after opening",
                ""};
      case Phase::Open:
        return {name, Verdict::Fail,
                state_->url + ": opened, but no event within " +
                    seconds(settings.firstEventLimit.count()),
                "the stream is quiet or held back: check a proxy or firewall, then check again"};
      case Phase::Failed:
        return {name, Verdict::Fail, state_->url + ": " + state_->error,
                mentionsTls(state_->error)
                    ? kTlsHint
                    : "check that WebSocket connections to the stream endpoint are let through "
                      "(firewall, proxy) and the stream entries of [endpoints]",
                streamCause(state_->error, state_->url)};
      case Phase::Opening:
        break;
    }
    return {name, Verdict::Fail,
            state_->url + ": not open after " +
                seconds(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                              state_->startedAt)
                            .count()),
            kTransportHint, "no answer from " + hostOf(state_->url)};
  }

 private:
  enum class Phase { Opening, Open, Event, Failed };
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string url;
    streams::OpenOptions options;
    Phase phase = Phase::Opening;
    std::string error;
    Clock::time_point startedAt = Clock::now();
    Clock::time_point openedAt;
    Clock::time_point eventAt;

    void set(Phase next) {
      std::lock_guard<std::mutex> g(mutex);
      if (phase != Phase::Opening) return;
      phase = next;
      openedAt = Clock::now();
      cv.notify_all();
    }
    // The first event or failure is what counts.
    void finish(Phase next, std::string why) {
      std::lock_guard<std::mutex> g(mutex);
      if (phase == Phase::Event || phase == Phase::Failed) return;
      phase = next;
      error = std::move(why);
      eventAt = Clock::now();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

Row terminalRow() {
  auto desk = desktop::openDesktop();
  if (desk->findWindow(kTerminalWindowTitle) != 0) {
    return {"terminal window", Verdict::Info,
            std::string("\"") + kTerminalWindowTitle + "\" present", ""};
  }
  return {"terminal window", Verdict::Info,
          std::string("\"") + kTerminalWindowTitle + "\" not found",
          "start the terminal before vexil; the check itself does not need it"};
}

// The printed table's width: a console of 100 columns shows it without folding.
constexpr size_t kTableColumns = 100;
constexpr size_t kVerdictWidth = 6;

// Where the UTF-8 character after the one at pos starts.
size_t nextCharacter(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Columns a text takes: one per character (the rows' texts are Latin).
size_t textColumns(std::string_view text) {
  size_t columns = 0;
  for (size_t pos = 0; pos < text.size(); pos = nextCharacter(text, pos)) ++columns;
  return columns;
}

const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "ok";
    case Verdict::Warn:
      return "WARN";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Skip:
      return "skip";
    case Verdict::Info:
      return "info";
  }
  return "?";
}

// text on one line of width columns: cut at the last blank that leaves room for "...".
std::string oneLine(const std::string& text, size_t width) {
  if (textColumns(text) <= width) return text;
  constexpr std::string_view kCut = "...";
  std::string line = wrapText(text, width - kCut.size()).front();
  return line + std::string(kCut);
}

// ---------------------------------------------------------------------------------------
// The verdict per market

// What each market needs to trade: its account read, the key's permission and, for the
// futures families, hedge mode (every order sends positionSide).
struct TradingMarket {
  const char* tag;  // the terminal's market letter
  const char* accountRow;
  std::optional<bool> KeyFindings::*permission;
  const char* permissionName;
  bool needsHedgeMode;
};

const TradingMarket kTradingMarkets[] = {
    {"S", "spot account", &KeyFindings::spotAndMarginTrading, "spot and margin trading", false},
    {"CM", "cross margin account", &KeyFindings::spotAndMarginTrading, "spot and margin trading",
     false},
    {"IM", "isolated margin account", &KeyFindings::spotAndMarginTrading, "spot and margin trading",
     false},
    {"F", "futures account", &KeyFindings::futures, "futures", true},
    {"D", "delivery account", &KeyFindings::futures, "futures", true},
};

Row* findRow(std::vector<Row>& rows, std::string_view name) {
  for (Row& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Which markets cannot trade; a refused account read whose cause is a permission the key
// lacks says so, instead of blaming an account that is not enabled. Unknown (not read, or not
// offered where the check runs) never counts against a market.
void judgeMarkets(Report& report, const KeyFindings& findings) {
  for (const TradingMarket& market : kTradingMarkets) {
    Row* account = findRow(report.rows, market.accountRow);
    if (account == nullptr || account->verdict == Verdict::Info) continue;  // not offered
    ++report.marketsOffered;
    const bool lacksPermission = (findings.*market.permission) == false;
    if (lacksPermission && account->verdict == Verdict::Warn) {
      account->detail = "refused, as the key lacks the " + std::string(market.permissionName) +
                        " permission (key permissions row): " + account->detail;
      account->hint = "enable " + std::string(market.permissionName) +
                      " for this key on the exchange's API management page";
    }
    const bool hedgeRefused = market.needsHedgeMode && findings.hedgeMode == false;
    if (account->verdict != Verdict::Pass || lacksPermission || hedgeRefused) {
      report.cannotTrade.push_back(market.tag);
    }
  }
}

bool noMarketCanTrade(const Report& report) {
  return report.marketsOffered > 0 && report.cannotTrade.size() == report.marketsOffered;
}

// Rows that warn or fail for one cause: the first keeps its detail and hint, the others say
// whose they share.
void shareCauses(std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> firsts;  // cause, row
  for (Row& row : rows) {
    if (row.cause.empty() || (row.verdict != Verdict::Warn && row.verdict != Verdict::Fail)) {
      continue;
    }
    const auto first = std::find_if(firsts.begin(), firsts.end(),
                                    [&](const auto& f) { return f.first == row.cause; });
    if (first == firsts.end()) {
      firsts.emplace_back(row.cause, row.name);
      continue;
    }
    row.detail = "same cause as " + first->second;
    row.hint.clear();
  }
}

// ---------------------------------------------------------------------------------------
// Working folder

// The files vexil itself writes beside config.ini; --keygen's are kKeygenFiles.
constexpr std::string_view kRunFiles[] = {"debug.log", "stream-attempts.txt"};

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
          "debug.log, stream-attempts.txt and --keygen's files writable", ""};
}

}  // namespace

std::string failureCause(std::string_view error, std::string_view url) {
  return causeOf(error, url);
}

Report runChecks(const Settings& settings) {
  Report report;
  std::vector<Row>& rows = report.rows;
  auto config = readConfig(settings.configPath);
  if (!config) {
    const std::string& error = config.error();
    // The reader's own "open ..." or "read ...": no file of that name here (or no file at all).
    if (error.find(".txt is here") != std::string::npos) {
      // --keygen would stop there too: the file to rename is the one meant.
      rows.push_back({"config.ini", Verdict::Fail, "cannot be read: " + error,
                      "rename config.ini.txt to config.ini, then run vexil --check again"});
    } else if (startsWith(error, "open ") || startsWith(error, "read ")) {
      rows.push_back({"config.ini", Verdict::Fail, "cannot be read: " + error,
                      "run vexil --check in the folder that holds config.ini (section [config], "
                      "keys apikey and secretkey), or vexil --keygen there to make one"});
    } else {
      rows.push_back({"config.ini", Verdict::Fail, "refused: " + error,
                      "edit config.ini as the line above says (" +
                          std::string(os::textEditorName()) + "), then run vexil --check again"});
    }
    return report;
  }
  // Everything printed passes the scrubber the exchange clients use: should a text quote a
  // key (an error echoing a request, say), that stretch is withheld and the rest shown.
  const exchange::SecretScrubber scrubber(config->apikey, config->secretkey);
  // A ca_file that is not there fails every connection for a reason of its own.
  const std::string& caFile = config->endpoints.caFile;
  std::error_code ec;
  const bool caMissing =
      !caFile.empty() && !std::filesystem::is_regular_file(os::pathFromUtf8(caFile), ec);
  const auto add = [&](Row row) {
    row.detail = withoutRepeatedParts(scrubber.scrub(std::move(row.detail)));
    if (caMissing && row.verdict == Verdict::Fail &&
        (startsWith(row.cause, "certificate") || mentionsTls(row.detail))) {
      row.hint = "ca_file= in [endpoints] names " + caFile +
                 ", which is not there: correct the path (it is read from this folder) or remove "
                 "the line";
    }
    rows.push_back(std::move(row));
  };

  // Streams need no key: they start first and open while the REST checks run.
  streams::OpenOptions streamOptions;
  streamOptions.caFile = config->endpoints.caFile;
  streamOptions.tls = streams::makeTlsContexts();    // one trust store for the three probes
  std::vector<std::unique_ptr<StreamProbe>> probes;  // none where the stream is not offered
  for (const auto& m : kMarkets) {
    // The form the streams use: shared (the probe's stream alone on it) or one per stream.
    const std::string name = streams::aggTradeStreamName(m.streamSymbol);
    auto url = config->perConnection == 1
                   ? streams::offeredStreamUrl(config->endpoints, m.family, name)
                   : streams::offeredCombinedStreamUrl(config->endpoints, m.family, {name});
    probes.push_back(url ? std::make_unique<StreamProbe>(*url, streamOptions) : nullptr);
    if (probes.back()) probes.back()->start();
  }

  add(configRow(*config));
  add(workingFolderRow(settings.configPath));
  for (const std::string& unknown : config->unknownKeys) {
    add({"unknown key", Verdict::Warn, unknown,
         "correct the key's name (any case is read) or remove the line"});
  }
  add(orderModeRow(*config));
  add(streamFormRow(*config));
  add(apiKeyRow(*config));
  bool keyUsable = false;
  add(privateKeyRow(*config, keyUsable));
  keyUsable = keyUsable && !config->apikey.empty();

  auto http = std::make_shared<exchange::HttpClient>(
      config->endpoints.caFile, static_cast<long>(settings.requestLimit.count()));
  const std::string pem = exchange::wrapPem(config->secretkey);
  const exchange::KeyType keyType = exchange::keyTypeFor(config->secretkey);
  std::vector<std::unique_ptr<exchange::Client>> clients;
  bool reachable[std::size(kMarkets)] = {};
  for (size_t i = 0; i < std::size(kMarkets); ++i) {
    const auto& m = kMarkets[i];
    clients.push_back(std::make_unique<exchange::Client>(
        http, config->endpoints.*familyRow(m.family).restBase, config->apikey, pem, keyType,
        config->endpoints.environment));
    add(restRow(m, *clients.back(), settings, config->endpoints.environment, reachable[i]));
  }

  bool spotAccepted = false;
  for (const auto& kind : kAccountKinds) {
    // kMarkets lists the families in their own order.
    const size_t market = static_cast<size_t>(kind.family);
    if (exchange::restRefusal(config->endpoints.environment, clients[market]->baseUrl(),
                              kind.path)) {
      add(notOfferedRow(kind.row));
      continue;
    }
    if (!keyUsable) {
      add({kind.row, Verdict::Skip, "not tried: needs both keys in order", ""});
      continue;
    }
    if (!reachable[market]) {
      add({kind.row, Verdict::Skip,
           "not tried: " + std::string(familyRow(kind.family).name) + " REST did not answer", ""});
      continue;
    }
    const bool isSpot = &kind == &kAccountKinds[0];
    Row row = accountRow(kind, *clients[market], isSpot, spotAccepted);
    if (isSpot) spotAccepted = row.verdict == Verdict::Pass;
    add(std::move(row));
  }

  // What the key may do and the position mode: warnings at most; the verdict per market
  // below weighs them.
  KeyFindings findings;
  for (const KeyCheck& check : keyChecks()) {
    const size_t market = static_cast<size_t>(check.family);
    if (exchange::restRefusal(config->endpoints.environment, clients[market]->baseUrl(),
                              check.path)) {
      add(notOfferedRow(check.row));
    } else if (!keyUsable) {
      add({check.row, Verdict::Skip, "not tried: needs both keys in order", ""});
    } else if (!reachable[market]) {
      add({check.row, Verdict::Skip,
           "not tried: " + std::string(familyRow(check.family).name) + " REST did not answer", ""});
    } else {
      add(check.run(check, *clients[market], findings));
    }
  }

  for (size_t i = 0; i < std::size(kMarkets); ++i) {
    const std::string name = std::string(familyRow(kMarkets[i].family).name) + " price stream";
    add(probes[i] ? probes[i]->wait(name, settings) : notOfferedRow(name));
  }
  add(terminalRow());
  judgeMarkets(report, findings);
  shareCauses(rows);
  return report;
}

std::string formatTable(const Report& report) {
  const std::vector<Row>& rows = report.rows;
  size_t nameWidth = 5;
  for (const auto& r : rows) nameWidth = std::max(nameWidth, textColumns(r.name));
  const size_t detailColumn = nameWidth + 2 + kVerdictWidth + 2;
  const size_t detailWidth = kTableColumns > detailColumn + 20 ? kTableColumns - detailColumn : 20;
  const auto pad = [](std::string text, size_t width) {
    const size_t columns = textColumns(text);
    if (columns < width) text.append(width - columns, ' ');
    return text;
  };
  // Lines after the first go under the first, at indent.
  const auto block = [](const std::vector<std::string>& lines, size_t indent) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.append(indent, ' ');
      out += lines[i] + "\n";
    }
    return out;
  };
  std::string out = pad("CHECK", nameWidth) + "  " + pad("RESULT", kVerdictWidth) + "  DETAIL\n";
  int failed = 0;
  int warned = 0;
  for (const auto& r : rows) {
    const bool attention = r.verdict == Verdict::Warn || r.verdict == Verdict::Fail;
    out += pad(r.name, nameWidth) + "  " + pad(verdictText(r.verdict), kVerdictWidth) + "  ";
    // A row that needs nothing done keeps to its one line.
    out += attention ? block(wrapText(r.detail, detailWidth), detailColumn)
                     : oneLine(r.detail, detailWidth) + "\n";
    if (!r.hint.empty() && attention) {
      constexpr std::string_view kHint = "hint: ";
      out += std::string(detailColumn, ' ') + std::string(kHint) +
             block(wrapText(r.hint, detailWidth - kHint.size()), detailColumn + kHint.size());
    }
    failed += r.verdict == Verdict::Fail;
    warned += r.verdict == Verdict::Warn;
  }
  out += "\n";
  const bool noneCanTrade = noMarketCanTrade(report);
  std::string refused;
  for (size_t i = 0; i < report.cannotTrade.size(); ++i) {
    if (i > 0) refused += i + 1 == report.cannotTrade.size() ? " and " : ", ";
    refused += report.cannotTrade[i];
  }
  if (!refused.empty()) refused = "orders on " + refused + " will be refused";
  std::string closing;
  if (failed == 0 && !noneCanTrade) {
    if (warned == 0 && refused.empty()) {
      closing = "All checks passed.";
    } else {
      closing = "Essential checks passed, " + std::to_string(warned) + " warning(s)" +
                (refused.empty() ? "" : "; " + refused) + ": see the hints above.";
    }
  } else {
    closing = failed > 0 ? std::to_string(failed) + " check(s) failed" : std::string();
    if (noneCanTrade) closing += std::string(closing.empty() ? "N" : "; n") + "o market can trade";
    closing += ": " + (refused.empty() ? "" : refused + "; ") +
               "follow the hints above, then run vexil --check again.";
  }
  for (const std::string& line : wrapText(closing, kTableColumns)) out += line + "\n";
  return out;
}

std::vector<std::string> wrapText(std::string_view text, size_t width) {
  width = std::max<size_t>(width, 1);
  std::vector<std::string> lines(1);
  const auto room = [&] { return width - textColumns(lines.back()); };
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    if (word.empty()) continue;
    const size_t columns = textColumns(word);
    const size_t needed = columns + (lines.back().empty() ? 0 : 1);
    if (needed <= room()) {
      if (!lines.back().empty()) lines.back() += ' ';
      lines.back() += word;
      continue;
    }
    if (!lines.back().empty()) lines.emplace_back();
    // A word longer than a line (an address, say) is broken after the last of its own
    // separators that fits, so that each piece reads whole; without one, where the line ends.
    while (textColumns(word) > width) {
      size_t cut = 0;
      for (size_t n = 0; n < width; ++n) cut = nextCharacter(word, cut);
      const size_t separator = word.substr(0, cut).find_last_of("/?&,.");
      if (separator != std::string_view::npos && separator + 1 >= cut / 2) cut = separator + 1;
      lines.back() = std::string(word.substr(0, cut));
      lines.emplace_back();
      word.remove_prefix(cut);
    }
    lines.back() = std::string(word);
  }
  return lines;
}

int exitStatus(const Report& report) {
  const bool failed = std::any_of(report.rows.begin(), report.rows.end(),
                                  [](const Row& r) { return r.verdict == Verdict::Fail; });
  return failed || noMarketCanTrade(report) ? 1 : 0;
}

void runCheckAndExit(const Settings& settings) {
  std::fputs(
      "vexil --check: reads config.ini; places no order, moves no funds, sends nothing to "
      "the terminal.\n\n",
      stdout);
  std::fflush(stdout);
  const Report report = runChecks(settings);
  std::fputs(formatTable(report).c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // Stream tasks may still be reading; they end with the process.
  std::_Exit(exitStatus(report));
}

}  // namespace qex::check

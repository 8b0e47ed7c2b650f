#include "bridge/check/check.h"

#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/check/key_checks.h"
#include "bridge/check/setup_rows.h"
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
            hintForFailure(first.answer.error()),
            failureCause(first.answer.error(), client.baseUrl())};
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
  const std::string clock =
      difference >= 0 ? "local clock " + secondsText(difference) + " behind the exchange"
                      : "local clock " + secondsText(-difference) + " ahead of the exchange";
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
  std::string notEnabledHint = kNotEnabledHint;
  if (code) {
    const NotEnabled known = notEnabledCode(*code);
    notEnabled = known.notEnabled;
    if (notEnabled) notEnabledHint = known.hint;
    // The same key and address were accepted for spot: this service is what is missing.
    if (*code == -2015 && !isSpot && spotAccepted) notEnabled = true;
  }
  if (notEnabled) return {kind.row, Verdict::Warn, error, notEnabledHint};
  return {kind.row, Verdict::Fail, error, hintForFailure(error),
          failureCause(error, client.baseUrl())};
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
      return secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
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
                    secondsText(settings.firstEventLimit.count()),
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
                secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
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

// The line under the table: whether the essential checks passed, and which orders will be
// refused.
std::string closingText(const Report& report) {
  int failed = 0;
  int warned = 0;
  for (const Row& r : report.rows) {
    failed += r.verdict == Verdict::Fail;
    warned += r.verdict == Verdict::Warn;
  }
  const bool noneCanTrade = noMarketCanTrade(report);
  std::string refused;
  for (size_t i = 0; i < report.cannotTrade.size(); ++i) {
    if (i > 0) refused += i + 1 == report.cannotTrade.size() ? " and " : ", ";
    refused += report.cannotTrade[i];
  }
  if (!refused.empty()) refused = "orders on " + refused + " will be refused";
  if (failed == 0 && !noneCanTrade) {
    if (warned == 0 && refused.empty()) return "All checks passed.";
    return "Essential checks passed, " + std::to_string(warned) + " warning(s)" +
           (refused.empty() ? "" : "; " + refused) + ": see the hints above.";
  }
  std::string closing = failed > 0 ? std::to_string(failed) + " check(s) failed" : std::string();
  if (noneCanTrade) closing += std::string(closing.empty() ? "N" : "; n") + "o market can trade";
  return closing + ": " + (refused.empty() ? "" : refused + "; ") +
         "follow the hints above, then run vexil --check again.";
}

}  // namespace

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
  return formatRun({report.rows, {closingText(report)}, exitStatus(report)}, "CHECK");
}

int exitStatus(const Report& report) {
  const bool failed = std::any_of(report.rows.begin(), report.rows.end(),
                                  [](const Row& r) { return r.verdict == Verdict::Fail; });
  return failed || noMarketCanTrade(report) ? 1 : 0;
}

void runCheckAndExit(const Settings& settings) {
  runAndExit(
      "vexil --check: reads config.ini; places no order, moves no funds, sends nothing to the "
      "terminal.",
      "CHECK", [&] {
        const Report report = runChecks(settings);
        return Run{report.rows, {closingText(report)}, exitStatus(report)};
      });
}

}  // namespace qex::check
#include "bridge/check/rehearse.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/check/answer_watch.h"
#include "bridge/check/demo_orders.h"
#include "bridge/check/faults.h"
#include "bridge/check/key_checks.h"
#include "bridge/check/setup_rows.h"
#include "bridge/config/config.h"
#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/environment.h"
#include "bridge/exchange/secret_scrubber.h"
#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/module_states.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/order_outcome.h"
#include "bridge/orders/order_requests.h"
#include "bridge/orders/order_routes.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "common/text.h"
#include "platform/os.h"

namespace qex::check {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------
// The markets

constexpr unsigned kS = 1, kCM = 2, kIM = 4, kF = 8, kD = 16;
constexpr unsigned kSpotSide = kS | kCM | kIM;
constexpr unsigned kAllMarkets = kSpotSide | kF | kD;
// What the exchange's demo environment offers: spot (/api only) and USD-M futures.
constexpr unsigned kDemoMarkets = kS | kF;

struct Market {
  const char* tag;
  unsigned bit;
  Family family;
  std::optional<bool> KeyFindings::*permission;
  const char* permissionName;
  const char* pickedSymbol;
};

constexpr Market kMarkets[] = {
    {"S", kS, Family::Spot, &KeyFindings::spotAndMarginTrading, "spot and margin trading",
     "BTCUSDT"},
    {"CM", kCM, Family::Spot, &KeyFindings::spotAndMarginTrading, "spot and margin trading",
     "BTCUSDT"},
    {"IM", kIM, Family::Spot, &KeyFindings::spotAndMarginTrading, "spot and margin trading",
     "BTCUSDT"},
    {"F", kF, Family::Futures, &KeyFindings::futures, "futures", "BTCUSDT"},
    {"D", kD, Family::Delivery, &KeyFindings::futures, "futures", "BTCUSD_PERP"},
};

unsigned bitOfTag(std::string_view tag) {
  for (const Market& m : kMarkets) {
    if (m.tag == tag) return m.bit;
  }
  return 0;
}

unsigned bitsOfFamily(Family family) {
  return family == Family::Spot ? kSpotSide : family == Family::Futures ? kF : kD;
}

// ---------------------------------------------------------------------------------------
// The terminal port of the rehearsal's own: it keeps what the bridge sends the terminal.

class CollectingPort final : public TerminalPort {
 public:
  void send(std::string_view text) override {
    // The weight is reported after every answer; only the other texts are evidence.
    if (startsWith(text, "CTP#WEIGHTUSED=")) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (texts_.size() < kMostTexts) texts_.emplace_back(text);
    cv_.notify_all();
  }

  // The first text kept that match accepts, waiting for one until deadline.
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match,
                                     Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = 0;
    for (;;) {
      for (; seen < texts_.size(); ++seen) {
        if (match(texts_[seen])) return texts_[seen];
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; seen < texts_.size(); ++seen) {
          if (match(texts_[seen])) return texts_[seen];
        }
        return std::nullopt;
      }
    }
  }

 private:
  static constexpr size_t kMostTexts = 20000;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// ---------------------------------------------------------------------------------------
// What every request did: the record for rehearsal.txt, and the step being run's evidence.

class Recorder {
 public:
  explicit Recorder(const exchange::SecretScrubber& scrubber) : scrubber_(scrubber) {}

  void observe(const std::string& base, const exchange::Request& request,
               const exchange::Sent& sent, milliseconds took) {
    std::string names;
    for (const exchange::Param& p : request.params) names += (names.empty() ? "" : ",") + p.name;
    if (request.auth == exchange::Auth::Signed) {
      names += std::string(names.empty() ? "" : ",") + "timestamp,signature";
    }
    const bool answered = sent.delivery == exchange::Delivery::Answered;
    if (request.method != "GET") {
      std::lock_guard<std::mutex> g(mutex_);
      writes_.emplace_back(request, sent);
    }
    std::string line = request.method + " " + request.path +
                       " params=" + (names.empty() ? "-" : names) +
                       " status=" + (answered ? std::to_string(sent.status) : "none") +
                       " time=" + std::to_string(took.count()) + "ms";
    line += answered ? " answer=" + fieldNames(sent.body) : " error=" + sent.error;
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back(scrubber_.scrub(std::move(line)));
    ++answers_;
    if (answered && sent.status < 400) {
      for (std::string& problem : watchAnswer(request.method, request.path, sent.body)) {
        const std::string text = request.method + " " + request.path + ": " + problem;
        problems_.push_back(text);
        watchProblems_.push_back(text);
      }
    } else {
      failed_ = sent;
      failedUrl_ = base + request.path;
    }
  }

  void note(std::string line) {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back(scrubber_.scrub(std::move(line)));
  }

  // A step starts: what the last one saw is forgotten.
  void beginStep() {
    std::lock_guard<std::mutex> g(mutex_);
    problems_.clear();
    failed_.reset();
    failedUrl_.clear();
    writes_.clear();
  }
  // The step's first write on path (an order's POST) and what became of it.
  std::optional<std::pair<exchange::Request, exchange::Sent>> firstWrite(
      std::string_view path) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& write : writes_) {
      if (write.first.path == path) return write;
    }
    return std::nullopt;
  }
  std::vector<std::string> problems() const {
    std::lock_guard<std::mutex> g(mutex_);
    return problems_;
  }
  std::optional<std::pair<exchange::Sent, std::string>> lastFailure() const {
    std::lock_guard<std::mutex> g(mutex_);
    if (!failed_) return std::nullopt;
    return std::make_pair(*failed_, failedUrl_);
  }
  size_t answers() const {
    std::lock_guard<std::mutex> g(mutex_);
    return answers_;
  }
  std::vector<std::string> watchProblems() const {
    std::lock_guard<std::mutex> g(mutex_);
    return watchProblems_;
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  const exchange::SecretScrubber& scrubber_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  size_t answers_ = 0;
  std::vector<std::string> problems_;       // the current step's
  std::vector<std::string> watchProblems_;  // all of them
  std::optional<exchange::Sent> failed_;
  std::string failedUrl_;
  std::vector<std::pair<exchange::Request, exchange::Sent>> writes_;  // the current step's
};

// ---------------------------------------------------------------------------------------
// The bridge's own modules, wired to the rehearsal's port, clients and record

struct Bridge {
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  std::shared_ptr<ModuleStates> states = std::make_shared<ModuleStates>();
  std::shared_ptr<CollectingPort> port = std::make_shared<CollectingPort>();
};

void wireStreams(Bridge& b, const VexilConfig& config, const exchange::Endpoints& endpoints) {
  b.ctx->endpoints = endpoints;
  b.ctx->terminal = b.port;
  b.ctx->timezone_offset = os::localZoneOffsetSeconds();
  // The rehearsal's few connections are counted in memory alone: stream-attempts.txt is
  // the bridge's, and left alone.
  for (ConnectBudget& budget : b.states->streamState->connectBudgets) {
    budget.configure(config.connectBudget);
  }
  b.states->streamState->perConnection.store(config.perConnection);
  b.states->streamState->maxConnectionAgeMs.store(config.maxConnectionAgeS * 1000);
}

// ---------------------------------------------------------------------------------------
// Steps and their rows

struct Step {
  std::string group;  // "KLINE": passing steps of one group share a row
  std::string label;  // "S"
  unsigned markets = 0;
  Row row;
  std::optional<Failure> failure;
  bool notEnabled = false;  // warned: an account kind that is not opened
};

std::string rowName(const std::string& group, const std::string& label) {
  return label.empty() ? group : group + " " + label;
}

Step passed(std::string group, std::string label, unsigned markets, std::string detail) {
  Step s{std::move(group), std::move(label), markets, {}, {}, false};
  s.row = {rowName(s.group, s.label), Verdict::Pass, std::move(detail)};
  return s;
}

Step failed(std::string group, std::string label, unsigned markets, const Failure& f,
            const std::string& detail) {
  Step s{std::move(group), std::move(label), markets, {}, f, false};
  s.row = {rowName(s.group, s.label), Verdict::Fail, failsText(f) + ": " + detail, f.hint, f.cause};
  return s;
}

// What a step's failure came from: an answer vexil cannot read (the watch), the exchange's
// failed answer, or a reply vexil could not make.
Failure failureOf(const Recorder& rec, const std::string& reply, LineOrigin origin,
                  std::string& detail) {
  if (const auto problems = rec.problems(); !problems.empty()) {
    detail = problems.front();
    return {Fault::Vexil,
            "an answer vexil cannot read",
            "the exchange's answer has changed: keep rehearsal.txt and report it to vexil's "
            "developers",
            {}};
  }
  if (const auto failure = rec.lastFailure()) {
    detail = failure->first.error;
    return judgeFailure(failure->first, failure->second, origin);
  }
  detail = reply;
  return {Fault::Vexil,
          "an answer vexil cannot read",
          "keep rehearsal.txt and report it to vexil's developers",
          {}};
}

// The records of a reply ("CTP#KLINE=;S_BTCUSDT,...;...").
size_t recordCount(std::string_view reply) {
  return static_cast<size_t>(std::count(reply.begin(), reply.end(), ';'));
}

// One query command, as the terminal sends it.
struct Query {
  std::string group;
  std::string label;
  std::string command;
  unsigned markets;
  std::string successKey;
  size_t records;  // the records the reply must hold; 0: any
  bool account;    // an account snapshot: a kind not opened only warns
};

constexpr int64_t kKlineCount = 1100;  // two pages of the exchange's 1000

std::vector<Query> allQueries() {
  std::vector<Query> q;
  for (const Market& m : kMarkets) {
    const std::string symbol = m.pickedSymbol;
    q.push_back(
        {"KLINE", m.tag,
         "KLINE," + std::string(m.tag) + "," + symbol + ",1m," + std::to_string(kKlineCount), m.bit,
         "CTP#KLINE=", static_cast<size_t>(kKlineCount), false});
  }
  q.push_back({"PRICE", "S, F, D", "PRICE,S_BTCUSDT.F_BTCUSDT.D_BTCUSD_PERP", kAllMarkets,
               "CTPPRICE=", 3, false});
  q.push_back({"PAIRS", "", "PAIRS", kCM | kIM, "CTP#Pairs=", 0, false});
  q.push_back({"FILTER", "S", "FILTER,S_BTCUSDT", kSpotSide, "CTP#Filter=", 1, false});
  q.push_back({"FILTER", "F", "FILTER,F_BTCUSDT", kF, "CTP#Filter=", 1, false});
  q.push_back({"FILTER", "D", "FILTER,D_BTCUSD_PERP", kD, "CTP#Filter=", 1, false});
  // Spot first: every key has it, so a refusal after it was accepted means an account kind
  // that is not opened.
  q.push_back({"snapshot", "SPOTACT", "SPOTACT", kS, "CTP#SpotACCOUNT=", 0, true});
  q.push_back({"snapshot", "WALLET", "WALLET,USDT", 0, "CTP#Wallet=", 0, true});
  q.push_back({"snapshot", "MARGINACT", "MARGINACT", kCM, "CTP#MarginACCOUNT=", 0, true});
  q.push_back({"snapshot", "ISOMARGINACT", "ISOMARGINACT", kIM, "CTP#IsoMarginACCOUNT=", 0, true});
  q.push_back({"snapshot", "FUTUREACT", "FUTUREACT", kF, "CTP#FutureAccount=", 0, true});
  q.push_back({"snapshot", "DELEVERYACT", "DELEVERYACT", kD, "CTP#DeleveryAccount=", 0, true});
  return q;
}

// The queries to run: in the demo environment, those of the markets it offers alone.
std::vector<Query> queries(bool demo) {
  std::vector<Query> all = allQueries();
  if (!demo) return all;
  std::vector<Query> offered;
  for (Query& q : all) {
    if (q.group == "PRICE") {
      q.command = "PRICE,S_BTCUSDT.F_BTCUSDT";
      q.label = "S, F";
      q.markets = kDemoMarkets;
      q.records = 2;
    }
    // FILTER S serves margin too; the demo has spot alone.
    q.markets &= kDemoMarkets;
    if (q.markets != 0) offered.push_back(std::move(q));
  }
  return offered;
}

// ---------------------------------------------------------------------------------------
// The rehearsal

class Rehearsal {
 public:
  Rehearsal(const RehearseSettings& settings, const VexilConfig& config)
      : settings_(settings),
        config_(config),
        demo_(config.endpoints.environment == exchange::Environment::Demo),
        scrubber_(config.apikey, config.secretkey),
        recorder_(scrubber_),
        http_(std::make_shared<exchange::HttpClient>(
            config.endpoints.caFile, static_cast<long>(settings.requestLimit.count()))) {
    // Whoever asks, no write leaves but the dry orders and the dust look-up; in the demo
    // environment, the real orders of spot and USD-M to a demo address too.
    http_->setRequestGuard([this](std::string_view method, const std::string& url) {
      if (settings_.requestHook) {
        if (auto refusal = settings_.requestHook(method, url)) return refusal;
      }
      auto refusal = demo_ ? refuseDemoWrite(method, url) : refuseWrite(method, url);
      if (refusal) {
        std::lock_guard<std::mutex> g(refusedMutex_);
        refused_.push_back(*refusal);
      }
      return refusal;
    });
    wireStreams(main_, config, config.endpoints);
    installWeightTransport(*main_.ctx, *http_);
    const std::string pem = exchange::wrapPem(config.secretkey);
    const exchange::KeyType keyType = exchange::keyTypeFor(config.secretkey);
    for (const FamilyRow& family : familyTable()) {
      const std::string base = config.endpoints.*family.restBase;
      auto client = std::make_shared<exchange::Client>(http_, base, config.apikey, pem, keyType,
                                                       config.endpoints.environment);
      client->setAnswerObserver([this, base](const exchange::Request& r, const exchange::Sent& s,
                                             milliseconds t) { recorder_.observe(base, r, s, t); });
      (*main_.ctx).*family.client = std::move(client);
    }
    (void)orders::setBrokerTags(main_.states->orderState, config.spotBrokerTag,
                                config.futuresBrokerTag);
  }

  Run run(std::vector<OrderLine> lines) {
    const bool given = !lines.empty();
    recorder_.note("vexil --rehearse " + utcNow() + ", environment " +
                   std::string(exchange::environmentName(config_.endpoints.environment)) +
                   ", spot " + config_.endpoints.spot);
    if (settings_.proveStreams) startStreams();
    for (const Query& q : queries(demo_)) add(runQuery(q));
    keySteps();
    if (!demo_) dustLookup();
    if (!given) lines = pickedLines();
    for (const OrderLine& line : lines) add(demo_ ? demoOrder(line) : dryOrder(line));
    retryGated();
    if (settings_.proveStreams) streamSteps();
    watchStep();

    unsigned scope = 0;
    for (const OrderLine& line : lines) scope |= bitOfTag(line.tag);
    if (!given) scope = demo_ ? kDemoMarkets : kAllMarkets;
    return finish(scope, given);
  }

 private:
  // -------------------------------------------------------------------------------------
  // Queries through the dispatcher

  Step runQuery(const Query& q, bool again = false) {
    for (int attempt = 0;; ++attempt) {
      if (weightHoldOf(*main_.ctx, q.command)) {
        if (!again) gated_.push_back({q, Clock::now()});
        Step s{q.group, q.label, q.markets, {}, {}, false};
        s.row = {rowName(q.group, q.label), Verdict::Warn,
                 "not run: weight gate (the exchange reports more request weight used by this "
                 "address than vexil's gate allows)",
                 "another program on this address uses the exchange heavily: stop it, then "
                 "rehearse again"};
        return s;
      }
      recorder_.beginStep();
      const std::string reply = dispatchCommand(*main_.ctx, *main_.states, q.command);
      // A failed KLINE queues itself again, as it would for the terminal: one failure.
      bool requeued = false;
      while (main_.ctx->cmdq.tryTake()) requeued = true;
      const bool answered = startsWith(reply, q.successKey) && recorder_.problems().empty();
      const size_t records = recordCount(reply);
      if (answered && (q.records == 0 || records >= q.records)) {
        if (q.group == "PRICE") priceReply_ = reply;
        if (q.command == "SPOTACT") spotAccepted_ = true;
        return passed(q.group, q.label, q.markets, passText(q));
      }
      std::string detail;
      Failure f = failureOf(recorder_, reply, LineOrigin::None, detail);
      // The demo's outages (-1109 among them) are its own, worth the one more try.
      if (demo_) f = inDemo(f, detail);
      if (answered) {
        f = {Fault::Vexil,
             "an answer vexil cannot read",
             "keep rehearsal.txt and report it to vexil's developers",
             {}};
        detail = std::to_string(records) + " records where " + std::to_string(q.records) +
                 " were asked for";
      }
      if (attempt == 0 && (requeued || worthRetry(f))) continue;
      if (q.account && f.fault == Fault::Setup) {
        if (auto warned = notEnabled(q, detail)) return *warned;
      }
      return failed(q.group, q.label, q.markets, f, detail);
    }
  }

  static std::string passText(const Query& q) {
    if (q.group == "KLINE") return std::to_string(kKlineCount) + " klines (two pages) each";
    if (q.group == "FILTER") return "each symbol's record";
    if (q.group == "PRICE") {
      return q.records == 2 ? "S_BTCUSDT and F_BTCUSDT priced"
                            : "S_BTCUSDT, F_BTCUSDT and D_BTCUSD_PERP priced";
    }
    if (q.group == "PAIRS") return "the margin pairs";
    return "answered";
  }

  // An account kind that is not opened: fine for whoever does not trade it.
  std::optional<Step> notEnabled(const Query& q, const std::string& error) {
    const auto code = errorCode(error);
    if (!code) return std::nullopt;
    NotEnabled known = notEnabledCode(*code);
    // The same key and address were accepted for spot: this service is what is missing.
    if (!known.notEnabled && *code == -2015 && q.command != "SPOTACT" && spotAccepted_) {
      known = {true, kNotEnabledHint};
    }
    if (!known.notEnabled) return std::nullopt;
    Step s{q.group, q.label, q.markets, {}, {}, true};
    s.row = {rowName(q.group, q.label), Verdict::Warn, "not enabled: " + error, known.hint};
    return s;
  }

  void retryGated() {
    if (gated_.empty()) return;
    std::this_thread::sleep_until(gated_.front().second + settings_.gateRetry);
    for (auto& [q, at] : gated_) {
      Step again = runQuery(q, true);
      for (Step& s : steps_) {
        if (s.group == again.group && s.label == again.label) s = again;
      }
    }
  }

  // -------------------------------------------------------------------------------------
  // The key, the position mode, the dust look-up

  void keySteps() {
    for (const KeyCheck& check : keyChecks()) {
      if (exchange::restRefusal(config_.endpoints.environment, "-", check.path)) {
        Step s{check.row, "", 0, {}, {}, false};
        s.row = {check.row, Verdict::Info, "not offered in the demo environment; nothing sent"};
        add(std::move(s));
        continue;
      }
      recorder_.beginStep();
      exchange::Request request;
      request.path = std::string(check.path);
      request.auth = exchange::Auth::Signed;
      const auto answer = main_.ctx->client(check.family)->call(request);
      const unsigned markets = check.family == Family::Spot ? kAllMarkets : kF | kD;
      if (!answer || !recorder_.problems().empty()) {
        std::string detail;
        Failure f =
            failureOf(recorder_, answer ? *answer : answer.error(), LineOrigin::None, detail);
        if (demo_) f = inDemo(f, detail);
        add(failed(check.row, "", markets, f, detail));
        continue;
      }
      Step s{check.row, "", markets, check.from(answer, &findings_), {}, false};
      // A lacking permission or one-way mode is judged per market below.
      if (s.row.verdict == Verdict::Warn) s.markets = 0;
      add(std::move(s));
    }
  }

  void dustLookup() {
    recorder_.beginStep();
    const exchange::Sent sent =
        main_.ctx->Spotclient->send(orders::signedPost(kDustLookupPath, {}));
    if (sent.delivery == exchange::Delivery::Answered && sent.status < 400 &&
        recorder_.problems().empty()) {
      add(passed("dust-btc", "", 0,
                 "answered: lists what could be converted to BNB; converts nothing"));
      return;
    }
    std::string detail;
    const Failure f = failureOf(recorder_, sent.error, LineOrigin::None, detail);
    add(failed("dust-btc", "", kS, f, detail));
  }

  // -------------------------------------------------------------------------------------
  // Order lines

  // One line per market on BTCUSDT / BTCUSD_PERP, each with at least 1.2 times the larger
  // of the minimum quantity and the minimum notional at the current price, on the step.
  std::vector<OrderLine> pickedLines() {
    std::vector<OrderLine> lines;
    int echo = 1;
    for (const Market& m : kMarkets) {
      if (demo_ && (m.bit & kDemoMarkets) == 0) continue;
      const std::string token = std::string(m.tag) + "_" + m.pickedSymbol;
      const std::string priceToken = std::string(familyRow(m.family).tag) + "_" + m.pickedSymbol;
      const market::SymbolFilter* filter = filterOf(m.family, m.pickedSymbol);
      const std::string price = priceOf(priceToken);
      if (filter == nullptr || price.empty()) {
        Step s{"order", m.tag, m.bit, {}, {}, false};
        s.row = {"order " + std::string(m.tag), Verdict::Skip,
                 "not tried: no filter or price for " + token + " to pick a quantity by"};
        add(std::move(s));
        continue;
      }
      auto quantity =
          pickedQuantity(filter->minQty, filter->stepSize,
                         m.family == Family::Delivery ? std::string() : filter->notionalMin, price);
      if (!quantity) {
        add(failed("order", m.tag, m.bit,
                   {Fault::Vexil,
                    "a line vexil cannot pick",
                    "give a line of your own (vexil --rehearse " + std::string(m.tag) + "," +
                        m.pickedSymbol + ",KD,<quantity>)",
                    {}},
                   quantity.error()));
        continue;
      }
      auto line = parseOrderLine(std::string(m.tag) + "," + m.pickedSymbol + ",KD," + *quantity +
                                 ",rehearse," + std::to_string(echo++));
      if (!line) continue;
      line->picked = true;
      lines.push_back(std::move(*line));
    }
    return lines;
  }

  // The symbol's trading rules as FILTER read them; null when they were not read.
  const market::SymbolFilter* filterOf(Family family, const std::string& symbol) const {
    const auto& cache = main_.states->filterCache.symbols[static_cast<size_t>(family)];
    if (!cache) return nullptr;
    for (const auto& f : *cache) {
      if (f.symbol == symbol) return &f;
    }
    return nullptr;
  }

  // The price of a tagged symbol in the PRICE reply; empty when it has none.
  std::string priceOf(const std::string& token) const {
    for (const std::string& record : splitAll(priceReply_, ';')) {
      const size_t comma = record.find(',');
      if (comma != std::string::npos && record.substr(0, comma) == token) {
        return record.substr(comma + 1);
      }
    }
    return {};
  }

  Step dryOrder(const OrderLine& line) {
    const unsigned bit = bitOfTag(line.tag);
    const LineOrigin origin = line.picked ? LineOrigin::Picked : LineOrigin::Given;
    auto dry = dryOrderFor(line, main_.states->orderState);
    if (!dry) {
      return failed(
          "order", line.tag, bit,
          {Fault::Vexil, "a write it must not send", "report this to vexil's developers", {}},
          dry.error());
    }
    if (!dry->has_value()) {
      Step s{"order", line.tag, bit, {}, {}, false};
      s.row = {"order " + line.tag, Verdict::Info,
               line.text + ": read-only: COIN-M has no dry order; its reads are above"};
      return s;
    }
    const exchange::Request& request = **dry;
    // Sent once, never again: an order is never retried. Its answer is judged on its own
    // terms, never by the order operations' judge or look-ups.
    const auto& client = main_.ctx->client(line.family);
    const exchange::Sent sent = client->send(request);
    std::string detail;
    const auto f = judgeAnswer(sent, request, client->baseUrl() + request.path, origin, detail);
    if (!f) {
      const bool margin = line.tag == "CM" || line.tag == "IM";
      return passed("order", line.tag, bit,
                    line.text + ": validated by POST " + request.path +
                        (margin ? " as the spot order (margin has no dry order)" : "") +
                        "; no order placed");
    }
    return failed("order", line.tag, bit, *f, line.text + ": " + detail);
  }

  // -------------------------------------------------------------------------------------
  // Demo orders: one real order per market, found and closed

  // What the look-ups of an order by its client order id found within the limit.
  struct Found {
    std::optional<orders::OrderRecord> record;  // the last record found
    bool missingEachTime = true;                // every look-up answered "does not exist"
    std::string error;                          // the last look-up that told nothing
  };

  Found lookUp(const std::shared_ptr<exchange::Client>& client, const exchange::Request& order,
               const std::string& clientOrderId) {
    const exchange::Request lookup = orders::lookupRequest(order);
    const Clock::time_point deadline = Clock::now() + settings_.lookupLimit;
    milliseconds pause{250};
    Found found;
    for (;;) {
      const exchange::Sent sent = client->send(lookup);
      const orders::LookupVerdict verdict = orders::judgeLookupAnswer(sent, clientOrderId);
      if (verdict.lookup == orders::Lookup::Found) {
        found.missingEachTime = false;
        if (auto record = orders::decodeOrderRecord(sent.body)) {
          found.record = *record;
          if (isFinalStatus(record->status)) return found;
        }
      } else if (verdict.lookup == orders::Lookup::Failed) {
        found.missingEachTime = false;
        found.error = verdict.error;
      }
      if (Clock::now() + pause > deadline) return found;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, milliseconds(2000));
    }
  }

  // One order of a demo line (opening or closing), sent once through its route's operation,
  // then looked up and followed by one fresh snapshot.
  struct Placed {
    std::optional<Failure> failure;  // refused, or its outcome unknown
    std::string detail;              // the failure's text
    bool outcomeKnown = false;       // refused or found final: nothing more can happen to it
    orders::OrderRecord record;      // found final
    std::string answer;              // the order's answer (spot FULL: its fills)
    std::string snapshot;            // the account after it
  };

  Placed placeDemoOrder(const OrderLine& line, const std::vector<std::string>& fields,
                        LineOrigin origin) {
    Placed placed = settleDemoOrder(line, fields, origin);
    // Read once the order has settled (or could not be), so that it shows the fill.
    if (const orders::Refresh* refresh = orders::findRefresh(fields[0])) {
      placed.snapshot = refresh->operation(*main_.ctx, {});
    }
    return placed;
  }

  // The order sent and looked up, without the snapshot after it.
  Placed settleDemoOrder(const OrderLine& line, const std::vector<std::string>& fields,
                         LineOrigin origin) {
    Placed placed;
    const orders::Route* route = orders::findRoute(fields[0] + "_" + fields[2]);
    const auto& client = main_.ctx->client(line.family);
    const std::string orderPath(familyRow(line.family).orderPath);
    recorder_.beginStep();
    const orders::OrderResult result =
        route->operation(*main_.ctx, main_.states->orderState, fields, route->flag);
    const auto write = recorder_.firstWrite(orderPath);
    if (!write) {
      // Refused before anything was sent (the write guard, or the line itself).
      placed.failure = judgeErrorText(result.text, client->baseUrl() + orderPath, origin);
      placed.detail = result.text;
      placed.outcomeKnown = true;
      return placed;
    }
    const auto& [request, sent] = *write;
    placed.answer = sent.body;
    const std::string url = client->baseUrl() + orderPath;
    const orders::Verdict verdict = orders::judgeOrderAnswer(sent);
    if (verdict.proof == orders::Proof::Refused) {
      placed.failure = inDemo(judgeFailure(sent, url, origin), sent.error);
      placed.detail = sent.error;
      placed.outcomeKnown = true;
      return placed;
    }
    const std::string clientOrderId = orders::paramOf(request, "newClientOrderId");
    const Found found = lookUp(client, request, clientOrderId);
    if (found.record && isFinalStatus(found.record->status)) {
      placed.record = *found.record;
      placed.outcomeKnown = true;
      // An answer that was final already (spot FULL) must agree with the look-up.
      if (auto answered = orders::decodeOrderRecord(sent.body);
          answered && isFinalStatus(answered->status) &&
          (answered->status != placed.record.status ||
           answered->executedQty != placed.record.executedQty)) {
        placed.failure = unreadableAnswer();
        placed.detail = "the look-up of " + clientOrderId + " found " + placed.record.status + " " +
                        placed.record.executedQty + " where the order's answer said " +
                        answered->status + " " + answered->executedQty;
      }
      return placed;
    }
    if (verdict.proof == orders::Proof::Unknown && found.missingEachTime) {
      // Never placed: it failed with its own error.
      placed.failure = inDemo(judgeFailure(sent, url, origin), sent.error);
      placed.detail = sent.error;
      placed.outcomeKnown = true;
      return placed;
    }
    placed.failure = Failure{Fault::Exchange,
                             "the order's outcome is unknown",
                             "look at the demo account's orders and positions on the demo site "
                             "before you rehearse again",
                             {}};
    placed.detail = orders::unknownOutcomeText(
        clientOrderId, found.record ? "found " + found.record->status + " after " +
                                          std::to_string(settings_.lookupLimit.count() / 1000) +
                                          " s, not yet final"
                                    : (found.error.empty() ? sent.error : found.error));
    return placed;
  }

  // What stays on the demo account when a close did not happen.
  static std::string leftOpen(const OrderLine& line, const std::string& quantity,
                              const market::SymbolFilter& filter) {
    if (line.family == Family::Spot) {
      return quantity + " " + filter.baseAsset + " bought on the demo account for " +
             line.fields[1] + " was not sold back: sell it on the demo site";
    }
    return std::string("a ") + (line.fields[2] == "KD" ? "LONG" : "SHORT") + " of " + quantity +
           " " + line.fields[1] + " is open on the demo account: close it on the demo site";
  }

  Step demoFailed(const OrderLine& line, unsigned bit, const Failure& f,
                  const std::string& detail) {
    return failed("order", line.tag, bit, f, line.text + ": " + detail);
  }

  Step demoOrder(const OrderLine& line) {
    const unsigned bit = bitOfTag(line.tag);
    const LineOrigin origin = line.picked ? LineOrigin::Picked : LineOrigin::Given;
    if ((bit & kDemoMarkets) == 0) {
      Step s{"order", line.tag, 0, {}, {}, false};
      s.row = {"order " + line.tag, Verdict::Info,
               line.text + ": not offered in the demo environment; nothing sent"};
      return s;
    }
    const std::string_view closing = closingAction(line.fields[2]);
    if (closing.empty()) {
      return demoFailed(line, bit,
                        {Fault::Setup,
                         "not an opening line",
                         "give an opening line (KD, or KK on F): the rehearsal closes what it "
                         "opens",
                         {}},
                        "nothing sent");
    }
    const FamilyRow& family = familyRow(line.family);
    const std::string base = config_.endpoints.*family.restBase;
    if (auto refusal = demoOrderRefusal(family.name, base)) {
      Step s{"order", line.tag, bit, {}, {}, false};
      const Failure f{Fault::Setup,
                      "not a demo address",
                      "point [endpoints] " + std::string(family.name) +
                          "= at the demo, or remove it (environment=demo names the demo's)",
                      {}};
      s.failure = f;
      s.row = {"order " + line.tag, Verdict::Fail, line.text + ": " + *refusal, f.hint};
      return s;
    }
    if (line.family == Family::Futures) {
      // Every F order sends positionSide: in one-way mode the exchange refuses it (-4061),
      // and the rehearsal never changes the mode.
      if (!findings_.hedgeMode) {
        return demoFailed(
            line, bit,
            {Fault::Setup, "the position mode was not read", "see the position mode row", {}},
            "nothing sent");
      }
      if (!*findings_.hedgeMode) {
        return demoFailed(line, bit,
                          {Fault::Setup, "one-way mode, -4061",
                           "switch the futures position mode to hedge mode on the demo site",
                           "one-way position mode"},
                          "nothing sent");
      }
    }
    const market::SymbolFilter* filter = filterOf(line.family, line.fields[1]);
    if (filter == nullptr) {
      return demoFailed(line, bit,
                        {Fault::Setup,
                         "no trading rules for the symbol",
                         "check the symbol: FILTER must list it",
                         {}},
                        "nothing sent");
    }
    std::string before;
    if (const orders::Refresh* refresh = orders::findRefresh(line.tag)) {
      before = refresh->operation(*main_.ctx, {});
    }

    const Placed open = placeDemoOrder(line, line.fields, origin);
    if (open.failure && !open.outcomeKnown) {
      leftovers_.push_back("the outcome of " + line.text +
                           " on the demo account is unknown: look at its orders and positions "
                           "on the demo site");
      return demoFailed(line, bit, *open.failure, open.detail + "; no close was sent");
    }
    if (open.failure) return demoFailed(line, bit, *open.failure, open.detail);
    const std::string& executed = open.record.executedQty;
    const auto filledNothing = [](const std::string& qty) {
      return qty.find_first_not_of("0.") == std::string::npos;
    };
    if (filledNothing(executed)) {
      return demoFailed(line, bit,
                        {Fault::Exchange,
                         "the order filled nothing",
                         "the demo's market for the symbol may be thin: rehearse again later",
                         {}},
                        "found " + open.record.status + " with nothing filled; no close was sent");
    }
    double commission = 0;
    if (line.family == Family::Spot) {
      auto paid = commissionIn(open.answer, filter->baseAsset);
      if (!paid) return demoFailed(line, bit, unreadableAnswer(), paid.error());
      commission = *paid;
    }
    auto quantity = closeQuantity(executed, commission, filter->stepSize);
    if (!quantity) return demoFailed(line, bit, unreadableAnswer(), quantity.error());
    std::vector<std::string> closeFields = line.fields;
    closeFields[2] = std::string(closing);
    closeFields[3] = *quantity;
    std::string closeText;
    for (const std::string& field : closeFields)
      closeText += (closeText.empty() ? "" : ",") + field;
    const std::string opened =
        line.fields[2] + " " + open.record.status + " " + executed + " (found by its id)";
    if (filledNothing(*quantity)) {
      leftovers_.push_back(leftOpen(line, executed, *filter));
      return demoFailed(
          line, bit,
          {Fault::Vexil,
           "nothing left to close on the step",
           "report this to vexil's developers",
           {}},
          opened + "; less the commission, nothing is left on the step " + filter->stepSize);
    }

    const Placed close = placeDemoOrder(line, closeFields, origin);
    if (close.failure) {
      leftovers_.push_back(leftOpen(line, executed, *filter));
      leftovers_.back() =
          leftOpen(line, line.family == Family::Spot ? *quantity : executed, *filter);
      return demoFailed(line, bit, *close.failure,
                        opened + "; the close " + closeText + " failed: " + close.detail);
    }
    const std::string change = balanceChange(
        before, close.snapshot, line.family,
        line.family == Family::Spot
            ? std::initializer_list<std::string_view>{filter->quoteAsset, filter->baseAsset}
            : std::initializer_list<std::string_view>{filter->quoteAsset});
    if (!change.empty()) {
      changes_[bit] = "the demo account changed by " + change + " (fees and the price moved it)";
    }
    return passed("order", line.tag, bit,
                  opened + ", closed " + std::string(closing) + " " + close.record.status + " " +
                      close.record.executedQty + " (found)");
  }

  // -------------------------------------------------------------------------------------
  // Streams: each family proven by its first forwarded message

  struct StreamProof {
    Bridge* bridge;
    Family family;
    std::string symbol;
    std::string interval;
    Clock::time_point started;
    int64_t startedWallMs;
  };

  static int64_t wallMs() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void subscribe(Bridge& b, Family family, const std::string& symbol, const std::string& interval) {
    const std::string tag(familyRow(family).tag);
    (void)dispatchCommand(*b.ctx, *b.states, "WSPRICE," + tag + "_" + symbol);
    (void)dispatchCommand(*b.ctx, *b.states, "WSKLINE," + tag + "_" + symbol + "." + interval);
    proofs_.push_back({&b, family, symbol, interval, Clock::now(), wallMs()});
  }

  // Spot klines close every second; the futures markets' shortest interval is a minute.
  static std::string shortestInterval(Family family) {
    return family == Family::Spot ? "1s" : "1m";
  }

  void startStreams() {
    for (const Market& m : kMarkets) {
      if (m.bit != kS && m.bit != kF && m.bit != kD) continue;
      if (demo_ && (m.bit & kDemoMarkets) == 0) continue;
      if (auto refused = exchange::streamRefusal(config_.endpoints.environment,
                                                 config_.endpoints.*familyRow(m.family).streamBase,
                                                 familyRow(m.family).name)) {
        continue;
      }
      subscribe(main_, m.family, m.pickedSymbol, shortestInterval(m.family));
    }
  }

  enum class Heard { Message, Failed, Silent };

  Heard price(const StreamProof& p, Clock::time_point deadline) {
    const std::string tag(familyRow(p.family).tag);
    const std::string ok = "CTPPRICE=" + tag + "_";
    const std::string bad(priceStreamErrorKey(p.family));
    const auto text = p.bridge->port->waitFor(
        [&](const std::string& t) { return startsWith(t, ok) || startsWith(t, bad); }, deadline);
    if (!text) return Heard::Silent;
    return startsWith(*text, ok) ? Heard::Message : Heard::Failed;
  }

  Heard kline(const StreamProof& p) {
    const std::string tag(familyRow(p.family).tag);
    const std::string ok = "CTP#KLINE=;" + tag + "_" + p.symbol + ",";
    const std::string bad(klineStreamErrorKey(p.family));
    // The first close of the interval after the subscription, and some grace.
    const int64_t step = p.interval == "1s" ? 1000 : 60000;
    const int64_t firstClose = (p.startedWallMs / step + 1) * step;
    const Clock::time_point deadline =
        p.started + milliseconds(firstClose - p.startedWallMs) + settings_.klineGrace;
    const auto text = p.bridge->port->waitFor(
        [&](const std::string& t) { return startsWith(t, ok) || startsWith(t, bad); }, deadline);
    if (!text) return Heard::Silent;
    return startsWith(*text, ok) ? Heard::Message : Heard::Failed;
  }

  Step streamStep(const char* group, const std::string& label, Family family, Heard heard,
                  const std::string& url) {
    const unsigned markets = bitsOfFamily(family);
    if (heard == Heard::Message) {
      recorder_.note("STREAM " + url + ": " + group + " " + label + " proven");
      return passed(group, label, markets, "each proven by its first forwarded message");
    }
    recorder_.note("STREAM " + url + ": " + group + " " + label +
                   (heard == Heard::Failed ? " failed" : " silent"));
    const Failure f{Fault::Setup,
                    heard == Heard::Failed ? "the stream failed" : "no message",
                    "check that WebSocket connections to the stream endpoint are let through "
                    "(firewall, proxy) and the stream entries of [endpoints]",
                    {}};
    return failed(group, label, markets, f,
                  url + (heard == Heard::Failed ? ": the stream could not open or ended"
                                                : ": opened, but nothing was forwarded in time"));
  }

  void streamSteps() {
    for (size_t i = 0; i < proofs_.size(); ++i) {
      StreamProof p = proofs_[i];
      const std::string base = config_.endpoints.*familyRow(p.family).streamBase;
      Heard heard = price(p, p.started + settings_.firstMessageLimit);
      std::string deliveredAt = base;
      if (p.family == Family::Delivery && heard != Heard::Message && !base.ends_with("/market")) {
        // The sources differ on whether COIN-M routes by path as USD-M does: the known
        // fallback is tried when the configured address stays silent.
        exchange::Endpoints routed = config_.endpoints;
        routed.deliveryStream = base + "/market";
        wireStreams(fallback_, config_, routed);
        subscribe(fallback_, p.family, p.symbol, p.interval);
        p = proofs_.back();
        const Heard routedHeard = price(p, p.started + settings_.firstMessageLimit);
        recorder_.note("STREAM " + base + ": COIN-M silent or failed; tried " +
                       routed.deliveryStream);
        if (routedHeard == Heard::Message) {
          heard = routedHeard;
          deliveredAt = routed.deliveryStream;
        }
      }
      const std::string tag(familyRow(p.family).tag);
      add(streamStep("price streams", tag, p.family, heard, deliveredAt));
      add(streamStep("kline streams", tag + " " + p.interval, p.family,
                     heard == Heard::Message ? kline(p) : heard, deliveredAt));
      if (p.family == Family::Delivery && heard == Heard::Message && deliveredAt != base) {
        // Only the routed path delivered: the bridge needs it in config.ini.
        Step s{"COIN-M streams", "", 0, {}, {}, false};
        s.row = {"COIN-M streams", Verdict::Warn,
                 base + " stayed silent; " + deliveredAt + " delivered",
                 "set delivery_stream=" + deliveredAt + " in [endpoints] of config.ini"};
        add(std::move(s));
      }
      if (p.bridge == &fallback_) break;  // the fallback was the last proof
    }
    if (demo_ && exchange::streamRefusal(config_.endpoints.environment,
                                         config_.endpoints.futuresStream, "futures")) {
      probeDemoFuturesStreams();
    }
  }

  // The exchange has named no one address for the USD-M demo streams: each known one is tried
  // in turn, and the first to deliver is proven and named for config.ini (never written).
  void probeDemoFuturesStreams() {
    std::string silent;
    for (const std::string& address : settings_.demoFuturesStreams) {
      exchange::Endpoints routed = config_.endpoints;
      routed.futuresStream = address;
      Bridge& b = probes_.emplace_back();
      wireStreams(b, config_, routed);
      subscribe(b, Family::Futures, "BTCUSDT", shortestInterval(Family::Futures));
      const StreamProof p = proofs_.back();
      const Heard heard = price(p, p.started + settings_.firstMessageLimit);
      recorder_.note("STREAM " + address + ": USD-M demo streams " +
                     (heard == Heard::Message  ? "delivered"
                      : heard == Heard::Failed ? "failed"
                                               : "silent"));
      if (heard != Heard::Message) {
        silent += (silent.empty() ? "" : ", ") + address;
        continue;
      }
      add(streamStep("price streams", "F", Family::Futures, heard, address));
      add(streamStep("kline streams", "F " + p.interval, Family::Futures, kline(p), address));
      Step s{"USD-M streams", "", 0, {}, {}, false};
      s.row = {"USD-M streams", Verdict::Warn,
               address + " delivered a first event" +
                   (silent.empty() ? "" : " (" + silent + " did not)") +
                   "; vexil has no demo default for them",
               "add futures_stream=" + address + " to [endpoints] of config.ini"};
      add(std::move(s));
      return;
    }
    add(failed("price streams", "F", kF,
               {Fault::Exchange,
                "no USD-M demo stream address delivered",
                "the exchange has not settled one address for them: rehearse again later, or "
                "name one with futures_stream= in [endpoints]",
                {}},
               "tried " + silent));
  }

  // -------------------------------------------------------------------------------------
  // The answer watch and refused writes

  void watchStep() {
    const std::vector<std::string> problems = recorder_.watchProblems();
    if (problems.empty()) {
      add(passed("answers", "", 0,
                 std::to_string(recorder_.answers()) +
                     " answers checked: each holds the fields vexil reads"));
    }
    std::lock_guard<std::mutex> g(refusedMutex_);
    if (!refused_.empty()) {
      add(failed("writes", "", kAllMarkets,
                 {Fault::Vexil,
                  "a write it must not send",
                  "report this to vexil's developers: nothing was sent",
                  {}},
                 std::to_string(refused_.size()) + " refused: " + refused_.front()));
    }
  }

  // -------------------------------------------------------------------------------------
  // Rows, verdicts and the record

  void add(Step step) {
    step.row.detail = withoutRepeatedParts(scrubber_.scrub(std::move(step.row.detail)));
    steps_.push_back(std::move(step));
  }

  // Passing steps of a group share one row: "KLINE  ok  S, CM, IM, F, D: ...".
  std::vector<Row> rows() const {
    std::vector<Row> out;
    std::map<std::string, size_t> groupRow;
    for (const Step& s : steps_) {
      const bool merges = s.row.verdict == Verdict::Pass && s.group != "order";
      if (!merges) {
        out.push_back(s.row);
        continue;
      }
      const auto at = groupRow.find(s.group);
      if (at == groupRow.end()) {
        groupRow[s.group] = out.size();
        out.push_back(
            {s.group, Verdict::Pass, (s.label.empty() ? "" : s.label + ": ") + s.row.detail});
        continue;
      }
      Row& row = out[at->second];
      const size_t colon = row.detail.find(": ");
      row.detail.insert(colon == std::string::npos ? 0 : colon, ", " + s.label);
    }
    return out;
  }

  // A refused key fails every signed step: the first row of a cause keeps its detail and
  // hint, and the others are named together on one row under it, so the table stays on one
  // screen.
  static std::vector<Row> oneRowPerCause(std::vector<Row> rows) {
    constexpr std::string_view kSame = "same cause as ";
    std::vector<Row> out;
    std::map<std::string, size_t> alsoRow;  // first row of a cause -> its "same cause" row
    for (Row& row : rows) {
      if (!startsWith(row.detail, kSame)) {
        out.push_back(std::move(row));
        continue;
      }
      const std::string first = row.detail.substr(kSame.size());
      const auto at = alsoRow.find(first);
      if (at != alsoRow.end()) {
        out[at->second].detail.insert(out[at->second].detail.rfind(": " + std::string(kSame)),
                                      ", " + row.name);
        continue;
      }
      const auto firstRow =
          std::find_if(out.begin(), out.end(), [&first](const Row& r) { return r.name == first; });
      if (firstRow == out.end()) {
        out.push_back(std::move(row));
        continue;
      }
      const size_t place = static_cast<size_t>(firstRow - out.begin()) + 1;
      // Rows already placed after the first one move down.
      for (auto& [name, index] : alsoRow) {
        if (index >= place) ++index;
      }
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(place),
                 Row{"same cause", row.verdict, row.name + ": " + std::string(kSame) + first});
      alsoRow[first] = place;
    }
    return out;
  }

  struct MarketVerdict {
    std::string text;
    bool fails = false;
    bool notEnabledOnly = false;
  };

  MarketVerdict verdictOf(const Market& m) const {
    if (demo_ && (m.bit & kDemoMarkets) == 0) {
      return {"not offered in the demo environment", false, true};
    }
    for (const Step& s : steps_) {
      if ((s.markets & m.bit) == 0) continue;
      if (s.failure) return {failsText(*s.failure), true, false};
    }
    for (const Step& s : steps_) {
      if ((s.markets & m.bit) != 0 && s.notEnabled) {
        return {"fails: your set-up (" + s.row.name + " not enabled)", true, true};
      }
      if ((s.markets & m.bit) != 0 && s.row.verdict == Verdict::Warn) {
        return {"fails: your set-up (" + s.row.name + ": " + s.row.detail + ")", true, false};
      }
      if ((s.markets & m.bit) != 0 && s.row.verdict == Verdict::Skip) {
        return {"not proven: " + s.row.detail, true, false};
      }
    }
    if (demo_) {
      // Ready: its order was opened, found and closed on the demo.
      for (const Step& s : steps_) {
        if (s.group == "order" && (s.markets & m.bit) != 0 && s.row.verdict == Verdict::Pass) {
          return {"ready"};
        }
      }
      return {"not proven: no order was placed", true};
    }
    const std::optional<bool> permission = findings_.*m.permission;
    if (!permission) return {"fails: your set-up (the key's permissions were not read)", true};
    if (!*permission) {
      return {
          "fails: your set-up (the key lacks the " + std::string(m.permissionName) + " permission)",
          true};
    }
    if (m.family != Family::Spot) {
      if (!findings_.hedgeMode)
        return {"fails: your set-up (the position mode was not read)", true};
      if (!*findings_.hedgeMode) return {"fails: your set-up (one-way position mode)", true};
    }
    if (m.bit == kD) return {"read-only"};
    if (m.bit == kCM || m.bit == kIM) return {"partly proven: margin has no dry order"};
    return {"validated (no order placed)"};
  }

  Run finish(unsigned scope, bool given) {
    Run run;
    std::vector<Row> printed;
    // The first row names the environment; the keys show only when something is wrong.
    printed.push_back(configRow(config_));
    bool usable = false;
    for (Row row : {apiKeyRow(config_), privateKeyRow(config_, usable)}) {
      if (row.verdict != Verdict::Pass) printed.push_back(std::move(row));
    }
    for (Row& row : rows()) printed.push_back(std::move(row));
    shareCauses(printed);
    run.rows = oneRowPerCause(std::move(printed));

    bool vexilAtFault = false;
    for (const Step& s : steps_) vexilAtFault |= s.failure && s.failure->fault == Fault::Vexil;
    bool marketFails = false;
    for (const Market& m : kMarkets) {
      if ((scope & m.bit) == 0) continue;
      const MarketVerdict v = verdictOf(m);
      const auto change = changes_.find(m.bit);
      run.closing.push_back(std::string(m.tag) + ": " + v.text +
                            (change == changes_.end() ? "" : "; " + change->second));
      marketFails |= v.fails && (given || !v.notEnabledOnly);
    }
    run.status = marketFails || vexilAtFault ? 1 : 0;

    const std::string record = recorder_.text();
    if (auto written = os::writeFileReplacing(settings_.recordPath, scrubber_.scrub(record));
        !written) {
      run.closing.push_back("rehearsal.txt could not be written: " + written.error());
    } else {
      run.closing.push_back(settings_.recordPath +
                            ": each request and the answers' field names (no key, no balance)");
    }
    // Last, what a demo order left behind, for the trader to close by hand.
    for (const std::string& left : leftovers_) run.closing.push_back(left);
    return run;
  }

  static std::string utcNow() {
    using namespace std::chrono;
    const sys_seconds now = floor<seconds>(system_clock::now());
    const sys_days day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss<seconds> time(now - day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
  }

  const RehearseSettings& settings_;
  const VexilConfig& config_;
  const bool demo_;  // environment=demo: real orders, only what the demo offers
  exchange::SecretScrubber scrubber_;
  Recorder recorder_;
  std::shared_ptr<exchange::HttpClient> http_;
  Bridge main_;
  Bridge fallback_;  // COIN-M streams at ".../market", when the configured address is silent
  std::vector<StreamProof> proofs_;
  std::deque<Bridge> probes_;  // the USD-M demo stream addresses tried
  std::vector<Step> steps_;
  std::vector<std::string> leftovers_;       // what a demo order left on the account
  std::map<unsigned, std::string> changes_;  // per market: what its demo orders changed
  std::vector<std::pair<Query, Clock::time_point>> gated_;
  KeyFindings findings_;
  std::string priceReply_;
  bool spotAccepted_ = false;  // the spot account read was accepted
  std::mutex refusedMutex_;
  std::vector<std::string> refused_;
};

}  // namespace

std::shared_ptr<exchange::HttpClient> rehearsalHttpClient(
    const std::string& caFile, std::chrono::milliseconds requestLimit,
    std::function<void(const std::string& refusal)> onRefused) {
  auto http =
      std::make_shared<exchange::HttpClient>(caFile, static_cast<long>(requestLimit.count()));
  http->setRequestGuard(
      [onRefused = std::move(onRefused)](std::string_view method, const std::string& url) {
        auto refusal = refuseWrite(method, url);
        if (refusal && onRefused) onRefused(*refusal);
        return refusal;
      });
  return http;
}

Run runRehearsal(const RehearseSettings& settings, const std::vector<OrderLine>& lines) {
  auto config = readConfig(settings.configPath);
  if (!config) {
    return {{{"config.ini", Verdict::Fail, "cannot be read: " + config.error(),
              "run vexil --rehearse in the folder that holds config.ini; vexil --check there "
              "says what is wrong"}},
            {},
            1};
  }
  // The bridge's modules log as they work: none of it goes to the console or to debug.log.
  log::discard();
  Rehearsal rehearsal(settings, *config);
  return rehearsal.run(lines);
}

void runRehearsalAndExit(const std::vector<std::string>& lineTexts,
                         const RehearseSettings& settings) {
  std::vector<OrderLine> lines;
  for (size_t i = 0; i < lineTexts.size(); ++i) {
    auto line = parseOrderLine(lineTexts[i]);
    if (!line) {
      std::fprintf(stderr, "vexil --rehearse: order line %zu (%s): %s; nothing was sent\n", i + 1,
                   lineTexts[i].c_str(), line.error().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    lines.push_back(std::move(*line));
  }
  // The lines as parsed, before anything is sent.
  std::string parsed;
  for (const OrderLine& line : lines) parsed += (parsed.empty() ? "" : " | ") + line.text;
  const auto config = readConfig(settings.configPath);
  const bool demo = config && config->endpoints.environment == exchange::Environment::Demo;
  std::string wrapped;
  for (const std::string& paragraph :
       {std::string(demo ? "vexil --rehearse: proves this set-up on the exchange's demo trading; "
                           "places one order per market there and closes it, moves no real "
                           "funds, sends nothing to the terminal."
                         : "vexil --rehearse: proves this set-up on the exchange; places no "
                           "order, moves no funds, sends nothing to the terminal."),
        parsed.empty() ? std::string(demo ? "order lines: none given; vexil picks one per market "
                                            "on BTCUSDT"
                                          : "order lines: none given; vexil picks one per market "
                                            "on BTCUSDT / BTCUSD_PERP")
                       : "order lines: " + parsed}) {
    for (const std::string& line : wrapText(paragraph, kTableColumns)) {
      wrapped += (wrapped.empty() ? "" : "\n") + line;
    }
  }
  runAndExit(wrapped, "STEP", [&] { return runRehearsal(settings, lines); });
}

}  // namespace qex::check

#include "bridge/hostlink/startup.h"

#include <simdjson.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/config/config.h"
#include "bridge/core/attempt_file.h"
#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "bridge/hostlink/module_states.h"
#include "bridge/hostlink/scheduler.h"
#include "bridge/hostlink/window.h"
#include "bridge/market/kline_fetcher.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/streams/stream_tasks.h"
#include "desktop/desktop.h"
#include "platform/os.h"

namespace qex {
namespace {

constexpr const char* kLoginNotice = "CTP#MSG=币安登录成功！";
// Right after the login notice, so that a trader never takes the demo for real trading.
constexpr const char* kDemoNotice = "CTP#MSG=当前为币安模拟交易环境（demo），没有真实资金";
// When the keys cannot sign: orders, snapshots, dust and transfers will all fail.
constexpr const char* kUnusableKeysNotice =
    "CTP#MSG=API密钥无法使用：下单、账户查询、零钱转换和划转都会失败，请运行 vexil --check";

// The fields of the probe's first kline, joined by blanks; empty when there is none.
std::string firstKlineFields(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root)) return {};
  simdjson::dom::array klines;
  if (root.get_array().get(klines) || klines.size() == 0) return {};
  simdjson::dom::array first;
  if (klines.at(0).get_array().get(first)) return {};
  std::string out;
  for (auto field : first) {
    if (!out.empty()) out += ' ';
    std::string_view text;
    if (field.get_string().get(text) == simdjson::SUCCESS) {
      out += text;
    } else {
      out += simdjson::minify(field);
    }
  }
  return out;
}

int64_t serverTimeMillis(const std::string& body, std::string& error) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  int64_t ms = 0;
  if (auto e = parser.parse(body).get(root); e) {
    error = simdjson::error_message(e);
    return 0;
  }
  if (auto e = root["serverTime"].get_int64().get(ms); e) {
    error = simdjson::error_message(e);
    return 0;
  }
  return ms;
}

[[noreturn]] void endProcess(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips LeakSanitizer's check at exit: it is made here, while the scheduler and the
  // stream threads still hold what they own. A leak ends the process with LeakSanitizer's
  // own status and report instead.
  __lsan_do_leak_check();
#endif
  // Scheduler and stream threads end with the process.
  std::_Exit(status);
}

// A start-up that cannot go on; why is already on the console and in debug.log. A console
// that was made for vexil alone (vexil.exe double-clicked) would close with the process and
// take that line with it, so it stays until Enter.
[[noreturn]] void failedStart() {
  if (os::consoleClosesWithProcess()) {
    std::fputs(
        "\n\nvexil did not start: the line above says why (debug.log in this folder has it "
        "too).\nPress Enter to close this window.\n",
        stdout);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  endProcess(1);
}

void stop(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  VLOG_FILE(message);
  failedStart();
}

}  // namespace

int64_t clockDelta(int64_t serverMs, int64_t localSeconds) {
  return serverMs / 1000 - localSeconds;
}

int runVexil() {
  log::init("debug.log");
  // From here an abort anywhere leaves its line in debug.log too, not on the console alone.
  os::reportAborts("debug.log");

  auto config = readConfig("config.ini");
  if (!config) {
    const std::string line = "Fail to read file: " + config.error();
    std::fputs(line.c_str(), stdout);
    VLOG_FILE(line);
    failedStart();
  }
  // Keys that are not read: said at every start, since a misspelt one changes nothing.
  for (const std::string& unknown : config->unknownKeys) VLOG(unknown);
  // Market data needs no key, so start-up goes on; but the trader learns now, not at the
  // first order, that everything signed will fail.
  const std::vector<std::string> keyProblemLines = keyProblems(*config);
  for (const std::string& line : keyProblemLines) VLOG(line);

  // Which exchange this run talks to, in every start's log: a rehearsal must never be
  // mistaken for trading, nor the other way round.
  VLOG("environment =", exchange::environmentName(config->endpoints.environment));

  // Live until the process ends: the scheduler and the stream tasks hold them too.
  auto ctx = std::make_shared<Context>();
  auto states = std::make_shared<ModuleStates>();
  auto http = std::make_shared<exchange::HttpClient>(config->endpoints.caFile);
  installWeightTransport(*ctx, *http);
  const std::string& apikey = config->apikey;
  const std::string& secretkey = config->secretkey;
  const std::string pem = exchange::wrapPem(secretkey);
  const exchange::KeyType keyType = exchange::keyTypeFor(secretkey);
  ctx->endpoints = config->endpoints;
  // Families counted under one limit share its bans.
  std::map<std::string_view, std::shared_ptr<exchange::ApiBans>> bansByLimit;
  for (const FamilyRow& family : familyTable()) {
    auto client = std::make_shared<exchange::Client>(http, ctx->endpoints.*family.restBase, apikey,
                                                     pem, keyType, ctx->endpoints.environment);
    auto& bans = bansByLimit[family.limitName];
    if (!bans) bans = client->bans();
    client->shareBans(bans);
    client->setBanNotice([limit = std::string(family.limitName)](
                             auto until, const std::string& errorText, const std::string& path) {
      VLOG(exchange::banNoticeText(limit, path, until, errorText));
    });
    (*ctx).*family.client = std::move(client);
  }
  for (const std::string& line :
       orders::setBrokerTags(states->orderState, config->spotBrokerTag, config->futuresBrokerTag)) {
    VLOG(line);
  }
  if (!config->connectBudgetRefusal.empty()) VLOG(config->connectBudgetRefusal);
  for (ConnectBudget& budget : states->streamState->connectBudgets) {
    budget.configure(config->connectBudget);
  }
  if (!config->perConnectionRefusal.empty()) VLOG(config->perConnectionRefusal);
  states->streamState->perConnection.store(config->perConnection);
  if (!config->maxConnectionAgeRefusal.empty()) VLOG(config->maxConnectionAgeRefusal);
  states->streamState->maxConnectionAgeMs.store(config->maxConnectionAgeS * 1000);
  // The exchange counts stream connection attempts per address, not per run or process; a
  // file that cannot be written would leave the next run, and another vexil in this folder,
  // blind to this one's attempts.
  constexpr const char* kAttemptFile = "stream-attempts.txt";
  if (Status writable = AttemptFile(kAttemptFile).writable(); !writable) {
    VLOG("stream connection attempts are not kept for the next start:", writable.error());
  }
  streams::rememberAttempts(*states->streamState, kAttemptFile);

  // The desktop is needed before the window exists: start-up already sends to the terminal.
  std::unique_ptr<desktop::Desktop> desk = desktop::openDesktop();
  ctx->terminal = std::make_shared<WindowTerminalPort>(*desk);

  exchange::Request probe;
  probe.path = std::string(familyRow(Family::Spot).klinesPath);
  probe.params = {{"interval", "1m"}, {"limit", "1"}, {"symbol", "BTCUSDT"}};
  auto probeAnswer = ctx->Spotclient->call(probe);
  std::string probeError = probeAnswer ? "" : probeAnswer.error();
  if (probeAnswer) {
    // An answer that arrives but cannot be read as klines is a failed probe too.
    std::string body = *probeAnswer;
    if (auto page = market::parseKlinePage(body); !page) probeError = page.error();
  }
  if (!probeError.empty()) VLOG("error,", probeError);
  ctx->sendmsg2qexo(kLoginNotice);
  if (config->endpoints.environment == exchange::Environment::Demo) ctx->sendmsg2qexo(kDemoNotice);
  if (!keyProblemLines.empty()) ctx->sendmsg2qexo(kUnusableKeysNotice);
  if (probeError.empty()) {
    const std::string fields = firstKlineFields(*probeAnswer);
    if (!fields.empty()) VLOG("登录成功", fields);
  }

  // A refused fast_poll_ms leaves the default pacing; the log says why.
  if (!config->fastPollError.empty()) VLOG(config->fastPollError);
  if (config->fastPoll.count() > 0) {
    VLOG("fast order mode: one order poll every", config->fastPoll.count(), "ms while idle");
  }
  startScheduler(ctx, states, {}, OrderPacing{config->fastPoll, {}});

  exchange::Request timeRequest;
  timeRequest.path = std::string(familyRow(Family::Spot).timePath);
  auto timeAnswer = ctx->Spotclient->call(timeRequest);
  std::string timeError = timeAnswer ? "" : timeAnswer.error();
  const int64_t serverMs = timeAnswer ? serverTimeMillis(*timeAnswer, timeError) : 0;
  if (!timeError.empty()) {
    VLOG("error,", timeError);
    failedStart();
  }
  const int64_t delta = clockDelta(serverMs, static_cast<int64_t>(std::time(nullptr)));
  // The weight counters turn over with the exchange's minutes, not the local clock's.
  ctx->usedWeights.setClockOffset(std::chrono::milliseconds(serverMs - exchange::nowMillis()));
  const std::string deltaText = "CTP#TIMEDELTA=" + std::to_string(delta);
  VLOG(deltaText);
  ctx->sendmsg2qexo(deltaText);

  ctx->timezone_offset = os::localZoneOffsetSeconds();
  VLOG("timezone info =", ctx->timezone_offset);
  ctx->sendmsg2qexo("CTP#TIMEOFFSET=" + std::to_string(ctx->timezone_offset));

  Window window(*desk, *ctx);
  if (auto st = window.RegisterClass(kVexilClass); !st) stop("注册窗口类失败: " + st.error());
  if (auto st = window.CreateWindow(kVexilClass, kVexilTitle); !st) {
    stop("创建窗口失败: " + st.error());
  }
  window.Show();
  window.Run();

  long long number = 0;
  if (!(std::cin >> number)) number = 0;
  std::printf("你输入的是：%lld\n", number);
  endProcess(0);
}

}  // namespace qex

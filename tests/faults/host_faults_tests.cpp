// Faults on the terminal's side: a terminal that answers slowly, queues filled past their
// 99 texts, and commands and order batches made of garbage.
#include <future>
#include <regex>

#include "desktop/desktop.h"
#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

// A terminal window that takes its time over every live price and answers the rest at once.
class SlowTerminal {
 public:
  explicit SlowTerminal(std::chrono::milliseconds perPrice) : perPrice_(perPrice) {
    std::promise<bool> ready;
    thread_ = std::thread([this, &ready] {
      desk_ = desktop::openDesktop();
      auto proc = [this](desktop::Handle h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == desktop::kWmCopyData && l != 0) {
          const auto* cd = reinterpret_cast<const desktop::CopyData*>(l);
          std::string text(static_cast<const char*>(cd->lpData), cd->cbData);
          if (!text.empty() && text.back() == '\0') text.pop_back();
          if (text.rfind("CTPPRICE=S_", 0) == 0) std::this_thread::sleep_for(perPrice_);
          std::lock_guard lock(mu_);
          texts_.push_back(std::move(text));
          return 1;
        }
        if (msg == desktop::kWmDestroy) {
          desk_->postQuitMessage(0);
          return 0;
        }
        return desk_->defWindowProc(h, msg, w, l);
      };
      bool ok = desk_->registerClass("slowterm", proc).ok();
      auto hwnd = desk_->createWindow("slowterm", "Quillmarsh_InfoWindow", 400, 300);
      ok = ok && hwnd.ok();
      if (ok) hwnd_ = *hwnd;
      ready.set_value(ok);
      if (ok) desk_->runMessageLoop();
    });
    if (!ready.get_future().get()) throw std::runtime_error("slow terminal window");
  }
  ~SlowTerminal() {
    desk_->closeWindow(hwnd_);
    thread_.join();
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  size_t countPrefix(std::string_view p) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& t : texts_) n += t.rfind(p, 0) == 0;
    return n;
  }
  // vexil's window comes a moment after its start-up lines; a text sent before is lost.
  bool vexilWindowOpen() const { return desktop::openDesktop()->findWindow("vexil_title") != 0; }
  bool send(std::string_view text) {
    auto d = desktop::openDesktop();
    auto h = d->findWindow("vexil_title");
    if (!h) return false;
    std::string bytes(text);
    bytes.push_back('\0');
    return d->sendCopyData(h, 0, 0, bytes.data(), static_cast<uint32_t>(bytes.size())).ok();
  }

 private:
  std::chrono::milliseconds perPrice_;
  std::unique_ptr<desktop::Desktop> desk_;
  desktop::Handle hwnd_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

class SlowTerminalTest : public VexilFaultTest {
  ExsimOptions simOptions() override {
    ExsimOptions o;
    o.streamRate = 40;
    return o;
  }
};

// Prices arrive faster than the terminal takes them: the stream waits in its send, nothing
// is dropped or reported as a stream error, and queries are still answered.
TEST_F(SlowTerminalTest, SlowTerminalMakesOnlyTheStreamsWait) {
  SlowTerminal term(200ms);
  startVexil();
  ASSERT_TRUE(waitUntil([&] { return term.vexilWindowOpen(); }, 30s, kPoll));
  ASSERT_TRUE(term.send("WSPRICE,S_BTCUSDT"));
  ASSERT_TRUE(waitUntil([&] { return term.countPrefix("CTPPRICE=S_BTCUSDT,") >= 5; }, 30s, kPoll));
  ASSERT_TRUE(term.send("PRICE,S_ETHUSDT"));
  EXPECT_TRUE(waitUntil([&] { return term.countPrefix("CTPPRICE=;S_ETHUSDT,") == 1; }, 30s, kPoll));
  ASSERT_TRUE(term.send("SPOTACT"));
  EXPECT_TRUE(waitUntil([&] { return term.countPrefix("CTP#SpotACCOUNT=") == 1; }, 30s, kPoll));
  const size_t before = term.countPrefix("CTPPRICE=S_BTCUSDT,");
  EXPECT_TRUE(waitUntil([&] { return term.countPrefix("CTPPRICE=S_BTCUSDT,") > before + 5; },
                        kSettle, kPoll));
  EXPECT_EQ(term.countPrefix("CTP#WS_"), 0u);
  EXPECT_TRUE(vexil_->running());
}

// 150 queries and 150 order batches in one burst while vexil's scheduler waits in a poll:
// each queue keeps exactly the first 99, in order, and drops the rest.
TEST_F(VexilFaultTest, QueuesFilledPastNinetyNineKeepTheFirstInOrder) {
  startAll();
  terminal_->holdPolls();
  ASSERT_TRUE(terminal_->waitPollHeld(30s));
  const size_t from = mark();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(terminal_->sendCommand("CTP#Order=Q,X,KD,1," + std::to_string(i) + ",z"));
    ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  }
  terminal_->releasePolls();
  auto count = [](auto&& match, const std::vector<std::string>& all, size_t after) {
    size_t n = 0;
    for (size_t i = after; i < all.size(); ++i) n += match(all[i]);
    return n;
  };
  auto isReply = [](const std::string& m) { return m == "CTP#MSG=Websocket Price successfully"; };
  auto isFinished = [](const std::string& m) { return m.rfind("CTP#orderfinished=", 0) == 0; };
  auto isPoll = [](const std::string& m) { return m == "CTP#getorder"; };
  ASSERT_TRUE(terminal_->waitFor(
      [&](const std::vector<std::string>& all) {
        return count(isReply, all, from) >= 99 && count(isFinished, all, from) >= 99;
      },
      180s));
  // Two more whole order parts and the query part between them: anything kept beyond the
  // 99 would have been served by now.
  const size_t settled = mark();
  ASSERT_TRUE(terminal_->waitFor(
      [&](const std::vector<std::string>& all) { return count(isPoll, all, settled) >= 20; }, 30s));
  EXPECT_EQ(count(isReply, terminal_->messages(), from), 99u);
  std::vector<int> finished;
  for (const auto& m : terminal_->messages()) {
    if (isFinished(m)) finished.push_back(std::stoi(m.substr(18)));
  }
  ASSERT_EQ(finished.size(), 99u);
  for (size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], static_cast<int>(i));
  expectStillServing();
}

TEST_F(VexilFaultTest, GarbageCommandsAndBatchesAreSurvived) {
  startAll();
  const std::string big(200000, 'K');
  const std::vector<std::string> commands = {"",
                                             ",",
                                             ",,,,,,",
                                             "kline,S,BTCUSDT,1m,5",
                                             "KLINE ",
                                             "KLINE",
                                             "KLINE,,,,",
                                             "KLINE,S,BTCUSDT,1m,-5",
                                             "KLINE,S,TINYUSDT,1m,99999999999999999999999",
                                             "KLINE,S,BTCUSDT,7x,3",
                                             "KLINE,Z,BTCUSDT,1m,3",
                                             "PRICE,....",
                                             "PRICE,_._S_",
                                             "FILTER,_",
                                             "FILTER,S_NOSUCH.F_",
                                             "WALLET",
                                             "WSPRICE,;;;S_;F_;Q_X",
                                             "WSKLINE,S_BTCUSDT",
                                             "WSKLINE,S__.",
                                             "ISOMARGIN2SPOTDUST,,,",
                                             "CROSSMARGIN2SPOTDUST,BTC,abc",
                                             "SPOT2BNBDUST,",
                                             std::string("SPOTACT\x01\xff\xfe", 10),
                                             "\xe4\xbd\xa0\xe5\xa5\xbd,\xff",
                                             big,
                                             "KLINE,S," + big + ",1m,3"};
  const std::vector<std::string> batches = {"CTP#Order=",
                                            "CTP#Order=%%%",
                                            "CTP#Order=,,,,,",
                                            "CTP#Order=S,BTCUSDT,KD,abc,1,2",
                                            "CTP#Order=S,BTCUSDT,KD,-1,3,4%S,BTCUSDT,PD,,5,6",
                                            "xxCTP#Order=F,BTCUSDT,KK,1e999,7,8",
                                            "CTP#Order=CM,BTCUSDT,KD,0.1BBB,9,10",
                                            "CTP#Order=" + big};
  const size_t from = mark();
  for (const auto& c : commands) ASSERT_TRUE(terminal_->sendCommand(c));
  for (const auto& b : batches) ASSERT_TRUE(terminal_->sendCommand(b));
  // Every six-field line is reported with its echo fields, whatever it held.
  for (const char* echo : {"1,2", "3,4", "5,6", "7,8", "9,10"}) {
    EXPECT_TRUE(await(std::string("CTP#orderfinished=") + echo, from, 60s)) << echo;
  }
  EXPECT_TRUE(await("CTP#SpotACCOUNT=", from, 30s));
  // The last command has been taken (vexil logs it), then a real query is still served.
  EXPECT_TRUE(vexil_->waitForOutput("cmd from host is: KLINE,S,KKKKKKKK", 120s));
  expectStillServing();
  // Sanitizer reports go to the standard error.
  const std::string err = vexil_->stderrText();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace
}  // namespace faults

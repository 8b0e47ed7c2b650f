// Security properties of the whole system, checked on the real programs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "desktop/desktop.h"
#include "tests/support/check_table.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

// The first position where a piece of `secret` of at least `piece` bytes appears in text.
std::optional<size_t> leakedPiece(const std::string& text, const std::string& secret,
                                  size_t piece) {
  if (secret.size() < piece)
    return text.find(secret) == std::string::npos ? std::nullopt
                                                  : std::optional<size_t>(text.find(secret));
  for (size_t i = 0; i + piece <= secret.size(); ++i) {
    auto at = text.find(secret.substr(i, piece));
    if (at != std::string::npos) return at;
  }
  return std::nullopt;
}

// A full run: start-up, queries of every kind, orders on every market, a failing request,
// streams, then the window closes and vexil ends. Nothing of the credentials may show.
TEST(Credentials, NeverInStandardOutputOrTheLog) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 20;
  ExsimProcess sim(opts);
  const std::string apikey = sim.configValue("apikey");
  const std::string secret = sim.configValue("secretkey");
  ASSERT_GE(apikey.size(), 16u);
  ASSERT_GE(secret.size(), 40u);
  TerminalStandin terminal;
  VexilProcess vexil(sim.dir());
  ASSERT_TRUE(vexil.waitForOutput("timezone info =", 30s)) << vexil.stdoutText();
  ASSERT_TRUE(terminal.waitForVexil(30s)) << vexil.stdoutText();
  for (const char* c :
       {"KLINE,S,BTCUSDT,1m,5", "PRICE,S_BTCUSDT.F_BTCUSDT", "PAIRS",
        "FILTER,S_BTCUSDT.D_BTCUSD_PERP", "WALLET,x", "SPOTACT", "MARGINACT", "ISOMARGINACT",
        "FUTUREACT", "DELEVERYACT", "SPOT2BNBDUST,DOGE", "CROSSMARGIN2SPOTDUST,USDT,1",
        "WSPRICE,S_ETHUSDT", "WSKLINE,S_BTCUSDT.1s", "SPOTPING", "FUTUREPING", "DELEVERYPING"}) {
    terminal.sendCommand(c);
  }
  terminal.queueOrderBatch(
      "CTP#Order=S,BTCUSDT,KD,0.001,1,a%CM,BTCUSDT,KD,0.001,2,b%F,BTCUSDT,KK,0.01,3,c%"
      "D,BTCUSD_PERP,KD,1,4,d%S,BTCUSDT,PD,999999,5,e");
  ASSERT_TRUE(terminal.waitForPrefix("CTP#orderfinished=5,e", 60s));
  // The queries run five a cycle after the batch, each waiting for the exchange; the kline
  // stream is timed from its own opening, not from the batch.
  ASSERT_TRUE(terminal.waitForPrefix("CTP#MSG=Websocket KLINE successfully", 120s))
      << vexil.stdoutText();
  ASSERT_TRUE(vexil.waitForOutput("订阅ws kline 成功S_BTCUSDT", 60s)) << vexil.stdoutText();
  // A one-second kline closes every second.
  ASSERT_TRUE(terminal.waitForPrefix("CTP#KLINE=;S_BTCUSDT,0,", 30s)) << vexil.stdoutText();
  ASSERT_TRUE(terminal.waitForPrefix("CTP#DeleveryAccount=", 60s));
  // The exchange refuses a signature: its error text goes to the log and the terminal.
  sim.control("POST", "/_sim/fault",
              R"({"path":"/api/v3/account","count":1,"action":"respond","status":400,)"
              R"("body":"{\"code\":-1022,\"msg\":\"Signature for this request is not valid.\"}"})");
  const size_t from = terminal.messages().size();
  terminal.sendCommand("SPOTACT");
  ASSERT_TRUE(terminal.waitForPrefix("CTP#MSG=error in getspotaccount", 30s, from));

  // The window closes; vexil waits for its number and ends.
  auto vexilWindow = desktop::openDesktop();
  auto h = vexilWindow->findWindow("vexil_title");
  ASSERT_NE(h, 0u);
  vexilWindow->closeWindow(h);
  vexil.writeStdin("7\n");
  auto status = vexil.waitExit(30s);
  ASSERT_TRUE(status);
  // Under AddressSanitizer a leak found at this normal end makes the status non-zero.
  EXPECT_EQ(*status, 0) << vexil.stderrText();

  const std::string out = vexil.stdoutText() + vexil.stderrText();
  const std::string log = testsupport::readFile(sim.dir() + "/debug.log");
  ASSERT_NE(log.find("order cmd from host is:"), std::string::npos);
  for (const auto& [name, text] : {std::pair{"standard output", out}, {"debug.log", log}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text.find(apikey), std::string::npos);
    // Any 12 consecutive characters of the key body count as a leak.
    auto at = leakedPiece(text, secret, 12);
    EXPECT_FALSE(at) << "part of the secret at " << *at;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
  // What the terminal received carries no credentials either.
  for (const auto& m : terminal.messages()) {
    EXPECT_EQ(m.find(apikey), std::string::npos) << m.substr(0, 200);
    EXPECT_FALSE(leakedPiece(m, secret, 12)) << m.substr(0, 200);
  }
}

// vexil --check prints what it found about the keys and the exchange's refusals, never the
// keys themselves: neither when all is well, nor when the exchange refuses them, nor when the
// private key cannot be read.
TEST(Credentials, NeverInTheCheckOutput) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 20;
  ExsimProcess sim(opts);
  const std::string apikey = sim.configValue("apikey");
  const std::string secret = sim.configValue("secretkey");
  ASSERT_GE(secret.size(), 40u);
  // The same account with a private key that does not parse (its body reversed).
  const std::string mangled(secret.rbegin(), secret.rend());
  const testsupport::TempDir mangledDirScope("vexil-check-mangled");
  const std::string mangledDir = mangledDirScope.path();
  std::string config = testsupport::readFile(sim.dir() + "/config.ini");
  config.replace(config.find(secret), secret.size(), mangled);
  std::ofstream(mangledDir + "/config.ini") << config;
  std::filesystem::copy_file(sim.caFile(), mangledDir + "/sim-ca.pem");

  struct Case {
    const char* name;
    std::string dir;
    const char* refuse;
    const char* expect;  // shows the row of interest was printed
  };
  for (const Case& c :
       {Case{"all well", sim.dir(), "{}", "signed read accepted"},
        Case{"unknown key", sim.dir(), R"({"key":"unknown-key"})", "-2015"},
        Case{"bad signature", sim.dir(), R"({"key":"bad-signature"})", "-1022"},
        Case{"unreadable key", mangledDir, "{}", "cannot read the PKCS#8 private key"}}) {
    SCOPED_TRACE(c.name);
    sim.control("POST", "/_sim/refuse", c.refuse);
    VexilProcess vexil(c.dir, {}, {"--check"});
    ASSERT_TRUE(vexil.waitExit(180s));
    const std::string printed = vexil.stdoutText() + vexil.stderrText();
    // As printed, and with wrapped texts joined again (a key cut at a line end shows whole).
    const std::string out = testsupport::joinedCheckTable(printed);
    ASSERT_NE(out.find(c.expect), std::string::npos) << printed;
    for (const std::string* text : {&printed, &out}) {
      EXPECT_EQ(text->find(apikey), std::string::npos);
      for (const std::string* key : {&secret, &mangled}) {
        auto at = leakedPiece(*text, *key, 12);
        EXPECT_FALSE(at) << "part of a secret at " << *at;
      }
      EXPECT_EQ(text->find("PRIVATE KEY"), std::string::npos);
    }
  }
}

// A local exchange whose certificate no trusted authority signed is refused: nothing
// reaches its API, and vexil ends at the server time request.
TEST(Tls, ExchangeWithAnUntrustedCertificateIsRefused) {
  ScopedDesktop desk;
  ExsimProcess sim;
  // Same endpoints, without the simulator's own authority.
  std::string config = testsupport::readFile(sim.dir() + "/config.ini");
  config = std::regex_replace(config, std::regex("\nca_file *=[^\n]*"), "");
  const testsupport::TempDir work("vexil-untrusted");
  const std::string& dir = work.path();
  std::ofstream(dir + "/config.ini") << config;
  TerminalStandin terminal;
  VexilProcess vexil(dir);
  auto status = vexil.waitExit(60s);
  ASSERT_TRUE(status) << vexil.stdoutText();
  EXPECT_NE(*status, 0);
  const std::string out = vexil.stdoutText();
  EXPECT_NE(out.find("error,"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("SSL|certificate", std::regex::icase))) << out;
  // The terminal got the login notice but no weight: no answer was ever accepted.
  EXPECT_TRUE(terminal.waitForPrefix("CTP#MSG=币安登录成功！", 10s));
  for (const auto& m : terminal.messages()) EXPECT_NE(m.rfind("CTP#WEIGHTUSED=", 0), 0u) << m;
  EXPECT_EQ(sim.journal(), "[]");
}

// A desktop folder that others may enter is no boundary: vexil makes no window there.
TEST(DesktopFolder, LoosePermissionsAreRefused) {
  ExsimProcess sim;
  for (mode_t mode : {0755, 0770, 0701, 0707}) {
    SCOPED_TRACE(mode);
    const testsupport::TempDir loose("qexd-loose");
    const std::string& folder = loose.path();
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    VexilProcess vexil(sim.dir(), {{"QEX_DESKTOP", folder}});
    auto status = vexil.waitExit(60s);
    ASSERT_TRUE(status) << vexil.stdoutText();
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(vexil.stderrText().find("注册窗口类失败") != std::string::npos ||
                vexil.stderrText().find("创建窗口失败") != std::string::npos)
        << vexil.stderrText();
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      EXPECT_NE(e.path().extension(), ".win") << e.path();
    }
  }
}

// A window accepts connections only from its own user. Needs root to become another user.
TEST(DesktopPeer, ConnectionOfAnotherUserIsClosedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ScopedDesktop scope;
  std::atomic<int> handled{0};
  auto desk = desktop::openDesktop();
  std::promise<desktop::Handle> made;
  std::thread loop([&] {
    auto proc = [&](desktop::Handle h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
      if (msg == desktop::kWmCopyData) return ++handled;
      if (msg == desktop::kWmDestroy) {
        desk->postQuitMessage(0);
        return 0;
      }
      return desk->defWindowProc(h, msg, w, l);
    };
    (void)desk->registerClass("peer", proc);
    auto h = desk->createWindow("peer", "Quillmarsh_InfoWindow", 400, 300);
    made.set_value(h.ok() ? *h : 0);
    if (h.ok()) desk->runMessageLoop();
  });
  const desktop::Handle hwnd = made.get_future().get();
  ASSERT_NE(hwnd, 0u);
  // Let the other user reach the socket itself; only the peer check stands in the way.
  const std::string path = scope.path() + "/" + desktop::windowFileName("Quillmarsh_InfoWindow");
  ASSERT_EQ(::chmod(scope.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    unsigned char frame[24 + 4] = {74};
    frame[20] = 4;
    std::memcpy(frame + 24, "hey", 4);
    (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    unsigned char buf[16];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(r <= 0 ? 0 : 12);  // 0: closed without the window id or any answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: no connection, "
                                       "12: the window answered";
  EXPECT_EQ(handled.load(), 0);
  ASSERT_EQ(::chmod(scope.path().c_str(), 0700), 0);
  // The same user is still served.
  auto mine = desktop::openDesktop();
  auto h = mine->findWindow("Quillmarsh_InfoWindow");
  ASSERT_NE(h, 0u);
  auto r = mine->sendCopyData(h, 0, 0, "ok", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(handled.load(), 1);
  mine->closeWindow(hwnd);
  loop.join();
}

}  // namespace

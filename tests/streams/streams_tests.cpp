// Stream operations against a WebSocket server inside the test: which streams open, what
// reaches the terminal, and how a stream ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_address.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/support/refusing_port.h"
#include "tests/support/send_capture.h"
#include "tests/support/stream_events.h"
#include "tests/support/stream_forms.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;

namespace {

using testsupport::kline;
using testsupport::trade;
using testsupport::waitUntil;
constexpr auto kSettle = 10s;  // how long a stream may take to open, end or deliver
constexpr auto kPoll = 5ms;

// Runs at both connection forms (stream_forms.h).
class StreamsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    state->perConnection = GetParam();
    ctx->endpoints.spotStream = server.base("/spot");
    ctx->endpoints.futuresStream = server.base("/futures");
    ctx->endpoints.deliveryStream = server.base("/delivery");
    ctx->endpoints.caFile.clear();
    ctx->timezone_offset = 0;
  }
  void TearDown() override {
    server.shutdown();
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll))
        << "stream tasks still running";
    streams::setKeepAliveInterval(*state, 600s);
  }

  bool shared() const { return GetParam() > 1; }
  // Connections that carry a stream asked for n times: on shared connections the exchange
  // carries it once for all of them.
  int carried(int n) const { return shared() ? 1 : n; }
  // The per-form text of an event the stream cannot read: on a shared connection the event
  // must still be JSON for the exchange's wrapping to name its stream.
  std::string unreadable(const std::string& alone, const std::string& onShared) const {
    return shared() ? onShared : alone;
  }

  WsTestServer server;
  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<qex::streams::StreamState> state = std::make_shared<qex::streams::StreamState>();
  SendCapture sent{*ctx};
};

INSTANTIATE_TEST_SUITE_P(Forms, StreamsTest, testsupport::kStreamForms,
                         testsupport::streamFormName);

// --- events -------------------------------------------------------------------------------

TEST(StreamEvents, PriceTextIsTakenVerbatim) {
  auto p = streams::parsePriceEvent(trade("BTCUSDT", "43250.01000000"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->price, "43250.01000000");
  EXPECT_EQ(p->otherEvent, "");
}

// A message of another event kind is no error: its kind is reported and nothing else read.
// Without "e" a message is still read as the stream's event.
TEST(StreamEvents, OtherEventKindsAreNamed) {
  const std::string shutdown = R"({"e":"serverShutdown","E":1770123456789})";
  auto p = streams::parsePriceEvent(shutdown);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->otherEvent, "serverShutdown");
  auto k = streams::parseKlineEvent(shutdown);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->otherEvent, "serverShutdown");
  auto tradeOnKlines = streams::parseKlineEvent(trade("BTCUSDT", "1.0"));
  ASSERT_TRUE(tradeOnKlines.ok()) << tradeOnKlines.error();
  EXPECT_EQ(tradeOnKlines->otherEvent, "aggTrade");
  auto bare = streams::parsePriceEvent(R"({"p":"2.5"})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->price, "2.5");
}

TEST(StreamEvents, UnusableMessagesAreErrors) {
  for (const char* bad : {"", "{not json", R"({"e":"aggTrade","p":"1.0")", R"({"e":"aggTrade"})",
                          R"({"p":1.5})", "[1,2]"}) {
    EXPECT_FALSE(streams::parsePriceEvent(bad).ok()) << bad;
  }
  for (const char* bad :
       {"{}", R"({"k":{"T":"1","o":"1","h":"1","l":"1","c":"1","v":"1","x":true}})",
        R"({"k":{"T":1,"o":"1","h":"1","l":"1","c":"1","v":"1"}})",
        R"({"k":{"T":1,"o":1,"h":"1","l":"1","c":"1","v":"1","x":true}})"}) {
    EXPECT_FALSE(streams::parseKlineEvent(bad).ok()) << bad;
  }
}

TEST(StreamEvents, KlineFields) {
  auto k = streams::parseKlineEvent(kline(59999, true));
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->closeTimeMs, 59999);
  EXPECT_EQ(k->open, "100.10");
  EXPECT_EQ(k->high, "102.00");
  EXPECT_EQ(k->low, "99.50");
  EXPECT_EQ(k->close, "101.30");
  EXPECT_EQ(k->volume, "12.5");
  EXPECT_TRUE(k->final);
}

// The decimal texts go into the terminal's ","/";"-separated records: a text that is not a
// decimal number fails the message (the error handler reports it, the stream reads on).
TEST(StreamEvents, DecimalTextsThatAreNotNumbersFailTheMessage) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"43250.01000000", true},
      {"0", true},
      {"-1.5", true},
      {"7", true},
      {"1;CM_FAKE,999", false},
      {"1,2", false},
      {"", false},
      {"1.", false},
      {".5", false},
      {"1e5", false},
      {"+1", false},
      {" 1", false},
      {"1.2.3", false},
      {"0x10", false},
      {"NaN", false},
      {"1\\u0000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(streams::parsePriceEvent(trade("BTCUSDT", c.text)).ok(), c.ok);
    for (const char* key : {"o", "h", "l", "c", "v"}) {
      std::string k = kline(59999, true);
      const std::string field = std::string("\"") + key + "\":\"";
      const size_t at = k.find(field) + field.size();
      k.replace(at, k.find('"', at) - at, c.text);
      auto parsed = streams::parseKlineEvent(k);
      EXPECT_EQ(parsed.ok(), c.ok) << key;
      if (!c.ok) {
        EXPECT_NE(parsed.error().find(std::string("k.") + key), std::string::npos);
      }
    }
  }
}

// --- names and addresses ------------------------------------------------------------------

// Only the exchange's alphabets may open a stream. Symbols: ASCII letters, digits, "_", "-",
// "." and letters and digits of any script in valid UTF-8; intervals: the ASCII part alone.
// Everything else (blanks, controls, punctuation, symbols, malformed UTF-8) opens nothing.
TEST(StreamNames, OnlyTheExchangesAlphabetPasses) {
  struct Case {
    std::string text;
    bool symbol;    // in the symbol alphabet
    bool interval;  // in the interval alphabet
  } cases[] = {
      {"BTCUSDT", true, true},
      {"btcusd_perp", true, true},
      {"BTC-250627-C", true, true},
      {"1m", true, true},
      {"1M", true, true},
      {"", true, true},
      {"\xe5\xb8\x81\xe5\xae\x89\xe4\xba\xba\xe7\x94\x9fUSDT", true, false},  // 币安人生USDT
      {"\xc3\x9cSDT", true, false},                                           // Ü: a Latin letter
      {"\xd9\xa3USDT", true, false},              // Arabic-Indic digit three
      {"\xce\xb1\xce\xb2\xce\xb3", true, false},  // Greek letters
      {"\xe3\x80\x80USDT", false, false},         // the ideographic space
      {"\xe3\x80\x82USDT", false, false},         // the ideographic full stop
      {"\xf0\x9f\x9a\x80USDT", false, false},     // an emoji
      {"\xe2\x80\x8bUSDT", false, false},         // a zero-width space
      {"\xc2\xa0USDT", false, false},             // a no-break space
      {"\xe5\xb8USDT", false, false},             // a cut sequence
      {"\xc0\xafUSDT", false, false},             // an overlong "/"
      {"\xed\xa0\x80USDT", false, false},         // a surrogate
      {"\xff", false, false},
      {"E\r\nX-Injected: yes\r\n\r\nGET /x", false, false},
      {"ETH USDT", false, false},
      {"1\tm", false, false},
      {"BTC/USDT", false, false},
      {"BTC?x=1", false, false},
      {"BTC#", false, false},
      {"BTC%20", false, false},
      {"BTC@aggTrade", false, false},
      {std::string("BTC\0X", 5), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qex::visibleText(c.text));
    EXPECT_EQ(streams::inSymbolAlphabet(c.text), c.symbol);
    EXPECT_EQ(streams::inIntervalAlphabet(c.text), c.interval);
    EXPECT_EQ(streams::streamNameFault(c.text, "1m").empty(), c.symbol);
    EXPECT_EQ(streams::streamNameFault("BTCUSDT", c.text).empty(), c.interval);
  }
  EXPECT_EQ(streams::streamNameFault("A B", "1m"),
            R"(the symbol may hold only letters and digits (of any script), "_", "-" and ".")");
  EXPECT_EQ(streams::streamNameFault("AB", "1 m"),
            R"(the interval may hold only letters, digits, "_", "-" and ".")");
}

// In an address the name is percent-encoded byte by byte outside [A-Za-z0-9_.~-] ("@" kept);
// only ASCII letters are lowered in the name, so other scripts reach the exchange as listed.
TEST(StreamNames, NamesInAddressesArePercentEncoded) {
  struct Case {
    std::string name;
    std::string encoded;
  } cases[] = {
      {"btcusdt@aggTrade", "btcusdt@aggTrade"},
      {"btcusd_perp@kline_1M", "btcusd_perp@kline_1M"},
      {"a.b~c-d", "a.b~c-d"},
      {streams::aggTradeStreamName("\xe5\xb8\x81\xe5\xae\x89\xe4\xba\xba\xe7\x94\x9fUSDT"),
       "%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9Fusdt@aggTrade"},
      {streams::klineStreamName("\xc3\x9cSDT", "1m"), "%C3%9Csdt@kline_1m"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qex::visibleText(c.name));
    EXPECT_EQ(streams::encodeStreamName(c.name), c.encoded);
  }
  qex::exchange::Endpoints endpoints;
  endpoints.spotStream = "wss://127.0.0.1:9/spot/";
  EXPECT_EQ(
      streams::streamUrl(endpoints, qex::Family::Spot, streams::aggTradeStreamName("\xc3\x9cSDT")),
      "wss://127.0.0.1:9/spot/ws/%C3%9Csdt@aggTrade");
}

// --- addresses and proxies ----------------------------------------------------------------

TEST(StreamAddress, BasesWithPrefixesAndDefaults) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"wss://stream.binance.com:9443/ws/btcusdt@aggTrade", true, "stream.binance.com", "9443",
       "/ws/btcusdt@aggTrade"},
      {"wss://fstream.binance.com/ws/x", true, "fstream.binance.com", "443", "/ws/x"},
      {"ws://127.0.0.1:8080/spot/ws/x", false, "127.0.0.1", "8080", "/spot/ws/x"},
      {"wss://[::1]:9000/ws/x", true, "::1", "9000", "/ws/x"},
      {"ws://localhost", false, "localhost", "80", "/"},
      // As libcurl reads an address: schemes in any case, IPv6 literals with their default
      // port, a query without a path, dot segments and fragments.
      {"WSS://Stream.Example/ws/x", true, "Stream.Example", "443", "/ws/x"},
      {"wss://[2001:db8::1]/ws/x", true, "2001:db8::1", "443", "/ws/x"},
      {"ws://[::1]", false, "::1", "80", "/"},
      {"wss://h?streams=a@b/c@d", true, "h", "443", "/?streams=a@b/c@d"},
      {"wss://h/ws/../stream?streams=a", true, "h", "443", "/stream?streams=a"},
      {"wss://h/ws/x#part", true, "h", "443", "/ws/x"},
      {"https://h:8443/ws/%E5%B8%81@aggTrade", true, "h", "8443", "/ws/%E5%B8%81@aggTrade"},
  };
  for (const auto& c : cases) {
    auto a = streams::parseStreamAddress(c.url);
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error();
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
  for (const char* bad :
       {"ftp://x/ws", "stream.binance.com/ws", "wss://:443/ws", "wss://h:99999/", "wss://user@h/ws",
        "wss://h/ws/e\r\nX-Injected: yes", "wss://h/ws/a b", "wss://h/ws/a\tb", "wss://h/ws/\x7f",
        "wss://h:0/ws", "wss://[::1/ws", "wss://h/ws/\xc3\x9c", "wss://[fe80::1%25eth0]/ws",
        "wss://u%40x:p@h/ws"}) {
    EXPECT_FALSE(streams::parseStreamAddress(bad).ok()) << bad;
  }
  // User information is refused without being shown.
  const auto withSecret = streams::parseStreamAddress("wss://user:s3cr3t@h/ws/x");
  ASSERT_FALSE(withSecret.ok());
  EXPECT_EQ(withSecret.error().find("s3cr3t"), std::string::npos) << withSecret.error();
  qex::exchange::Endpoints endpoints;
  endpoints.spotStream = "wss://127.0.0.1:8443/spot/";
  EXPECT_EQ(streams::streamUrl(endpoints, qex::Family::Spot, "btcusdt@aggTrade"),
            "wss://127.0.0.1:8443/spot/ws/btcusdt@aggTrade");
}

// The full production address of a price and a kline stream of every family, as the exchange
// serves them today: when the exchange moves a stream, its row here moves with it. USD-M
// market streams are routed under /market; the bare fstream root delivers no trade or kline.
TEST(StreamAddress, ProductionAddressesOfEveryFamily) {
  struct Row {
    qex::Family family;
    std::string price, kline;
  } rows[] = {
      {qex::Family::Spot, "wss://stream.binance.com:9443/ws/btcusdt@aggTrade",
       "wss://stream.binance.com:9443/ws/btcusdt@kline_1m"},
      {qex::Family::Futures, "wss://fstream.binance.com/market/ws/btcusdt@aggTrade",
       "wss://fstream.binance.com/market/ws/btcusdt@kline_1m"},
      {qex::Family::Delivery, "wss://dstream.binance.com/ws/btcusd_perp@aggTrade",
       "wss://dstream.binance.com/ws/btcusd_perp@kline_1m"},
  };
  const qex::exchange::Endpoints production;
  for (const Row& row : rows) {
    const std::string symbol = row.family == qex::Family::Delivery ? "BTCUSD_PERP" : "BTCUSDT";
    EXPECT_EQ(streams::streamUrl(production, row.family, streams::aggTradeStreamName(symbol)),
              row.price);
    EXPECT_EQ(streams::streamUrl(production, row.family, streams::klineStreamName(symbol, "1m")),
              row.kline);
  }
}

TEST(StreamProxy, EnvironmentChoosesTheTunnel) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tls;
    std::string host;
    std::string want;  // "host:port|credentials", "" for a direct connection, "!" for an error
  } cases[] = {
      {{}, true, "stream.binance.com", ""},
      {{{"https_proxy", "http://proxy:3128"}}, true, "stream.binance.com", "proxy:3128|"},
      {{{"HTTPS_PROXY", "proxy:8080"}}, true, "stream.binance.com", "proxy:8080|"},
      // Read as libcurl reads it for REST: no port is 1080, credentials are percent-decoded,
      // IPv6 literals lose their brackets.
      {{{"https_proxy", "http://u:p@proxy"}}, true, "h.example", "proxy:1080|u:p"},
      {{{"https_proxy", "proxy"}}, true, "h.example", "proxy:1080|"},
      {{{"https_proxy", "http://u%40corp:p%3A%25w@proxy:3128/"}},
       true,
       "h.example",
       "proxy:3128|u@corp:p:%w"},
      {{{"https_proxy", "http://user@proxy:3128"}}, true, "h.example", "proxy:3128|user:"},
      {{{"https_proxy", "http://[2001:db8::2]:3128"}}, true, "h.example", "2001:db8::2:3128|"},
      {{{"https_proxy", "HTTP://Proxy:3128"}}, true, "h.example", "Proxy:3128|"},
      {{{"https_proxy", "http://proxy:99999"}}, true, "h.example", "!"},
      {{{"https_proxy", "http://proxy:1"}}, false, "h.example", ""},
      {{{"http_proxy", "http://proxy:2"}}, false, "h.example", "proxy:2|"},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "*"}}, true, "h.example", ""},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "foo, .binance.com"}},
       true,
       "stream.binance.com",
       ""},
      {{{"https_proxy", "http://proxy:1"}, {"NO_PROXY", "binance.com"}},
       true,
       "stream.binance.com",
       ""},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "ance.com"}},
       true,
       "stream.binance.com",
       "proxy:1|"},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "127.0.0.1"}}, true, "127.0.0.1", ""},
      // The loopback never goes through a proxy, as with REST.
      {{{"HTTPS_PROXY", "http://proxy:1"}}, true, "127.0.0.1", ""},
      {{{"https_proxy", "http://proxy:1"}}, true, "localhost", ""},
      {{{"ALL_PROXY", "http://proxy:1"}}, true, "::1", ""},
      {{{"http_proxy", "http://proxy:1"}, {"no_proxy", "example.com"}}, false, "127.0.0.1", ""},
      // Addresses and networks, names in any case and with trailing dots, as libcurl reads them.
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "10.0.0.0/8"}}, true, "10.1.2.3", ""},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "10.0.0.0/8"}},
       true,
       "11.1.2.3",
       "proxy:1|"},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "fd00::/8"}}, true, "fd12::1", ""},
      {{{"https_proxy", "http://proxy:1"}, {"no_proxy", "Binance.COM."}},
       true,
       "stream.binance.com",
       ""},
      {{{"https_proxy", "http://proxy:1"}, {"NO_PROXY", "localhost"}},
       true,
       "10.0.0.1",
       "proxy:1|"},
      {{{"https_proxy", "socks5://proxy:1"}}, true, "h.example", "!"},
      {{{"https_proxy", "http://:1"}}, true, "h.example", "!"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto p = streams::proxyFromEnvironment(c.tls, c.host, "443", env);
    std::string got;
    if (!p.ok()) {
      got = "!";
    } else if (p->has_value()) {
      got = (*p)->host + ":" + (*p)->port + "|" + (*p)->credentials;
    }
    EXPECT_EQ(got, c.want) << c.host << " tls=" << c.tls;
  }
  // A proxy address that cannot be used is refused without showing its credentials.
  for (const char* setting :
       {"socks5://u:s3cr3t@proxy:1", "http://u:s3cr3t@proxy:0", "http://u:s3cr3t@[::1:3128"}) {
    auto env = [&](const char* name) -> const char* {
      return std::string(name) == "https_proxy" ? setting : nullptr;
    };
    auto p = streams::proxyFromEnvironment(true, "h.example", "443", env);
    ASSERT_FALSE(p.ok()) << setting;
    EXPECT_EQ(p.error().find("s3cr3t"), std::string::npos) << p.error();
  }
}

// --- price streams ------------------------------------------------------------------------

TEST_P(StreamsTest, SpotTagsShareOneStreamAndOneMessage) {
  EXPECT_EQ(qex::wsprice(*ctx, *state, "S_BTCUSDT;CM_BTCUSDT;;IM_BTCUSDT;S_;X_BTCUSDT"),
            "CTP#MSG=Websocket Price successfully");
  const std::string path = "/spot/ws/btcusdt@aggTrade";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  server.sendText(path, trade("BTCUSDT", "43250.01"));
  EXPECT_TRUE(
      sent.waitCount("CTPPRICE=S_BTCUSDT,43250.01;CM_BTCUSDT,43250.01;IM_BTCUSDT,43250.01", 1));
  EXPECT_EQ(server.opened(), std::vector<std::string>{path});
}

// Each element is a subscription of its own; on shared connections the two share the stream.
TEST_P(StreamsTest, RepeatedFuturesElementOpensTwoStreams) {
  qex::wsprice(*ctx, *state, "F_BTCUSDT;F_BTCUSDT;D_BTCUSD_PERP;S_ethusdt;CM_ETHUSDT");
  ASSERT_TRUE(server.waitOpen("/futures/ws/btcusdt@aggTrade", carried(2), 10s));
  ASSERT_TRUE(server.waitOpen("/delivery/ws/btcusd_perp@aggTrade", 1, 10s));
  // Symbols are compared whole and as written: ethusdt and ETHUSDT are two spot streams.
  ASSERT_TRUE(server.waitOpen("/spot/ws/ethusdt@aggTrade", carried(2), 10s));
  server.sendText("/futures/ws/btcusdt@aggTrade", trade("BTCUSDT", "43000.5"));
  server.sendText("/delivery/ws/btcusd_perp@aggTrade", trade("BTCUSD_PERP", "42990.1"));
  server.sendText("/spot/ws/ethusdt@aggTrade", trade("ETHUSDT", "2200.00"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_BTCUSDT,43000.5", 2));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=D_BTCUSD_PERP,42990.1", 1));
  EXPECT_TRUE(
      sent.waitCount("CTPPRICE=S_ethusdt,2200.00;CM_ethusdt,2200.00;IM_ethusdt,2200.00", 1));
  EXPECT_TRUE(
      sent.waitCount("CTPPRICE=S_ETHUSDT,2200.00;CM_ETHUSDT,2200.00;IM_ETHUSDT,2200.00", 1));
}

TEST_P(StreamsTest, MalformedMessageIsReportedAndReadingGoesOn) {
  qex::wsprice(*ctx, *state, "S_BNBUSDT");
  const std::string path = "/spot/ws/bnbusdt@aggTrade";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  server.sendText(path, unreadable("{\"e\":\"aggTrade\",\"p\":", R"({"e":"aggTrade","p":1.5})"));
  server.sendText(path, trade("BNBUSDT", "301.5"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_BNBUSDT,301.5;CM_BNBUSDT,301.5;IM_BNBUSDT,301.5", 1));
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=BNBUSDT"), 1u);
  EXPECT_EQ(server.openCount(path), 1);
}

TEST_P(StreamsTest, ClosedOrOversizeStreamReportsOnceAndEnds) {
  qex::wsprice(*ctx, *state, "F_ETHUSDT;D_ETHUSD_PERP");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@aggTrade", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/delivery/ws/ethusd_perp@aggTrade", 1, 10s));
  const int before = streams::runningTasks(*state);
  server.close("/futures/ws/ethusdt@aggTrade");
  server.sendText("/delivery/ws/ethusd_perp@aggTrade",
                  std::string(streams::kMaxMessageBytes + 1, 'x'));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=ETHUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_DELEVERY_PRICE_RE=ETHUSD_PERP", 1));
  EXPECT_TRUE(
      waitUntil([&] { return streams::runningTasks(*state) == before - 2; }, kSettle, kPoll));
  EXPECT_TRUE(waitUntil([&] { return server.openCount("/delivery/ws/ethusd_perp@aggTrade") == 0; },
                        kSettle, kPoll));
  EXPECT_EQ(sent.count("CTP#WS_FUTURE_PRICE_RE=ETHUSDT"), 1u);
  EXPECT_EQ(sent.count("CTP#WS_DELEVERY_PRICE_RE=ETHUSD_PERP"), 1u);
}

TEST_P(StreamsTest, MessageAtTheLimitIsStillRead) {
  qex::wsprice(*ctx, *state, "S_LTCUSDT");
  const std::string path = "/spot/ws/ltcusdt@aggTrade";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  std::string big = trade("LTCUSDT", "70.1");
  // The whole message is at the limit, the wrapping of a shared connection included.
  const size_t wrapping = shared() ? WsTestServer::wrapped(path, "").size() : 0;
  big.insert(1, "\"pad\":\"" +
                    std::string(streams::kMaxMessageBytes - wrapping - big.size() - 9, 'y') +
                    "\",");
  ASSERT_EQ(big.size() + wrapping, streams::kMaxMessageBytes);
  server.sendText(path, big);
  server.sendText(path, trade("LTCUSDT", "70.2"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_LTCUSDT,70.2;CM_LTCUSDT,70.2;IM_LTCUSDT,70.2", 1));
  EXPECT_EQ(sent.count("CTPPRICE=S_LTCUSDT,70.1;CM_LTCUSDT,70.1;IM_LTCUSDT,70.1"), 1u);
  EXPECT_EQ(sent.countPrefix("CTP#WS_SPOT_PRICE_RE="), 0u);
}

TEST_P(StreamsTest, RefusedOpeningIsReportedToTheTerminalOnce) {
  server.refuse("/spot/ws/btcusdt@aggTrade");
  server.refuse("/futures/ws/btcusdt@aggTrade");
  server.refuse("/spot/ws/btcusdt@kline_1m");
  server.refuse("/delivery/ws/btcusd_perp@kline_1h");
  EXPECT_EQ(qex::wsprice(*ctx, *state, "IM_BTCUSDT;F_BTCUSDT"),
            "CTP#MSG=Websocket Price successfully");
  EXPECT_EQ(qex::wsklines(*ctx, *state, "S_BTCUSDT.1m;D_BTCUSD_PERP.1h"),
            "CTP#MSG=Websocket KLINE successfully");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=BTCUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=BTCUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=BTCUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_DELEVERY_KLINE_RE=BTCUSD_PERP", 1));
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  EXPECT_EQ(sent.all().size(), 4u);
}

TEST_P(StreamsTest, UnreachableExchangeIsAnOpeningFailure) {
  const testsupport::RefusingPort closed;
  ctx->endpoints.futuresStream = closed.url("ws") + "/futures";
  qex::wsprice(*ctx, *state, "F_BTCUSDT");
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=BTCUSDT", 1));
}

// Streams follow the proxy rules of REST: a stream to the loopback goes direct whatever proxy
// the environment names (here one that would refuse every tunnel).
TEST_P(StreamsTest, LoopbackStreamsGoDirectWithAProxySet) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  qex::wsprice(*ctx, *state, "S_BTCUSDT");
  EXPECT_TRUE(server.waitOpen("/spot/ws/btcusdt@aggTrade", 1, 10s));
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

// The opening's limit covers name resolution: a resolver that never answers ends the opening
// at the limit, with a failure that says so.
TEST(StreamOpening, ResolverThatNeverAnswersEndsAtTheLimit) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  streams::OpenOptions options;
  options.limit = 300ms;
  options.resolve = [released](const std::string&,
                               const std::string&) -> qex::Result<std::vector<std::string>> {
    released.wait();
    return qex::fail("released");
  };
  const auto start = std::chrono::steady_clock::now();
  auto conn = streams::StreamConnection::open("ws://exchange.invalid/ws/btcusdt@aggTrade", options);
  const auto took = std::chrono::steady_clock::now() - start;
  release->set_value();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "opening the stream timed out after 300 ms (resolve)");
  // Without the limit the opening would wait for ever; any slowness of the machine stays far
  // below this.
  EXPECT_LT(took, 30s);
}

// An element whose symbol or interval holds a character outside the exchange's alphabet opens
// nothing and reports nothing to the terminal; the other elements of the command go on.
TEST_P(StreamsTest, ElementsOutsideTheAlphabetOpenNothingAndTheOthersGoOn) {
  EXPECT_EQ(qex::wsprice(*ctx, *state,
                         "F_E\r\nX-Injected: yes\r\n\r\nGET /x;S_ETH USDT;CM_BTC/USDT;"
                         "D_BTCUSD_PERP\t;F_ETHUSDT;S_ETH USDT;IM_ETHUSDT"),
            "CTP#MSG=Websocket Price successfully");
  EXPECT_EQ(qex::wsklines(*ctx, *state,
                          "S_BTCUSDT.1 m;F_BTC USDT.1m;D_X\nY.1h;S_BTCUSDT.1m;F_ETHUSDT.1\tm"),
            "CTP#MSG=Websocket KLINE successfully");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@aggTrade", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/spot/ws/ethusdt@aggTrade", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/spot/ws/btcusdt@kline_1m", 1, 10s));
  // Shared: the two spot streams of the two commands go on one connection.
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == (shared() ? 2 : 3); },
                        kSettle, kPoll));
  auto opened = server.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened,
            (std::vector<std::string>{"/futures/ws/ethusdt@aggTrade", "/spot/ws/btcusdt@kline_1m",
                                      "/spot/ws/ethusdt@aggTrade"}));
  // A refused element claims no spot symbol: "S_ETH USDT" did not keep IM_ETHUSDT out, and
  // S_BTCUSDT.1m opened after the refused S_BTCUSDT.1 m.
  EXPECT_EQ(sent.all(), std::vector<std::string>{});
}

// An element with an empty interval ("S_X.") is an element like any other: it claims its spot
// symbol, and its stream, which the exchange refuses, is reported. Without "." nothing opens.
TEST_P(StreamsTest, EmptyIntervalElementsOpenTheirStream) {
  server.refuse("/spot/ws/ltcusdt@kline_");
  qex::wsklines(*ctx, *state, "S_LTCUSDT.;S_LTCUSDT.1m;IM_XRPUSDT;F_ETHUSDT.");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@kline_", 1, 10s));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=LTCUSDT", 1));
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 1; }, kSettle, kPoll));
  EXPECT_EQ(server.opened(), std::vector<std::string>{"/futures/ws/ethusdt@kline_"});
  EXPECT_EQ(sent.all(), std::vector<std::string>{"CTP#WS_SPOT_KLINE_RE=LTCUSDT"});
}

TEST_P(StreamsTest, PingsAreAnsweredWithTheirData) {
  qex::wsprice(*ctx, *state, "S_ETHUSDT");
  const std::string path = "/spot/ws/ethusdt@aggTrade";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  server.ping(path, "keepalive-1700000000123");
  server.ping(path, "");
  EXPECT_TRUE(server.waitPong("keepalive-1700000000123", 10s));
  EXPECT_TRUE(server.waitPong("", 10s));
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

TEST_P(StreamsTest, KeepAliveClosesAStreamWithoutPings) {
  streams::setKeepAliveInterval(*state, 300ms);
  qex::wsprice(*ctx, *state, "F_ETHUSDT");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@aggTrade", 1, 10s));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=ETHUSDT", 1));
  EXPECT_TRUE(waitUntil([&] { return server.openCount("/futures/ws/ethusdt@aggTrade") == 0; },
                        kSettle, kPoll));
}

// The marker: a delivery stream opened later and never pinged, which the keep-alive ends;
// the pinged futures stream, whose check came first, is still open and delivers after it.
TEST_P(StreamsTest, KeepAliveLeavesAPingedStreamOpen) {
  streams::setKeepAliveInterval(*state, 1s);
  qex::wsprice(*ctx, *state, "F_BTCUSDT");
  const std::string path = "/futures/ws/btcusdt@aggTrade";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  qex::wsprice(*ctx, *state, "D_BTCUSD_PERP");
  ASSERT_TRUE(server.waitOpen("/delivery/ws/btcusd_perp@aggTrade", 1, 10s));
  for (int i = 0; sent.count("CTP#WS_DELEVERY_PRICE_RE=BTCUSD_PERP") == 0; ++i) {
    ASSERT_LT(i, 1000) << "the unpinged stream was never ended";
    const std::string payload = "p" + std::to_string(i);
    server.ping(path, payload);
    ASSERT_TRUE(server.waitPong(payload, 10s));
    std::this_thread::sleep_for(50ms);  // pings spread over the keep-alive's checks
  }
  server.sendText(path, trade("BTCUSDT", "43000.5"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_BTCUSDT,43000.5", 1));
  EXPECT_EQ(server.openCount(path), 1);
  EXPECT_EQ(sent.countPrefix("CTP#WS_FUTURE"), 0u);
}

// Each host's streams may go without a ping for three of its ping intervals: on spot (a ping
// every 20 s) a minute, on futures and delivery (every 3 minutes) nine; the check runs every
// minute.
TEST(StreamKeepAlive, DefaultsFollowEachHostsPingInterval) {
  auto ctx = std::make_shared<qex::Context>();
  auto state = std::make_shared<streams::StreamState>();
  struct Case {
    qex::Family family;
    std::chrono::milliseconds silence;
  };
  for (const Case& c : {Case{qex::Family::Spot, 60s}, Case{qex::Family::Futures, 540s},
                        Case{qex::Family::Delivery, 540s}}) {
    const streams::OpenOptions options = streams::streamOptions(*ctx, *state, c.family);
    EXPECT_EQ(options.pingSilenceLimit, c.silence) << qex::familyRow(c.family).name;
    EXPECT_EQ(options.keepAliveCheck, std::chrono::milliseconds(60s));
  }
}

// The same rule with shortened times: a spot stream that hears no ping is closed and reported
// once, while a futures stream, whose host pings less often, stays open over the same span.
TEST_P(StreamsTest, KeepAliveLimitIsEachHostsOwn) {
  streams::setKeepAliveCheck(*state, 100ms);
  streams::setPingSilenceLimit(*state, qex::Family::Spot, 400ms);
  streams::setPingSilenceLimit(*state, qex::Family::Futures, 600s);
  qex::wsprice(*ctx, *state, "S_ETHUSDT;F_ETHUSDT");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@aggTrade", 1, 10s));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=ETHUSDT", 1));
  EXPECT_TRUE(waitUntil([&] { return server.openCount("/spot/ws/ethusdt@aggTrade") == 0; }, kSettle,
                        kPoll));
  // Many checks later, marked by a second spot stream that the checks end as well, the futures
  // stream is still open, unreported, and delivers.
  qex::wsprice(*ctx, *state, "S_BTCUSDT");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=BTCUSDT", 1));
  server.sendText("/futures/ws/ethusdt@aggTrade", trade("ETHUSDT", "2200.5"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_ETHUSDT,2200.5", 1));
  EXPECT_EQ(server.openCount("/futures/ws/ethusdt@aggTrade"), 1);
  EXPECT_EQ(sent.count("CTP#WS_FUTURE_PRICE_RE=ETHUSDT"), 0u);
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=ETHUSDT"), 1u);
}

// --- kline streams ------------------------------------------------------------------------

TEST_P(StreamsTest, OnlyClosedKlinesAreForwardedWithAllSpotTags) {
  ctx->timezone_offset = 3600;
  EXPECT_EQ(qex::wsklines(*ctx, *state, "S_BTCUSDT.1m;CM_BTCUSDT.1m;IM_BTCUSDT.5m;S_BTCUSDT"),
            "CTP#MSG=Websocket KLINE successfully");
  const std::string path = "/spot/ws/btcusdt@kline_1m";
  ASSERT_TRUE(server.waitOpen(path, 1, 10s));
  for (int i = 0; i < 5; ++i) server.sendText(path, kline(59999, false));
  server.sendText(path, kline(59999, true));
  const std::string tail = ",1,3660,100.10,102.00,99.50,101.30,12.5";
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;IM_BTCUSDT" + tail, 1));
  EXPECT_EQ(sent.all(),
            (std::vector<std::string>{"CTP#KLINE=;S_BTCUSDT" + tail, "CTP#KLINE=;CM_BTCUSDT" + tail,
                                      "CTP#KLINE=;IM_BTCUSDT" + tail}));
  EXPECT_EQ(server.opened(), std::vector<std::string>{path});
}

TEST_P(StreamsTest, KlineIntervalsAndMarkets) {
  qex::wsklines(*ctx, *state,
                "F_BTCUSDT.8h;F_BTCUSDT.8h;D_BTCUSD_PERP.1M;S_ETHUSDT.1s;S_BETHUSDT.1d");
  ASSERT_TRUE(server.waitOpen("/futures/ws/btcusdt@kline_8h", carried(2), 10s));
  ASSERT_TRUE(server.waitOpen("/delivery/ws/btcusd_perp@kline_1M", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/spot/ws/ethusdt@kline_1s", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/spot/ws/bethusdt@kline_1d", 1, 10s));
  server.sendText("/futures/ws/btcusdt@kline_8h", kline(1700028799999, true, "8h"));
  server.sendText("/delivery/ws/btcusd_perp@kline_1M", kline(1700028799999, true, "1M"));
  server.sendText("/spot/ws/ethusdt@kline_1s", kline(1700028799999, true, "1s"));
  server.sendText("/spot/ws/bethusdt@kline_1d", kline(1700028799999, true, "1d"));
  const std::string rest = ",1700028800,100.10,102.00,99.50,101.30,12.5";
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;F_BTCUSDT,0" + rest, 2));
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;D_BTCUSD_PERP,43200" + rest, 1));
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;CM_ETHUSDT,0" + rest, 1));
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;IM_BETHUSDT,1440" + rest, 1));
}

// Nothing records subscriptions across commands: a second command naming the same spot
// symbol opens a second subscription (a second stream, or on a shared connection the same
// one), and each closed kline then arrives once per subscription. A stream that has ended is
// never opened again: once its task is gone nothing is left to do it.
TEST_P(StreamsTest, SecondCommandOpensSecondStreamAndAnEndedOneStaysClosed) {
  const std::string prices = "/spot/ws/xrpusdt@aggTrade", klines = "/spot/ws/xrpusdt@kline_1m";
  qex::wsprice(*ctx, *state, "S_XRPUSDT");
  qex::wsprice(*ctx, *state, "IM_XRPUSDT");
  qex::wsklines(*ctx, *state, "S_XRPUSDT.1m");
  qex::wsklines(*ctx, *state, "CM_XRPUSDT.1m");
  ASSERT_TRUE(server.waitOpen(prices, carried(2), 10s));
  ASSERT_TRUE(server.waitOpen(klines, carried(2), 10s));
  server.sendText(klines, kline(59999, true));
  const std::string bar = "CTP#KLINE=;S_XRPUSDT,1,60,100.10,102.00,99.50,101.30,12.5";
  EXPECT_TRUE(sent.waitCount(bar, 2));

  server.close(prices);
  server.close(klines);
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=XRPUSDT", 2));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=XRPUSDT", 2));
  ASSERT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  const auto opened = server.opened();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), prices), carried(2));
  EXPECT_EQ(std::count(opened.begin(), opened.end(), klines), carried(2));
  EXPECT_EQ(sent.count(bar), 2u);
}

TEST_P(StreamsTest, KlineStreamErrors) {
  qex::wsklines(*ctx, *state, "F_ETHUSDT.1h;S_LTCUSDT.1m");
  ASSERT_TRUE(server.waitOpen("/futures/ws/ethusdt@kline_1h", 1, 10s));
  ASSERT_TRUE(server.waitOpen("/spot/ws/ltcusdt@kline_1m", 1, 10s));
  server.sendText("/spot/ws/ltcusdt@kline_1m", unreadable("not a kline", "{}"));
  server.sendText("/spot/ws/ltcusdt@kline_1m", kline(59999, true));
  server.close("/futures/ws/ethusdt@kline_1h");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=LTCUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#KLINE=;IM_LTCUSDT,1,60,100.10,102.00,99.50,101.30,12.5", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTUERE_KLINE_RE=ETHUSDT", 1));
  EXPECT_TRUE(waitUntil([&] { return server.openCount("/futures/ws/ethusdt@kline_1h") == 0; },
                        kSettle, kPoll));
  EXPECT_EQ(sent.count("CTP#WS_FUTUERE_KLINE_RE=ETHUSDT"), 1u);
}

// --- where the texts go -------------------------------------------------------------------

TEST_P(StreamsTest, FailuresOfFuturesStayOffTheSharedLog) {
  const testsupport::TempDir dir("streams-log");
  const auto logPath = dir.file("debug.log");
  qex::log::init(logPath);
  server.refuse("/spot/ws/aaausdt@aggTrade");
  server.refuse("/futures/ws/bbbusdt@aggTrade");
  server.refuse("/spot/ws/cccusdt@kline_1m");
  qex::wsprice(*ctx, *state, "S_AAAUSDT;F_BBBUSDT;Q_X");
  qex::wsklines(*ctx, *state, "S_CCCUSDT.1m");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=AAAUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=BBBUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=CCCUSDT", 1));
  ASSERT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  qex::log::flush();
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find(": wsprice=S_AAAUSDT"), std::string::npos) << log;
  EXPECT_NE(log.find(": wsprice=Q_X"), std::string::npos) << log;
  EXPECT_NE(log.find(": wsklineS_CCCUSDT.1m"), std::string::npos) << log;
  // Spot price failures are logged; futures price and all kline failures go to the console.
  size_t failures = 0;
  for (size_t at = log.find("订阅失败: "); at != std::string::npos;
       at = log.find("订阅失败: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("HTTP 404"), std::string::npos) << log;
  qex::log::init("/dev/null");
}

}  // namespace

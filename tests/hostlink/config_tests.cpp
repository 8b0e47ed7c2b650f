// config.ini reading: the rules Windows editors and real keys need, and the key type a
// secret gets by its length.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "bridge/config/config.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/environment.h"
#include "bridge/streams/stream_address.h"
#include "common/ini_reader.h"
#include "common/text.h"
#include "tests/support/test_keys.h"

namespace qex {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qex-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<VexilConfig> read(const std::string& content) {
    const fs::path file = dir_ / "config.ini";
    std::ofstream(file, std::ios::binary) << content;
    return readConfig(file.string());
  }

  fs::path dir_;
};

using testkeys::rsaBody;

TEST_F(ConfigFile, SecretKeysOfEveryLengthAreReadIntactAndTypedByLength) {
  const std::string rsa2048 = rsaBody(2048), rsa4096 = rsaBody(4096);
  ASSERT_GT(rsa2048.size(), 1500u);
  ASSERT_GT(rsa4096.size(), 3000u);
  struct Case {
    std::string name, secret;
  } cases[] = {
      {"64", std::string(64, 'A')},   {"189", std::string(188, 'B') + "="},
      {"190", std::string(190, 'C')}, {"199", std::string(197, 'D') + "=="},
      {"200", std::string(200, 'E')}, {"rsa2048", rsa2048},
      {"rsa4096", rsa4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = read("[config]\napikey=key-" + c.name + "\nsecretkey=" + c.secret + "\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->apikey, "key-" + c.name);
    EXPECT_EQ(cfg->secretkey, c.secret);
    EXPECT_EQ(exchange::keyTypeFor(cfg->secretkey),
              c.secret.size() >= 200 ? exchange::KeyType::RSA : exchange::KeyType::ED25519);
  }
  // The real bodies sign with the kind their length picks.
  for (const auto* body : {&rsa2048, &rsa4096}) {
    auto sig = exchange::sign(exchange::wrapPem(*body), exchange::KeyType::RSA, "timestamp=1");
    EXPECT_TRUE(sig.ok()) << sig.error();
  }
}

// [streams] connect_budget: a positive whole number is taken; anything else is refused with a
// line naming the value, and the default stays.
TEST_F(ConfigFile, ConnectBudgetTakesPositiveWholeNumbersOnly) {
  struct Case {
    std::string section;  // "" for a file without [streams]
    int budget;
    bool refused;
  } cases[] = {
      {"", 250, false},
      {"[streams]\nconnect_budget=1\n", 1, false},
      {"[streams]\nconnect_budget=400\n", 400, false},
      {"[streams]\nconnect_budget=0\n", 250, true},
      {"[streams]\nconnect_budget=-5\n", 250, true},
      {"[streams]\nconnect_budget=+5\n", 250, true},
      {"[streams]\nconnect_budget=2.5\n", 250, true},
      {"[streams]\nconnect_budget=lots\n", 250, true},
      {"[streams]\nconnect_budget=\n", 250, true},
      {"[streams]\nconnect_budget=99999999999\n", 250, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto cfg = read("[config]\napikey=k\nsecretkey=s\n" + c.section);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->connectBudget, c.budget);
    if (c.refused) {
      EXPECT_NE(cfg->connectBudgetRefusal.find("[streams] connect_budget="), std::string::npos);
      EXPECT_NE(cfg->connectBudgetRefusal.find("is not a positive whole number; the default 250"),
                std::string::npos)
          << cfg->connectBudgetRefusal;
    } else {
      EXPECT_EQ(cfg->connectBudgetRefusal, "");
    }
  }
}

// [streams] per_connection: a whole number from 1 to 1024 is taken; anything else is refused
// with a line naming the value, and the default of 200 stays.
TEST_F(ConfigFile, PerConnectionTakesOneTo1024Only) {
  struct Case {
    std::string value;  // "-" for a file without the key
    int perConnection;
    bool refused;
  } cases[] = {
      {"-", 200, false},  {"1", 1, false},     {"3", 3, false},   {"1024", 1024, false},
      {"0", 200, true},   {"1025", 200, true}, {"-1", 200, true}, {"+3", 200, true},
      {"2.5", 200, true}, {"many", 200, true}, {"", 200, true},   {"99999999999", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string section = c.value == "-" ? "" : "[streams]\nper_connection=" + c.value + "\n";
    auto cfg = read("[config]\napikey=k\nsecretkey=s\n" + section);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->perConnection, c.perConnection);
    if (c.refused) {
      EXPECT_NE(cfg->perConnectionRefusal.find("[streams] per_connection=" + c.value +
                                               " is not a whole number from 1 to 1024; the "
                                               "default 200 streams per connection stays"),
                std::string::npos)
          << cfg->perConnectionRefusal;
    } else {
      EXPECT_EQ(cfg->perConnectionRefusal, "");
    }
  }
}

TEST_F(ConfigFile, NotepadFileWithBomCrlfCommentsAndBlanks) {
  auto cfg = read(
      "\xEF\xBB\xBF; saved by Notepad\r\n"
      "[config]\r\n"
      "  apikey =  abc123  \r\n"
      "# a comment\r\n"
      "secretkey= MC4CAQAwBQYDK2VwBCIEIA== ; the key body\r\n"
      "unknown=ignored\r\n"
      "\r\n"
      "[ endpoints ]\r\n"
      "spot = https://127.0.0.1:8443\r\n"
      "futures =\r\n"
      "ca_file = C:\\Users\\交易 员\\sim-ca.pem\r\n"
      "[orders]\r\n"
      "spot_broker_tag: x-ABCDEFGH\r\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->apikey, "abc123");
  EXPECT_EQ(cfg->secretkey, "MC4CAQAwBQYDK2VwBCIEIA==");
  EXPECT_EQ(cfg->endpoints.spot, "https://127.0.0.1:8443");
  EXPECT_EQ(cfg->endpoints.futures, exchange::Endpoints{}.futures);  // empty keeps the default
  EXPECT_EQ(cfg->endpoints.delivery, exchange::Endpoints{}.delivery);
  EXPECT_EQ(cfg->endpoints.caFile, "C:\\Users\\交易 员\\sim-ca.pem");
  EXPECT_EQ(cfg->spotBrokerTag, "x-ABCDEFGH");
  EXPECT_EQ(cfg->futuresBrokerTag, "");
}

TEST_F(ConfigFile, MalformedFilesNameTheirLine) {
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"[config\napikey=a\n", "syntax error on line 1"},
      {"[config]\napikey=a\nsecretkey\n", "syntax error on line 3"},
      {"\xEF\xBB\xBF[config]\r\n\r\njust words\r\n", "syntax error on line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto cfg = read(c.content);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), (dir_ / "config.ini").string() + ": " + c.error);
  }
  auto missing = readConfig((dir_ / "absent.ini").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "open " + (dir_ / "absent.ini").string() + ": No such file or directory");
}

// Every address of each environment, as the strings vexil uses: the REST bases, the stream
// address a price stream opens, and what explicit keys change.
TEST_F(ConfigFile, AddressesPerEnvironmentAndExplicitKeys) {
  struct Addresses {
    std::string spot, futures, delivery, spotStream, futuresStream, deliveryStream, caFile;
  };
  const Addresses production{"https://api.binance.com",
                             "https://fapi.binance.com",
                             "https://dapi.binance.com",
                             "wss://stream.binance.com:9443",
                             "wss://fstream.binance.com/market",
                             "wss://dstream.binance.com",
                             ""};
  // The demo environment offers spot and USD-M REST; the futures and delivery streams and
  // COIN-M REST stay empty (refused).
  const Addresses demo{"https://demo-api.binance.com",
                       "https://demo-fapi.binance.com",
                       "",
                       "wss://demo-stream.binance.com:9443",
                       "",
                       "",
                       ""};
  struct Case {
    const char* name;
    std::string endpointsSection;
    exchange::Environment environment;
    Addresses expected;
  } cases[] = {
      {"no section", "", exchange::Environment::Production, production},
      {"empty environment", "[endpoints]\nenvironment=\n", exchange::Environment::Production,
       production},
      {"demo", "[endpoints]\nenvironment = demo\n", exchange::Environment::Demo, demo},
      {"demo, keys before the environment",
       "[endpoints]\nfutures=https://127.0.0.1:1\nca_file=ca.pem\nenvironment=demo\n",
       exchange::Environment::Demo,
       {demo.spot, "https://127.0.0.1:1", "", demo.spotStream, "", "", "ca.pem"}},
      {"demo, spot moved",
       "[endpoints]\nenvironment=demo\nspot=http://127.0.0.1:2\nspot_stream=ws://127.0.0.1:2/s\n",
       exchange::Environment::Demo,
       {"http://127.0.0.1:2", demo.futures, "", "ws://127.0.0.1:2/s", "", "", ""}},
      {"production, delivery stream moved",
       "[endpoints]\ndelivery_stream=wss://h/d\n",
       exchange::Environment::Production,
       {production.spot, production.futures, production.delivery, production.spotStream,
        production.futuresStream, "wss://h/d", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = read("[config]\napikey=a\nsecretkey=b\n" + c.endpointsSection);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    const exchange::Endpoints& e = cfg->endpoints;
    EXPECT_EQ(e.environment, c.environment);
    EXPECT_EQ(e.spot, c.expected.spot);
    EXPECT_EQ(e.futures, c.expected.futures);
    EXPECT_EQ(e.delivery, c.expected.delivery);
    EXPECT_EQ(e.spotStream, c.expected.spotStream);
    EXPECT_EQ(e.futuresStream, c.expected.futuresStream);
    EXPECT_EQ(e.deliveryStream, c.expected.deliveryStream);
    EXPECT_EQ(e.caFile, c.expected.caFile);
  }
  EXPECT_EQ(exchange::environmentName(exchange::Environment::Production), "production");
  EXPECT_EQ(exchange::environmentName(exchange::Environment::Demo), "demo");

  // The addresses streams open, and the streams the demo environment refuses.
  const exchange::Endpoints demoEndpoints = exchange::endpointsFor(exchange::Environment::Demo);
  auto spot = streams::offeredStreamUrl(demoEndpoints, Family::Spot, "btcusdt@aggTrade");
  ASSERT_TRUE(spot.ok()) << spot.error();
  EXPECT_EQ(*spot, "wss://demo-stream.binance.com:9443/ws/btcusdt@aggTrade");
  auto futures = streams::offeredStreamUrl(demoEndpoints, Family::Futures, "btcusdt@aggTrade");
  ASSERT_FALSE(futures.ok());
  EXPECT_EQ(futures.error(),
            "refused: the exchange's demo environment does not offer the futures streams "
            "(environment=demo in config.ini); nothing was sent");
  auto live = streams::offeredStreamUrl(exchange::Endpoints{}, Family::Futures, "btcusdt@kline_1m");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, "wss://fstream.binance.com/market/ws/btcusdt@kline_1m");
}

TEST_F(ConfigFile, AnUnknownEnvironmentIsRefusedWithALineSayingWhatIsAccepted) {
  for (const char* value : {"Demo", "production", "testnet", "demo2"}) {
    SCOPED_TRACE(value);
    auto cfg = read("[config]\napikey=a\n[endpoints]\nenvironment=" + std::string(value) + "\n");
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), (dir_ / "config.ini").string() + ": line 4: environment=" + value +
                               " in [endpoints] is not known: leave it empty for the exchange's "
                               "production environment, or write environment=demo");
  }
}

// What the demo environment refuses before anything is sent; production refuses nothing.
TEST(Environment, RestRefusals) {
  using exchange::Environment;
  struct Case {
    Environment environment;
    const char* base;
    const char* path;
    bool refused;
  } cases[] = {
      {Environment::Demo, "https://demo-api.binance.com", "/api/v3/order", false},
      {Environment::Demo, "https://demo-api.binance.com", "/api/v3/account", false},
      {Environment::Demo, "https://demo-api.binance.com", "/sapi/v1/margin/order", true},
      {Environment::Demo, "https://demo-api.binance.com", "/sapi/v1/margin/allPairs", true},
      {Environment::Demo, "https://demo-api.binance.com", "/sapi/v1/asset/wallet/balance", true},
      {Environment::Demo, "https://demo-api.binance.com", "/sapi/v1/asset/dust", true},
      {Environment::Demo, "https://demo-api.binance.com", "/sapi/v1/margin/isolated/transfer",
       true},
      {Environment::Demo, "http://127.0.0.1:1", "/sapi/v1/margin/account", true},
      {Environment::Demo, "", "/fapi/v1/order", true},
      {Environment::Demo, "", "/dapi/v1/klines", true},
      {Environment::Demo, "http://127.0.0.1:1", "/fapi/v1/order", false},
      {Environment::Demo, "https://demo-fapi.binance.com", "/fapi/v1/order", false},
      {Environment::Demo, "https://demo-fapi.binance.com", "/fapi/v1/positionSide/dual", false},
      {Environment::Production, "https://api.binance.com", "/sapi/v1/margin/order", false},
      {Environment::Production, "https://fapi.binance.com", "/fapi/v1/order", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + c.path);
    const auto refusal = exchange::restRefusal(c.environment, c.base, c.path);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(*refusal, "refused: the exchange's demo environment does not offer " +
                              std::string(c.path) +
                              " (environment=demo in config.ini); nothing was sent");
    }
  }
  // The client refuses at once, with no answer awaited and nothing on the wire.
  auto http = std::make_shared<exchange::HttpClient>();
  exchange::Client client(http, "http://127.0.0.1:1", "k", "", exchange::KeyType::ED25519,
                          Environment::Demo);
  exchange::Request request;
  request.path = "/sapi/v1/margin/allPairs";
  auto answer = client.call(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("demo environment does not offer /sapi/v1/margin/allPairs"),
            std::string::npos)
      << answer.error();
}

// vexil --keygen's edit of config.ini: the one value changes, every other byte stays.
TEST(ConfigEdit, OneValueChangesAndEveryOtherByteStays) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"Notepad: BOM, CRLF, comments, blanks, other sections",
       bom + "; saved by Notepad\r\n[config]\r\n# the key\r\napikey = abc\r\nsecretkey=\r\n\r\n"
             "[endpoints]\r\nenvironment=demo\r\nsecretkey=not this one\r\n",
       bom + "; saved by Notepad\r\n[config]\r\n# the key\r\napikey = abc\r\nsecretkey=NEW\r\n\r\n"
             "[endpoints]\r\nenvironment=demo\r\nsecretkey=not this one\r\n"},
      {"blanks around the separator and an inline comment",
       "[ config ]\nsecretkey :  old== ; paste here\n",
       "[ config ]\nsecretkey :  NEW ; paste here\n"},
      {"the last of two lines is the one the reader takes",
       "[config]\nsecretkey=first\nsecretkey=second\n",
       "[config]\nsecretkey=first\nsecretkey=NEW\n"},
      {"no secretkey line: below the header, in the file's line ends", "[config]\r\napikey=abc\r\n",
       "[config]\r\nsecretkey=NEW\r\napikey=abc\r\n"},
      {"no line end after the header", "[config]", "[config]\r\nsecretkey=NEW"},
      {"section and key in other cases", "[Config]\nSecretKey=old\n", "[Config]\nSecretKey=NEW\n"},
      {"no [config] section: added at the end", "; only a comment\n[orders]\nx=1",
       "; only a comment\n[orders]\nx=1\n[config]\napikey=\nsecretkey=NEW\n"},
      {"empty file", "", "[config]\r\napikey=\r\nsecretkey=NEW\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withConfigValue(c.before, "secretkey", "NEW", "\r\n"), c.after);
  }
}

// The lines vexil --keygen --force removes: pieces of a key where the reader cannot take one,
// never a line that sets a value.
TEST(ConfigEdit, KeyPiecesAreFoundByLineAndNothingElse) {
  const std::string line64 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Vb1xq3n+Z/aB";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> pieces;
  } cases[] = {
      {"PEM block below an empty secretkey, short last line",
       "[config]\napikey=k\nsecretkey=\n-----BEGIN PRIVATE KEY-----\n" + line64 + "\n" + line64 +
           "\nRw==\n-----END PRIVATE KEY-----\n",
       {4, 5, 6, 7, 8}},
      {"opening marker as the value: that line is set, the rest go",
       "[config]\nsecretkey=-----BEGIN PRIVATE KEY-----\n" + line64 +
           "\n-----END PRIVATE KEY-----\n",
       {3, 4}},
      {"body below an empty secretkey, with padding (read as a name)",
       "[config]\nsecretkey=\n" + line64 + "==\napikey=k\n",
       {3}},
      {"body below, without padding", "[config]\nsecretkey=\n" + line64 + "\n", {3}},
      {"body split, second part ending in =",
       "[config]\nsecretkey=" + line64 + "\n" + line64 + "=\n",
       {3}},
      {"secretkey without = before its body", "[config]\nsecretkey " + line64 + "\n", {2}},
      {"secretkey and a tab, any case", "[Config]\nSecretKey\t" + line64 + "==\n", {2}},
      {"body in another section", "[orders]\n" + line64 + "\n[config]\nsecretkey=\n", {2}},
      {"BOM and CRLF keep the numbering",
       bom + "; c\r\n[config]\r\nsecretkey=\r\n" + line64 + "\r\n" + line64 + "==\r\n",
       {4, 5}},
      {"lines that set values, comments and short texts stay",
       "[config]\napikey=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789AB\n"
       "secretkey=" +
           line64 + line64 + "==\n; " + line64 + "\nabcdefghijklmnopq=1\nsecretkey = " + line64 +
           "\n[orders]\nspot_broker_tag=x-QEXSPOT0\nRw==\nshort\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyPieceLines(c.text), c.pieces);
  }
  const std::string text = bom + "[config]\r\nsecretkey=\r\n" + line64 + "\r\nx=1";
  EXPECT_EQ(withoutLines(text, {3}, false), bom + "[config]\r\nsecretkey=\r\nx=1");
  EXPECT_EQ(withoutLines(text, {3}, true), bom + "[config]\r\nsecretkey=\r\n\r\nx=1");
  EXPECT_EQ(withoutLines(text, {4}, false), bom + "[config]\r\nsecretkey=\r\n" + line64 + "\r\n");
}

TEST(IniReader, EmptyTextAndValuesThatHoldSeparators) {
  auto none = parseIni("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto entries = parseIni("top=1\n[s]\nurl = wss://h:9443/ws?a=b;c\nlast=x");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].section, "");
  EXPECT_EQ((*entries)[1].name, "url");
  EXPECT_EQ((*entries)[1].value, "wss://h:9443/ws?a=b;c");  // ';' without a blank is no comment
  EXPECT_EQ((*entries)[2].value, "x");                      // no line end at the end of file
}

// [orders] fast_poll_ms: 5 to 1000 turns the fast order mode on; absent, empty and 0 leave
// it off; anything else is refused with a text for the log and leaves it off.
TEST_F(ConfigFile, FastPollIsAWholeNumberFromFiveToOneThousand) {
  struct Case {
    const char* line;  // "" for no line at all
    int expectMs;
    bool refused;
  } cases[] = {
      {"", 0, false},
      {"fast_poll_ms=", 0, false},
      {"fast_poll_ms=0", 0, false},
      {"fast_poll_ms=000", 0, false},
      {"fast_poll_ms=5", 5, false},
      {"fast_poll_ms = 20 ; fast", 20, false},
      {"fast_poll_ms=1000", 1000, false},
      {"fast_poll_ms=4", 0, true},
      {"fast_poll_ms=1001", 0, true},
      {"fast_poll_ms=-20", 0, true},
      {"fast_poll_ms=+20", 0, true},
      {"fast_poll_ms=20ms", 0, true},
      {"fast_poll_ms=2.5", 0, true},
      {"fast_poll_ms=fast", 0, true},
      // Twenty digits could be part of a key: the value is not shown.
      {"fast_poll_ms=99999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cfg = read(std::string("[config]\napikey=a\nsecretkey=b\n[orders]\n") + c.line + "\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->fastPoll.count(), c.expectMs);
    if (c.refused) {
      std::string value = std::string(c.line).substr(13);
      if (value.size() >= 16) value = "(a value that is not shown)";
      EXPECT_NE(cfg->fastPollError.find("fast_poll_ms=" + value + " refused"), std::string::npos)
          << cfg->fastPollError;
      EXPECT_NE(cfg->fastPollError.find("from 5 to 1000"), std::string::npos);
    } else {
      EXPECT_EQ(cfg->fastPollError, "");
    }
  }
  // The setting belongs to [orders]; elsewhere it is not read.
  auto cfg = read("[config]\napikey=a\nsecretkey=b\nfast_poll_ms=20\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->fastPoll.count(), 0);
}

// What vexil makes of config.ini's names: sections and keys in any case, values as written;
// nothing misspelt is passed over in silence. Each file either starts vexil (with the
// environment it names and the lines it logs about keys it does not read) or stops it with
// one line that says what to do.
TEST_F(ConfigFile, NamesMatchInAnyCaseAndNoMisspeltNameIsSilent) {
  using exchange::Environment;
  const std::string keys = "[config]\napikey=k\nsecretkey=s\n";
  const std::string endpointKeys =
      "environment, spot, futures, delivery, spot_stream, futures_stream, delivery_stream, "
      "ca_file";
  struct Case {
    const char* name;
    std::string text;
    bool starts;
    // starts: a piece of the one line about an unknown key ("" for no such line); stops: a
    // piece of the error.
    std::string said;
    Environment environment = Environment::Production;
  } cases[] = {
      {"sections and keys in other cases",
       "[Config]\nAPIKEY=k\nSecretKey=s\n[Endpoints]\n"
       "Environment=demo\nSPOT=https://Host.Example:1\n",
       true, "", Environment::Demo},
      // Windows' own functions read the first of two, other readers the last: neither is
      // guessed, or an empty second one would silently mean production.
      {"the same key twice in one spelling is refused",
       keys + "[endpoints]\nenvironment=demo\n[endpoints]\nenvironment=\n", false,
       "config.ini: environment= is set twice in [endpoints] (line 5 and line 7): keep one of "
       "them"},
      {"a section twice in one spelling is one section",
       "[config]\napikey=k\n[endpoints]\nenvironment=demo\n[config]\nsecretkey=s\n", true, "",
       Environment::Demo},
      {"text after a section header is a syntax error", keys + "[endpoints] environment=demo\n",
       false, "syntax error on line 4"},
      {"a comment after a section header is not",
       keys + "[endpoints] ; the demo\nenvironment=demo\n", true, "", Environment::Demo},
      {"CR-only line ends are line ends",
       "[config]\rapikey=k\rsecretkey=s\r[endpoints]\renvironment=demo\r", true, "",
       Environment::Demo},
      {"a misspelt key of [endpoints] stops", keys + "[endpoints]\nenviroment=demo\n", false,
       "config.ini: line 5: [endpoints] has no key enviroment (that section decides where "
       "orders go, so vexil stops); its keys: " +
           endpointKeys},
      {"any unknown key of [Endpoints] stops", keys + "[Endpoints]\nspot=https://a\nproxy=x\n",
       false, "line 6: [endpoints] has no key proxy"},
      {"a key in two spellings", "[config]\napikey=a\nsecretkey=s\nAPIKEY=b\n", false,
       "config.ini: apikey (line 2) and APIKEY (line 4) in [config] are the same key spelt two "
       "ways: keep one of them"},
      {"a section in two spellings", "[config]\napikey=a\n[Config]\nsecretkey=b\n", false,
       "config.ini: [config] (line 1) and [Config] (line 3) are the same section spelt two "
       "ways: write it one way, once"},
      {"environment under [config]", keys + "environment=demo\n", false,
       "config.ini: line 4: environment=demo is in [config], but it belongs in [endpoints]: put "
       "the line [endpoints] above it"},
      {"environment before any section", "Environment=demo\n" + keys, false,
       "line 1: Environment=demo is before any [section], but it belongs in [endpoints]"},
      {"environment in a section of someone else", keys + "[demo]\nenvironment=demo\n", false,
       "is in [demo], but it belongs in [endpoints]"},
      {"a value is taken as written", keys + "[endpoints]\nenvironment=Demo\n", false,
       "config.ini: line 5: environment=Demo in [endpoints] is not known"},
      {"an unknown key of [config] is named with its section's keys", keys + "api_key=x\n", true,
       "config.ini: line 4: [config] has no key api_key, so it is not read; its keys: "
       "apikey, secretkey"},
      {"a key of another section says where it belongs", keys + "Fast_Poll_Ms=20\n", true,
       "line 4: [config] has no key Fast_Poll_Ms, so it is not read; it belongs in [orders]"},
      {"[streams] knows per_connection", keys + "[Streams]\nper_connection=50\n", true, ""},
      {"an unknown key of [streams]", keys + "[streams]\nconections=5\n", true,
       "[streams] has no key conections, so it is not read; its keys: connect_budget, "
       "per_connection"},
      {"a key before any section", "fast_poll_ms=5\n" + keys, true,
       "line 1: fast_poll_ms stands before any [section], so it is not read"},
      {"sections of someone else are not ours to judge", keys + "[User]\nugn=me\nUGN=you\n", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = read(c.text);
    if (!c.starts) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.error().find(c.said), std::string::npos) << cfg.error();
      EXPECT_EQ(cfg.error().find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->apikey, "k");
    EXPECT_EQ(cfg->secretkey, "s");
    EXPECT_EQ(cfg->endpoints.environment, c.environment);
    if (c.said.empty()) {
      EXPECT_TRUE(cfg->unknownKeys.empty()) << cfg->unknownKeys.front();
    } else {
      ASSERT_EQ(cfg->unknownKeys.size(), 1u);
      EXPECT_NE(cfg->unknownKeys[0].find(c.said), std::string::npos) << cfg->unknownKeys[0];
    }
  }
  auto cfg = read(cases[0].text);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->endpoints.spot, "https://Host.Example:1");
}

// The mistakes a trader makes with the file itself get a line that says what to do.
TEST_F(ConfigFile, CommonMistakesSayWhatToDo) {
  const std::string body = "MC4CAQAwBQYDK2VwBCIEIHjLy3KCvQX4n4y4Ph0bMSRfQ4D3jBNvW1a0o4R4rVzq";
  const std::string oneLine = "the Base64 body of the private key on one line";
  struct Case {
    const char* name;
    std::string text;
    std::string said;
  } cases[] = {
      {"key pasted with its marker lines",
       "[config]\napikey=k\nsecretkey=-----BEGIN PRIVATE KEY-----\n" + body +
           "\n-----END PRIVATE KEY-----\n",
       "syntax error on line 4, part of a key over several lines: secretkey= takes " + oneLine},
      {"marker line below an empty secretkey",
       "[config]\nsecretkey=\n-----BEGIN PRIVATE KEY-----\n" + body + "\n",
       "syntax error on line 3, a PEM marker line"},
      {"body over two lines",
       "[config]\nsecretkey=" + body.substr(0, 32) + "\n" + body.substr(32) + "\n",
       "line 3, part of a key over several lines"},
      {"markers on the one line",
       "[config]\nsecretkey=-----BEGIN PRIVATE KEY-----" + body + "-----END PRIVATE KEY-----\n",
       "secretkey= holds a PEM marker line: secretkey= takes " + oneLine},
      {"saved as UTF-16 with its mark", std::string("\xFF\xFE[\0c\0", 6), "saved as UTF-16"},
      {"saved as UTF-16 without a mark", std::string("[\0c\0o\0", 6), "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = read(c.text);
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().find(c.said), std::string::npos) << cfg.error();
    if (c.said.find("key") != std::string::npos) {
      // Both ways out: the same key on one line, or a new one.
      EXPECT_NE(cfg.error().find("which keeps the key registered"), std::string::npos)
          << cfg.error();
      EXPECT_NE(cfg.error().find("or run vexil --keygen --force"), std::string::npos)
          << cfg.error();
    }
  }
  // Windows hid the extension of a config.ini.txt.
  fs::remove(dir_ / "config.ini");
  std::ofstream(dir_ / "config.ini.txt") << "[config]\n";
  auto hidden = readConfig((dir_ / "config.ini").string());
  ASSERT_FALSE(hidden.ok());
  EXPECT_NE(hidden.error().find("No such file or directory; but config.ini.txt is here: rename "
                                "it to config.ini"),
            std::string::npos)
      << hidden.error();
}

}  // namespace
}  // namespace qex

// config.ini reading: the rules Windows editors and real keys need, and the key type a
// secret gets by its length.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "bridge/exchange/client.h"
#include "bridge/hostlink/config.h"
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
      {"fast_poll_ms=99999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cfg = read(std::string("[config]\napikey=a\nsecretkey=b\n[orders]\n") + c.line + "\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->fastPoll.count(), c.expectMs);
    if (c.refused) {
      const std::string value = std::string(c.line).substr(13);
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

}  // namespace
}  // namespace qex

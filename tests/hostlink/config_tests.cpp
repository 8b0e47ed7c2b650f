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

}  // namespace
}  // namespace qex

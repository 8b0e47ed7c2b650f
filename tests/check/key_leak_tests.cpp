// A key pasted in the wrong place of config.ini is never shown: not by vexil's start-up, not
// by --check, not by --keygen, not in debug.log or any other file vexil writes. Each
// misplacement a trader makes is run through every one of them, with an RSA and an Ed25519
// key, on the real binary; no run of 12 characters of either key may appear anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/refusing_port.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

// The exchange's own sample API key: 64 letters and digits.
const std::string kApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";

// The first run of 12 or more characters of secret that stands in text, or "".
std::string leakedPiece(const std::string& text, const std::string& secret) {
  constexpr size_t kRun = 12;
  for (size_t at = 0; at + kRun <= secret.size(); ++at) {
    if (text.find(secret.substr(at, kRun)) != std::string::npos) return secret.substr(at, kRun);
  }
  return {};
}

struct Misplacement {
  const char* name;
  // config.ini's text for the key body; [endpoints] on a closed loopback port follows.
  std::string (*text)(const std::string& body);
};

const Misplacement kMisplacements[] = {
    {"body on the line below secretkey=",
     [](const std::string& b) { return "[config]\napikey=" + kApiKey + "\nsecretkey=\n" + b; }},
    {"body split over two lines",
     [](const std::string& b) {
       return "[config]\napikey=" + kApiKey + "\nsecretkey=" + b.substr(0, b.size() / 2) + "\n" +
              b.substr(b.size() / 2);
     }},
    {"secretkey without =",
     [](const std::string& b) { return "[config]\napikey=" + kApiKey + "\nsecretkey " + b; }},
    {"keys in a misspelt section",
     [](const std::string& b) { return "[confg]\napikey=" + kApiKey + "\nsecretkey=" + b; }},
    {"keys before any section",
     [](const std::string& b) { return "apikey=" + kApiKey + "\nsecretkey=" + b + "\n[config]"; }},
    {"body as the value of an unknown key",
     [](const std::string& b) { return "[config]\napikey=" + kApiKey + "\nsecret=" + b; }},
    {"body as the name of an unknown key",
     [](const std::string& b) { return "[config]\napikey=" + kApiKey + "\n" + b + "=x"; }},
    {"a NUL in the key's name",
     [](const std::string& b) {
       return "[config]\napikey=" + kApiKey + "\nsecretkey" + std::string(1, '\0') + "=" + b;
     }},
    {"a NUL inside the body",
     [](const std::string& b) {
       return "[config]\napikey=" + kApiKey + "\nsecretkey=" + b.substr(0, 20) +
              std::string(1, '\0') + b.substr(20);
     }},
    {"body as environment=",
     [](const std::string& b) {
       return "[config]\napikey=" + kApiKey + "\nsecretkey=\n[endpoints]\nenvironment=" + b;
     }},
    {"apikey on the line below apikey=",
     [](const std::string& b) { return "[config]\napikey=\n" + kApiKey + "\nsecretkey=" + b; }},
    {"apikey as a value of [orders]",
     [](const std::string& b) {
       return "[config]\nsecretkey=" + b + "\n[orders]\nfast_poll_ms=" + kApiKey;
     }},
};

TEST(KeyLeak, NoMisplacedKeyIsEverPrintedOrLogged) {
  ScopedDesktop desk;
  testsupport::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const std::string endpoints = "\n[endpoints]\nspot=https://" + host + "\nfutures=https://" +
                                host + "\ndelivery=https://" + host + "\nspot_stream=wss://" +
                                host + "/spot\nfutures_stream=wss://" + host +
                                "/futures\ndelivery_stream=wss://" + host + "/delivery\n";
  const struct {
    const char* name;
    std::string body;
  } keys[] = {
      {"RSA", testkeys::rsaBody(2048)},
      {"Ed25519",
       testkeys::ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")},
  };
  // Every way vexil is run on a folder, in the order a trader might try them.
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--check"}, {"--keygen"}, {"--keygen", "--force"}};
  for (const auto& key : keys) {
    for (const Misplacement& m : kMisplacements) {
      SCOPED_TRACE(std::string(key.name) + ": " + m.name);
      const testsupport::TempDir dir("vexil-key-leak");
      // A body that ends in Base64 padding is read as a name with an empty value, the case
      // that once printed it whole; the RSA body is given its padding if it has none.
      std::string body = key.body;
      if (std::string(key.name) == "RSA" && body.back() != '=') body.back() = '=';
      std::ofstream(dir.file("config.ini"), std::ios::binary) << m.text(body) << endpoints;
      for (const auto& args : runs) {
        VexilProcess vexil(dir.path(), {}, args);
        vexil.closeStdin();
        const auto status = vexil.waitExit(120s);
        ASSERT_TRUE(status.has_value()) << "still running";
        if (args.empty()) {
          // Every misplacement either stops start-up or is said to break everything signed.
          const std::string out = vexil.stdoutText();
          EXPECT_TRUE(out.find("Fail to read file: ") != std::string::npos ||
                      out.find("will be refused; run vexil --check") != std::string::npos)
              << out;
        }
        std::vector<std::pair<std::string, std::string>> outputs = {
            {"standard output", vexil.stdoutText()}, {"error stream", vexil.stderrText()}};
        // Every file vexil writes but config.ini, its backups and the public key.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
          const std::string file = entry.path().filename().string();
          if (file.rfind("config.ini", 0) == 0 || file.rfind("public.pem", 0) == 0) continue;
          outputs.emplace_back(file, testsupport::readFile(entry.path().string()));
        }
        for (const auto& [where, text] : outputs) {
          for (const std::string* secret : {&kApiKey, static_cast<const std::string*>(&body)}) {
            const std::string piece = leakedPiece(text, *secret);
            EXPECT_EQ(piece, "") << (args.empty() ? "vexil" : "vexil " + args[0]) << ", " << where
                                 << ":\n"
                                 << text;
          }
        }
      }
    }
  }
}

}  // namespace

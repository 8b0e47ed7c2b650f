#include "bridge/check/keygen.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bridge/config/config.h"
#include "bridge/exchange/keys.h"
#include "common/ini_reader.h"
#include "platform/os.h"

namespace qex::check {
namespace {

constexpr const char* kConfig = "config.ini";
constexpr const char* kBackup = "config.ini.bak";
constexpr const char* kPublic = "public.pem";

std::string inFolder(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return folder + (last == '/' || last == '\\' ? "" : "/") + name;
}

// The template with this system's line ends, so that Notepad shows it as it should.
std::string templateText() {
  std::string out;
  for (char c : configTemplate()) {
    if (c == '\n') {
      out.append(os::textLineEnd());
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The secretkey the reader would take from text (empty when there is none).
Result<std::string> currentSecret(const std::string& text) {
  auto entries = parseIni(text);
  if (!entries) return fail(entries.error());
  std::string secret;
  for (const IniEntry& e : *entries) {
    if (e.section == "config" && e.name == "secretkey") secret = e.value;
  }
  return secret;
}

void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

KeygenResult failure(std::string line) {
  return {1, {}, "vexil --keygen: " + std::move(line)};
}

std::string nextSteps(const std::string& written) {
  return "vexil --keygen: made an Ed25519 key pair.\n"
         "  config.ini  " +
         written +
         "\n"
         "  public.pem  the public key, for the exchange (it may be shown; config.ini never)\n"
         "\n"
         "Next steps:\n"
         "  1. At the exchange's API management page, create a self-generated (Ed25519) API key\n"
         "     and paste the whole of public.pem (open it with Notepad). For the demo\n"
         "     environment (environment=demo in config.ini) do this on the demo site: demo\n"
         "     keys are made there and differ from production keys.\n"
         "  2. Put the API key the exchange then shows into apikey= in config.ini.\n"
         "  3. Run vexil --check in this folder.\n";
}

}  // namespace

KeygenResult makeKeys(const std::string& folder, bool force) {
  const std::string configPath = inFolder(folder, kConfig);
  std::error_code ec;
  const bool exists = std::filesystem::exists(os::pathFromUtf8(configPath), ec);
  std::string original;
  bool hasSecret = false;
  if (exists) {
    auto text = os::readWholeFile(configPath);
    if (!text)
      return failure("config.ini cannot be read (" + text.error() + "); nothing was changed");
    original = std::move(*text);
    auto secret = currentSecret(original);
    if (!secret) {
      return failure("config.ini cannot be read (" + configPath + ": " + secret.error() +
                     "); nothing was changed");
    }
    hasSecret = !secret->empty();
    wipe(*secret);
    if (hasSecret && !force) {
      return failure(
          "config.ini already holds a secretkey; nothing was changed (vexil --keygen --force "
          "replaces it and keeps the old file as config.ini.bak)");
    }
  }

  auto pair = exchange::makeEd25519KeyPair();
  if (!pair) return failure(pair.error() + "; nothing was changed");

  std::string updated =
      exists ? withConfigValue(original, "secretkey", pair->secretBody, os::textLineEnd())
             : withConfigValue(templateText(), "secretkey", pair->secretBody, os::textLineEnd());
  wipe(pair->secretBody);
  std::string written = exists ? "secretkey= holds the new private key; every other line kept"
                               : "made from the template; secretkey= holds the private key";
  // Forced over a key that was there: the old file stays beside the new one.
  if (hasSecret) {
    if (Status st = os::writeFileReplacing(inFolder(folder, kBackup), original); !st) {
      wipe(updated);
      wipe(original);
      return failure(st.error() + "; config.ini was not changed");
    }
    written += "; the old file is kept as config.ini.bak";
  }
  wipe(original);
  Status st = os::writeFileReplacing(configPath, updated);
  wipe(updated);
  if (!st) return failure(st.error() + "; config.ini was not changed");
  if (Status pub = os::writeFileReplacing(inFolder(folder, kPublic), pair->publicPem); !pub) {
    return failure("secretkey was written into config.ini, but " + pub.error() +
                   ": run vexil --keygen --force once the folder is writable");
  }
  return {0, nextSteps(written), {}};
}

int runKeygen(bool force) {
  const KeygenResult result = makeKeys("", force);
  if (result.status == 0) {
    std::fputs(result.report.c_str(), stdout);
  } else {
    std::fputs((result.failure + "\n").c_str(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return result.status;
}

}  // namespace qex::check

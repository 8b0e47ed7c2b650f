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
// The first backup's name; later ones add .1, .2, ...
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
  auto entries = parseConfigText(text);
  if (!entries) return fail(entries.error());
  std::string secret;
  for (const IniEntry& e : *entries) {
    if (sameConfigName(e.section, "config") && sameConfigName(e.name, "secretkey")) {
      secret = e.value;
    }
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

// The first of config.ini.bak, config.ini.bak.1, config.ini.bak.2, ... that is not there
// yet gets the old file: an earlier backup may hold the only copy of an older key.
Result<std::string> keepBackup(const std::string& folder, const std::string& original) {
  for (int n = 0; n < 1000; ++n) {
    const std::string name = std::string(kBackup) + (n == 0 ? "" : "." + std::to_string(n));
    auto made = os::writeNewFile(inFolder(folder, name.c_str()), original);
    if (!made) return fail(made.error());
    if (*made) return name;
  }
  return fail(std::string("no free name for the backup: ") + kBackup +
              " to .999 are all there; delete the ones no longer needed");
}

std::string nextSteps(const std::string& written, const std::string& backup) {
  std::string out =
      "vexil --keygen: made an Ed25519 key pair.\n"
      "  config.ini  " +
      written +
      "\n"
      "  public.pem  the public key, for the exchange (it may be shown; config.ini never)\n";
  if (!backup.empty()) {
    out += "  " + backup +
           "  the old config.ini with the old private key (owner only); delete it once the "
           "new key is registered at the exchange\n"
           "\n"
           "The apikey= line in config.ini still belongs to the old key: it does not work with "
           "the new one. Register the new public key and paste its API key into apikey= (steps 1 "
           "and 2).\n";
  }
  out +=
      "\n"
      "Next steps:\n"
      "  1. At the exchange's API management page, create a self-generated (Ed25519) API key\n"
      "     and paste the whole of public.pem (open it with Notepad). For the demo\n"
      "     environment (environment=demo in config.ini) do this on the demo site: demo\n"
      "     keys are made there and differ from production keys.\n"
      "  2. Put the API key the exchange then shows into apikey= in config.ini.\n"
      "  3. Run vexil --check in this folder.\n";
  return out;
}

}  // namespace

KeygenResult makeKeys(const std::string& folder, bool force) {
  const std::string configPath = inFolder(folder, kConfig);
  const std::string publicPath = inFolder(folder, kPublic);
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
          "replaces it and keeps the old file as config.ini.bak, or the next free "
          "config.ini.bak.N)");
    }
  }

  auto pair = exchange::makeEd25519KeyPair();
  if (!pair) return failure(pair.error() + "; nothing was changed");

  std::string updated =
      exists ? withConfigValue(original, "secretkey", pair->secretBody, os::textLineEnd())
             : withConfigValue(templateText(), "secretkey", pair->secretBody, os::textLineEnd());
  wipe(pair->secretBody);
  const auto abandon = [&](std::string line) {
    wipe(updated);
    wipe(original);
    return failure(std::move(line));
  };

  // public.pem first: should it fail, config.ini has not been touched and the old key in it
  // still works. What public.pem held is put back if a later step fails.
  const bool hadPublic = std::filesystem::is_regular_file(os::pathFromUtf8(publicPath), ec);
  auto oldPublic = hadPublic ? os::readWholeFile(publicPath) : Result<std::string>(std::string());
  if (!oldPublic) return abandon(oldPublic.error() + "; nothing was changed");
  if (Status pub = os::writeFileReplacing(publicPath, pair->publicPem); !pub) {
    return abandon(pub.error() + "; nothing was changed");
  }
  const auto restorePublic = [&]() -> std::string {
    const bool back = hadPublic ? os::writeFileReplacing(publicPath, *oldPublic).ok()
                                : std::filesystem::remove(os::pathFromUtf8(publicPath), ec);
    return back ? "; config.ini and public.pem were not changed"
                : "; config.ini was not changed, but public.pem now holds a public key without "
                  "its private key: do not register it";
  };

  std::string written = exists ? "secretkey= holds the new private key; every other line kept"
                               : "made from the template; secretkey= holds the private key";
  // Forced over a key that was there: the old file stays beside the new one.
  std::string backup;
  if (hasSecret) {
    auto kept = keepBackup(folder, original);
    if (!kept) return abandon(kept.error() + restorePublic());
    backup = *kept;
    written += "; the old file is kept as " + backup;
  }
  wipe(original);
  Status st = os::writeFileReplacing(configPath, updated);
  wipe(updated);
  if (!st) return failure(st.error() + restorePublic());
  return {0, nextSteps(written, backup), {}};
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

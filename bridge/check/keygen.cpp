#include "bridge/check/keygen.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "bridge/config/config.h"
#include "bridge/exchange/keys.h"
#include "common/ini_reader.h"
#include "platform/os.h"

namespace qex::check {
namespace {

constexpr std::string_view kConfig = kKeygenFiles[0];
constexpr std::string_view kPublic = kKeygenFiles[1];
constexpr std::string_view kLock = kKeygenFiles[2];

std::string inFolder(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const char last = folder.back();
  return folder + (last == '/' || last == '\\' ? "" : "/") + std::string(name);
}

// The folder as the trader would look for it: its whole path.
std::string wholePath(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path path = folder.empty()
                                   ? std::filesystem::current_path(ec)
                                   : std::filesystem::absolute(os::pathFromUtf8(folder), ec);
  if (ec) return folder.empty() ? "." : folder;
  const std::u8string utf8 = path.lexically_normal().u8string();
  return std::string(utf8.begin(), utf8.end());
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
  for (IniEntry& e : *entries) {
    if (sameConfigName(e.section, "config") && sameConfigName(e.name, "secretkey")) {
      secret = e.value;
    }
    std::fill(e.value.begin(), e.value.end(), '\0');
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

// "line 4", "lines 3-30", "lines 2, 5-9": line numbers only, never what they hold.
std::string lineList(const std::vector<size_t>& lines) {
  std::string out = lines.size() == 1 ? "line " : "lines ";
  for (size_t i = 0; i < lines.size();) {
    size_t last = i;
    while (last + 1 < lines.size() && lines[last + 1] == lines[last] + 1) ++last;
    if (i > 0) out += ", ";
    out += std::to_string(lines[i]);
    if (last > i) out += "-" + std::to_string(lines[last]);
    i = last + 1;
  }
  return out;
}

// The first of <name>.bak, <name>.bak.1, <name>.bak.2, ... that is not there yet gets the old
// content: an earlier backup may hold the only copy of an older key.
Result<std::string> keepBackup(const std::string& folder, std::string_view file,
                               const std::string& content) {
  const std::string first = std::string(file) + ".bak";
  for (int n = 0; n < 1000; ++n) {
    std::string name = first;
    if (n > 0) name.append(".").append(std::to_string(n));
    auto made = os::writeNewFile(inFolder(folder, name), content);
    if (!made) return fail(made.error());
    if (*made) return name;
  }
  return fail("no free name for the backup: " + first + " to .999 are all there; delete the " +
              "ones no longer needed");
}

std::string nextSteps(const std::string& written, const std::string& backup,
                      const std::string& publicBackup) {
  std::string out =
      "vexil --keygen: made an Ed25519 key pair.\n"
      "  config.ini  " +
      written +
      "\n"
      "  public.pem  the public key, for the exchange (it may be shown; config.ini never)\n";
  if (!publicBackup.empty()) {
    out += "  " + publicBackup + "  the old public key\n";
  }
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
      "     and paste the whole of public.pem (open it in a text editor). For the demo\n"
      "     environment (environment=demo in config.ini) do this on the demo site: demo\n"
      "     keys are made there and differ from production keys.\n"
      "  2. Put the API key the exchange then shows into apikey= in config.ini.\n"
      "  3. Run vexil --check in this folder.\n";
  return out;
}

// Reads both files back: public.pem must be the public half of the key config.ini now holds.
Status checkPairOnDisk(const std::string& configPath, const std::string& publicPath) {
  auto config = os::readWholeFile(configPath);
  if (!config) return fail(config.error());
  auto secret = currentSecret(*config);
  wipe(*config);
  if (!secret) return fail(configPath + ": " + secret.error());
  auto publicPem = os::readWholeFile(publicPath);
  if (!publicPem) {
    wipe(*secret);
    return fail(publicPem.error());
  }
  auto same = exchange::isPublicKeyOf(*secret, *publicPem);
  wipe(*secret);
  if (!same) return fail(same.error());
  if (!*same) return fail("it belongs to another key");
  return {};
}

KeygenResult makeKeysLocked(const std::string& folder, bool force) {
  const std::string configPath = inFolder(folder, kConfig);
  const std::string publicPath = inFolder(folder, kPublic);
  std::error_code ec;
  const bool exists = std::filesystem::exists(os::pathFromUtf8(configPath), ec);
  if (!exists && std::filesystem::is_regular_file(os::pathFromUtf8(configPath + ".txt"), ec)) {
    return failure(
        "config.ini.txt is here and config.ini is not: rename config.ini.txt to config.ini "
        "first (where file name extensions are hidden it shows as config.ini), then run vexil "
        "--keygen again; nothing was changed");
  }

  std::string original;
  // Lines of a key the reader cannot take: they go, with force, and the file is kept.
  std::vector<size_t> pieces;
  bool hasSecret = false;
  if (exists) {
    auto text = os::readWholeFile(configPath);
    if (!text) return failure(text.error() + "; nothing was changed");
    original = std::move(*text);
    pieces = keyPieceLines(original);
    // Read as it will be once those lines are gone (their numbers kept), so that what else
    // is wrong is named by the line it stands on.
    std::string rest = withoutLines(original, pieces, /*keepLineEnds=*/true);
    auto secret = currentSecret(rest);
    wipe(rest);
    if (!secret) {
      wipe(original);
      return failure(configPath + ": " + secret.error() + "; nothing was changed");
    }
    hasSecret = !secret->empty();
    wipe(*secret);
    if (!pieces.empty() && !force) {
      wipe(original);
      return failure(
          "config.ini holds a private key over several lines or with its PEM marker lines (" +
          lineList(pieces) +
          "); nothing was changed. To keep that key, put its Base64 body on one line right "
          "after secretkey=; or run vexil --keygen --force: it removes those lines, makes a new "
          "key pair to register at the exchange again and keeps the old file as config.ini.bak, "
          "or the next free config.ini.bak.N");
    }
    if (hasSecret && !force) {
      wipe(original);
      return failure(
          "config.ini already holds a secretkey; nothing was changed (vexil --keygen --force "
          "replaces it and keeps the old file as config.ini.bak, or the next free "
          "config.ini.bak.N)");
    }
  }

  auto pair = exchange::makeEd25519KeyPair();
  if (!pair) return failure(pair.error() + "; nothing was changed");

  std::string base =
      exists ? withoutLines(original, pieces, /*keepLineEnds=*/false) : templateText();
  std::string updated = withConfigValue(base, "secretkey", pair->secretBody, os::textLineEnd());
  wipe(base);
  wipe(pair->secretBody);
  // Backups made by this run: a failure later removes them, since the files they copy stay.
  std::vector<std::string> madeBackups;
  const auto abandon = [&](std::string line) {
    wipe(updated);
    wipe(original);
    for (const std::string& name : madeBackups) {
      std::filesystem::remove(os::pathFromUtf8(inFolder(folder, name)), ec);
    }
    return failure(std::move(line));
  };

  // public.pem first: should it fail, config.ini has not been touched and the old key in it
  // still works. What public.pem held is put back if a later step fails.
  const bool hadPublic = std::filesystem::is_regular_file(os::pathFromUtf8(publicPath), ec);
  auto oldPublic = hadPublic ? os::readWholeFile(publicPath) : Result<std::string>(std::string());
  if (!oldPublic) return abandon(oldPublic.error() + "; nothing was changed");
  std::string publicBackup;
  if (hadPublic) {
    auto kept = keepBackup(folder, kPublic, *oldPublic);
    if (!kept) return abandon(kept.error() + "; nothing was changed");
    publicBackup = *kept;
    madeBackups.push_back(publicBackup);
  }
  if (Status pub = os::writeFileReplacing(publicPath, pair->publicPem); !pub) {
    return abandon(pub.error() + "; nothing was changed");
  }
  const auto restorePublic = [&]() -> std::string {
    const bool back = hadPublic ? os::writeFileReplacing(publicPath, *oldPublic).ok()
                                : std::filesystem::remove(os::pathFromUtf8(publicPath), ec);
    // The old public key then lives on in its backup alone.
    if (!back) std::erase(madeBackups, publicBackup);
    return back ? "; config.ini and public.pem were not changed"
                : "; config.ini was not changed, but public.pem now holds a public key without "
                  "its private key: do not register it";
  };

  std::string written = exists ? "secretkey= holds the new private key"
                               : "made from the template; secretkey= holds the private key";
  if (!pieces.empty()) written += "; " + lineList(pieces) + " (pieces of the old key) removed";
  if (exists) written += "; every other line kept";
  // Forced over a key that was there: the old file stays beside the new one.
  std::string backup;
  if (hasSecret || !pieces.empty()) {
    auto kept = keepBackup(folder, kConfig, original);
    if (!kept) return abandon(kept.error() + restorePublic());
    backup = *kept;
    madeBackups.push_back(backup);
    written += "; the old file is kept as " + backup;
  }
  Status st = os::writeFileReplacing(configPath, updated);
  if (!st) return abandon(st.error() + restorePublic());
  wipe(updated);
  wipe(original);

  if (Status pairOnDisk = checkPairOnDisk(configPath, publicPath); !pairOnDisk) {
    return failure("public.pem does not belong to the private key now in config.ini (" +
                   pairOnDisk.error() +
                   "): something else changed one of them meanwhile. Do not register it; run "
                   "vexil --keygen --force again");
  }
  return {0, nextSteps(written, backup, publicBackup), {}};
}

}  // namespace

KeygenResult makeKeys(const std::string& folder, bool force) {
  // Two runs at once would each write one half of a pair: the second waits for nothing and
  // is refused, and the system lets go of the lock however this process ends.
  const std::string lockPath = inFolder(folder, kLock);
  auto lock = os::FileLock::take(lockPath);
  if (!lock) {
    std::error_code ec;
    if (std::filesystem::is_directory(os::pathFromUtf8(lockPath), ec)) {
      return failure(lock.error() + " (a folder stands where vexil keeps its lock file: remove " +
                     "it); nothing was changed");
    }
    return failure("cannot write in the folder " + wholePath(folder) + " (" + lock.error() +
                   "); nothing was changed. Run vexil --keygen in a folder you can write, not " +
                   "one inside Program Files");
  }
  if (!*lock) {
    return failure(
        "another vexil --keygen is at work in this folder; nothing was changed (once it has "
        "finished, the pair it wrote is the one to register)");
  }
  return makeKeysLocked(folder, force);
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

// A trader's first hour on the real vexil binary: `vexil --keygen` in a fresh folder and in
// a Notepad-saved one, its refusal and --force, its key accepted by the simulator; and the
// demo environment: named first by --check, refusing what the demo does not offer before
// anything is sent, and an unknown environment stopping vexil at start-up.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/test_keys.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::VexilProcess;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// outputDir: where the captured output goes, when not in dir.
ProgramRun runVexil(const std::string& dir, std::vector<std::string> args,
                    const std::string& outputDir = {}) {
  VexilProcess vexil(dir, {}, std::move(args), outputDir);
  auto status = vexil.waitExit(120s);
  EXPECT_TRUE(status) << "still running:\n" << vexil.stdoutText();
  return {status.value_or(-1), vexil.stdoutText(), vexil.stderrText()};
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The value of secretkey in [config] (the last such line), without its line end.
std::string secretIn(const std::string& text) {
  std::string value;
  size_t pos = 0;
  while ((pos = text.find("\nsecretkey=", pos)) != std::string::npos) {
    pos += 11;
    value = text.substr(pos, text.find_first_of("\r\n", pos) - pos);
  }
  return value;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The key pair --keygen wrote works: its private body signs, public.pem verifies.
void expectMatchingPair(const std::string& secretBody, const std::string& publicPemPath) {
  ASSERT_EQ(secretBody.size(), 64u) << "an Ed25519 PKCS#8 body is 64 Base64 characters";
  const std::string privatePem =
      "-----BEGIN PRIVATE KEY-----\n" + secretBody + "\n-----END PRIVATE KEY-----\n";
  BIO* privBio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
  testkeys::Key priv(PEM_read_bio_PrivateKey(privBio, nullptr, nullptr, nullptr));
  BIO_free(privBio);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_id(priv.get()), EVP_PKEY_ED25519);
  const std::string publicPem = readFile(publicPemPath);
  BIO* pubBio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  testkeys::Key pub(PEM_read_bio_PUBKEY(pubBio, nullptr, nullptr, nullptr));
  BIO_free(pubBio);
  ASSERT_TRUE(pub);
  const std::string payload = "symbol=BTCUSDT&timestamp=1";
  EXPECT_TRUE(
      testkeys::verifyBase64(pub.get(), payload, testkeys::signBase64(priv.get(), payload)));
}

// No run of 12 characters of key stands in text.
void expectNoPartOf(const std::string& key, const std::string& text, const char* where) {
  constexpr size_t kRun = 12;
  for (size_t i = 0; i + kRun <= key.size(); ++i) {
    if (text.find(key.substr(i, kRun)) != std::string::npos) {
      ADD_FAILURE() << where << " holds characters " << i << " to " << i + kRun << " of a key";
      return;
    }
  }
}

TEST(Keygen, FreshFolderGetsTheTemplateThePairAndTheNextSteps) {
  const TempDir dir("vexil-keygen-fresh");
  const ProgramRun run = runVexil(dir.path(), {"--keygen"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string config = readFile(dir.file("config.ini"));
  // The package's template, comments included, with the key in it.
  EXPECT_NE(config.find("; vexil's settings."), std::string::npos) << config;
  EXPECT_NE(config.find(";environment=demo"), std::string::npos) << config;
  EXPECT_NE(config.find("\napikey=\n"), std::string::npos) << config;
  const std::string secret = secretIn(config);
  expectMatchingPair(secret, dir.file("public.pem"));
  EXPECT_EQ(modeOf(dir.file("config.ini")), 0600u);
  EXPECT_EQ(modeOf(dir.file("public.pem")), 0600u);
  // The next three steps; never the private key, and no log.
  EXPECT_NE(run.out.find("public.pem"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("apikey="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("vexil --check"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("demo site"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(secret.substr(16, 24)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("debug.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini.bak")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem.bak")));
  // The lock file stays: the next run takes the same one.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("keygen.lock")));
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A config.ini as Notepad saves it: byte-order mark, CRLF, comments, other sections.
TEST(Keygen, NotepadConfigKeepsEveryOtherByte) {
  const std::string head =
      "\xEF\xBB\xBF; my settings\r\n[config]\r\n; from the exchange\r\napikey = "
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789AB\r\n";
  const std::string tail =
      "\r\n[endpoints]\r\n; ca_file=x.pem\r\nenvironment=demo\r\n[orders]\r\n"
      "spot_broker_tag=x-ABCDEFGH";  // no line end at the end, as Notepad may leave it
  struct Case {
    const char* name;
    std::string before;
    std::string secretLinePrefix;  // what stands before the key in the line that holds it
    std::string afterWithout;      // the expected file with the key's place marked by "@"
  } cases[] = {
      {"empty secretkey", head + "secretkey=\r\n" + tail,
       "secretkey=", head + "secretkey=@\r\n" + tail},
      {"no secretkey line", head + tail, "secretkey=",
       "\xEF\xBB\xBF; my settings\r\n[config]\r\nsecretkey=@\r\n; from the exchange\r\napikey = "
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789AB\r\n" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir("vexil-keygen-notepad");
    writeFile(dir.file("config.ini"), c.before);
    const ProgramRun run = runVexil(dir.path(), {"--keygen"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string after = readFile(dir.file("config.ini"));
    const std::string secret = secretIn(after);
    expectMatchingPair(secret, dir.file("public.pem"));
    std::string expected = c.afterWithout;
    expected.replace(expected.find('@'), 1, secret);
    EXPECT_EQ(after, expected);
    EXPECT_NE(run.out.find("every other line kept"), std::string::npos) << run.out;
  }
}

// Each --force keeps the file it replaces under a name of its own: the first key survives a
// second --force, and the message names the backup and what the old apikey= now is.
TEST(Keygen, AnExistingKeyIsReplacedOnlyWithForceAndEveryOldFileKept) {
  const TempDir dir("vexil-keygen-force");
  const std::string old = "\xEF\xBB\xBF[config]\r\napikey=k\r\nsecretkey=OLDKEYBODY==\r\n";
  writeFile(dir.file("config.ini"), old);
  const ProgramRun refused = runVexil(dir.path(), {"--keygen"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "vexil --keygen: config.ini already holds a secretkey; nothing was changed (vexil "
            "--keygen --force replaces it and keeps the old file as config.ini.bak, or the next "
            "free config.ini.bak.N)\n");
  EXPECT_EQ(readFile(dir.file("config.ini")), old);
  EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini.bak")));

  struct Run {
    std::vector<std::string> args;
    const char* backup;
    const char* publicBackup;
  } runs[] = {{{"--keygen", "--force"}, "config.ini.bak", nullptr},
              {{"--force", "--keygen"}, "config.ini.bak.1", "public.pem.bak"},
              {{"--keygen", "--force"}, "config.ini.bak.2", "public.pem.bak.1"}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.backup);
    const std::string before = readFile(dir.file("config.ini"));
    const std::string publicBefore = readFile(dir.file("public.pem"));
    const ProgramRun forced = runVexil(dir.path(), r.args);
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find(std::string("the old file is kept as ") + r.backup + "\n"),
              std::string::npos)
        << forced.out;
    // The old public key is kept too, from the second run on (the first found none).
    if (r.publicBackup != nullptr) {
      EXPECT_EQ(readFile(dir.file(r.publicBackup)), publicBefore);
      EXPECT_EQ(modeOf(dir.file(r.publicBackup)), 0600u);
      EXPECT_NE(forced.out.find(std::string("\n  ") + r.publicBackup + "  the old public key\n"),
                std::string::npos)
          << forced.out;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem.bak")));
    }
    EXPECT_NE(forced.out.find("The apikey= line in config.ini still belongs to the old key"),
              std::string::npos)
        << forced.out;
    EXPECT_NE(forced.out.find("Register the new public key and paste its API key into apikey="),
              std::string::npos)
        << forced.out;
    EXPECT_EQ(readFile(dir.file(r.backup)), before);
    EXPECT_EQ(modeOf(dir.file(r.backup)), 0600u);
    const std::string after = readFile(dir.file("config.ini"));
    EXPECT_NE(secretIn(after), secretIn(before));
    expectMatchingPair(secretIn(after), dir.file("public.pem"));
    std::string expected = before;
    expected.replace(expected.find(secretIn(before)), secretIn(before).size(), secretIn(after));
    EXPECT_EQ(after, expected);
  }
  // The first key is still there, however many runs followed.
  EXPECT_EQ(readFile(dir.file("config.ini.bak")), old);
  // --force alone is no command.
  const ProgramRun alone = runVexil(dir.path(), {"--force"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find("--force goes with --keygen"), std::string::npos) << alone.err;
}

// public.pem is written before config.ini: when it cannot be, config.ini and its key stay.
TEST(Keygen, APublicKeyThatCannotBeWrittenLeavesConfigAsItWas) {
  const TempDir dir("vexil-keygen-pubfail");
  const std::string old = "[config]\napikey=k\nsecretkey=OLDKEYBODY==\n";
  writeFile(dir.file("config.ini"), old);
  std::filesystem::create_directory(dir.file("public.pem"));  // no file can take its place
  const ProgramRun run = runVexil(dir.path(), {"--keygen", "--force"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("vexil --keygen: cannot write public.pem: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("; nothing was changed\n"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  EXPECT_EQ(readFile(dir.file("config.ini")), old);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini.bak")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("public.pem")));
}

// A config.ini that is a symbolic link (to a file kept elsewhere, say) stays a link; the file
// it leads to gets the key, and a backup is a file of its own.
TEST(Keygen, AConfigThatIsALinkStaysALink) {
  const TempDir dir("vexil-keygen-link");
  std::filesystem::create_directory(dir.file("kept"));
  const std::string target = dir.file("kept/settings.ini");
  writeFile(target, "[Config]\nApiKey=k\nSecretKey=\n");
  std::filesystem::create_symlink("kept/settings.ini", dir.file("config.ini"));
  const ProgramRun first = runVexil(dir.path(), {"--keygen"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::filesystem::is_symlink(dir.file("config.ini")));
  EXPECT_EQ(std::filesystem::read_symlink(dir.file("config.ini")), "kept/settings.ini");
  const std::string key = readFile(target).substr(readFile(target).find("SecretKey=") + 10);
  expectMatchingPair(key.substr(0, key.find('\n')), dir.file("public.pem"));
  EXPECT_EQ(modeOf(target), 0600u);

  // The key is found under names in any case, as start-up finds it: kept without --force.
  const std::string before = readFile(target);
  const ProgramRun kept = runVexil(dir.path(), {"--keygen"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("already holds a secretkey"), std::string::npos) << kept.err;
  EXPECT_EQ(readFile(target), before);
  const ProgramRun forced = runVexil(dir.path(), {"--keygen", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("config.ini")));
  EXPECT_NE(readFile(target), before);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("config.ini.bak")));
  EXPECT_EQ(readFile(dir.file("config.ini.bak")), before);
  for (const char* folder : {"", "kept"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(folder))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
}

// Every failure is one line on the error stream, a non-zero status, and nothing changed.
TEST(Keygen, FailuresAreOneClearLineAndChangeNothing) {
  {
    SCOPED_TRACE("config.ini that is not INI");
    const TempDir dir("vexil-keygen-bad");
    writeFile(dir.file("config.ini"), "[config\r\nsecretkey=\r\n");
    const ProgramRun run = runVexil(dir.path(), {"--keygen"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vexil --keygen: config.ini: syntax error on line 1; nothing was changed\n");
    EXPECT_EQ(readFile(dir.file("config.ini")), "[config\r\nsecretkey=\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));
  }
  {
    SCOPED_TRACE("secretkey in two spellings: which one is meant cannot be told");
    const TempDir dir("vexil-keygen-twice");
    const std::string twice = "[config]\nsecretkey=\nSECRETKEY=\n";
    writeFile(dir.file("config.ini"), twice);
    const ProgramRun run = runVexil(dir.path(), {"--keygen"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "vexil --keygen: config.ini: secretkey (line 2) and SECRETKEY (line 3) in [config] "
              "are the same key spelt two ways: keep one of them; nothing was changed\n");
    EXPECT_EQ(readFile(dir.file("config.ini")), twice);
    EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));
  }
  {
    SCOPED_TRACE("a folder where the lock file goes");
    const TempDir dir("vexil-keygen-lockfolder");
    std::filesystem::create_directory(dir.file("keygen.lock"));
    const ProgramRun run = runVexil(dir.path(), {"--keygen"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "vexil --keygen: cannot open keygen.lock: Is a directory (a folder stands where "
              "vexil keeps its lock file: remove it); nothing was changed\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini")));
  }
  {
    SCOPED_TRACE("config.ini that is a folder");
    const TempDir dir("vexil-keygen-folder");
    std::filesystem::create_directory(dir.file("config.ini"));
    const ProgramRun run = runVexil(dir.path(), {"--keygen"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vexil --keygen: read config.ini: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    // The same folder where the bridge expects its file: a refusal, not a crash.
    const ProgramRun bridge = runVexil(dir.path(), {});
    EXPECT_NE(bridge.status, 0);
    EXPECT_EQ(bridge.out.rfind("Fail to read file: read config.ini: ", 0), 0u) << bridge.out;
  }
}

// A folder that takes no new file is named whole, with where to go instead.
TEST(Keygen, AFolderItCannotWriteIsNamedWithWhatToDo) {
  const TempDir dir("vexil-keygen-readonly");
  const TempDir output("vexil-keygen-output");
  struct Case {
    const char* name;
    std::string folder;
    bool needsUser;  // root writes into any folder whatever its mode
  } cases[] = {
      {"a folder of mode 500", dir.path(), true},
      {"a file system that takes no files", "/proc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsUser && ::geteuid() == 0) continue;
    ::chmod(dir.path().c_str(), 0500);
    const ProgramRun run = runVexil(c.folder, {"--keygen"}, output.path());
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vexil --keygen: cannot write in the folder " + c.folder +
                                " (cannot open keygen.lock: ",
                            0),
              0u)
        << run.err;
    const std::string end =
        "); nothing was changed. Run vexil --keygen in a folder you can write, not one inside "
        "Program Files\n";
    ASSERT_GE(run.err.size(), end.size());
    EXPECT_EQ(run.err.substr(run.err.size() - end.size()), end) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini")));
}

// Beside a config.ini.txt (Windows hid its extension) a second, empty config.ini would leave
// the trader with two files and the key in the one vexil does not read.
TEST(Keygen, AConfigIniTxtIsToBeRenamedFirst) {
  const TempDir dir("vexil-keygen-txt");
  writeFile(dir.file("config.ini.txt"), "[config]\napikey=k\nsecretkey=\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--keygen"}, std::vector<std::string>{"--keygen", "--force"}}) {
    const ProgramRun run = runVexil(dir.path(), args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "vexil --keygen: config.ini.txt is here and config.ini is not: rename "
              "config.ini.txt to config.ini first (where file name extensions are hidden it "
              "shows as config.ini), then run vexil --keygen again; nothing was changed\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));
  EXPECT_EQ(readFile(dir.file("config.ini.txt")), "[config]\napikey=k\nsecretkey=\n");
}

// A key the reader cannot take (over several lines, with its PEM marker lines, below
// secretkey=, in another section) is a key all the same: kept without --force, with both ways
// out named; with --force its lines go (the new file is checked whole), the new key takes one
// secretkey= line, and the old file is the backup. No output holds any part of either key.
TEST(Keygen, AKeyTheReaderCannotTakeIsRemovedOnlyWithForce) {
  // A body that ends in "=" padding, as two of three RSA bodies do: read as a name when alone.
  std::string rsa;
  for (int i = 0; i < 30 && (rsa.empty() || rsa.back() != '='); ++i) rsa = testkeys::rsaBody(2048);
  ASSERT_EQ(rsa.back(), '=');
  const std::string ed =
      testkeys::ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pemLines = [](const std::string& body, const std::string& end) {
    std::string out = "-----BEGIN PRIVATE KEY-----" + end;
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + end;
    return out + "-----END PRIVATE KEY-----" + end;
  };
  const size_t rsaLines = (rsa.size() + 63) / 64;
  struct Case {
    const char* name;
    std::string key;     // the old key, of which nothing may show
    std::string before;  // config.ini as the trader left it
    std::string lines;   // the lines the refusal names
    std::string after;   // config.ini after --force, "@" where the new key goes
  } cases[] = {
      {"RSA PEM block below an empty secretkey", rsa,
       "[config]\napikey=k\nsecretkey=\n" + pemLines(rsa, "\n") + "[orders]\nfast_poll_ms=20\n",
       "(lines 4-" + std::to_string(5 + rsaLines) + ")",
       "[config]\napikey=k\nsecretkey=@\n[orders]\nfast_poll_ms=20\n"},
      {"Ed25519 PEM block from the secretkey line, CRLF", ed,
       "[config]\r\napikey=k\r\nsecretkey=" + pemLines(ed, "\r\n"), "(lines 4-5)",
       "[config]\r\napikey=k\r\nsecretkey=@\r\n"},
      {"RSA body on the line below secretkey=, Notepad's BOM and CRLF", rsa,
       "\xEF\xBB\xBF[config]\r\napikey=k\r\nsecretkey=\r\n" + rsa + "\r\n", "(line 4)",
       "\xEF\xBB\xBF[config]\r\napikey=k\r\nsecretkey=@\r\n"},
      {"RSA body split, its second part ending in =", rsa,
       "[config]\napikey=k\nsecretkey=" + rsa.substr(0, 800) + "\n" + rsa.substr(800) + "\n",
       "(line 4)", "[config]\napikey=k\nsecretkey=@\n"},
      {"Ed25519 body after secretkey without =", ed, "[config]\napikey=k\nsecretkey " + ed + "\n",
       "(line 3)", "[config]\nsecretkey=@\napikey=k\n"},
      {"RSA body in another section", rsa,
       "[config]\napikey=k\nsecretkey=\n[orders]\n" + rsa + "\n", "(line 5)",
       "[config]\napikey=k\nsecretkey=@\n[orders]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir("vexil-keygen-pieces");
    writeFile(dir.file("config.ini"), c.before);
    const ProgramRun refused = runVexil(dir.path(), {"--keygen"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "vexil --keygen: config.ini holds a private key over several lines or with its PEM "
              "marker lines " +
                  c.lines +
                  "; nothing was changed. To keep that key, put its Base64 body on one line "
                  "right after secretkey=; or run vexil --keygen --force: it removes those "
                  "lines, makes a new key pair to register at the exchange again and keeps the "
                  "old file as config.ini.bak, or the next free config.ini.bak.N\n");
    EXPECT_EQ(readFile(dir.file("config.ini")), c.before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));

    const ProgramRun forced = runVexil(dir.path(), {"--keygen", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.err, "");
    const std::string after = readFile(dir.file("config.ini"));
    const std::string secret = secretIn(after);
    expectMatchingPair(secret, dir.file("public.pem"));
    std::string expected = c.after;
    expected.replace(expected.find('@'), 1, secret);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(readFile(dir.file("config.ini.bak")), c.before);
    EXPECT_EQ(modeOf(dir.file("config.ini.bak")), 0600u);
    EXPECT_NE(forced.out.find("(pieces of the old key) removed; every other line kept; the old "
                              "file is kept as config.ini.bak\n"),
              std::string::npos)
        << forced.out;
    for (const std::string& key : {c.key, secret}) {
      expectNoPartOf(key, refused.out + refused.err + forced.out + forced.err, "the output");
    }
  }
}

// The lock keeps a second run out while one is at work; it never waits for it.
TEST(Keygen, ARunWhileAnotherHoldsTheLockIsRefused) {
  const TempDir dir("vexil-keygen-locked");
  auto held = qex::os::FileLock::take(dir.file("keygen.lock"));
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_TRUE(held->has_value());
  const ProgramRun refused = runVexil(dir.path(), {"--keygen"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "vexil --keygen: another vexil --keygen is at work in this folder; nothing was "
            "changed (once it has finished, the pair it wrote is the one to register)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("public.pem")));
  held->reset();
  EXPECT_EQ(runVexil(dir.path(), {"--keygen"}).status, 0);
}

// Two forced runs started together: one works and the other is refused, or they follow one
// another; either way public.pem is the public half of the key config.ini holds.
TEST(Keygen, TwoForcedRunsAtOnceLeaveOneMatchingPair) {
  const TempDir dir("vexil-keygen-race");
  ASSERT_EQ(runVexil(dir.path(), {"--keygen"}).status, 0);
  const std::string refusal =
      "vexil --keygen: another vexil --keygen is at work in this folder; nothing was changed "
      "(once it has finished, the pair it wrote is the one to register)\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    VexilProcess first(dir.path(), {}, {"--keygen", "--force"});
    VexilProcess second(dir.path(), {}, {"--keygen", "--force"});
    int worked = 0;
    for (VexilProcess* run : {&first, &second}) {
      const auto status = run->waitExit(120s);
      ASSERT_TRUE(status);
      if (*status == 0) {
        ++worked;
      } else {
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(run->stderrText(), refusal);
      }
    }
    EXPECT_GE(worked, 1);
    expectMatchingPair(secretIn(readFile(dir.file("config.ini"))), dir.file("public.pem"));
  }
}

// debug.log is the file a trader sends when asking for help: owner only, even when an older
// one was readable by all.
TEST(OwnerOnlyFiles, DebugLogIsOwnerOnlyEvenWhenTheOldOneWasNot) {
  const TempDir dir("vexil-debuglog-mode");
  writeFile(dir.file("debug.log"), "an older run\n");
  ::chmod(dir.file("debug.log").c_str(), 0644);
  const ProgramRun run = runVexil(dir.path(), {});  // no config.ini: start-up stops at once
  EXPECT_EQ(run.out.rfind("Fail to read file: ", 0), 0u) << run.out;
  EXPECT_EQ(modeOf(dir.file("debug.log")), 0600u);
  EXPECT_EQ(readFile(dir.file("debug.log")).find("an older run"), std::string::npos);
}

// The key --keygen made signs requests the exchange accepts: the simulator is given only
// public.pem, the trader fills in the API key it shows, and --check's signed reads pass.
TEST(Keygen, TheKeySignsRequestsTheSimulatorAccepts) {
  ScopedDesktop desk;
  const TempDir dir("vexil-keygen-sim");
  ASSERT_EQ(runVexil(dir.path(), {"--keygen"}).status, 0);
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--trust-key", dir.file("public.pem")};
  ExsimProcess sim(opts);
  EXPECT_EQ(sim.configValue("secretkey"), "");  // the simulator never had the private key
  EXPECT_FALSE(std::filesystem::exists(sim.dir() + "/account-key.pem"));
  std::string config = readFile(dir.file("config.ini"));
  config.replace(config.find("\napikey=\n"), 9, "\napikey=" + sim.configValue("apikey") + "\n");
  const std::string simConfig = readFile(sim.dir() + "/config.ini");
  config += simConfig.substr(simConfig.find("[endpoints]"));
  config.replace(config.find("ca_file=sim-ca.pem"), 18, "ca_file=" + sim.caFile());
  writeFile(dir.file("config.ini"), config);

  const ProgramRun check = runVexil(dir.path(), {"--check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("All checks passed."), std::string::npos) << check.out;
  const std::string journal = sim.journal();
  EXPECT_NE(journal.find("\"path\":\"/api/v3/account\""), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\"status\":400"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\"status\":401"), std::string::npos) << journal;
}

// ---------------------------------------------------------------------------------------
// The demo environment. The tests move spot (and, where said, the other families) to the
// simulator with explicit keys: the real demo addresses are never reached.

std::string demoConfig(const ExsimProcess& sim, bool allFamilies) {
  std::string config = readFile(sim.dir() + "/config.ini");
  config.replace(config.find("[endpoints]\n"), 12, "[endpoints]\nenvironment=demo\n");
  if (!allFamilies) {
    // Delivery and the futures stream keep the demo environment's (absent) addresses:
    // refused. USD-M REST has a demo address; the simulator stands in for it.
    for (const char* key : {"\ndelivery=", "\nfutures_stream=", "\ndelivery_stream="}) {
      const size_t at = config.find(key);
      config.erase(at + 1, config.find('\n', at + 1) - at);
    }
  }
  return config;
}

TEST(Demo, CheckNamesTheEnvironmentFirstAndSendsNothingTheDemoLacks) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  const TempDir dir("vexil-demo-check");
  writeFile(dir.file("config.ini"), demoConfig(sim, false));
  std::filesystem::copy_file(sim.caFile(), dir.file("sim-ca.pem"));
  const ProgramRun run = runVexil(dir.path(), {"--check"});
  EXPECT_EQ(run.status, 0) << run.out;
  // The first row of the table names the environment.
  const size_t table = run.out.find("CHECK ");
  ASSERT_NE(table, std::string::npos) << run.out;
  const std::string firstRow = run.out.substr(run.out.find('\n', table) + 1);
  EXPECT_EQ(firstRow.rfind("config.ini", 0), 0u) << run.out;
  EXPECT_NE(firstRow.substr(0, firstRow.find('\n')).find("read; environment demo"),
            std::string::npos)
      << run.out;
  for (const char* row :
       {"delivery REST", "cross margin account", "isolated margin account", "delivery account",
        "key permissions", "futures price stream", "delivery price stream"}) {
    SCOPED_TRACE(row);
    const size_t at = run.out.find(std::string("\n") + row + " ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("info"), std::string::npos) << line;
    EXPECT_NE(line.find("not offered in the demo environment"), std::string::npos) << line;
  }
  EXPECT_NE(run.out.find("spot account"), std::string::npos);
  // USD-M REST is offered: its rows, the position mode among them, are asked.
  for (const char* row : {"futures REST", "futures account", "hedge mode"}) {
    SCOPED_TRACE(row);
    const size_t at = run.out.find(std::string("\n") + row + " ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
  }
  const std::string journal = sim.journal();
  EXPECT_NE(journal.find("/api/v3/account"), std::string::npos) << journal;
  EXPECT_NE(journal.find("/fapi/v1/positionSide/dual"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("/sapi/"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("/dapi/"), std::string::npos) << journal;
}

// A margin order, a margin snapshot and the margin pairs in the demo environment: each is
// refused at once with a text naming the demo environment, and nothing reaches /sapi; spot
// and (moved by explicit keys) futures still work.
TEST(Demo, MarginCommandsAreRefusedAndNeverSent) {
  ScopedDesktop desk;
  ExsimProcess sim;
  writeFile(sim.dir() + "/config.ini", demoConfig(sim, true));
  TerminalStandin terminal;
  VexilProcess vexil(sim.dir());
  ASSERT_TRUE(vexil.waitForOutput("timezone info =", 30s)) << vexil.stdoutText();
  EXPECT_NE(readFile(sim.dir() + "/debug.log").find("environment = demo"), std::string::npos);
  sim.control("POST", "/_sim/journal/clear");

  const size_t mark = terminal.messages().size();
  terminal.queueOrderBatch("CTP#Order=CM,BTCUSDT,KD,*0.001,2,cross");
  // The order's result (its wording is the order operation's own) carries the refusal.
  const bool refused = terminal.waitFor(
      [&](const std::vector<std::string>& all) {
        for (size_t i = mark; i < all.size(); ++i) {
          if (all[i].rfind("CTP#MSG=", 0) == 0 &&
              all[i].find("demo environment does not offer /sapi/v1/margin/order") !=
                  std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s);
  ASSERT_TRUE(refused) << vexil.stdoutText();
  EXPECT_TRUE(terminal.waitForPrefix("CTP#orderfinished=2,cross", 30s, mark));

  const size_t mark2 = terminal.messages().size();
  terminal.sendCommand("MARGINACT");
  auto snapshot = terminal.waitForPrefix("CTP#MSG=error in getmarginaccount", 30s, mark2);
  ASSERT_TRUE(snapshot) << vexil.stdoutText();
  EXPECT_NE(snapshot->find("demo environment"), std::string::npos) << *snapshot;
  terminal.sendCommand("SPOTACT");
  EXPECT_TRUE(terminal.waitForPrefix("CTP#SpotACCOUNT={", 30s, mark2)) << vexil.stdoutText();
  terminal.sendCommand("FUTUREACT");
  EXPECT_TRUE(terminal.waitForPrefix("CTP#FutureAccount={", 30s, mark2)) << vexil.stdoutText();

  const std::string journal = sim.journal();
  EXPECT_EQ(journal.find("/sapi/"), std::string::npos) << journal;
  EXPECT_NE(journal.find("/api/v3/account"), std::string::npos) << journal;
  EXPECT_NE(journal.find("/fapi/v2/account"), std::string::npos) << journal;
}

TEST(Demo, AnUnknownEnvironmentStopsVexilAtStartUp) {
  ScopedDesktop desk;
  ExsimProcess sim;
  std::string config = readFile(sim.dir() + "/config.ini");
  config.replace(config.find("[endpoints]\n"), 12, "[endpoints]\nenvironment=testnet\n");
  writeFile(sim.dir() + "/config.ini", config);
  VexilProcess vexil(sim.dir());
  auto status = vexil.waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(vexil.stdoutText(),
            "Fail to read file: config.ini: line 6: environment=testnet in [endpoints] is not known: "
            "leave it empty for the exchange's production environment, or write "
            "environment=demo");
  EXPECT_EQ(sim.journal(), "[]");  // stopped before anything was asked of the exchange
}

}  // namespace

#include "updater/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "updater/ini_text.h"
#include "updater/posix_platform.h"

namespace norquil {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitList, PartsInOrderWithEmptyOnes) {
  struct Case {
    std::string text;
    Parts parts;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a%b", {"a", "b"}},
      {"a%%b", {"a", "", "b"}},
      {"a%", {"a", ""}},
      {"%", {"", ""}},
      {"%a", {"", "a"}},
      {"a.dll%b.dll:plugins%norquil.exe", {"a.dll", "b.dll:plugins", "norquil.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.text, '%'), c.parts) << c.text;
}

TEST(Arguments, UserAndListCutAtTheFirstStar) {
  const std::string x255(255, 'x');
  struct Case {
    std::string first;
    bool hasList;
    std::string user, list;
  } cases[] = {
      {"alice", false, "", ""},
      {"", false, "", ""},
      {"bob*", true, "bob", ""},
      {"*a.dll", true, "", "a.dll"},
      {"alice*a.dll%b.dll:plugins", true, "alice", "a.dll%b.dll:plugins"},
      {"a*b*c", true, "a", "b*c"},  // only the first star separates
      {"u*" + x255, true, "u", x255},
      {"u*" + x255 + "yz", true, "u", x255},  // 255, not the whole rest
      {"u*" + std::string(254, 'x') + "é!", true, "u", std::string(254, 'x') + "é"},
  };
  for (const auto& c : cases) {
    Command cmd = parseFirstArgument(c.first);
    EXPECT_EQ(cmd.hasList, c.hasList) << c.first;
    EXPECT_EQ(cmd.user, c.user) << c.first;
    EXPECT_EQ(cmd.listText, c.list) << c.first;
  }
}

TEST(Arguments, ItemNameAndSubfolder) {
  const std::string y255(255, 'y');
  struct Case {
    std::string item, file, sub;
  } cases[] = {
      {"a.dll", "a.dll", ""},
      {"b.dll:plugins", "b.dll", "plugins"},
      {"c.dll:", "c.dll", ""},  // empty subfolder counts as none
      {"d.dll:x:y", "d.dll", "x:y"},
      {":sub", "", "sub"},
      {"", "", ""},
      {"e.dll:" + y255 + "zz", "e.dll", y255},
  };
  for (const auto& c : cases) {
    Item item = parseItem(c.item);
    EXPECT_EQ(item.fileName, c.file) << c.item;
    EXPECT_EQ(item.subfolder, c.sub) << c.item;
  }
}

TEST(Arguments, MemoLineSpacing) {
  EXPECT_EQ(copyLine({"a.dll", ""}, true), "copy a.dll to  success");
  EXPECT_EQ(copyLine({"a.dll", ""}, false), "copy a.dll to  failed!");
  EXPECT_EQ(copyLine({"b.dll", "plugins"}, true), "copy b.dll to pluginssuccess");
  EXPECT_EQ(copyLine({"b.dll", "plugins"}, false), "copy b.dll to pluginsfailed!");
  EXPECT_EQ(copyLine({"", ""}, false), "copy  to  failed!");
}

TEST(Paths, TargetFolderIsTheParentOfTheExecutablesFolder) {
  struct Case {
    std::string exe;
    char sep;
    std::string target;
  } cases[] = {
      {"C:\\QEX\\update\\norquil.exe", '\\', "C:\\QEX\\"},
      {"C:\\update\\norquil.exe", '\\', "C:\\"},
      {"C:\\norquil.exe", '\\', "C:\\"},
      {"D:\\a\\b\\c\\norquil.exe", '\\', "D:\\a\\b\\"},
      {"\\\\srv\\share\\QEX\\update\\norquil.exe", '\\', "\\\\srv\\share\\QEX\\"},
      {"\\\\srv\\share\\update\\norquil.exe", '\\', "\\\\srv\\share\\"},
      {"/opt/QEX/update/norquil", '/', "/opt/QEX/"},
      {"/update/norquil", '/', "/"},
      {"/norquil", '/', "/"},
      // A colon second after a separator is no drive (found by fuzzing: it used to cut past
      // the end of the first component).
      {"\\:\\QEX\\update\\n.exe", '\\', "\\:\\QEX\\"},
      {"\\:", '\\', "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(targetFolderOf(c.exe, c.sep), c.target) << c.exe;
}

TEST(Paths, OnlyNamesInsideTheFolderAreAccepted) {
  for (const char* ok : {"", "a.dll", "plugins", "plugins\\deep", "plugins/deep/x.dll", "a..b",
                         ".hidden", "./a", "x."}) {
    EXPECT_TRUE(staysInside(ok)) << ok;
  }
  for (const char* bad : {"..", "../a", "..\\a", "a/../../b", "a\\..", "/etc", "\\windows",
                          "\\\\srv\\share", "C:\\x", "C:x", "c:", "a.dll:stream", ". .", "... "}) {
    EXPECT_FALSE(staysInside(bad)) << bad;
  }
}

TEST(IniText, SetsOneValueAndKeepsTheRest) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "[User]\nugn=alice\n"},
      {"[Main]\nx=1\n", "[Main]\nx=1\n[User]\nugn=alice\n"},
      {"[Main]\nx=1", "[Main]\nx=1\n[User]\nugn=alice\n"},
      {"[user]\n UGN = bob \n; note\n[Other]\nugn=keep\n",
       "[user]\nugn=alice\n; note\n[Other]\nugn=keep\n"},
      {"[User]\nname=x\n\n[Main]\ny=2\n", "[User]\nname=x\nugn=alice\n\n[Main]\ny=2\n"},
      {"[Main]\r\nx=1\r\n[User]\r\nugn=old\r\n", "[Main]\r\nx=1\r\n[User]\r\nugn=alice\r\n"},
      {"[Main]\r\nx=1\r\n", "[Main]\r\nx=1\r\n[User]\r\nugn=alice\r\n"},
      {"[User]\nlast=1", "[User]\nlast=1\nugn=alice\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(setIniValue(c.before, "User", "ugn", "alice"), c.after);
  EXPECT_EQ(setIniValue("", "User", "ugn", "a\nb=c"), "[User]\nugn=a\n");
}

// The one rule both ports write values by: a value from the command line cannot add lines or
// sections to the terminal's settings.
TEST(IniText, AValueIsCutAtItsFirstLineBreak) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"mallory\r\n[Evil]\r\nugn=forged", "mallory"},
      {"a\rb", "a"},
      {"a\nb=c", "a"},
      {"\nugn=x", ""},
      {"张三 = x;y", "张三 = x;y"},
  };
  for (const auto& c : cases) EXPECT_EQ(singleLineValue(c.value), c.written) << c.value;
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Config.ini is replaced whole: an interruption before the rename leaves the user's file as
// it was and no temporary file behind; a finished write keeps the file's permissions.
TEST(IniFile, WrittenBesideAndRenamedOver) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/norquil-ini-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path ini = dir / "Config.ini";
  const std::string before = "[Main]\nx=1\n[User]\nugn=old\n";
  { std::ofstream(ini, std::ios::binary) << before; }
  ASSERT_EQ(chmod(ini.c_str(), 0640), 0);

  bool sawNewText = false;
  EXPECT_FALSE(replaceFileContents(ini.string(), "[User]\nugn=new\n", [&] {
    // At the moment of the interruption the new text is complete beside the old file.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != ini) sawNewText = fileText(e.path()) == "[User]\nugn=new\n";
    }
    return false;
  }));
  EXPECT_TRUE(sawNewText);
  EXPECT_EQ(fileText(ini), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  PosixPlatform platform;
  ASSERT_TRUE(platform.writeIniValue(ini.string(), "User", "ugn", "alice"));
  EXPECT_EQ(fileText(ini), "[Main]\nx=1\n[User]\nugn=alice\n");
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Through a link the file it names is replaced; the link stays.
  const fs::path link = dir / "Link.ini";
  fs::create_symlink(ini.filename(), link);
  ASSERT_TRUE(platform.writeIniValue(link.string(), "User", "ugn", "carol"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fileText(ini), "[Main]\nx=1\n[User]\nugn=carol\n");

  // A missing file is created.
  const fs::path fresh = dir / "Fresh.ini";
  ASSERT_TRUE(platform.writeIniValue(fresh.string(), "User", "ugn", "bob"));
  EXPECT_EQ(fileText(fresh), "[User]\nugn=bob\n");
  fs::remove_all(dir);
}

// A copy replaces the installed file whole, with the source's permissions (an updated
// program stays runnable); through a link the file it names is replaced and the link stays.
TEST(PosixPlatform, ACopyReplacesTheFileWithTheSourcesContentAndPermissions) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/norquil-copy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path source = dir / "new.bin", installed = dir / "QEXW.exe", real = dir / "real.dll";
  { std::ofstream(source, std::ios::binary) << "new"; }
  { std::ofstream(installed, std::ios::binary) << "old program"; }
  { std::ofstream(real, std::ios::binary) << "old library"; }
  ASSERT_EQ(chmod(source.c_str(), 0750), 0);
  ASSERT_EQ(chmod(installed.c_str(), 0600), 0);
  fs::create_symlink(real.filename(), dir / "link.dll");

  PosixPlatform platform;
  ASSERT_TRUE(platform.copyFileReplacing(source.string(), installed.string()));
  EXPECT_EQ(fileText(installed), "new");
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  ASSERT_TRUE(platform.copyFileReplacing(source.string(), (dir / "link.dll").string()));
  EXPECT_TRUE(fs::is_symlink(dir / "link.dll"));
  EXPECT_EQ(fileText(real), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
  fs::remove_all(dir);
}

// Records every service call in order; processes die on the second kill.
class FakePlatform : public Platform {
 public:
  std::vector<std::string> log;
  std::map<uint32_t, int> alive;  // id -> kills still needed
  bool snapshots = true;
  bool iniWrites = true, starts = true;
  std::function<void()> onMessages;
  std::vector<std::string> memo{"Memo1"};
  std::vector<std::string> diagnostics;

  Result<std::vector<ProcessEntry>> snapshotProcesses() override {
    if (!snapshots) return qex::fail("CreateToolhelp32Snapshot failed: Not enough memory. (8)");
    std::vector<ProcessEntry> out{{1, {"explorer.exe"}}};
    for (auto [id, left] : alive) {
      out.push_back({id, {id == 7 ? "C:\\QEX\\QEXW.EXE" : "qexw.exe"}});
    }
    return out;
  }
  Status terminateProcess(uint32_t id) override {
    log.push_back("kill " + std::to_string(id));
    if (id == 1) ADD_FAILURE() << "ended an unrelated process";
    if (alive.count(id) && --alive[id] == 0) alive.erase(id);
    return Status::success();
  }
  void processMessages() override {
    log.push_back("messages");
    if (onMessages) onMessages();
  }
  std::string ownExecutablePath() override { return "C:\\QEX\\update\\norquil.exe"; }
  char pathSeparator() const override { return '\\'; }
  Status copyFileReplacing(const std::string& from, const std::string& to) override {
    log.push_back("copy " + from + " > " + to);
    if (from.find("missing") != std::string::npos)
      return qex::fail("CopyFileW failed: The system cannot find the file specified. (2)");
    return Status::success();
  }
  Status writeIniValue(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& value) override {
    log.push_back("ini " + file + " [" + section + "] " + key + "=" + value);
    if (!iniWrites) return qex::fail("WritePrivateProfileStringW failed: Access is denied. (5)");
    return Status::success();
  }
  Status startProgram(const std::string& program, const std::string& argument) override {
    log.push_back("start " + program + " " + argument);
    if (!starts) return qex::fail("CreateProcessW failed: Access is denied. (5)");
    return Status::success();
  }
  void writeDiagnostic(const std::string& line) override { diagnostics.push_back(line); }
  void memoClear() override { memo.clear(); }
  void memoAdd(const std::string& line) override { memo.push_back(line); }
  void requestEnd() override { log.push_back("end"); }
};

TEST(Installer, EndsTheTerminalThenCopiesRecordsAndRestartsOnce) {
  FakePlatform p;
  p.alive = {{5, 2}, {7, 1}};
  Installer installer(p, {"alice*a.dll%b.dll:plugins%NorQuil.EXE%missing.dll", "x"});
  // A second activation arriving while the wait processes messages must not start again.
  p.onMessages = [&] { installer.FormActivate(); };
  installer.FormActivate();
  installer.FormActivate();

  const std::vector<std::string> expected = {
      "kill 5",
      "kill 7",
      "messages",
      "kill 5",
      "messages",
      "copy C:\\QEX\\upgrade\\a.dll > C:\\QEX\\a.dll",
      "copy C:\\QEX\\upgrade\\b.dll > C:\\QEX\\plugins\\b.dll",
      "copy C:\\QEX\\upgrade\\missing.dll > C:\\QEX\\missing.dll",
      "ini C:\\QEX\\Config.ini [User] ugn=alice",
      "start C:\\QEX\\QEXW.exe a",
      "end",
  };
  EXPECT_EQ(p.log, expected);
  const std::vector<std::string> memo = {"alice*a.dll%b.dll:plugins%NorQuil.EXE%missing.dll",
                                         "x",
                                         "C:\\QEX\\",
                                         "copy a.dll to  success",
                                         "copy b.dll to pluginssuccess",
                                         "copy missing.dll to  failed!"};
  EXPECT_EQ(p.memo, memo);
}

TEST(Installer, WithoutSnapshotOrStarNothingElseHappens) {
  FakePlatform p;
  p.snapshots = false;
  Installer installer(p, {"carol"});
  installer.FormActivate();
  EXPECT_EQ(p.log, std::vector<std::string>{"end"});
  EXPECT_EQ(p.memo, (std::vector<std::string>{"carol", "", "C:\\QEX\\"}));
}

TEST(Installer, RefusedItemsFailAndTheOthersGoOn) {
  FakePlatform p;
  Installer installer(p, {"eve*..\\x.dll%y.dll:C:\\Windows%z.dll:a/b"});
  installer.FormActivate();
  const std::vector<std::string> expected = {
      "copy C:\\QEX\\upgrade\\z.dll > C:\\QEX\\a\\b\\z.dll",
      "ini C:\\QEX\\Config.ini [User] ugn=eve",
      "start C:\\QEX\\QEXW.exe a",
      "end",
  };
  EXPECT_EQ(p.log, expected);
  EXPECT_EQ(p.memo[3], "copy ..\\x.dll to  failed!");
  EXPECT_EQ(p.memo[4], "copy y.dll to C:\\Windowsfailed!");
  EXPECT_EQ(p.memo[5], "copy z.dll to a/bsuccess");
}

// A failing service says why in the diagnostics; the memo shows exactly what it always did.
TEST(Installer, FailuresSayWhyInTheDiagnosticsOnly) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> breakIt;
    std::string first;
    std::vector<std::string> memoAfterTarget;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"a copy",
       nullptr,
       "dan*missing.dll%a.dll:..\\..",
       {"copy missing.dll to  failed!", "copy a.dll to ..\\..failed!"},
       {"cannot copy C:\\QEX\\upgrade\\missing.dll to C:\\QEX\\missing.dll: CopyFileW "
        "failed: The system cannot find the file specified. (2)"}},
      {"the settings and the restart",
       [](FakePlatform& p) { p.iniWrites = p.starts = false; },
       "dan*a.dll",
       {"copy a.dll to  success"},
       {"cannot record the user in C:\\QEX\\Config.ini: WritePrivateProfileStringW failed: "
        "Access is denied. (5)",
        "cannot start C:\\QEX\\QEXW.exe: CreateProcessW failed: Access is denied. (5)"}},
      {"the process list",
       [](FakePlatform& p) { p.snapshots = false; },
       "dan",
       {},
       {"cannot look for qexw.exe: CreateToolhelp32Snapshot failed: Not enough memory. (8)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform p;
    if (c.breakIt) c.breakIt(p);
    Installer installer(p, {c.first});
    installer.FormActivate();
    std::vector<std::string> memo = {c.first, "", "C:\\QEX\\"};
    memo.insert(memo.end(), c.memoAfterTarget.begin(), c.memoAfterTarget.end());
    EXPECT_EQ(p.memo, memo);
    EXPECT_EQ(p.diagnostics, c.diagnostics);
  }
}

// The reasons are the system's own words, with the call that failed and its code.
TEST(PosixPlatform, FailuresCarryTheSystemsReason) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("norquil-why-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string nowhere = (dir / "no" / "such").string();
  { std::ofstream(dir / "src") << "new"; }
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  PosixPlatform platform;
  struct Case {
    const char* what;
    Status status;
    std::string reason;
  } cases[] = {
      {"copy from a missing file", platform.copyFileReplacing(nowhere, (dir / "x").string()),
       "open failed: No such file or directory (2)"},
      {"copy from a pipe",
       platform.copyFileReplacing((dir / "fifo").string(), (dir / "x").string()),
       "the source is not a regular file"},
      {"copy into a missing folder",
       platform.copyFileReplacing((dir / "src").string(), (dir / "no" / "x").string()),
       "mkstemp failed: No such file or directory (2)"},
      {"settings in a missing folder", platform.writeIniValue(nowhere, "User", "ugn", "x"),
       "mkstemp failed: No such file or directory (2)"},
      {"start of a missing program", platform.startProgram(nowhere, "a"),
       "posix_spawn failed: No such file or directory (2)"},
      // Above the largest pid the system hands out.
      {"end of a process that is not there", platform.terminateProcess(0x7ffffff0u),
       "kill failed: No such process (3)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(c.status.error(), c.reason) << c.what;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norquil

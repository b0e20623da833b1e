// Tests of distctl's env, site and job commands, run as a process over real environments
// in temporary directories; refused commands must leave every file as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jbq.h"
#include "sitedb.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;
using Output = test_support::ProgramResult;

// Runs distctl with the arguments; `settings` (if not empty) becomes TELVARO_SETTINGS, and
// the variable is removed from the child's environment otherwise.
Output Distctl(const std::vector<std::string>& args, const std::string& settings = "") {
  std::vector<std::string> argv{DIST_BIN_DIR "/distctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::RunProgram(
      argv, test_support::CurrentEnvironment(
                {{"TELVARO_SETTINGS", settings.empty() ? std::nullopt : std::optional(settings)}}));
}

// Every row of every table of an SQLite file, as text.
std::string DumpDatabase(const std::string& path) {
  if (!fs::exists(path)) return "(none)";
  sqlite3* db = nullptr;
  std::string dump;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "(unreadable)";
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
      [](void* c, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(c)->push_back(v[0]);
        return 0;
      },
      &tables, nullptr);
  for (const std::string& t : tables) {
    dump += "[" + t + "]\n";
    sqlite3_exec(
        db, ("SELECT * FROM \"" + t + "\"").c_str(),
        [](void* c, int n, char** v, char**) {
          auto* d = static_cast<std::string*>(c);
          for (int i = 0; i < n; ++i) *d += std::string(v[i] ? v[i] : "NULL") + "|";
          *d += "\n";
          return 0;
        },
        &dump, nullptr);
  }
  sqlite3_close(db);
  return dump;
}

// What an environment holds: its files' names, the settings bytes and the databases' rows.
std::string Snapshot(const std::string& dir) {
  std::string snap;
  std::vector<std::string> names;
  // SQLite's shared-memory and log files come and go with connections (this test's own
  // read-only ones included); what they hold is compared through the rows below.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) snap += n + "\n";
  snap += ReadFile(dir + "/TELVARO.INI");
  snap += DumpDatabase(dir + "/db/JBDB.DST");
  snap += DumpDatabase(dir + "/db/SITES.DST");
  return snap;
}

class EnvToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Output r = Distctl({"env", "create", env_, "--site-key", "EAST", "--queue", "Main",
                        "--retention", "14"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // A command run against the fixture's environment through --settings.
  // The option goes right after the subcommand, ahead of any "--".
  Output Run(std::vector<std::string> args) {
    auto at = args.begin() + std::min<size_t>(2, args.size());
    args.insert(at, {"--settings", settings_});
    return Distctl(args);
  }
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  std::string env_ = dir_ / "env";
  std::string settings_ = env_ + "/TELVARO.INI";
  std::string db_ = env_ + "/db/JBDB.DST";
};

TEST_F(EnvToolTest, CreateWritesTheSettingsDatabasesAndDirectories) {
  EXPECT_EQ(ReadFile(settings_),
            "[Agents]\nwPollDelay=15\nMAXSERVERAGENTS=20\nAllowRoaming=1\nTERMINATE=0\n"
            "[Directories]\nDatabaseDir=" + env_ + "/db\nLocalDataDir=" + env_ + "/local\n"
            "[Distribution]\nSiteKey=EAST\nAgentsDir=" + env_ + "/agents\n");
  EXPECT_TRUE(fs::is_directory(env_ + "/local"));
  EXPECT_TRUE(fs::is_directory(env_ + "/agents"));
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  EXPECT_STREQ(JBQStateFromHandle(handle)->queueName, "Main");
  // By value (unary +): the field sits at an odd offset.
  EXPECT_EQ(+JBQStateFromHandle(handle)->cacheRetention, 14);
  JBQCloseQueue(handle);
  {
    SiteList sites;
    EXPECT_EQ(sites.Open((env_ + "/db").c_str()), SITEDB_OK);
  }
  // Nothing of the staging is left behind.
  std::vector<std::string> dbFiles;
  for (const auto& e : fs::directory_iterator(env_ + "/db")) dbFiles.push_back(e.path().filename());
  std::sort(dbFiles.begin(), dbFiles.end());
  EXPECT_EQ(dbFiles, (std::vector<std::string>{"JBDB.DST", "SITES.DST"}));

  Output shown = Distctl({"env", "show"}, settings_);
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("queue:          Main\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("retention days: 14\n"), std::string::npos) << shown.out;
}

TEST_F(EnvToolTest, CreateTakesAnAgentsDirectoryAndDefaults) {
  const std::string other = dir_ / "other";
  Output r = Distctl({"env", "create", other, "--site-key", "K", "--agents-dir", dir_ / "bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string ini = ReadFile(other + "/TELVARO.INI");
  EXPECT_NE(ini.find("AgentsDir=" + dir_ / "bin" + "\n"), std::string::npos) << ini;
  EXPECT_FALSE(fs::exists(other + "/agents"));
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx((other + "/db/JBDB.DST").c_str(), &handle, 1), JBQ_OK);
  EXPECT_STREQ(JBQStateFromHandle(handle)->queueName, "DEFAULT");
  // By value (unary +): the field sits at an odd offset.
  EXPECT_EQ(+JBQStateFromHandle(handle)->cacheRetention, 30);
  JBQCloseQueue(handle);
}

TEST_F(EnvToolTest, CreateRefusesBadInputAndMakesNothing) {
  const std::string fresh = dir_ / "fresh/env";
  const std::string longQueue(51, 'q');
  const std::vector<std::vector<std::string>> cases = {
      {"env", "create", fresh},
      {"env", "create", fresh, "--site-key", "EIGHTKEY"},
      {"env", "create", fresh, "--site-key", ""},
      {"env", "create", fresh, "--site-key", "A B"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "65536"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "-1"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "7d"},
      {"env", "create", fresh, "--site-key", "K", "--retention"},
      {"env", "create", fresh, "--site-key", "K", "--queue", longQueue},
      {"env", "create", fresh, "--site-key", "K", "--queue", ""},
      {"env", "create", fresh, "--site-key", "K", "--colour", "red"},
      {"env", "create", fresh, "--site-key", "K", "--site-key", "L"},
      {"env", "create", fresh, fresh + "2", "--site-key", "K"},
      {"env", "create", "--site-key", "K"},
      {"env", "create", fresh, "--site-key", "K", "--agents-dir", "a;b"},
      {"env", "create", fresh + "/" + std::string(260, 'd'), "--site-key", "K"},
      {"env", "frobnicate"},
      {"env"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Output r = Distctl(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  }
}

TEST_F(EnvToolTest, CreateRefusesANonEmptyDirectoryUnlessForced) {
  ASSERT_EQ(Distctl({"site", "add", "SRV1"}, settings_).exitCode, 0);
  WriteFile(env_ + "/notes.txt", "keep");
  const std::string before = Snapshot(env_);
  Output refused = Distctl({"env", "create", env_, "--site-key", "WEST"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("not empty"), std::string::npos) << refused.err;
  EXPECT_EQ(Snapshot(env_), before);

  Output forced = Distctl({"env", "create", env_, "--site-key", "WEST", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(ReadFile(env_ + "/notes.txt"), "keep");
  EXPECT_NE(ReadFile(settings_).find("SiteKey=WEST\n"), std::string::npos);
  Output listed = Distctl({"site", "list", "--all"}, settings_);
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "");  // a new, empty site database
}

TEST_F(EnvToolTest, AFailedCreateTakesBackWhatItMade) {
  const std::string target = dir_ / "partial";
  fs::create_directory(target);
  WriteFile(target + "/local", "a file where the local directory would go");
  Output r = Distctl({"env", "create", target, "--site-key", "K", "--force"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(r.err.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"local"});
}

TEST_F(EnvToolTest, SitesAreAddedListedInOrderAndRemoved) {
  // Through TELVARO_SETTINGS this time.
  EXPECT_EQ(Distctl({"site", "add", "SRVB"}, settings_).exitCode, 0);
  EXPECT_EQ(Distctl({"site", "add", "SRVA"}, settings_).exitCode, 0);
  EXPECT_EQ(Distctl({"site", "add", "FIRST", "--position", "0"}, settings_).exitCode, 0);
  EXPECT_EQ(Distctl({"site", "add", "W1", "--site-key", "WEST"}, settings_).exitCode, 0);
  Output own = Distctl({"site", "list"}, settings_);
  ASSERT_EQ(own.exitCode, 0) << own.err;
  std::vector<std::string> lines = Lines(own.out);
  ASSERT_EQ(lines.size(), 3u) << own.out;
  EXPECT_NE(lines[0].find("FIRST"), std::string::npos);
  EXPECT_NE(lines[1].find("SRVB"), std::string::npos);
  EXPECT_NE(lines[2].find("SRVA"), std::string::npos);
  EXPECT_EQ(Lines(Run({"site", "list", "--all"}).out).size(), 4u);
  EXPECT_EQ(Lines(Run({"site", "list", "--site-key", "WEST"}).out).size(), 1u);

  ASSERT_EQ(Run({"site", "remove", "SRVB"}).exitCode, 0);
  SiteList list;
  ASSERT_EQ(list.Open((env_ + "/db").c_str()), SITEDB_OK);
  SiteRecord record;
  std::vector<std::string> walked;
  for (uint16_t f = list.FindFirst("EAST", &record); f; f = list.FindNext("EAST", &record))
    walked.push_back(record.serverName);
  EXPECT_EQ(walked, (std::vector<std::string>{"FIRST", "SRVA"}));
}

TEST_F(EnvToolTest, JobsAreAddedShownAndRemoved) {
  Output added = Run({"job", "add", "SRV1", "setup.exe /quiet \"C:\\x\""});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  const uint32_t id = static_cast<uint32_t>(std::stoul(added.out));
  Output second = Run({"job", "add", "SRV2", "--", "--looks-like-an-option"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(std::stoul(second.out), id + 1);

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  ASSERT_EQ(JBQSetJobState(handle, id, JBQ_STATE_DONE), JBQ_OK);
  ASSERT_EQ(JBQSetJobReturnCode(handle, id, 3010), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle, id, 7, "copied \xE9l\xE8ve.dat"), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle, id, 2, "bell\a"), JBQ_OK);
  JBQCloseQueue(handle);

  Output shown = Run({"job", "show", std::to_string(id)});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("server:      SRV1\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("command:     setup.exe /quiet \"C:\\x\"\n"), std::string::npos);
  EXPECT_NE(shown.out.find("state:       done\n"), std::string::npos);
  EXPECT_NE(shown.out.find("return code: 3010\n"), std::string::npos);
  EXPECT_NE(shown.out.find("kind 7  copied \xE9l\xE8ve.dat\n"), std::string::npos);
  EXPECT_NE(shown.out.find("kind 2  bell\\x07\n"), std::string::npos);

  Output listed = Run({"job", "list", "--server", "SRV2"});
  ASSERT_EQ(listed.exitCode, 0);
  ASSERT_EQ(Lines(listed.out).size(), 1u);
  EXPECT_NE(listed.out.find("--looks-like-an-option"), std::string::npos);
  EXPECT_EQ(Lines(Run({"job", "list"}).out).size(), 2u);

  ASSERT_EQ(Run({"job", "remove", std::to_string(id)}).exitCode, 0);
  EXPECT_NE(Run({"job", "show", std::to_string(id)}).exitCode, 0);
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  EXPECT_EQ(JBQFindJob(handle, id, 0), 0u);
  EXPECT_NE(JBQFindJob(handle, id + 1, 0), 0u);
  JBQCloseQueue(handle);
}

TEST_F(EnvToolTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "cmd"}).exitCode, 0);
  const std::string before = Snapshot(env_);
  const std::string longName(256, 's');
  const std::vector<std::vector<std::string>> cases = {
      {"job", "show", "999"},
      {"job", "remove", "999"},
      {"job", "remove", "abc"},
      {"job", "remove", "0"},
      {"job", "remove", "4294967296"},
      {"job", "remove"},
      {"job", "add", "SRV1"},
      {"job", "add", "SRV1", ""},
      {"job", "add", longName, "cmd"},
      {"job", "add", "a\"b", "cmd"},
      {"job", "add", "SRV1", "cmd", "extra"},
      {"job", "list", "--bogus"},
      {"job", "frobnicate"},
      {"site", "add", longName},
      {"site", "add", "S", "--site-key", "TOOLONGK"},
      {"site", "add", "S", "--position", "-1"},
      {"site", "add", "S", "--position", "4294967296"},
      {"site", "add", "S", "--position"},
      {"site", "add"},
      {"site", "add", "S", "T"},
      {"site", "add", "SRV1"},
      {"site", "remove", "NOPE"},
      {"site", "remove", "SRV1", "--site-key", "WEST"},
      {"site", "list", "--all", "--site-key", "EAST"},
      {"site", "list", "--colour"},
      {"site"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Output r = Run(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(Snapshot(env_), before);
  }
  // Without a way to the environment, or with a wrong one.
  for (const auto& r : {Distctl({"job", "add", "SRV1", "cmd"}),
                        Distctl({"site", "add", "S", "--settings", dir_ / "missing.ini"}),
                        Distctl({"job", "list"}, dir_ / "missing.ini")}) {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(Snapshot(env_), before);
}

TEST_F(EnvToolTest, AnEnvironmentWithoutItsDatabasesIsReported) {
  fs::remove(db_);
  fs::remove(env_ + "/db/SITES.DST");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"job", "list"}, {"site", "list"}, {"site", "add", "S"}, {"env", "show"}}) {
    Output r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1];
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_FALSE(fs::exists(env_ + "/db/SITES.DST"));
}

}  // namespace

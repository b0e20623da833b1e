// Tests of distctl's env, site and job commands, run as a process over real environments
// in temporary directories; refused commands must leave every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "distctl_env.h"
#include "jbq.h"
#include "sitedb.h"
#include "test_support.h"

namespace {

using namespace distctl_test;
using test_support::ReadFile;
using test_support::WriteFile;

class EnvToolTest : public EnvironmentTest {};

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

  Output shown = RunEnv({"env", "show"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  const std::string origin = "database " + db_;
  EXPECT_EQ(Row(shown.out, "NAME"), (std::vector<std::string>{"NAME", "VALUE", "ORIGIN"}));
  EXPECT_EQ(Row(shown.out, "queue"), (std::vector<std::string>{"queue", "Main", origin}));
  EXPECT_EQ(Row(shown.out, "retention days"),
            (std::vector<std::string>{"retention days", "14", origin}));
}

TEST_F(EnvToolTest, CreateTakesAnAgentsDirectoryAndDefaults) {
  const std::string other = dir_ / "other";
  Output r = Distctl(pin_, {"env", "create", other, "--site-key", "K", "--agents-dir", dir_ / "bin"});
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

// The largest values taken; one more is refused (next test).
TEST_F(EnvToolTest, CreateTakesTheLimitsThemselves) {
  const std::string base = dir_ / "limits";
  // The longest of the launcher's paths, the cache <dir>/local/DISTDATA.DAT, at exactly
  // 260 characters.
  const size_t room = 260 - base.size() - std::string("/local/DISTDATA.DAT").size() - 1;
  const std::string longest = base + "/" + std::string(room, 'd');
  ASSERT_EQ((longest + "/local/DISTDATA.DAT").size(), 260u);
  Output r = Distctl(pin_, {"env", "create", longest, "--site-key", "SEVENKY", "--queue",
                            std::string(50, 'q'), "--retention", "65535"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx((longest + "/db/JBDB.DST").c_str(), &handle, 1), JBQ_OK);
  EXPECT_EQ(std::string(JBQStateFromHandle(handle)->queueName), std::string(50, 'q'));
  EXPECT_EQ(+JBQStateFromHandle(handle)->cacheRetention, 65535);
  JBQCloseQueue(handle);
  EXPECT_NE(ReadFile(longest + "/TELVARO.INI").find("SiteKey=SEVENKY\n"), std::string::npos);
}

TEST_F(EnvToolTest, CreateRefusesBadInputWithExit2AndMakesNothing) {
  const std::string fresh = dir_ / "fresh/env";
  const std::string base = dir_ / "fresh";
  const size_t room = 260 - base.size() - std::string("/local/DISTDATA.DAT").size() - 1;
  const std::vector<std::vector<std::string>> cases = {
      {"env", "create", fresh},
      {"env", "create", fresh, "--site-key", "EIGHTKEY"},
      {"env", "create", fresh, "--site-key", ""},
      {"env", "create", fresh, "--site-key", "A B"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "65536"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "-1"},
      {"env", "create", fresh, "--site-key", "K", "--retention", "7d"},
      {"env", "create", fresh, "--site-key", "K", "--retention"},
      {"env", "create", fresh, "--site-key", "K", "--queue", std::string(51, 'q')},
      {"env", "create", fresh, "--site-key", "K", "--queue", ""},
      {"env", "create", fresh, "--site-key", "K", "--queue", "a\tb"},
      {"env", "create", fresh, "--site-key", "K", "--colour", "red"},
      {"env", "create", fresh, "--site-key", "K", "--site-key", "L"},
      {"env", "create", fresh, "--site-key=K", "--force=yes"},
      {"env", "create", fresh, fresh + "2", "--site-key", "K"},
      {"env", "create", "--site-key", "K"},
      {"env", "create", fresh, "--site-key", "K", "--agents-dir", "a;b"},
      // One character more than the launcher's 260 for <dir>/local/DISTDATA.DAT.
      {"env", "create", base + "/" + std::string(room + 1, 'd'), "--site-key", "K"},
      {"env", "create", fresh, "--site-key", "K", "--settings", dir_ / "x.ini"},
      {"env", "create", fresh, "--site-key", "K", "--store", "mysql:host=x"},
      {"env", "create", fresh, "--site-key", "K", "--store", "postgresql:"},
      {"env", "create", fresh, "--site-key", "K", "--store", "postgresql:  "},
      {"env", "create", fresh, "--site-key", "K", "--attach"},
      {"env", "create", fresh, "--site-key", "K", "--store", "sqlite", "--attach"},
      {"env", "frobnicate"},
      {"env"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Joined(args));
    Output r = Distctl(pin_, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  }
}

TEST_F(EnvToolTest, CreateRefusesANonEmptyDirectoryUnlessForcedAndKeepsABackup) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"site", "add", "SRV2"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "setup.exe"}).exitCode, 0);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle, 1, 1, "one"), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle, 1, 1, "two"), JBQ_OK);
  JBQCloseQueue(handle);
  WriteFile(env_ + "/notes.txt", "keep");
  const std::string oldDb = DumpDatabase(db_), oldSites = DumpDatabase(sites_);
  const std::string oldSettings = ReadFile(settings_);
  const std::string before = Snapshot(env_);

  Output refused = Distctl(pin_, {"env", "create", env_, "--site-key", "WEST"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("is not empty (it holds JBDB.DST with 1 job (2 log entries), "
                             "SITES.DST with 2 sites)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Snapshot(env_), before);

  Output forced = Distctl(pin_, {"env", "create", env_, "--site-key", "WEST", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.out.find("replacing the environment in " + env_ +
                            ": JBDB.DST with 1 job (2 log entries), SITES.DST with 2 sites\n"),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(ReadFile(env_ + "/notes.txt"), "keep");
  EXPECT_NE(ReadFile(settings_).find("SiteKey=WEST\n"), std::string::npos);
  Output listed = Run({"site", "list", "--all", "--no-header"});
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "");  // a new, empty site database

  // The old files, rows and all, in the one backup directory beside the new databases.
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(env_ + "/db"))
    if (e.path().filename().string().rfind("backup-", 0) == 0) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(forced.out.find("the old files are kept in " + backups[0] + "\n"), std::string::npos);
  EXPECT_EQ(DumpDatabase(backups[0] + "/JBDB.DST"), oldDb);
  EXPECT_EQ(DumpDatabase(backups[0] + "/SITES.DST"), oldSites);
  EXPECT_EQ(ReadFile(backups[0] + "/TELVARO.INI"), oldSettings);

  // A second replacement keeps both backups apart.
  ASSERT_EQ(Distctl(pin_, {"env", "create", env_, "--site-key", "EAST", "--force"}).exitCode, 0);
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(env_ + "/db"))
    count += e.path().filename().string().rfind("backup-", 0) == 0;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DumpDatabase(backups[0] + "/JBDB.DST"), oldDb);
}

// Committed rows may still sit in the write-ahead log of a database another program has
// open; the backup keeps the log with its database, so that none of them is lost.
TEST_F(EnvToolTest, ForcedCreateKeepsTheWriteAheadLogWithTheBackup) {
  if (jbq_tests::OnServer()) GTEST_SKIP() << "the write-ahead log is the SQLite file's";
  sqlite3* held = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &held), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(held, "PRAGMA wal_autocheckpoint=0; INSERT INTO jobs(server, command, "
                               "state) VALUES ('SRV9', 'in the log only', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(db_ + "-wal"));
  Output forced = Distctl(pin_, {"env", "create", env_, "--site-key", "WEST", "--force"});
  sqlite3_close(held);  // as the other program goes away, after the replacement
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  std::string backup;
  for (const auto& e : fs::directory_iterator(env_ + "/db"))
    if (e.path().filename().string().rfind("backup-", 0) == 0) backup = e.path();
  ASSERT_FALSE(backup.empty());
  EXPECT_NE(DumpDatabase(backup + "/JBDB.DST").find("SRV9|in the log only|"), std::string::npos);
  EXPECT_EQ(DumpDatabase(db_).find("SRV9"), std::string::npos);
}

TEST_F(EnvToolTest, AFailedCreateTakesBackWhatItMade) {
  const std::string target = dir_ / "partial";
  fs::create_directory(target);
  WriteFile(target + "/local", "a file where the local directory would go");
  Output r = Distctl(pin_, {"env", "create", target, "--site-key", "K", "--force"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"local"});
}

TEST_F(EnvToolTest, SitesAreAddedListedInOrderAndRemoved) {
  // Through TELVARO_SETTINGS this time.
  EXPECT_EQ(RunEnv({"site", "add", "SRVB"}).exitCode, 0);
  EXPECT_EQ(RunEnv({"site", "add", "SRVA"}).exitCode, 0);
  EXPECT_EQ(RunEnv({"site", "add", "FIRST", "--position", "0"}).exitCode, 0);
  EXPECT_EQ(RunEnv({"site", "add", "LAST", "--position", "4294967295"}).exitCode, 0);
  EXPECT_EQ(RunEnv({"site", "add", "W1", "--site-key", "WEST"}).exitCode, 0);
  Output own = RunEnv({"site", "list"});
  ASSERT_EQ(own.exitCode, 0) << own.err;
  // Numbers right-aligned, the header above them too; the last column is not padded.
  EXPECT_EQ(own.out,
            "KEY     POSITION  SERVER\n"
            "EAST           0  FIRST\n"
            "EAST           0  SRVB\n"
            "EAST           1  SRVA\n"
            "EAST  4294967295  LAST\n");
  EXPECT_EQ(Lines(Run({"site", "list", "--all", "--no-header"}).out).size(), 5u);
  EXPECT_EQ(Run({"site", "list", "--site-key", "WEST", "--no-header"}).out, "WEST  0  W1\n");

  ASSERT_EQ(Run({"site", "remove", "SRVB"}).exitCode, 0);
  SiteList list;
  ASSERT_EQ(list.Open((env_ + "/db").c_str()), SITEDB_OK);
  SiteRecord record;
  std::vector<std::string> walked;
  for (uint16_t f = list.FindFirst("EAST", &record); f; f = list.FindNext("EAST", &record))
    walked.push_back(record.serverName);
  EXPECT_EQ(walked, (std::vector<std::string>{"FIRST", "SRVA", "LAST"}));
}

TEST_F(EnvToolTest, JobsAreAddedShownAndRemoved) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"site", "add", "SRV2"}).exitCode, 0);
  Output added = Run({"job", "add", "SRV1", "setup.exe /quiet \"C:\\x\""});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.err, "");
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
  EXPECT_NE(shown.out.find("job " + std::to_string(id) + "\n  server:      SRV1\n"
                           "  command:     setup.exe /quiet \"C:\\x\"\n"
                           "  state:       done\n  return code: 3010\nlog:\nSEQ  LOGGED AT"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("     7  copied \xE9l\xE8ve.dat\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("     2  bell\\x07\n"), std::string::npos) << shown.out;

  Output listed = Run({"job", "list", "--server", "srv2", "--no-header"});
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, std::to_string(id + 1) + "  pending  -  SRV2  --looks-like-an-option\n");
  EXPECT_EQ(Lines(Run({"job", "list", "--no-header"}).out).size(), 2u);

  ASSERT_EQ(Run({"job", "remove", std::to_string(id)}).exitCode, 0);
  EXPECT_EQ(Run({"job", "show", std::to_string(id)}).exitCode, 1);
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  EXPECT_EQ(JBQFindJob(handle, id, 0), 0u);
  EXPECT_NE(JBQFindJob(handle, id + 1, 0), 0u);
  JBQCloseQueue(handle);
}

TEST_F(EnvToolTest, BadInputIsRefusedWithItsExitCodeAndChangesNothing) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "cmd"}).exitCode, 0);
  const std::string before = Snapshot(env_);
  const std::string longName(256, 's');
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"job", "show", "999"}, 1},
      {{"job", "show", "4294967295"}, 1},  // the largest id is an id, and not there
      {{"job", "remove", "999"}, 1},
      {{"job", "remove", "abc"}, 2},
      {{"job", "remove", "0"}, 2},
      {{"job", "remove", "4294967296"}, 2},
      {{"job", "remove"}, 2},
      {{"job", "add", "SRV1"}, 2},
      {{"job", "add", "SRV1", ""}, 2},
      {{"job", "add", longName, "cmd"}, 2},
      {{"job", "add", "a\"b", "cmd"}, 2},
      {{"job", "add", "SRV1", "cmd", "extra"}, 2},
      {{"job", "list", "--bogus"}, 2},
      {{"job", "list", "--server"}, 2},
      {{"job", "frobnicate"}, 2},
      {{"site", "add", longName}, 2},
      {{"site", "add", "S", "--site-key", "TOOLONGK"}, 2},
      {{"site", "add", "S", "--position", "-1"}, 2},
      {{"site", "add", "S", "--position", "4294967296"}, 2},
      {{"site", "add", "S", "--position"}, 2},
      {{"site", "add"}, 2},
      {{"site", "add", "S", "T"}, 2},
      {{"site", "add", "SRV1"}, 2},  // already there
      {{"site", "remove", "NOPE"}, 1},
      {{"site", "remove", "SRV1", "--site-key", "WEST"}, 1},
      {{"site", "list", "--all", "--site-key", "EAST"}, 2},
      {{"site", "list", "--colour"}, 2},
      {{"site"}, 2},
      {{"frobnicate"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Output r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(Snapshot(env_), before);
  }
  // The largest server name is taken (and one more was refused above).
  EXPECT_EQ(Run({"job", "add", std::string(255, 's'), "cmd"}).exitCode, 0);
}

TEST_F(EnvToolTest, WithoutAWayToTheEnvironmentNothingIsDone) {
  const std::string before = Snapshot(env_);
  // No settings file named: the default one (/etc/telvaro/TELVARO.INI) would count, so
  // point TELVARO_SETTINGS at a file that is not there to keep the machine's out.
  for (const auto& r : {Distctl(pin_, {"job", "add", "SRV1", "cmd"},
                                {"TELVARO_SETTINGS=" + dir_ / "missing.ini"}),
                        Distctl(pin_, {"site", "add", "S", "--settings", dir_ / "missing.ini"}),
                        Distctl(pin_, {"job", "list", "--settings"})}) {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.empty());
  }
  Output missing = Distctl(pin_, {"site", "add", "S", "--settings", dir_ / "missing.ini"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no database directory"), std::string::npos) << missing.err;
  EXPECT_EQ(Distctl(pin_, {"job", "list", "--settings"}).exitCode, 2);
  EXPECT_EQ(Snapshot(env_), before);
}

TEST_F(EnvToolTest, AnEnvironmentWithoutItsDatabasesIsReported) {
  fs::remove(db_);
  fs::remove(sites_);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"job", "list"}, {"site", "list"}, {"site", "add", "S"}, {"env", "show"}}) {
    SCOPED_TRACE(Joined(args));
    Output r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(args[0] == "site" ? "no site database " + sites_
                                           : "no distribution database " + db_),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_FALSE(fs::exists(sites_));
}

// Two distribution servers on one queue: the second environment joins the first one's
// queue on the server (--attach), and each sees the jobs the other adds.
TEST(DistctlStore, ASecondEnvironmentAttachesToTheQueueOnTheServerAndSharesItsJobs) {
  if (!jbq_tests::OnServer()) GTEST_SKIP() << "runs in the suite's run on the PostgreSQL server";
  JBQ_REQUIRE_SERVER();
  test_support::TempDir dir;
  const std::string pin = dir / "pinned";
  const std::string store = "postgresql:" + jbq_tests::Connection(jbq_tests::NewDatabase());
  const std::string east = dir / "east", west = dir / "west";
  Output first = Distctl(pin, {"env", "create", east, "--site-key", "EAST", "--queue", "Shared", "--store", store});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(ReadFile(east + "/db/JBDB.DST"), "TELVARO-STORE postgresql 1\n" + store.substr(11) + "\n");
  // Without --attach the database's queue is not made again.
  Output again = Distctl(pin, {"env", "create", west, "--site-key", "WEST", "--store", store});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("--attach joins it"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(west));
  // --attach on a database without a queue makes nothing either.
  Output empty = Distctl(pin, {"env", "create", west, "--site-key", "WEST", "--attach", "--store",
                               "postgresql:" + jbq_tests::Connection(jbq_tests::NewDatabase())});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.err.find("holds no queue"), std::string::npos) << empty.err;
  EXPECT_FALSE(fs::exists(west));
  Output second = Distctl(pin, {"env", "create", west, "--site-key", "WEST", "--store", store, "--attach"});
  ASSERT_EQ(second.exitCode, 0) << second.err;

  Output added = Distctl(pin, {"--settings", east + "/TELVARO.INI", "job", "add", "SRV1", "setup.exe"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  Output listed = Distctl(pin, {"--settings", west + "/TELVARO.INI", "job", "list", "--no-header"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, added.out.substr(0, added.out.find('\n')) + "  pending  -  SRV1  setup.exe\n");
  Output shown = Distctl(pin, {"--settings", west + "/TELVARO.INI", "env", "show"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("Shared"), std::string::npos) << shown.out;

  // The site database is on the server too: one table, each environment's key in it.
  EXPECT_EQ(ReadFile(west + "/db/SITES.DST"), "TELVARO-STORE postgresql 1\n" + store.substr(11) + "\n");
  for (const auto& [env, server] : {std::pair<std::string, const char*>{east, "SRV1"}, {west, "SRV2"}}) {
    Output site = Distctl(pin, {"--settings", env + "/TELVARO.INI", "site", "add", server});
    ASSERT_EQ(site.exitCode, 0) << site.err;
  }
  Output sites = Distctl(pin, {"--settings", west + "/TELVARO.INI", "site", "list", "--all", "--no-header"});
  ASSERT_EQ(sites.exitCode, 0) << sites.err;
  EXPECT_NE(sites.out.find("EAST"), std::string::npos) << sites.out;
  EXPECT_NE(sites.out.find("SRV1"), std::string::npos) << sites.out;
  EXPECT_NE(sites.out.find("WEST"), std::string::npos) << sites.out;
  Output removed = Distctl(pin, {"--settings", east + "/TELVARO.INI", "site", "remove", "srv1"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err << " (the name's ASCII case does not count)";
  Output mine = Distctl(pin, {"--settings", east + "/TELVARO.INI", "site", "list", "--no-header"});
  ASSERT_EQ(mine.exitCode, 0) << mine.err;
  EXPECT_EQ(mine.out, "");
}

}  // namespace

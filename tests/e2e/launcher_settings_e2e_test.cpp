// launcher_settings_e2e_test.cpp: what the built launcher tells of careless settings:
// sections and settings it does not know, with the nearest known name, and settings
// written twice, once at the start; and the cause line after each message box that
// refuses a start or fails a cycle.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::LauncherProcess;
using std::chrono::seconds;
using test_support::ReadFile;
using test_support::WriteFile;

using LauncherSettingsE2E = e2e::E2ETest;

const std::string kTitle = "Software Distribution Server Agent Launcher: ";
const std::string kNoConfiguration = kTitle + "Unable to obtain configuration information.\n";

// Copies a file with its mode.
bool CopyFile(const std::string& from, const std::string& to, fs::perms perms) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, perms, ec);
  return !ec;
}

// The settings file made by distctl env create has [Agents] on line 1 with four values,
// then [Directories] (lines 6-8) and [Distribution] (lines 9-11). Unknown names and a
// name written twice are told once each at the start, before the first cycle, and not
// again at later cycles' refreshes; the setting that counts is the first.
TEST_F(LauncherSettingsE2E, UnknownNamesAndRepeatedSettingsAreToldOnceAtTheStart) {
  AddSite("ALPHA");
  ASSERT_TRUE(WriteFile(settings_, ReadFile(settings_) +
                                       "[Agents]\n"          // line 12
                                       "wPolDelay=1\n"       // line 13
                                       "wPollDelay=1\n"      // line 14
                                       "JobTimeLimit=600\n"  // 15: the agents' own, known
                                       "[Agent]\n"           // line 16
                                       "TERMINATE=1\n"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  auto cycles = [&] { return test_support::Count(launcher.Errors(), test_support::kCycleLinePrefix); };
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 1; }, seconds(60))) << launcher.Errors();
  ASSERT_EQ(kill(launcher.pid(), SIGUSR1), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 2; }, seconds(60))) << launcher.Errors();
  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  const std::string file = "launcher: settings file " + settings_;
  EXPECT_EQ(launcher.Messages(),
            file + ":13: unknown setting wPolDelay in [Agents], not read; did you mean wPollDelay?\n" +
                file + ":14: wPollDelay stands twice in [Agents]; the one on line 2 counts\n" +
                file + ":16: unknown section [Agent], not read; did you mean [Agents]?\n"
                       "launcher: a cycle was asked for; starting one now\n" +
                e2e::kShutdownNotice);
  EXPECT_LT(launcher.Errors().find("did you mean [Agents]?"), launcher.Errors().find("launcher: cycle at"));
}

// Each refused start and each failed step of a one-shot run: the message box, then one
// line that names the cause: the setting, its value and its place; the database's path
// and the database library's reason; why the agent could not be started.
TEST_F(LauncherSettingsE2E, EachRefusalAndFailedStepNamesItsCauseAfterItsMessage) {
  const std::string bin = dir_ / "bin";  // a launcher with an agent of the test's choice beside it
  ASSERT_TRUE(fs::create_directories(bin));
  ASSERT_TRUE(CopyFile(e2e::kLauncher, bin + "/launcher", fs::perms::owner_all));
  const std::string db = env_ + "/db/JBDB.DST";
  const std::string longDir = "/" + std::string(251, 'd');  // with "/JBDB.DST": 261 characters
  // A launcher whose directory, 261 characters, is one longer than a path may be; and one whose agent's path fits, but whose command line with a server name
  // of 250 characters does not fit 519 characters.
  auto launcherAt = [&](size_t length) {
    std::string dir = dir_ / std::string(150, 'p');
    dir += "/" + std::string(length - dir.size() - std::string("/launcher").size() - 1, 'q');
    EXPECT_TRUE(fs::create_directories(dir));
    EXPECT_TRUE(CopyFile(e2e::kLauncher, dir + "/launcher", fs::perms::owner_all));
    return dir + "/launcher";
  };
  const std::string deepest = launcherAt(261 + std::string("/launcher").size());
  const std::string longest = launcherAt(260 + std::string("/launcher").size());
  const std::string longestDir = longest.substr(0, longest.rfind('/'));
  const std::string deep = launcherAt(240);
  const std::string longServer(250, 'S');
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> variables;  // added to the launcher's environment
    std::string launcher;                // the program run
    int exitCode;
    std::string messages;
  };
  const std::string place = "(settings file " + settings_;
  const std::vector<Case> cases = {
      {"an empty database directory", [&] { SetSetting("Directories", "DatabaseDir", ""); }, {}, e2e::kLauncher, 78,
       kNoConfiguration + "launcher: Directories.DatabaseDir is empty " + place + ":7)\n"},
      {"a relative local data directory", [&] { SetSetting("Directories", "LocalDataDir", "local"); }, {},
       e2e::kLauncher, 78,
       kNoConfiguration + "launcher: Directories.LocalDataDir \"local\" is relative: it would follow the launcher's "
                          "working directory " + place + ":8)\n"},
      {"a relative directory from the environment", [] {}, {"TELVARO_DIRECTORIES_DATABASEDIR=db"}, e2e::kLauncher, 78,
       kNoConfiguration + "launcher: Directories.DatabaseDir \"db\" is relative: it would follow the launcher's "
                          "working directory (environment variable TELVARO_DIRECTORIES_DATABASEDIR)\n"},
      {"a database directory one too long", [&] { SetSetting("Directories", "DatabaseDir", longDir); }, {},
       e2e::kLauncher, 78,
       kNoConfiguration + "launcher: Directories.DatabaseDir \"" + longDir +
           "\" leaves no room for \"/JBDB.DST\" in 260 characters (or cannot be converted whole) " + place +
           ":7)\n"},
      {"a missing settings file", [] {}, {"TELVARO_SETTINGS=" + (dir_ / "none.ini")}, e2e::kLauncher, 78,
       kNoConfiguration + "launcher: Directories.DatabaseDir is missing: no source gives it (settings file " +
           (dir_ / "none.ini") + ", which does not exist)\n"},
      {"a missing database", [&] { fs::remove(db); }, {}, e2e::kLauncher, 75,
       kTitle + "Unable to access Distribution database: " + db + ".\nlauncher: the distribution database " + db +
           " does not open: the database file or its directory does not exist\n"},
      {"a damaged database", [&] { ASSERT_TRUE(WriteFile(db, std::string(4096, 'x'))); }, {}, e2e::kLauncher, 75,
       kTitle + "Unable to access Distribution database: " + db + ".\nlauncher: the distribution database " + db +
           " does not open: not a distribution database\n"},
      {"a site key without sites", [] {}, {}, e2e::kLauncher, 0,
       "launcher: site key SITE01 has no sites in SITES.DST; no agent is started\n"},
      {"a missing agent", [&] { AddSite("ALPHA"); }, {}, bin + "/launcher", 0,
       kTitle + "Unable to launch server agent to process jobs on server: ALPHA\nlauncher: the agent for ALPHA cannot "
                "be started: " + bin + "/JBAGENT32.EXE is missing\n"},
      {"an agent that is not executable",
       [&] {
         AddSite("ALPHA");
         ASSERT_TRUE(CopyFile(e2e::kAgent, bin + "/JBAGENT32.EXE", fs::perms::owner_read | fs::perms::owner_write));
       },
       {}, bin + "/launcher", 0,
       kTitle + "Unable to launch server agent to process jobs on server: ALPHA\nlauncher: the agent for ALPHA cannot "
                "be started: " + bin + "/JBAGENT32.EXE is not executable (permission denied)\n"},
      {"an agent path too long", [&] { AddSite("ALPHA"); }, {}, deepest, 0,
       kTitle + "Unable to launch server agent to process jobs on server: ALPHA\nlauncher: the agent for ALPHA cannot "
                "be started: the launcher's directory, where JBAGENT32.EXE is looked for, is longer than the 260 "
                "characters a path may hold\n"},
      {"a launcher directory of 260 characters", [&] { AddSite("ALPHA"); }, {}, longest, 0,
       kTitle + "Unable to launch server agent to process jobs on server: ALPHA\nlauncher: the agent for ALPHA cannot "
                "be started: " + longestDir + "/JBAGENT32.EXE is missing\n"},
      {"a command line too long", [&] { AddSite(longServer); }, {}, deep, 0,
       kTitle + "Unable to launch server agent to process jobs on server: " + longServer +
           "\nlauncher: the agent for " + longServer +
           " cannot be started: its command line would be longer than 519 characters (the server name is not cut)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case: the settings as made, the one-shot run.
    fs::remove_all(env_);
    fs::remove(bin + "/JBAGENT32.EXE");
    MakeEnvironment(env_, "SITE01");
    SetSetting("Agents", "TERMINATE", "1");
    c.arrange();
    test_support::Environment env = LauncherEnvironment(dir_ / "rt");
    for (const std::string& v : c.variables) {
      const std::string name = v.substr(0, v.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(v);
    }
    const test_support::ProgramResult r = test_support::RunProgram({c.launcher}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(test_support::WithoutLines(r.err, test_support::kCycleLinePrefix), c.messages);
  }
}

// A database held locked by another program past the busy timeout: the message, then the
// library's reason once; the cycle after the lock is gone opens it.
TEST_F(LauncherSettingsE2E, ALockedDatabaseIsToldWithItsReason) {
  SetSetting("Agents", "TERMINATE", "1");
  const std::string db = env_ + "/db/JBDB.DST";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  const std::string cause = "launcher: the distribution database " + db +
                            " does not open: the database is locked by another program\n";
  // The busy timeout is 30 s.
  const bool told = e2e::WaitUntil([&] { return launcher.Errors().find(cause) != std::string::npos; }, seconds(120));
  sqlite3_close(holder);
  ASSERT_TRUE(told) << launcher.Errors();
  ASSERT_EQ(launcher.WaitFor(seconds(120)), std::optional<int>(75));
  EXPECT_EQ(launcher.Messages(), kTitle + "Unable to access Distribution database: " + db + ".\n" + cause);
}

// A cause that goes away and comes back is told again; while it stays, once.
TEST_F(LauncherSettingsE2E, ACauseThatComesBackIsToldAgain) {
  AddSite("ALPHA");
  const std::string db = env_ + "/db/JBDB.DST";
  const std::string aside = env_ + "/db/aside";
  ASSERT_EQ(::rename(db.c_str(), aside.c_str()), 0);
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  auto cycles = [&] { return test_support::Count(launcher.Errors(), test_support::kCycleLinePrefix); };
  auto cycle = [&](size_t n) {
    ASSERT_EQ(kill(launcher.pid(), SIGUSR1), 0);
    ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == n; }, seconds(60))) << launcher.Errors();
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 1; }, seconds(60))) << launcher.Errors();
  cycle(2);  // still missing: the message again, the cause not
  ASSERT_EQ(::rename(aside.c_str(), db.c_str()), 0);
  cycle(3);  // back
  ASSERT_EQ(::rename(db.c_str(), aside.c_str()), 0);
  cycle(4);  // gone again: told again
  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  const std::string box = kTitle + "Unable to access Distribution database: " + db + ".\n";
  const std::string cause =
      "launcher: the distribution database " + db + " does not open: the database file or its directory does not exist\n";
  const std::string asked = "launcher: a cycle was asked for; starting one now\n";
  EXPECT_EQ(launcher.Messages(), box + cause + asked + box + asked + asked + box + cause + e2e::kShutdownNotice);
}

}  // namespace

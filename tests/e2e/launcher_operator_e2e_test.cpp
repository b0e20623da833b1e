// launcher_operator_e2e_test.cpp: what an operator, a service manager or a script sees
// of the built launcher: its exit codes, the priorities of its lines when standard error
// is the journal, the line after every cycle, and the signals a long run meets (SIGUSR1
// for a cycle now, SIGUSR2 and SIGALRM ignored).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "recfile.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::kLauncher;
using e2e::LauncherProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Environment;
using test_support::WriteFile;

const std::string kTitle = "Software Distribution Server Agent Launcher";
const std::string kNoConfiguration = kTitle + ": Unable to obtain configuration information.\n";

using LauncherOperatorE2E = e2e::E2ETest;

// "<device>:<inode>" of a file, as systemd puts it into JOURNAL_STREAM.
std::string StreamId(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Each line of a refused start carries the priority of an error where standard error is
// the journal (JOURNAL_STREAM names descriptor 2), and no prefix elsewhere.
TEST_F(LauncherOperatorE2E, LinesCarryTheirPriorityOnlyWhereStandardErrorIsTheJournal) {
  const std::string settings = dir_ / "refused.ini";
  ASSERT_TRUE(WriteFile(settings, "[Directories]\nDatabaseDir=\nLocalDataDir=" + LocalDir() +
                                      "\n[Distribution]\nSiteKey=SITE01\nAgentsDir=\n"));
  const std::string errFile = dir_ / "err";
  const std::string other = dir_ / "other";
  ASSERT_TRUE(WriteFile(errFile, ""));
  ASSERT_TRUE(WriteFile(other, ""));
  struct Case {
    const char* name;
    std::string journalStream;  // "" for unset
    std::string prefix;
  };
  const Case cases[] = {
      {"standard error is the journal", StreamId(errFile), "<3>"},
      {"another stream is the journal", StreamId(other), ""},
      {"no journal", "", ""},
      {"a malformed variable", StreamId(errFile) + "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = BaseEnvironment(dir_ / "rt", settings);
    if (!c.journalStream.empty()) env.push_back("JOURNAL_STREAM=" + c.journalStream);
    LauncherProcess launcher(env, {.errFile = errFile});
    ASSERT_EQ(launcher.WaitFor(seconds(30)), std::optional<int>(78));  // EX_CONFIG
    EXPECT_EQ(launcher.Errors(), c.prefix + kNoConfiguration + c.prefix +
                                     "launcher: Directories.DatabaseDir is empty (settings file " + settings + ":2)\n");
  }
}

// A one-shot run whose cycle could not open the distribution database exits 75
// (EX_TEMPFAIL: try again later); its cycle line says what happened.
TEST_F(LauncherOperatorE2E, AOneShotRunWhoseCycleFailedExitsWithTempFail) {
  SetSetting("Agents", "TERMINATE", "1");
  ASSERT_TRUE(fs::remove(env_ + "/db/JBDB.DST"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(75));
  const std::string err = launcher.Errors();
  EXPECT_EQ(launcher.Messages(), kTitle + ": Unable to access Distribution database: " + env_ +
                                    "/db/JBDB.DST.\nlauncher: the distribution database " + env_ +
                                    "/db/JBDB.DST does not open: the database file or its directory does not exist\n");
  EXPECT_TRUE(std::regex_search(err, std::regex("launcher: cycle at [0-9-]+ [0-9:]+: the distribution database did "
                                                "not open, took [0-9]+\\.[0-9] s; no next cycle \\(one-shot run\\)\n")))
      << err;
}

// The line after a periodic cycle: the cycle's facts, and the next cycle wPollDelay
// minutes and one tick later (here 15 min 30 s at most after the cycle's start).
TEST_F(LauncherOperatorE2E, EveryCycleEndsWithALineNamingTheNextCycle) {
  AddSite("ALPHA");
  const uint32_t job = AddJob("ALPHA", e2e::JobCommand("--rc 0"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  ASSERT_TRUE(e2e::WaitUntil([&] { return launcher.Errors().find("launcher: cycle at") != std::string::npos; },
                             seconds(60)));
  const std::string err = launcher.Errors();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m,
                                std::regex("launcher: cycle at ([0-9-]+) ([0-9]+):([0-9]+):([0-9]+): 1 sites, 1 agents "
                                           "started, 0 launch failures, ([0-9]+) items merged, 0 pruned, took "
                                           "[0-9]+\\.[0-9] s; next cycle at ([0-9-]+) ([0-9]+):([0-9]+):([0-9]+)\n")))
      << err;
  // The item of the job reached the primary by this cycle's merges or the final pass.
  EXPECT_EQ(JobState(job), "done");
  auto secondsOfDay = [&](int first) {
    return std::stoi(m[first]) * 3600 + std::stoi(m[first + 1]) * 60 + std::stoi(m[first + 2]);
  };
  int gap = secondsOfDay(7) - secondsOfDay(2);
  if (m[6] != m[1]) gap += 24 * 3600;  // the next cycle falls on the next day
  // The first cycle is posted at the start, so the countdown starts from 0 with the
  // timer: the next cycle comes on its 31st tick, 15 min 30 s after the timer was set.
  EXPECT_GE(gap, 15 * 60 + 25);
  EXPECT_LE(gap, 15 * 60 + 31);
  kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
}

// SIGUSR1 while idle starts a cycle at once, through the cycle request; SIGUSR2 and
// SIGALRM leave the launcher running; SIGTERM then ends it in order.
TEST_F(LauncherOperatorE2E, SigusrOneAsksForACycleNowAndStraySignalsAreIgnored) {
  AddSite("ALPHA");
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  auto cycles = [&] { return test_support::Count(launcher.Errors(), test_support::kCycleLinePrefix); };
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 1; }, seconds(60))) << launcher.Errors();
  for (int stray : {SIGUSR2, SIGALRM}) ASSERT_EQ(kill(launcher.pid(), stray), 0);

  const uint32_t job = AddJob("ALPHA", e2e::JobCommand("--rc 3"));
  const auto asked = Clock::now();
  ASSERT_EQ(kill(launcher.pid(), SIGUSR1), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 2; }, seconds(60))) << launcher.Errors();
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_LT(took, 10.0) << "seconds from SIGUSR1 to the end of the cycle it asked for";
  EXPECT_EQ(JobState(job), "done");
  EXPECT_EQ(FindJob(job)->returnCode, std::optional<long>(3));
  EXPECT_FALSE(launcher.Poll()) << "a stray signal ended the launcher";

  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  EXPECT_EQ(launcher.Messages(), "launcher: a cycle was asked for; starting one now\n" + e2e::kShutdownNotice);
}

// SIGUSR1 during a cycle is told and dropped: no second cycle follows the first.
TEST_F(LauncherOperatorE2E, SigusrOneDuringACycleIsDropped) {
  AddSite("ALPHA");
  const std::string release = dir_ / "release";
  AddJob("ALPHA", e2e::JobCommand("--wait-for " + release + " --rc 0"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  ASSERT_TRUE(e2e::WaitUntil([&] { return launcher.LiveAgents().size() == 1; }, seconds(60)));
  ASSERT_EQ(kill(launcher.pid(), SIGUSR1), 0);
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return launcher.Errors().find("a cycle was asked for during a cycle; dropped") != std::string::npos; },
      seconds(60)))
      << launcher.Errors();
  ASSERT_TRUE(WriteFile(release, ""));
  ASSERT_TRUE(e2e::WaitUntil([&] { return launcher.Errors().find("launcher: cycle at") != std::string::npos; },
                             seconds(60)));
  // Time for a second cycle to begin, were the request kept.
  EXPECT_FALSE(launcher.WaitFor(milliseconds(500)));
  EXPECT_EQ(launcher.Errors().find("starting one now"), std::string::npos) << launcher.Errors();
  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
}

}  // namespace

namespace {

// A merge on a full disk: the local data directory is a small tmpfs of its own (in a
// mount namespace of a child, tmpfs_run), filled to its last page after an empty
// primary and a secondary of 20 items were put there. The merge runs out of room after
// a few items: message 1010, then its cause naming the file and "no space left on
// device". Skipped where the system refuses the mount.
TEST_F(LauncherOperatorE2E, AFullDiskAtTheMergeIsToldWithTheSystemsReason) {
  const std::string staged = dir_ / "staged";
  ASSERT_TRUE(fs::create_directory(staged));
  std::vector<CacheItem> items;
  for (uint32_t job = 1; job <= 20; ++job) items.push_back(e2e::MakeItem("MAINQ", job, uint8_t(job)));
  ASSERT_TRUE(e2e::WriteSecondary(staged, "DISTDATA.FULL", items));
  RECFILE primary = 0;
  ASSERT_EQ(RecFileCreateEx(&primary, 0, (staged + "/DISTDATA.DAT").c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  RecFileClose(primary);
  AddSite("ALPHA");
  SetSetting("Agents", "TERMINATE", "1");

  Environment env = LauncherEnvironment(dir_ / "rt");
  std::string exports;
  for (const std::string& e : env) exports += "'" + e + "' ";
  const std::string local = LocalDir();
  const std::string script = "cp " + staged + "/DISTDATA.DAT " + staged + "/DISTDATA.FULL " + local +
                             "/ && printf '1\\n' > " + local + "/LAUNCHER.LCK && (dd if=/dev/zero of=" + local +
                             "/filler bs=4096 2>/dev/null; true) && exec env -i " + exports + kLauncher;
  const test_support::ProgramResult run = test_support::RunProgram(
      {DIST_TEST_DIR "/tmpfs_run", local, "256k", "/bin/sh", "-c", script}, test_support::CurrentEnvironment());
  if (run.exitCode == 77) GTEST_SKIP() << "no tmpfs of its own here: " << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find(kTitle + ": Unable to merge cache files.\n"), std::string::npos) << run.err;
  const std::string cause = "launcher: the merge of " + local + "/DISTDATA.FULL into " + local +
                            "/DISTDATA.DAT: no space left on device; the secondary stays for the next merge\n";
  EXPECT_NE(run.err.find(kTitle + ": Unable to merge cache files.\n" + cause), std::string::npos) << run.err;
  EXPECT_EQ(test_support::Count(run.err, cause), 1u) << run.err;
}

}  // namespace

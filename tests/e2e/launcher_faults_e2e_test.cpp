// launcher_faults_e2e_test.cpp: the built launcher, agent and distctl under an
// operator's bad day: output to a closed pipe, agents killed at each point of their
// run, a job that never ends, a settings file broken between two cycles, agents that
// fail; and what the launcher tells while it waits for its agents.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::LauncherProcess;
using std::chrono::seconds;
using test_support::ReadFile;

using LauncherFaultsE2E = e2e::E2ETest;

std::set<uint32_t> ItemJobs(const std::vector<CacheItem>& items) {
  std::set<uint32_t> jobs;
  for (const CacheItem& item : items)
    jobs.insert(uint32_t{item.jobId});  // a copy: the field is packed
  return jobs;
}

using test_support::Count;

// Runs a program with its standard output and error on a pipe whose reader is gone;
// its wait status.
int RunWithClosedOutput(const std::vector<std::string>& args,
                        const test_support::Environment& environment) {
  std::vector<std::string> a = args, e = environment;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(LauncherFaultsE2E, AClosedOutputPipeKillsNeitherTheLauncherNorItsAgentsNorDistctl) {
  // "launcher 2>&1 | true": the launcher's notice (MAXSERVERAGENTS 0) and the agent's
  // lines go to a pipe nobody reads; the job runs and its item lands all the same.
  SetSetting("Agents", "TERMINATE", "1");
  SetSetting("Agents", "MAXSERVERAGENTS", "0");
  AddSite("SRV1");
  const uint32_t job = AddJob("SRV1", e2e::JobCommand("--rc 4"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.closedOutput = true});
  ASSERT_GT(launcher.pid(), 0);
  EXPECT_EQ(launcher.WaitFor(std::chrono::seconds(60)), std::optional<int>(0));
  EXPECT_EQ(JobState(job), "done");
  EXPECT_EQ(ItemJobs(PrimaryItems()), std::set<uint32_t>{job});

  // distctl's listing into a closed pipe ends by an exit, not by SIGPIPE.
  std::vector<std::string> env = BaseEnvironment(dir_ / "rt-distctl", settings_);
  const int status = RunWithClosedOutput({e2e::kDistctl, "job", "list"}, env);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(LauncherFaultsE2E, AnAgentKilledAtAnyPointOfItsRunLosesNoItemOfAJobDone) {
  // The agent kills itself at a point of its run (its test-only crash points); the
  // launcher's final pass publishes what it left, and a clean run after it finishes the
  // rest: every job that is done has its item, and an item written before the crash
  // lands even for the job that the next agent fails.
  SetSetting("Agents", "TERMINATE", "1");
  AddSite("SRV1");
  AddSite("SRV2");
  struct Case {
    const char* point;
    std::vector<std::string> afterCrash;  // states of the three SRV1 jobs after the crashed run
    std::vector<bool> itemAfterCrash;     // ... whether their items are in the primary then
    std::vector<std::string> atEnd;       // states after the clean run
  } cases[] = {
      {"ran:1",
       {"running", "pending", "pending"},
       {false, false, false},
       {"failed", "done", "done"}},
      {"item:1",
       {"running", "pending", "pending"},
       {true, false, false},
       {"failed", "done", "done"}},
      {"recorded:2", {"done", "done", "pending"}, {true, true, false}, {"done", "done", "done"}},
      {"rename:1", {"done", "done", "done"}, {true, true, true}, {"done", "done", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::vector<uint32_t> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(AddJob("SRV1", e2e::JobCommand("")));
    const uint32_t other = AddJob("SRV2", e2e::JobCommand(""));  // its agent crashes alike

    test_support::Environment crashing = LauncherEnvironment(dir_ / "rt");
    crashing.push_back(std::string("JBAGENT32_TEST_CRASH_AT=") + c.point);
    {
      LauncherProcess launcher(crashing, {.errFile = dir_ / "err"});
      ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
      // Both agents ended by SIGKILL: told once, for the code.
      const std::string err = launcher.Errors();
      EXPECT_EQ(Count(err, "ended with exit code 137"), 1u) << err;
      EXPECT_TRUE(std::regex_search(
          err, std::regex("launcher: the agent for SRV[12] ended with exit code 137\n")))
          << err;
    }
    const std::set<uint32_t> items = ItemJobs(PrimaryItems());
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(JobState(jobs[i]), c.afterCrash[i]) << "job " << i + 1;
      EXPECT_EQ(items.count(jobs[i]) == 1, c.itemAfterCrash[i]) << "job " << i + 1;
    }

    {
      LauncherProcess clean(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err2"});
      ASSERT_EQ(clean.WaitFor(seconds(60)), std::optional<int>(0));
      EXPECT_EQ(clean.Messages(), "");
    }
    const std::set<uint32_t> after = ItemJobs(PrimaryItems());
    for (size_t i = 0; i < jobs.size(); ++i)
      EXPECT_EQ(JobState(jobs[i]), c.atEnd[i]) << "job " << i + 1;
    EXPECT_NE(JobState(other), "running");
    for (const e2e::Job& job : Jobs()) {
      if (job.state == "done") {
        EXPECT_EQ(after.count(job.id), 1u) << "job " << job.id << " is done";
      }
    }
    // The item written before the crash stays, also where its job is failed.
    EXPECT_EQ(after.count(jobs[0]) == 1, c.itemAfterCrash[0]);
    // Nothing is left to publish or to merge.
    EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
    for (const auto& entry : fs::directory_iterator(LocalDir()))
      EXPECT_NE(entry.path().filename().string().rfind(".tmp-DISTDATA-", 0), 0u) << entry.path();
  }
}

TEST_F(LauncherFaultsE2E, TheWaitShowsItsAgentsAndAJobOverItsTimeLimitEndsIt) {
  // A job that would never end on its own, under a time limit pinned by the launcher;
  // while the cycle waits, the launcher says for what, once per poll period (shortened
  // by the timer divisor: 31 ticks of 30 ms), and after a close request.
  SetSetting("Agents", "TERMINATE", "1");
  SetSetting("Agents", "JobTimeLimit", "8");
  AddSite("SRV1");
  const uint32_t endless = AddJob("SRV1", e2e::JobCommand("--sleep-ms 600000"));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", 1000), {.errFile = dir_ / "err"});
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return Count(launcher.Errors(), "launcher: waiting for") >= 2; },
                             seconds(30)))
      << launcher.Errors();
  const std::vector<pid_t> agents = launcher.LiveAgents();
  ASSERT_EQ(agents.size(), 1u);
  const std::regex line("launcher: waiting for 1 agent: SRV1 \\(pid " + std::to_string(agents[0]) +
                        ", [0-9]+ s\\)\n");
  EXPECT_TRUE(std::regex_search(launcher.Errors(), line)) << launcher.Errors();
  // A close request during the cycle: the notice, then the same line.
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return launcher.Errors().find(e2e::kShutdownNotice) != std::string::npos; },
      seconds(30)));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string err = launcher.Errors();
        const size_t notice = err.find(e2e::kShutdownNotice);
        return std::regex_search(err.substr(notice + e2e::kShutdownNotice.size()), line);
      },
      seconds(30)))
      << launcher.Errors();
  // The limit ends the job; the cycle, the final pass and the run end with it.
  EXPECT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  EXPECT_EQ(JobState(endless), "failed");
  EXPECT_NE(JobShow(endless).find("ended: time limit of 8 s reached"), std::string::npos)
      << JobShow(endless);
  EXPECT_EQ(ItemJobs(PrimaryItems()), std::set<uint32_t>{endless});
}

TEST_F(LauncherFaultsE2E, AJobTimeLimitSetDuringTheRunCountsFromTheNextAgent) {
  // The launcher's environment holds the value it pinned last; a change of the file
  // must still reach the next agents.
  SetSetting("Agents", "wPollDelay", "0");
  AddSite("SRV1");
  const uint32_t unlimited = AddJob("SRV1", e2e::JobCommand("--sleep-ms 2500"));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", 1000), {.errFile = dir_ / "err"});
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobState(unlimited) == "done"; }, seconds(60)))
      << launcher.Errors();
  SetSetting("Agents", "JobTimeLimit", "1");
  // The job is added only once the launcher has pinned the new value (its status file
  // says so) and every agent started before that has ended: an agent started earlier
  // runs with the limit it was given, and could take the job.
  const std::string status = LocalDir() + "/LAUNCHER.STATUS";
  ASSERT_TRUE(e2e::WaitUntil([&] { return ReadFile(status).find("\"JobTimeLimit\": 1}") != std::string::npos; },
                             seconds(60)))
      << ReadFile(status);
  const std::vector<pid_t> earlier = launcher.LiveAgents();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        for (pid_t pid : earlier)
          if (kill(pid, 0) == 0) return false;
        return true;
      },
      seconds(60)));
  const uint32_t endless = AddJob("SRV1", e2e::JobCommand("--sleep-ms 600000"));
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobState(endless) == "failed"; }, seconds(60)))
      << launcher.Errors();
  EXPECT_NE(JobShow(endless).find("ended: time limit of 1 s reached"), std::string::npos);
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  EXPECT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
}

TEST_F(LauncherFaultsE2E, ASettingsFileBrokenBetweenTwoCyclesStopsNoJob) {
  SetSetting("Agents", "wPollDelay", "0");
  AddSite("SRV1");
  const uint32_t first = AddJob("SRV1", e2e::JobCommand(""));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", 1000), {.errFile = dir_ / "err"});
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobState(first) == "done"; }, seconds(60)))
      << launcher.Errors();

  // One line of junk; the launcher keeps its last good settings, and so do its agents.
  // (distctl reads the queue through a copy of the good file from now on.)
  const std::string good = dir_ / "good.ini";
  ASSERT_TRUE(test_support::WriteFile(good, ReadFile(settings_)));
  const std::string text = ReadFile(settings_) + "this is no setting\n";
  ASSERT_TRUE(test_support::WriteFile(settings_ + ".new", text));
  fs::rename(settings_ + ".new", settings_);
  const uint32_t second = AddJob("SRV1", e2e::JobCommand("--rc 6"), good);
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobState(second, good) == "done"; }, seconds(60)))
      << launcher.Errors();
  const uint32_t third = AddJob("SRV1", e2e::JobCommand(""), good);
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobState(third, good) == "done"; }, seconds(60)))
      << launcher.Errors();
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  EXPECT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));

  const std::string err = launcher.Errors();
  EXPECT_EQ(
      Count(err,
            "launcher: the settings could not be read again; running on the last good settings\n"),
      1u)
      << err;
  EXPECT_EQ(Count(err, "conf: cannot read the settings"), 1u) << err;
  EXPECT_EQ(err.find("JBAGENT32"), std::string::npos) << err;  // the agents stay silent
  EXPECT_EQ(err.find("ended with exit code"), std::string::npos) << err;
  EXPECT_EQ(ItemJobs(PrimaryItems()), (std::set<uint32_t>{first, second, third}));
}

}  // namespace

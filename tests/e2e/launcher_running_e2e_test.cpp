// launcher_running_e2e_test.cpp: a launcher that runs on, cycle after cycle, with the
// real agent and real job programs: a second cycle runs a job added between the
// cycles; SIGTERM, or Ctrl-C to its process group, during a cycle lets the agents
// finish and then runs the final pass; settings changed in the file between cycles
// take effect at the next cycle (wPollDelay, AllowRoaming, TERMINATE) or only at the
// next start (MAXSERVERAGENTS, the directories, the site key); an agent that crashes
// and a job program that cannot start leave the launcher running and their jobs
// failed with the reason in their log.
//
// The poll timer's 30 s ticks are sped up by the Win32 subset's test-only divisor:
// with a divisor d a tick comes every T = 30/d s, and with wPollDelay 0 a cycle on
// every 2nd tick. "Between the cycles" is when the cycle's jobs have ended and the
// launcher has no agent left running.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::JobRecord;
using e2e::LauncherProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class LauncherRunningE2E : public e2e::E2ETest {
 protected:
  // Waits until every job named has ended (done or failed) and the launcher has no
  // agent running: the cycle that ran them is over.
  bool WaitForCycleEnd(LauncherProcess& launcher, const std::vector<uint32_t>& jobs,
                       milliseconds limit = seconds(60)) {
    return e2e::WaitUntil(
        [&] {
          if (!launcher.LiveAgents().empty()) return false;
          for (uint32_t id : jobs) {
            const std::string state = JobState(id);
            if (state != "done" && state != "failed") return false;
          }
          return launcher.LiveAgents().empty();
        },
        limit);
  }

  std::vector<uint32_t> ItemJobs(const std::vector<CacheItem>& items) const {
    std::vector<uint32_t> jobs;
    for (const CacheItem& item : items) jobs.push_back(uint32_t{item.jobId});  // a copy: the field is packed
    std::sort(jobs.begin(), jobs.end());
    return jobs;
  }

  std::string Record() const { return dir_ / "jobs.rec"; }
  std::string Job(const std::string& options) const {
    return e2e::JobCommand("--record " + Record() + " " + options);
  }
  JobRecord Started(uint32_t job) const {
    const std::optional<JobRecord> r = e2e::FindRecord(e2e::ReadJobRecords(Record()), "start", job);
    EXPECT_TRUE(r) << "job " << job << " has no start record";
    return r.value_or(JobRecord{});
  }
};

TEST_F(LauncherRunningE2E, ASecondCycleRunsAJobAddedBetweenTheCycles) {
  constexpr unsigned kDivisor = 10;
  constexpr double kTick = 30.0 / kDivisor;
  SetSetting("Agents", "wPollDelay", "0");
  AddSite("ALPHA");
  const uint32_t first = AddJob("ALPHA", Job("--rc 1"));

  const auto start = Clock::now();
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err"});
  ASSERT_TRUE(WaitForCycleEnd(launcher, {first}));
  ASSERT_FALSE(launcher.Poll()) << "the launcher runs on after its first cycle";
  const auto added = Clock::now();
  const uint32_t second = AddJob("ALPHA", Job("--rc 2"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {second}));

  const JobRecord one = Started(first), two = Started(second);
  EXPECT_GT(two.at, added);
  EXPECT_NE(two.parent, one.parent) << "another agent, of another cycle";
  // The second cycle comes on the 2nd tick (2T); a third could not come before 4T.
  EXPECT_GT(Seconds(two.at - start), 1.5 * kTick);
  EXPECT_LT(Seconds(two.at - start), 3.5 * kTick);
  EXPECT_EQ(FindJob(first)->returnCode, std::optional<long>(1));
  EXPECT_EQ(FindJob(second)->returnCode, std::optional<long>(2));

  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(30)), std::optional<int>(0));
  EXPECT_EQ(launcher.Messages(), e2e::kShutdownNotice);
  EXPECT_EQ(ItemJobs(PrimaryItems()), (std::vector<uint32_t>{first, second}));
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
}

// SIGTERM to the launcher (a service manager's stop), SIGINT to the launcher's process
// group (Ctrl-C in a terminal), or SIGHUP (the terminal closes), while an agent's job
// runs.
struct StopCase {
  const char* name;
  int signal;
  bool toGroup;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LauncherStopE2E : public LauncherRunningE2E, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LauncherStopE2E, AgentsFinishThenTheFinalPassRuns) {
  AddSite("ALPHA");
  const std::string release = dir_ / "release";
  const uint32_t job = AddJob("ALPHA", Job("--wait-for " + release + " --rc 4"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err", .ownProcessGroup = true});
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::FindRecord(e2e::ReadJobRecords(Record()), "start", job).has_value(); },
                             seconds(60)));
  ASSERT_EQ(launcher.LiveAgents().size(), 1u);

  ASSERT_EQ(kill(GetParam().toGroup ? -launcher.pid() : launcher.pid(), GetParam().signal), 0);
  // The close request is told with what it waits for, and the launcher waits for its
  // agent.
  const std::string told = e2e::kShutdownNotice + "launcher: waiting for 1 agent: ALPHA (pid " +
                           std::to_string(launcher.LiveAgents()[0]) + ", ";
  // (Errors() without the cycle line: Messages() leaves the waiting lines out.)
  auto lines = [&] { return test_support::WithoutLines(launcher.Errors(), test_support::kCycleLinePrefix); };
  ASSERT_TRUE(e2e::WaitUntil([&] { return lines().rfind(told, 0) == 0; }, seconds(30)))
      << launcher.Errors();
  EXPECT_FALSE(launcher.WaitFor(milliseconds(300))) << "the launcher did not wait for its agent";
  EXPECT_EQ(launcher.LiveAgents().size(), 1u) << "the agent was not stopped with the launcher";

  // A secondary dropped while the cycle waits is for the final pass.
  const CacheItem dropped = e2e::MakeItem("ELSEWHERE", 4242, 0xD1);
  ASSERT_TRUE(e2e::WriteSecondary(LocalDir(), "DISTDATA.DRP", {dropped}));
  ASSERT_FALSE(launcher.Poll());
  ASSERT_TRUE(test_support::WriteFile(release, ""));

  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  const std::string err = lines();
  EXPECT_EQ(err.rfind(told, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // The job ran to its end under its agent, and the agent's secondary (published after
  // the job) and the dropped one were merged by the final pass, after the agent ended.
  EXPECT_TRUE(e2e::FindRecord(e2e::ReadJobRecords(Record()), "end", job));
  EXPECT_EQ(JobState(job), "done");
  EXPECT_EQ(FindJob(job)->returnCode, std::optional<long>(4));
  EXPECT_EQ(ItemJobs(PrimaryItems()), (std::vector<uint32_t>{job, 4242}));
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherStopE2E,
                         ::testing::Values(StopCase{"SigtermToTheLauncher", SIGTERM, false},
                                           StopCase{"CtrlCToItsProcessGroup", SIGINT, true},
                                           StopCase{"SighupOfAClosingTerminal", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherRunningE2E, ANewPollDelayInTheFileCountsFromTheNextCycle) {
  constexpr unsigned kDivisor = 20;
  constexpr double kTick = 30.0 / kDivisor;
  SetSetting("Agents", "wPollDelay", "0");
  AddSite("ALPHA");
  const uint32_t first = AddJob("ALPHA", Job("--rc 0"));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err"});
  ASSERT_TRUE(WaitForCycleEnd(launcher, {first}));

  // Written while the launcher waits: the second cycle still comes after 0 minutes
  // (2 ticks), its refresh reads 1, and the third comes after 1 minute (3 ticks).
  SetSetting("Agents", "wPollDelay", "1");
  const uint32_t second = AddJob("ALPHA", Job("--rc 0"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {second}));
  const uint32_t third = AddJob("ALPHA", Job("--rc 0"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {third}));

  const double firstToSecond = Seconds(Started(second).at - Started(first).at) / kTick;
  const double secondToThird = Seconds(Started(third).at - Started(second).at) / kTick;
  EXPECT_GT(firstToSecond, 1.5);
  EXPECT_LT(firstToSecond, 2.5) << "the new delay was used before the next cycle read it";
  EXPECT_GT(secondToThird, 2.5) << "the new delay was not used after the next cycle";
  EXPECT_LT(secondToThird, 3.5);

  kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.WaitFor(seconds(30)), std::optional<int>(0));
}

TEST_F(LauncherRunningE2E, ANewAllowRoamingInTheFileGovernsTheNextCyclesMerges) {
  constexpr unsigned kDivisor = 20;
  SetSetting("Agents", "wPollDelay", "0");
  SetSetting("Agents", "AllowRoaming", "1");
  AddSite("ALPHA");
  // Items of one job id and identifier under other queues' names: with roaming, names
  // are not compared and each replaces the one before; without, each is kept.
  constexpr uint32_t kJob = 4242;
  auto names = [&] {
    std::multiset<std::string> found;
    for (const CacheItem& item : PrimaryItems())
      if (item.jobId == kJob) found.insert(item.name);
    return found;
  };
  ASSERT_TRUE(e2e::WriteSecondary(LocalDir(), "DISTDATA.R1",
                                  {e2e::MakeItem("QA", kJob, 0xAB), e2e::MakeItem("QB", kJob, 0xAB)}));
  const uint32_t first = AddJob("ALPHA", Job("--rc 0"));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err"});
  ASSERT_TRUE(WaitForCycleEnd(launcher, {first}));
  EXPECT_EQ(names(), (std::multiset<std::string>{"QB"})) << "the first cycle merged with roaming";

  // Roaming off between the cycles: the second cycle keeps the new name beside the old.
  SetSetting("Agents", "AllowRoaming", "0");
  ASSERT_TRUE(e2e::WriteSecondary(LocalDir(), "DISTDATA.R2", {e2e::MakeItem("QC", kJob, 0xAB)}));
  const uint32_t second = AddJob("ALPHA", Job("--rc 0"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {second}));
  ASSERT_TRUE(e2e::WaitUntil([&] { return !fs::exists(LocalDir() + "/DISTDATA.R2"); }, seconds(30)));
  EXPECT_EQ(names(), (std::multiset<std::string>{"QB", "QC"}));

  // And on again: the third cycle's item replaces the first match in file order.
  SetSetting("Agents", "AllowRoaming", "1");
  ASSERT_TRUE(e2e::WriteSecondary(LocalDir(), "DISTDATA.R3", {e2e::MakeItem("QD", kJob, 0xAB)}));
  const uint32_t third = AddJob("ALPHA", Job("--rc 0"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {third}));
  ASSERT_TRUE(e2e::WaitUntil([&] { return !fs::exists(LocalDir() + "/DISTDATA.R3"); }, seconds(30)));
  EXPECT_EQ(names(), (std::multiset<std::string>{"QC", "QD"}));

  kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.WaitFor(seconds(30)), std::optional<int>(0));
}

TEST_F(LauncherRunningE2E, WhenEachChangedSettingCounts) {
  constexpr unsigned kDivisor = 20;
  SetSetting("Agents", "wPollDelay", "0");
  SetSetting("Agents", "MAXSERVERAGENTS", "2");
  // The first environment as the launcher starts on it, for distctl later on.
  const std::string firstSettings = dir_ / "first.ini";
  fs::copy_file(settings_, firstSettings);
  AddSite("ALPHA");
  AddSite("BETA");
  AddSite("OTHERSRV", "OTHER01");
  const uint32_t otherKeyJob = AddJob("OTHERSRV", Job("--rc 0"));
  // A second environment, with a job for ALPHA and sites of the other key.
  const std::string second = dir_ / "second";
  ASSERT_NO_FATAL_FAILURE(MakeEnvironment(second, "OTHER01"));
  const std::string secondSettings = second + "/TELVARO.INI";
  AddSite("ALPHA", "OTHER01", secondSettings);
  AddSite("GAMMA", "OTHER01", secondSettings);
  const uint32_t secondDbJob = AddJob("ALPHA", Job("--sleep-ms 500 --rc 21"), secondSettings);
  const uint32_t secondDbJob2 = AddJob("GAMMA", Job("--sleep-ms 500 --rc 22"), secondSettings);

  const std::vector<uint32_t> cycle1 = {AddJob("ALPHA", Job("--rc 0")), AddJob("BETA", Job("--rc 0"))};
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err"});
  ASSERT_TRUE(WaitForCycleEnd(launcher, cycle1));
  ASSERT_FALSE(launcher.Poll());

  // Everything changed in the file while the launcher waits.
  SetSetting("Agents", "MAXSERVERAGENTS", "1");
  SetSetting("Agents", "TERMINATE", "1");
  SetSetting("Directories", "DatabaseDir", second + "/db");
  SetSetting("Directories", "LocalDataDir", second + "/local");
  SetSetting("Distribution", "SiteKey", "OTHER01");
  const std::vector<uint32_t> cycle2 = {AddJob("ALPHA", Job("--sleep-ms 1000 --rc 11"), firstSettings),
                                        AddJob("BETA", Job("--sleep-ms 1000 --rc 12"), firstSettings)};

  // TERMINATE ends the run after the next cycle.
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  EXPECT_EQ(launcher.Messages(), "");
  for (uint32_t id : cycle2) EXPECT_EQ(JobState(id, firstSettings), "done") << id;
  std::vector<JobRecord> cycle2Records;
  for (const JobRecord& r : e2e::ReadJobRecords(Record()))
    if (r.job == cycle2[0] || r.job == cycle2[1]) cycle2Records.push_back(r);
  ASSERT_EQ(cycle2Records.size(), 4u);
  EXPECT_EQ(e2e::MostAtOnce(cycle2Records), 2) << "the agent limit changed before the next start";
  // The key, the database and the local data directory of the start held: the other
  // key's site got no agent, the agents worked on the first database and dropped their
  // secondaries where the launcher merged them.
  EXPECT_EQ(JobState(otherKeyJob, firstSettings), "pending");
  EXPECT_EQ(JobState(secondDbJob, secondSettings), "pending");
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
  EXPECT_EQ(ItemJobs(PrimaryItems()),
            (std::vector<uint32_t>{cycle1[0], cycle1[1], cycle2[0], cycle2[1]}));
  EXPECT_EQ(e2e::CacheFileNames(second + "/local"), std::vector<std::string>{});

  // The next start takes them all: the second database, its local data directory, the
  // other key, one agent at a time.
  fs::remove(Record());
  LauncherProcess next(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err-next"});
  ASSERT_EQ(next.WaitFor(seconds(60)), std::optional<int>(0));
  EXPECT_EQ(next.Messages(), "");
  EXPECT_EQ(FindJob(secondDbJob, secondSettings)->returnCode, std::optional<long>(21));
  EXPECT_EQ(FindJob(secondDbJob2, secondSettings)->returnCode, std::optional<long>(22));
  EXPECT_EQ(e2e::MostAtOnce(e2e::ReadJobRecords(Record())), 1);
  EXPECT_EQ(JobState(otherKeyJob, firstSettings), "pending");
  std::vector<CacheItem> secondItems;
  std::string error;
  ASSERT_TRUE(e2e::ReadCacheItems(second + "/local/DISTDATA.DAT", &secondItems, &error)) << error;
  EXPECT_EQ(ItemJobs(secondItems), (std::vector<uint32_t>{secondDbJob, secondDbJob2}));
}

TEST_F(LauncherRunningE2E, AnAgentThatCrashesAndAJobThatCannotStartLeaveTheLauncherRunning) {
  constexpr unsigned kDivisor = 20;
  SetSetting("Agents", "wPollDelay", "0");
  AddSite("ALPHA");
  AddSite("BETA");
  AddSite("GAMMA");
  const uint32_t crashes = AddJob("ALPHA", Job("--kill-parent"));
  const uint32_t notFound = AddJob("BETA", "e2e-no-such-program --flag");
  const uint32_t notAProgram = AddJob("BETA", "\"" + (dir_ / "home") + "\" --flag");
  const uint32_t runs = AddJob("GAMMA", Job("--rc 5"));
  LauncherProcess launcher(FastEnvironment(dir_ / "rt", kDivisor), {.errFile = dir_ / "err"});

  // The first cycle: ALPHA's agent is killed by its job, which stays running.
  ASSERT_TRUE(WaitForCycleEnd(launcher, {notFound, notAProgram, runs}));
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::FindRecord(e2e::ReadJobRecords(Record()), "end", crashes).has_value(); },
                             seconds(30)));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {}));
  ASSERT_FALSE(launcher.Poll()) << "the launcher goes on";
  EXPECT_EQ(JobState(crashes), "running");
  EXPECT_EQ(FindJob(runs)->returnCode, std::optional<long>(5));

  // The next cycle's agent for ALPHA marks the crashed job failed, and runs on.
  const uint32_t after = AddJob("ALPHA", Job("--rc 6"));
  ASSERT_TRUE(WaitForCycleEnd(launcher, {crashes, after}));
  EXPECT_EQ(JobState(crashes), "failed");
  EXPECT_EQ(FindJob(after)->returnCode, std::optional<long>(6));
  const std::string crashed = JobShow(crashes);
  EXPECT_NE(crashed.find("its agent (pid " + std::to_string(Started(crashes).parent)), std::string::npos) << crashed;
  EXPECT_NE(crashed.find("is gone"), std::string::npos) << crashed;
  for (uint32_t id : {notFound, notAProgram}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(JobState(id), "failed");
    const std::string why = JobShow(id);
    EXPECT_NE(why.find("the job program could not be started"), std::string::npos) << why;
  }
  // The crashed agent is told, once.
  EXPECT_EQ(launcher.Messages(), "launcher: the agent for ALPHA ended with exit code 137\n");

  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(30)), std::optional<int>(0));
  // Items only of the job programs that ran to their end under an agent.
  EXPECT_EQ(ItemJobs(PrimaryItems()), (std::vector<uint32_t>{runs, after}));
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
}

}  // namespace

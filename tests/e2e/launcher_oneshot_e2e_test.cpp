// launcher_oneshot_e2e_test.cpp: one-shot runs ("TERMINATE") of the built launcher
// with the real agent, real job programs, real databases and real cache files: the
// agent limit over five sites, and the demo's flow asserted step by step (sites of two
// keys, jobs that log and set return codes through TELVAROLOG32, a job that cannot
// start, a secondary cache left by an agent run by hand before the launcher).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::LauncherProcess;
using std::chrono::milliseconds;

using LauncherOneShotE2E = e2e::E2ETest;

std::set<uint32_t> ItemJobs(const std::vector<CacheItem>& items) {
  std::set<uint32_t> jobs;
  for (const CacheItem& item : items) jobs.insert(uint32_t{item.jobId});  // a copy: the field is packed
  return jobs;
}

TEST_F(LauncherOneShotE2E, FiveSitesWithTwoAgentsAtOnceTakeThreeRoundsAndEveryJobLands) {
  SetSetting("Agents", "MAXSERVERAGENTS", "2");
  SetSetting("Agents", "TERMINATE", "1");
  const std::string record = dir_ / "jobs.rec";
  std::map<uint32_t, long> returnCodes;
  for (int i = 1; i <= 5; ++i) {
    const std::string server = "SRV" + std::to_string(i);
    AddSite(server);
    const long rc = 10 + i;
    const uint32_t id =
        AddJob(server, e2e::JobCommand("--record " + record + " --sleep-ms 1000 --rc " + std::to_string(rc)));
    returnCodes[id] = rc;
  }

  const auto start = Clock::now();
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  ASSERT_GT(launcher.pid(), 0);
  size_t mostAgents = 0;
  while (!launcher.Poll() && Clock::now() - start < std::chrono::seconds(60)) {
    mostAgents = std::max(mostAgents, launcher.LiveAgents().size());
    usleep(1000);
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_EQ(launcher.Poll(), std::optional<int>(0));
  EXPECT_EQ(launcher.Messages(), "");
  // Three rounds of one second: two, two, one. Less than 2.5 s would mean more than
  // two at once; the upper bound leaves room for a loaded machine.
  EXPECT_GE(took.count(), 2500);
  EXPECT_LT(took.count(), 12000);

  // Never more than two agents, and two did run together.
  EXPECT_LE(mostAgents, 2u);
  const std::vector<e2e::JobRecord> records = e2e::ReadJobRecords(record);
  ASSERT_EQ(records.size(), 10u) << test_support::ReadFile(record);
  EXPECT_EQ(e2e::MostAtOnce(records), 2);
  std::set<pid_t> agents;
  for (const e2e::JobRecord& r : records)
    if (r.event == "start") agents.insert(r.parent);
  EXPECT_EQ(agents.size(), 5u) << "one agent per site";

  // Every job done with its own return code, every one an item of the primary.
  const std::vector<e2e::Job> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 5u);
  for (const e2e::Job& job : jobs) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.state, "done");
    EXPECT_EQ(job.returnCode, std::optional<long>(returnCodes[job.id]));
  }
  const std::vector<CacheItem> items = PrimaryItems();
  EXPECT_EQ(items.size(), 5u);
  std::set<uint32_t> expected;
  for (const auto& [id, rc] : returnCodes) expected.insert(id);
  EXPECT_EQ(ItemJobs(items), expected);
  std::set<std::string> identifiers;
  for (const CacheItem& item : items) {
    EXPECT_STREQ(item.name, "DEFAULT");
    identifiers.insert(std::string(reinterpret_cast<const char*>(item.identifier), sizeof item.identifier));
  }
  EXPECT_EQ(identifiers.size(), 5u) << "each job's item has an identifier of its own";
  // The secondaries were merged and deleted: only the primary is left.
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
}

TEST_F(LauncherOneShotE2E, TheDemoFlow) {
  // Sites of the launcher's key, and one of another key.
  AddSite("ALPHA");
  AddSite("BETA");
  AddSite("ELSEWHERE", "OTHER01");

  // An earlier run: an agent started by hand for ALPHA leaves its secondary cache.
  const uint32_t earlier = AddJob("ALPHA", "samplejob --rc 7 earlier run");
  auto byHand = test_support::RunProgram({e2e::kAgent, "/SERVERAGENT", "/SERVERNAME:ALPHA", "/TERMINATE"},
                                         LauncherEnvironment(dir_ / "rt"));
  ASSERT_EQ(byHand.exitCode, 0) << byHand.err;
  EXPECT_EQ(JobState(earlier), "done");
  const std::vector<std::string> left = e2e::CacheFileNames(LocalDir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], "DISTDATA.DAT");

  // Jobs that log and set return codes through TELVAROLOG32, one that cannot start,
  // and one for the site of the other key.
  const uint32_t logs = AddJob("ALPHA", "samplejob --rc 3 hello world");
  const uint32_t plain = AddJob("BETA", "samplejob second");
  const uint32_t missing = AddJob("BETA", "e2e-no-such-program --flag");
  const uint32_t other = AddJob("ELSEWHERE", "samplejob --rc 1 other key");

  SetSetting("Agents", "TERMINATE", "1");
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.outFile = dir_ / "out", .errFile = dir_ / "err"});
  ASSERT_EQ(launcher.WaitFor(std::chrono::seconds(60)), std::optional<int>(0));
  EXPECT_EQ(launcher.Messages(), "") << "the launcher had nothing to tell";

  // An agent ran for each site of the key, none for the other key's site.
  const std::string out = launcher.Output();
  EXPECT_NE(out.find("] ALPHA: job " + std::to_string(logs) + " ran"), std::string::npos) << out;
  EXPECT_NE(out.find("] BETA: job " + std::to_string(plain) + " ran"), std::string::npos) << out;
  EXPECT_NE(out.find("] BETA: job " + std::to_string(missing) + " failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("ELSEWHERE"), std::string::npos) << out;

  // Each job's state and return code as the operator sees them.
  struct Expected {
    uint32_t id;
    std::string state;
    std::optional<long> returnCode;
  };
  const Expected expected[] = {
      {earlier, "done", 7}, {logs, "done", 3}, {plain, "done", 0}, {missing, "failed", std::nullopt},
      {other, "pending", std::nullopt},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    const std::optional<e2e::Job> job = FindJob(e.id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, e.state);
    EXPECT_EQ(job->returnCode, e.returnCode);
  }
  // The job program's log entries, and why the failed job failed.
  const std::string logged = JobShow(logs);
  EXPECT_NE(logged.find("hello"), std::string::npos) << logged;
  EXPECT_NE(logged.find("world"), std::string::npos) << logged;
  const std::string why = JobShow(missing);
  EXPECT_NE(why.find("could not be started"), std::string::npos) << why;
  EXPECT_NE(why.find("e2e-no-such-program"), std::string::npos) << why;

  // The primary holds an item for every job program that ran, the earlier run's
  // included; the earlier secondary was merged and deleted, and so were the agents'.
  EXPECT_EQ(ItemJobs(PrimaryItems()), (std::set<uint32_t>{earlier, logs, plain}));
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
  auto checked = Distctl({"check", PrimaryPath()});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

}  // namespace

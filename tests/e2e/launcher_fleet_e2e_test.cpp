// launcher_fleet_e2e_test.cpp: distribution servers as a fleet on the test run's
// PostgreSQL server — two environments (two site keys, two local data directories) on
// one shared queue and site table, their launchers one-shot at the same time; and a
// launcher whose database server goes away during its cycle and comes back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "jbq_store.h"

namespace {

using e2e::LauncherProcess;

std::set<uint32_t> ItemJobs(const std::vector<CacheItem>& items) {
  std::set<uint32_t> jobs;
  for (const CacheItem& item : items) jobs.insert(uint32_t{item.jobId});  // a copy: the field is packed
  return jobs;
}

std::vector<CacheItem> Items(const std::string& path) {
  std::vector<CacheItem> items;
  std::string error;
  EXPECT_TRUE(e2e::ReadCacheItems(path, &items, &error)) << path << ": " << error;
  return items;
}

// The texts of the log entries in `distctl job show`'s log table.
std::vector<std::string> LogEntries(const std::string& shown) {
  std::vector<std::string> texts;
  const size_t header = shown.find("\nSEQ  LOGGED AT");
  if (header == std::string::npos) return texts;
  size_t at = shown.find('\n', header + 1) + 1;
  for (size_t end; (end = shown.find('\n', at)) != std::string::npos && shown.compare(at, 8, "history:") != 0;
       at = end + 1) {
    const std::string line = shown.substr(at, end - at);
    texts.push_back(line.substr(line.find_last_of(' ') + 1));
  }
  return texts;
}

class FleetE2E : public e2e::E2ETest {
 protected:
  void SetUp() override {
    if (!jbq_tests::OnServer()) GTEST_SKIP() << "runs in the suite's run on the PostgreSQL server";
    e2e::E2ETest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    connection_ = jbq_tests::LocatorConnection(env_ + "/db/JBDB.DST");
    ASSERT_NE(connection_, "");
  }
  // A second distribution server: its own environment joining the first one's queue
  // and site table on the server.
  std::string AttachEnvironment(const std::string& dir, const std::string& siteKey) {
    auto made = test_support::RunProgram({e2e::kDistctl, "env", "create", dir, "--site-key", siteKey, "--agents-dir",
                                          DIST_BIN_DIR, "--store", "postgresql:" + connection_, "--attach"},
                                         BaseEnvironment(dir_ / "rt-distctl", ""));
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return dir + "/TELVARO.INI";
  }
  std::string ServerOf(uint32_t id, const std::string& settings) const {
    const std::optional<e2e::Job> job = FindJob(id, settings);
    return job ? job->server : "";
  }
  std::string connection_;
};

// Two launchers, 20 sites each with a job, one queue: every job runs once, by an agent
// of the launcher whose key holds its site, and each server's cache holds its own 20.
TEST_F(FleetE2E, TwoLaunchersOnOneQueueRunEveryJobOnceEachCacheItsOwn) {
  const std::string west = dir_ / "west";
  const std::string westSettings = AttachEnvironment(west, "SITE02");
  ASSERT_FALSE(HasFailure());
  struct Server {
    std::string settings, localDir, key;
    std::set<uint32_t> jobs;
  } servers[] = {{settings_, LocalDir(), "SITE01", {}}, {westSettings, west + "/local", "SITE02", {}}};
  for (Server& s : servers) {
    ASSERT_TRUE(e2e::SetIniValue(s.settings, "Agents", "TERMINATE", "1"));
    ASSERT_TRUE(e2e::SetIniValue(s.settings, "Agents", "MAXSERVERAGENTS", "4"));
    for (int i = 1; i <= 20; ++i) {
      const std::string name = s.key + "-SRV" + std::to_string(i);
      AddSite(name, s.key, s.settings);
      // samplejob writes its argument as the one entry of its job's log: a job run twice
      // would have two.
      s.jobs.insert(AddJob(name, "samplejob ran-for-" + name, s.settings));
    }
    ASSERT_EQ(s.jobs.size(), 20u);
  }
  // Each environment sees the other's jobs: the queue is one.
  ASSERT_EQ(Jobs(westSettings).size(), 40u);

  LauncherProcess east(BaseEnvironment(dir_ / "rt-east", servers[0].settings), {.errFile = dir_ / "err-east"});
  LauncherProcess westLauncher(BaseEnvironment(dir_ / "rt-west", servers[1].settings),
                               {.errFile = dir_ / "err-west"});
  ASSERT_GT(east.pid(), 0);
  ASSERT_GT(westLauncher.pid(), 0);
  EXPECT_EQ(east.WaitFor(std::chrono::seconds(120)), std::optional<int>(0)) << east.Errors();
  EXPECT_EQ(westLauncher.WaitFor(std::chrono::seconds(120)), std::optional<int>(0)) << westLauncher.Errors();
  EXPECT_EQ(east.Messages(), "");
  EXPECT_EQ(westLauncher.Messages(), "");

  // Done, each with the one log entry of its one run, and in the cache of its server.
  for (const Server& s : servers) {
    SCOPED_TRACE(s.key);
    for (uint32_t id : s.jobs) {
      EXPECT_EQ(JobState(id, s.settings), "done") << id;
      EXPECT_EQ(LogEntries(JobShow(id, s.settings)), std::vector<std::string>{"ran-for-" + ServerOf(id, s.settings)});
    }
    EXPECT_EQ(ItemJobs(Items(s.localDir + "/DISTDATA.DAT")), s.jobs);
    EXPECT_EQ(e2e::CacheFileNames(s.localDir), std::vector<std::string>{"DISTDATA.DAT"});
  }
}

// The run's server stopped at once, as a crash stops it, and started again when the
// object goes, whatever the test's outcome (the other store tests need it).
class ServerOutage {
 public:
  ServerOutage() { down_ = Run("down"); }
  ~ServerOutage() { Up(); }
  bool down() const { return down_; }
  bool Up() {
    if (!down_) return true;
    down_ = !Run("up");
    return !down_;
  }

 private:
  static bool Run(const char* what) {
    const char* state = std::getenv("JBQ_TEST_PG_STATE");
    const auto r = test_support::RunProgram({std::string(DIST_SOURCE_DIR) + "/tests/pg/pg_test_server.sh", what,
                                             state != nullptr ? state : DIST_PG_TEST_STATE},
                                            {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
    return r.exitCode == 0;
  }
  bool down_ = false;
};

// The database server goes down while the launcher's agents run their jobs and comes
// back after the cycle: the cycle ends with the database's message or its agents fail
// cleanly, no cache item is deleted, and the next cycle runs what is left.
TEST_F(FleetE2E, AServerThatGoesDownMidCycleCostsNoItemAndTheNextCycleWorks) {
  SetSetting("Agents", "TERMINATE", "1");
  SetSetting("Agents", "MAXSERVERAGENTS", "2");
  // The run's server keeps commits in memory for speed (synchronous_commit off), which
  // a crash may lose; this test's database keeps what it commits, as a real one does.
  std::string error;
  const std::string database = jbq_tests::Sql(connection_, "SELECT current_database();", &error);
  ASSERT_NE(database, "") << error;
  jbq_tests::Sql(connection_, "ALTER DATABASE " + database + " SET synchronous_commit = on;", &error);
  ASSERT_EQ(error, "");
  std::set<uint32_t> before;
  for (const char* name : {"A1", "A2", "A3"}) {
    AddSite(name);
    before.insert(AddJob(name, "samplejob first-cycle"));
  }
  {
    LauncherProcess first(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err-1"});
    ASSERT_EQ(first.WaitFor(std::chrono::seconds(120)), std::optional<int>(0)) << first.Errors();
  }
  ASSERT_EQ(ItemJobs(PrimaryItems()), before);

  // Jobs that wait for the test's gate, so that the outage falls while they run.
  const std::string record = dir_ / "jobs.rec", gate = dir_ / "gate";
  std::set<uint32_t> during;
  for (const char* name : {"B1", "B2", "B3", "B4"}) {
    AddSite(name);
    during.insert(AddJob(name, e2e::JobCommand("--record " + record + " --wait-for " + gate)));
  }
  std::optional<int> outageExit;
  std::string outageMessages;
  {
    LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err-2"});
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadJobRecords(record).size() >= 2; }, std::chrono::seconds(60)))
        << launcher.Errors();
    ServerOutage outage;
    ASSERT_TRUE(outage.down());
    ASSERT_TRUE(test_support::WriteFile(gate, ""));
    outageExit = launcher.WaitFor(std::chrono::seconds(120));
    outageMessages = launcher.Messages();
    // A cycle that begins while the server is away: message 1008 with its cause, the
    // one-shot's exit code 75, and the cache as it was.
    const std::set<uint32_t> items = ItemJobs(PrimaryItems());
    LauncherProcess away(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err-away"});
    EXPECT_EQ(away.WaitFor(std::chrono::seconds(120)), std::optional<int>(75)) << away.Errors();
    EXPECT_NE(away.Messages().find("Unable to access Distribution database: " + env_ + "/db/JBDB.DST.\n"),
              std::string::npos)
        << away.Messages();
    EXPECT_EQ(ItemJobs(PrimaryItems()), items);
    ASSERT_TRUE(outage.Up());
  }
  // One-shot: 0 when every failure was an agent's, 75 when the cycle itself could not
  // reach the database (then with its message).
  ASSERT_TRUE(outageExit == std::optional<int>(0) || outageExit == std::optional<int>(75)) << outageMessages;
  if (outageExit == std::optional<int>(75)) {
    EXPECT_NE(outageMessages.find("Unable to access Distribution database: " + env_ + "/db/JBDB.DST."),
              std::string::npos)
        << outageMessages;
  }
  const std::set<uint32_t> afterOutage = ItemJobs(PrimaryItems());
  for (uint32_t id : before) EXPECT_EQ(afterOutage.count(id), 1u) << "item of job " << id << " deleted";

  // The next cycle works: jobs whose runs the outage cut are failed as orphans, the rest
  // run; nothing is left pending or running, and no item of before is gone.
  LauncherProcess next(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err-3"});
  ASSERT_EQ(next.WaitFor(std::chrono::seconds(120)), std::optional<int>(0)) << next.Errors();
  EXPECT_EQ(next.Messages(), "");
  const std::set<uint32_t> items = ItemJobs(PrimaryItems());
  for (uint32_t id : before) EXPECT_EQ(items.count(id), 1u) << "item of job " << id << " deleted";
  size_t done = 0;
  for (uint32_t id : during) {
    const std::string state = JobState(id);
    EXPECT_TRUE(state == "done" || state == "failed") << id << ": " << state << "\n" << JobShow(id);
    if (state == "done") {
      ++done;
      EXPECT_EQ(items.count(id), 1u) << "done job " << id << " has no item";
    }
  }
  EXPECT_GE(done, 2u) << "the jobs the outage did not reach ran in the next cycle";
  // None ran twice: a job whose end the outage kept from the queue is an orphan, never
  // run again.
  std::map<uint32_t, int> starts;
  for (const e2e::JobRecord& r : e2e::ReadJobRecords(record))
    if (r.event == "start") ++starts[r.job];
  for (const auto& [job, n] : starts) EXPECT_EQ(n, 1) << "job " << job << " started " << n << " times";
}

// The sessions a cycle holds on the server, counted in pg_stat_activity while its agents'
// jobs wait: never more than the README's sizing rule for one distribution server
// (2 x MAXSERVERAGENTS + 3), and, while MAXSERVERAGENTS jobs wait, at least one for the
// launcher and one for each running agent (these job programs load neither library).
TEST_F(FleetE2E, TheSessionsOfACycleStayWithinTheSizingRuleAndCoverEveryRunningAgent) {
  constexpr int kAgents = 3, kSites = 12;
  SetSetting("Agents", "TERMINATE", "1");
  SetSetting("Agents", "MAXSERVERAGENTS", std::to_string(kAgents));
  std::string error;
  const std::string database = jbq_tests::Sql(connection_, "SELECT current_database();", &error);
  ASSERT_NE(database, "") << error;
  const std::string record = dir_ / "jobs.rec", gate = dir_ / "gate";
  std::set<uint32_t> jobs;
  for (int i = 1; i <= kSites; ++i) {
    const std::string name = "S" + std::to_string(i);
    AddSite(name);
    jobs.insert(AddJob(name, e2e::JobCommand("--record " + record + " --wait-for " + gate)));
  }
  // The sessions of the queue's database, by a connection to another database.
  const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                            "' AND backend_type = 'client backend';";
  auto sessions = [&] {
    const std::string n = jbq_tests::Sql(jbq_tests::Server().admin, count);
    return n.empty() ? -1 : std::stoi(n);
  };
  ASSERT_EQ(sessions(), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> most{0}, failed{0};
  std::thread sampler([&] {
    while (!stop) {
      const int n = sessions();
      if (n < 0) ++failed;
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::optional<int> exit;
  std::vector<int> whileWaiting;
  {
    LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
    const bool allRunning = e2e::WaitUntil(
        [&] { return e2e::ReadJobRecords(record).size() >= size_t(kAgents); }, std::chrono::seconds(60));
    // With the gate shut, exactly kAgents jobs run, each under its agent.
    for (int i = 0; allRunning && i < 20; ++i) {
      whileWaiting.push_back(sessions());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t started = e2e::ReadJobRecords(record).size();
    EXPECT_TRUE(test_support::WriteFile(gate, ""));
    EXPECT_TRUE(allRunning) << launcher.Errors();
    EXPECT_EQ(started, size_t(kAgents)) << "more jobs ran at once than MAXSERVERAGENTS";
    exit = launcher.WaitFor(std::chrono::seconds(120));
    EXPECT_EQ(launcher.Messages(), "");
  }
  stop = true;
  sampler.join();
  EXPECT_EQ(exit, std::optional<int>(0));
  EXPECT_EQ(failed, 0) << "pg_stat_activity could not be read";
  EXPECT_LE(most, 2 * kAgents + 3);
  ASSERT_FALSE(whileWaiting.empty());
  for (int n : whileWaiting) {
    EXPECT_GE(n, kAgents + 1) << "fewer sessions than the launcher and its running agents hold";
    EXPECT_LE(n, 2 * kAgents + 3);
  }
  for (uint32_t id : jobs) EXPECT_EQ(JobState(id), "done") << id;
}

}  // namespace

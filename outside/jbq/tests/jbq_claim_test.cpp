// Tests of what the server agent needs of the queue library: claiming a server's jobs
// (case-blind, once each, also with several processes at once), recording outcomes
// under the claim only, finding the jobs of agents that are gone, and databases made
// before the claims existed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jbq.h"
#include "jbq_store.h"
#include "test_support.h"

namespace {

using test_support::RunProgram;
using test_support::TempDir;

struct Job {
  uint32_t id;
  uint16_t state;
  bool hasReturnCode;
  uint32_t returnCode;
  std::string server;
};

struct Entry {
  uint32_t kind;
  std::string text;
};

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(path_, "Q", 7), JBQ_OK);
    ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle_, 1), JBQ_OK);
    ASSERT_EQ(JBQMakeAgentIdentity(&self_), JBQ_OK);
  }
  void TearDown() override { JBQCloseQueue(handle_); }

  uint32_t Add(const char* server) {
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(handle_, server, "cmd", &id), JBQ_OK);
    return id;
  }
  Job Get(uint32_t id) {
    std::vector<Job> jobs;
    EXPECT_EQ(JBQGetJob(
                  handle_, id,
                  [](const JBQJobInfo* j, void* c) {
                    static_cast<std::vector<Job>*>(c)->push_back(
                        {j->id, j->state, j->hasReturnCode != 0, j->returnCode, j->server});
                    return 0;
                  },
                  &jobs),
              JBQ_OK);
    return jobs.empty() ? Job{} : jobs[0];
  }
  std::vector<Entry> Log(uint32_t id) {
    std::vector<Entry> log;
    EXPECT_EQ(JBQReadLog(
                  handle_, id,
                  [](const JBQLogEntry* e, void* c) {
                    static_cast<std::vector<Entry>*>(c)->push_back(
                        {e->kind, std::string(reinterpret_cast<const char*>(e->text), e->textLength)});
                    return 0;
                  },
                  &log),
              JBQ_OK);
    return log;
  }

  TempDir dir_;
  std::string path_ = dir_ / "JBDB.DST";
  JBQHANDLE handle_ = 0;
  JBQAgentIdentity self_{};
};

TEST_F(ClaimTest, IdentityNamesThisProcess) {
  EXPECT_EQ(self_.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_GT(self_.startTime, 0u);
  EXPECT_EQ(std::string(self_.bootId).size(), 36u);
  EXPECT_EQ(std::string(self_.token).size(), 32u);
  JBQAgentIdentity other;
  ASSERT_EQ(JBQMakeAgentIdentity(&other), JBQ_OK);
  EXPECT_STRNE(other.token, self_.token);
  EXPECT_EQ(other.startTime, self_.startTime);
  EXPECT_EQ(JBQAgentState(&self_, &self_, nullptr), JBQ_AGENT_ALIVE);
}

TEST_F(ClaimTest, TakesTheOldestPendingJobOfItsServerWhateverTheLetterCase) {
  const uint32_t first = Add("SRV1");
  const uint32_t other = Add("OTHER");
  const uint32_t second = Add("srv1");
  const uint32_t longer = Add("SRV10");
  // A code left from before the claim is not the code of this run.
  ASSERT_EQ(JBQSetJobReturnCode(handle_, first, 99), JBQ_OK);

  uint32_t id = 0;
  ASSERT_EQ(JBQClaimNextJob(handle_, "Srv1", &self_, &id), JBQ_OK);
  EXPECT_EQ(id, first);
  ASSERT_EQ(JBQClaimNextJob(handle_, "Srv1", &self_, &id), JBQ_OK);
  EXPECT_EQ(id, second);
  EXPECT_EQ(JBQClaimNextJob(handle_, "Srv1", &self_, &id), JBQ_E_NOJOB);
  EXPECT_EQ(id, 0u);

  EXPECT_EQ(Get(first).state, JBQ_STATE_RUNNING);
  EXPECT_FALSE(Get(first).hasReturnCode);
  EXPECT_EQ(Get(second).state, JBQ_STATE_RUNNING);
  EXPECT_EQ(Get(other).state, JBQ_STATE_PENDING);
  EXPECT_EQ(Get(longer).state, JBQ_STATE_PENDING);

  EXPECT_EQ(JBQClaimNextJob(handle_, "", &self_, &id), JBQ_E_ARG);
  EXPECT_EQ(JBQClaimNextJob(handle_, "SRV1", nullptr, &id), JBQ_E_ARG);
  EXPECT_EQ(JBQClaimNextJob(0, "SRV1", &self_, &id), JBQ_E_HANDLE);
}

TEST_F(ClaimTest, OutcomeIsRecordedUnderTheClaimOnly) {
  const uint32_t setsItsOwn = Add("S");
  const uint32_t exitsOnly = Add("S");
  const uint32_t cannotStart = Add("S");
  uint32_t id = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(JBQClaimNextJob(handle_, "S", &self_, &id), JBQ_OK);
  // What the job program sets through TELVAROLOG32 while it runs.
  ASSERT_EQ(JBQSetJobReturnCode(handle_, setsItsOwn, 7), JBQ_OK);

  JBQAgentIdentity stranger = self_;
  stranger.token[0] = stranger.token[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(JBQCompleteJob(handle_, setsItsOwn, &stranger, 0), JBQ_E_CLAIM);
  EXPECT_EQ(JBQFailJob(handle_, setsItsOwn, &stranger, "no"), JBQ_E_CLAIM);

  ASSERT_EQ(JBQCompleteJob(handle_, setsItsOwn, &self_, 0), JBQ_OK);
  ASSERT_EQ(JBQCompleteJob(handle_, exitsOnly, &self_, 3), JBQ_OK);
  ASSERT_EQ(JBQFailJob(handle_, cannotStart, &self_, "cannot start nothing.exe"), JBQ_OK);

  struct Expected {
    uint32_t id;
    uint16_t state;
    bool hasReturnCode;
    uint32_t returnCode;
  } expected[] = {
      {setsItsOwn, JBQ_STATE_DONE, true, 7},
      {exitsOnly, JBQ_STATE_DONE, true, 3},
      {cannotStart, JBQ_STATE_FAILED, false, 0},
  };
  for (const Expected& e : expected) {
    const Job job = Get(e.id);
    EXPECT_EQ(job.state, e.state) << e.id;
    EXPECT_EQ(job.hasReturnCode, e.hasReturnCode) << e.id;
    EXPECT_EQ(job.returnCode, e.returnCode) << e.id;
  }
  const std::vector<Entry> log = Log(cannotStart);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
  EXPECT_EQ(log[0].text, "cannot start nothing.exe");
  EXPECT_TRUE(Log(setsItsOwn).empty());

  // A finished job is no longer running under any claim; a missing one is missing.
  EXPECT_EQ(JBQCompleteJob(handle_, exitsOnly, &self_, 1), JBQ_E_CLAIM);
  EXPECT_EQ(Get(exitsOnly).returnCode, 3u);
  EXPECT_EQ(JBQCompleteJob(handle_, cannotStart + 1, &self_, 1), JBQ_E_NOJOB);
  EXPECT_EQ(JBQFailJob(handle_, cannotStart + 1, &self_, "x"), JBQ_E_NOJOB);
}

TEST_F(ClaimTest, SeveralProcessesClaimingAtOnceTakeEachJobOnce) {
  std::set<uint32_t> added;
  for (int i = 0; i < 120; ++i) added.insert(Add(i % 2 ? "SRV" : "srv"));
  const uint32_t foreign = Add("OTHER");
  JBQCloseQueue(handle_);
  handle_ = 0;

  constexpr int kProcesses = 4;
  std::vector<test_support::ProgramResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i)
    threads.emplace_back([&, i] {
      results[i] = RunProgram({DIST_TEST_DIR "/jbq_child_claim", path_, i % 2 ? "SRV" : "Srv"},
                              test_support::CurrentEnvironment());
    });
  for (std::thread& t : threads) t.join();

  std::multiset<uint32_t> claimed;
  for (const auto& r : results) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (size_t pos = 0; pos < r.out.size();) {
      const size_t end = r.out.find('\n', pos);
      claimed.insert(static_cast<uint32_t>(std::stoul(r.out.substr(pos, end - pos))));
      pos = end + 1;
    }
  }
  EXPECT_EQ(claimed.size(), added.size());
  EXPECT_EQ(std::set<uint32_t>(claimed.begin(), claimed.end()), added);
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle_, 1), JBQ_OK);
  for (uint32_t id : added) EXPECT_EQ(Get(id).state, JBQ_STATE_DONE) << id;
  EXPECT_EQ(Get(foreign).state, JBQ_STATE_PENDING);
}

// The race the claim is made for, driven to its worst moment: a second claimer comes
// between the first one's read of the next job and its taking of it. The read and the
// update are one write transaction, so the second waits for the first (here past a
// short busy timeout: JBQ_E_BUSY) and never takes the job that the first has read; once
// the first has committed, the second takes the next job.
TEST_F(ClaimTest, AClaimBetweenAnotherClaimsReadAndItsUpdateWaitsAndNeverTakesTheSameJob) {
  // The server's claim is one statement with a row lock (SKIP LOCKED), with no moment
  // between its read and its update: its concurrent claimers are tested in PgStore.
  if (jbq_tests::OnServer()) GTEST_SKIP() << "the SQLite claim's read and update";
  const uint32_t a = Add("SRV"), b = Add("SRV");
  struct Between {
    JBQHANDLE other = 0;
    const JBQAgentIdentity* self = nullptr;
    int calls = 0;
    uint16_t status = 0xFFFF;
    uint32_t job = 0xFFFFFFFFu;
  } between;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &between.other, 1), JBQ_OK);
  between.self = &self_;
  JBQTestSetClaimHook(
      [](void* context) {
        auto* w = static_cast<Between*>(context);
        if (w->calls++ != 0) return;  // the second claim's own pass through the hook
        w->status = JBQClaimNextJob(w->other, "SRV", w->self, &w->job);
      },
      &between);
  JBQSetBusyTimeout(200);
  uint32_t first = 0;
  const uint16_t firstStatus = JBQClaimNextJob(handle_, "SRV", &self_, &first);
  JBQSetBusyTimeout(JBQ_DEFAULT_BUSY_TIMEOUT_MS);
  JBQTestSetClaimHook(nullptr, nullptr);
  EXPECT_EQ(between.calls, 1);
  EXPECT_EQ(between.status, JBQ_E_BUSY);
  EXPECT_EQ(between.job, 0u);
  EXPECT_EQ(firstStatus, JBQ_OK);
  EXPECT_EQ(first, a);
  uint32_t second = 0;
  EXPECT_EQ(JBQClaimNextJob(between.other, "SRV", &self_, &second), JBQ_OK);
  EXPECT_EQ(second, b);
  EXPECT_EQ(Get(a).state, JBQ_STATE_RUNNING);
  EXPECT_EQ(Get(b).state, JBQ_STATE_RUNNING);
  JBQCloseQueue(between.other);
}

// A process that has ended and been reaped: its pid names nobody.
uint32_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

TEST_F(ClaimTest, JobsOfAgentsThatAreGoneAreFailedWithTheReasonAndNotRunAgain) {
  // An agent killed but not yet reaped by its parent: a zombie is gone too.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);

  auto with = [&](auto change) {
    JBQAgentIdentity identity = self_;
    change(identity);
    return identity;
  };
  JBQAgentIdentity zombieAgent = with([&](JBQAgentIdentity& a) { a.pid = static_cast<uint32_t>(zombie); });
  {
    // Its start time, as the zombie's own JBQMakeAgentIdentity would have recorded it.
    const std::string stat = test_support::ReadFile("/proc/" + std::to_string(zombie) + "/stat");
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
    zombieAgent.startTime = std::stoull(rest.substr(0, rest.find(' ')));
  }
  struct Case {
    const char* what;
    JBQAgentIdentity claim;
    bool failed;
    const char* why;
  } cases[] = {
      {"process ended", with([](JBQAgentIdentity& a) { a.pid = DeadPid(); }), true,
       "the agent's process has ended"},
      {"zombie", zombieAgent, true, "the agent's process has ended"},
      {"pid reused", with([](JBQAgentIdentity& a) { a.startTime += 1; }), true,
       "the agent's process id now belongs to another process"},
      {"machine restarted",
       with([](JBQAgentIdentity& a) { std::snprintf(a.bootId, sizeof a.bootId, "00000000-0000-0000-0000-000000000000"); }),
       true, "the machine has been restarted since the agent took the job"},
      {"earlier identity of this process", with([](JBQAgentIdentity& a) { a.token[0] = a.token[0] == 'a' ? 'b' : 'a'; }),
       true, "the claim names this process under an earlier identity"},
      {"another host", with([](JBQAgentIdentity& a) { std::snprintf(a.host, sizeof a.host, "elsewhere.example"); }),
       false, nullptr},
      {"alive", self_, false, nullptr},
  };
  std::vector<uint32_t> ids;
  for (const Case& c : cases) {
    ids.push_back(Add("SRV"));
    uint32_t id = 0;
    ASSERT_EQ(JBQClaimNextJob(handle_, "SRV", &c.claim, &id), JBQ_OK) << c.what;
    ASSERT_EQ(id, ids.back()) << c.what;
  }
  // Set running by hand, with no claim: nothing would ever finish it.
  const uint32_t unclaimed = Add("SRV");
  ASSERT_EQ(JBQSetJobState(handle_, unclaimed, JBQ_STATE_RUNNING), JBQ_OK);
  // A dead agent's job of another server is that server's agent's business.
  const uint32_t otherServer = Add("OTHER");
  uint32_t id = 0;
  ASSERT_EQ(JBQClaimNextJob(handle_, "OTHER", &cases[0].claim, &id), JBQ_OK);

  uint32_t count = 0;
  ASSERT_EQ(JBQFailOrphanedJobs(handle_, "srv", &self_, &count), JBQ_OK);
  EXPECT_EQ(count, 6u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Job job = Get(ids[i]);
    const std::vector<Entry> log = Log(ids[i]);
    if (!cases[i].failed) {
      EXPECT_EQ(job.state, JBQ_STATE_RUNNING);
      EXPECT_TRUE(log.empty());
      continue;
    }
    EXPECT_EQ(job.state, JBQ_STATE_FAILED);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
    EXPECT_NE(log[0].text.find(cases[i].why), std::string::npos) << log[0].text;
    EXPECT_NE(log[0].text.find("is not run again"), std::string::npos) << log[0].text;
  }
  EXPECT_EQ(Get(unclaimed).state, JBQ_STATE_FAILED);
  ASSERT_EQ(Log(unclaimed).size(), 1u);
  EXPECT_EQ(Get(otherServer).state, JBQ_STATE_RUNNING);

  // Failed jobs are not pending again, and a second recovery finds nothing more.
  EXPECT_EQ(JBQClaimNextJob(handle_, "SRV", &self_, &id), JBQ_E_NOJOB);
  ASSERT_EQ(JBQFailOrphanedJobs(handle_, "SRV", &self_, &count), JBQ_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Log(ids[0]).size(), 1u);

  int status = 0;
  ::waitpid(zombie, &status, 0);
}

TEST(ClaimSchema, ADatabaseMadeBeforeClaimsOpensAndGainsTheTableWithTheFirstClaim) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  // What `distctl env create` made before the claims existed: the same schema version
  // without the table.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE claims;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto hasClaims = [&] {
    sqlite3* check = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(check, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'claims'", -1, &s, nullptr);
    sqlite3_step(s);
    const bool has = sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    sqlite3_close(check);
    return has;
  };
  ASSERT_FALSE(hasClaims());

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  EXPECT_FALSE(hasClaims());  // opening writes nothing
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  uint32_t count = 7;
  ASSERT_EQ(JBQFailOrphanedJobs(handle, "S", &self, &count), JBQ_OK);
  EXPECT_EQ(count, 0u);
  uint32_t job = 0, id = 0;
  ASSERT_EQ(JBQAddJob(handle, "S", "cmd", &job), JBQ_OK);
  ASSERT_EQ(JBQClaimNextJob(handle, "S", &self, &id), JBQ_OK);
  EXPECT_EQ(id, job);
  EXPECT_EQ(JBQCompleteJob(handle, id, &self, 0), JBQ_OK);
  JBQCloseQueue(handle);
  EXPECT_TRUE(hasClaims());
  // Still the same schema version: every other program keeps opening it.
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  JBQCloseQueue(handle);
}

}  // namespace

namespace {

std::vector<std::string> Indexes(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'jobs' "
                     "AND sql IS NOT NULL ORDER BY name",
                     -1, &s, nullptr);
  std::vector<std::string> names;
  while (sqlite3_step(s) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return names;
}

}  // namespace

TEST(ClaimSchema, TheIndexesOfUnendedJobsAreMadeInAnOldDatabaseAndTheClaimOrderStays) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  const std::vector<std::string> made = Indexes(path);
  EXPECT_EQ(made, (std::vector<std::string>{"jobs_pending", "jobs_running"}));
  // A database made before the indexes, with a history: ended jobs among the pending
  // ones, servers in several letter cases.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP INDEX jobs_pending; DROP INDEX jobs_running;"
                         "INSERT INTO jobs (server, command, state) VALUES"
                         " ('srv', 'a', 0), ('SRV', 'b', 2), ('other', 'c', 0), ('Srv', 'd', 0),"
                         " ('SRV', 'e', 3), ('sRv', 'f', 0), ('SRVX', 'g', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(Indexes(path).empty());

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  std::vector<uint32_t> order;
  uint32_t id = 0;
  uint16_t status;
  while ((status = JBQClaimNextJob(handle, "SRV", &self, &id)) == JBQ_OK) {
    order.push_back(id);
    if (order.size() == 1) {
      EXPECT_EQ(Indexes(path), made);  // made with the first claim
    }
    EXPECT_EQ(JBQCompleteJob(handle, id, &self, 0), JBQ_OK);
  }
  EXPECT_EQ(status, JBQ_E_NOJOB);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 4, 6}));  // oldest first, any letter case, no other server
  JBQCloseQueue(handle);
  EXPECT_EQ(Indexes(path), made);
}

namespace {

// An identity made as JBQMakeAgentIdentity makes it on a machine whose id is `machine`.
JBQAgentIdentity IdentityOn(const char* machine) {
  setenv(JBQ_TEST_MACHINE_ID, machine, 1);
  JBQAgentIdentity identity{};
  EXPECT_EQ(JBQMakeAgentIdentity(&identity), JBQ_OK);
  unsetenv(JBQ_TEST_MACHINE_ID);
  return identity;
}

}  // namespace

TEST(ClaimMachines, TwoMachinesWithOneHostNameJudgeOnlyTheirOwnClaims) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  // Machine A, a clone of machine B's image: the same host name, another machine id and
  // boot id. Its agent is running a job when B's agent starts its recovery.
  JBQAgentIdentity onA = IdentityOn("machine-a");
  std::snprintf(onA.bootId, sizeof onA.bootId, "%s", "0b0b0b0b-0000-4000-8000-000000000000");
  const JBQAgentIdentity onB = IdentityOn("machine-b");
  ASSERT_STREQ(onA.host, onB.host);
  EXPECT_STREQ(onB.machineId, "machine-b");

  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t job = 0, id = 0, count = 9;
  ASSERT_EQ(JBQAddJob(h, "SRV", "cmd", &job), JBQ_OK);
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &onA, &id), JBQ_OK);
  EXPECT_EQ(JBQAgentState(&onA, &onB, nullptr), JBQ_AGENT_UNKNOWN);
  ASSERT_EQ(JBQFailOrphanedJobs(h, "SRV", &onB, &count), JBQ_OK);
  EXPECT_EQ(count, 0u);  // A's job is A's to finish
  EXPECT_EQ(JBQCompleteJob(h, id, &onA, 0), JBQ_OK);

  // An agent of machine A itself, after A restarted, judges the claim as before: gone.
  ASSERT_EQ(JBQAddJob(h, "SRV", "cmd", &job), JBQ_OK);
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &onA, &id), JBQ_OK);
  const JBQAgentIdentity laterOnA = IdentityOn("machine-a");
  const char* why = nullptr;
  EXPECT_EQ(JBQAgentState(&onA, &laterOnA, &why), JBQ_AGENT_GONE);
  ASSERT_EQ(JBQFailOrphanedJobs(h, "SRV", &laterOnA, &count), JBQ_OK);
  EXPECT_EQ(count, 1u);

  // A claim recorded without a machine id (an agent from before it was kept) is judged
  // by the host name, as it was then.
  ASSERT_EQ(JBQAddJob(h, "SRV", "cmd", &job), JBQ_OK);
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &onA, &id), JBQ_OK);
  JBQCloseQueue(h);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE claims SET machine_id = NULL;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQFailOrphanedJobs(h, "SRV", &onB, &count), JBQ_OK);
  EXPECT_EQ(count, 1u);  // same host, another boot id: gone
  JBQCloseQueue(h);
}

TEST(ClaimMachines, AnOldClaimsTableGainsTheMachineIdColumnAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  // The claims table as it was before the machine id, holding a live claim of this
  // process (a running job).
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "DROP TABLE claims; CREATE TABLE claims (job_id INTEGER PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,"
      " host TEXT NOT NULL, boot_id TEXT NOT NULL, pid INTEGER NOT NULL, start_time INTEGER NOT NULL,"
      " token TEXT NOT NULL, claimed_at TEXT NOT NULL);"
      "INSERT INTO jobs (server, command, state) VALUES ('SRV', 'old', 1), ('SRV', 'new', 0);"
      "INSERT INTO claims VALUES (1, '" + std::string(self.host) + "', '" + self.bootId + "', " +
      std::to_string(self.pid) + ", " + std::to_string(self.startTime) + ", '" + self.token + "', 'x');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t count = 9, id = 0;
  ASSERT_EQ(JBQFailOrphanedJobs(h, "SRV", &self, &count), JBQ_OK);
  EXPECT_EQ(count, 0u);  // the old row is this live agent's claim
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &self, &id), JBQ_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(JBQCompleteJob(h, 1, &self, 0), JBQ_OK);  // the old claim still counts
  EXPECT_EQ(JBQCompleteJob(h, 2, &self, 0), JBQ_OK);
  JBQCloseQueue(h);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT job_id, machine_id FROM claims ORDER BY job_id", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(s, 1), SQLITE_NULL);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), self.machineId);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

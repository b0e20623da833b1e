// Tests of JBAGENT32.EXE as a real process: a real JBDB.DST made with JBQCreateDatabase,
// a settings file and a local data directory of the test's own, and real job programs
// (samplejob logging through TELVAROLOG32, agent_job). What is checked is what the
// launcher and the operator see: job states, logs and return codes in the queue, and
// the secondary cache files in the local data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cacheitem.h"
#include "conf.h"
#include "jbagent.h"
#include "jbq.h"
#include "jbq_store.h"
#include "recfile.h"
#include "test_support.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

using test_support::ProgramResult;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr const char kAgent[] = DIST_BIN_DIR "/JBAGENT32.EXE";
constexpr const char kAgentJob[] = DIST_TEST_DIR "/agent_job";
constexpr const char kQueueName[] = "QUEUE1";

// Polls for a condition until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct Job {
  uint16_t state = 0xFFFF;
  bool hasReturnCode = false;
  uint32_t returnCode = 0;
  std::string server;
};

struct Entry {
  uint32_t kind;
  std::string text;
};

// What one secondary cache file holds, read as the launcher's merge reads it.
struct Secondary {
  std::string problem;  // empty when the file is whole
  std::vector<CacheItem> items;
};

Secondary ReadSecondary(const std::string& path) {
  Secondary s;
  RECFILE h = 0;
  uint16_t status = RecFileOpenReadOnly(&h, path.c_str(), kCacheTypeTag);
  if (status != RECFILE_OK) {
    s.problem = std::string("does not open: ") + RecFileStatusText(status);
    return s;
  }
  uint32_t tornAt = 0, tornBytes = 0;
  RecFileGetTornTail(h, &tornAt, &tornBytes);
  if (tornBytes != 0) s.problem = "torn tail of " + std::to_string(tornBytes) + " bytes";
  bool expectMark = false;
  for (;;) {
    uint16_t kind = 0, attr1 = 0;
    uint32_t attr2 = 0;
    status = RecFileReadCmdID(h, &kind, &attr1, &attr2);
    if (status == RECFILE_END) break;
    if (status != RECFILE_OK) {
      s.problem = std::string("record unreadable: ") + RecFileStatusText(status);
      break;
    }
    uint8_t data[kCacheItemSize] = {};
    uint16_t room = kCacheItemSize;
    status = RecFileReadItem(h, &kind, &attr1, &attr2, &room, data);
    const uint16_t wantKind = expectMark ? kItemMarkKind : kCacheItemKind;
    const uint16_t wantLength = expectMark ? 0 : kCacheItemSize;
    if (status != RECFILE_OK || kind != wantKind || room != wantLength || attr1 != 0 || attr2 != 0) {
      s.problem = "unexpected record: kind " + std::to_string(kind) + ", length " + std::to_string(room);
      break;
    }
    if (!expectMark) {
      CacheItem item;
      std::memcpy(&item, data, sizeof item);
      s.items.push_back(item);
    }
    expectMark = !expectMark;
  }
  if (s.problem.empty() && expectMark) s.problem = "an item without its mark";
  RecFileClose(h);
  return s;
}

// By value: the field of the packed item sits at an odd offset.
uint32_t JobIdOf(const CacheItem& item) { return item.jobId; }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directory(dbDir_));
    ASSERT_TRUE(fs::create_directory(localDir_));
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(db_, kQueueName, 30), JBQ_OK);
    WriteSettings(dbDir_, "");
    environment_ = {
        "PATH=/usr/bin:/bin",
        "HOME=" + root_.path(),
        "TELVARO_SETTINGS=" + settings_,
        "TELVARO_USER_SETTINGS=" + (root_ / "no-user.ini"),
        "TELVARO_MACHINE_SETTINGS=" + (root_ / "no-machine.ini"),
    };
    for (const std::string& e : test_support::SanitizerEnvironment()) environment_.push_back(e);
  }

  void WriteSettings(const std::string& databaseDir, const std::string& agentsDir) {
    WriteFile(settings_, "[Directories]\nDatabaseDir=" + databaseDir + "\nLocalDataDir=" + localDir_ +
                             "\n[Distribution]\nSiteKey=SITE01\nAgentsDir=" + agentsDir + "\n");
  }

  uint32_t AddJob(const std::string& server, const std::string& command) {
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, 1), JBQ_OK);
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(h, server.c_str(), command.c_str(), &id), JBQ_OK);
    JBQCloseQueue(h);
    return id;
  }

  Job GetJob(uint32_t id) {
    Job job;
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, 1), JBQ_OK);
    EXPECT_EQ(JBQGetJob(
                  h, id,
                  [](const JBQJobInfo* j, void* c) {
                    auto* out = static_cast<Job*>(c);
                    *out = Job{j->state, j->hasReturnCode != 0, j->returnCode, j->server};
                    return 0;
                  },
                  &job),
              JBQ_OK);
    JBQCloseQueue(h);
    return job;
  }

  std::vector<Entry> Log(uint32_t id) {
    std::vector<Entry> log;
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, 1), JBQ_OK);
    EXPECT_EQ(JBQReadLog(
                  h, id,
                  [](const JBQLogEntry* e, void* c) {
                    static_cast<std::vector<Entry>*>(c)->push_back(
                        {e->kind, std::string(reinterpret_cast<const char*>(e->text), e->textLength)});
                    return 0;
                  },
                  &log),
              JBQ_OK);
    JBQCloseQueue(h);
    return log;
  }

  // What the queue kept of a job's output, by stream, read through a read-only open.
  struct Kept {
    std::string data;
    uint64_t written = 0;
  };
  std::map<uint16_t, Kept> Output(uint32_t id) {
    std::map<uint16_t, Kept> kept;
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE_READ), JBQ_OK);
    EXPECT_EQ(JBQReadJobOutput(
                  h, id,
                  [](const JBQJobOutput* o, void* c) {
                    (*static_cast<std::map<uint16_t, Kept>*>(c))[o->stream] = {
                        std::string(reinterpret_cast<const char*>(o->data), o->length), o->written};
                    return 0;
                  },
                  &kept),
              JBQ_OK);
    JBQCloseQueue(h);
    return kept;
  }

  // Every job's state, by id.
  std::map<uint32_t, uint16_t> States() {
    std::map<uint32_t, uint16_t> states;
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, 1), JBQ_OK);
    EXPECT_EQ(JBQListJobs(
                  h, nullptr,
                  [](const JBQJobInfo* j, void* c) {
                    (*static_cast<std::map<uint32_t, uint16_t>*>(c))[j->id] = j->state;
                    return 0;
                  },
                  &states),
              JBQ_OK);
    JBQCloseQueue(h);
    return states;
  }

  std::vector<std::string> AgentArgs(const std::string& server) const {
    return {kAgent, "/SERVERAGENT", "/SERVERNAME:" + server, "/TERMINATE"};
  }

  ProgramResult RunAgent(const std::string& server) { return RunAgentWith(AgentArgs(server)); }
  ProgramResult RunAgentWith(const std::vector<std::string>& argv) {
    return test_support::RunProgram(argv, environment_);
  }

  // Starts an agent without waiting for it, its output into a file; returns its pid.
  pid_t StartAgent(const std::string& server) {
    std::vector<std::string> args = AgentArgs(server);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = root_ / "agent-output.txt";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, kAgent, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The secondaries (DISTDATA.*) and the unfinished ones of the local data directory.
  std::vector<std::string> Secondaries() const { return FilesStartingWith("DISTDATA."); }
  std::vector<std::string> Temporaries() const { return FilesStartingWith(kTemporarySecondaryPrefix); }
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> paths;
    for (const std::string& name : Listing(localDir_))
      if (name.rfind(prefix, 0) == 0) paths.push_back(localDir_ + "/" + name);
    return paths;
  }

  TempDir root_;
  std::string dbDir_ = root_ / "db";
  std::string localDir_ = root_ / "local";
  std::string db_ = dbDir_ + "/" + JBQ_FILE_NAME;
  std::string settings_ = root_ / "TELVARO.INI";
  test_support::Environment environment_;
};

std::string JobIdentifier(const char* server, uint32_t id) {
  uint8_t bytes[16];
  MakeItemIdentifier(kQueueName, server, id, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), 16);
}

TEST_F(AgentTest, RunsItsServersJobsOnlyAndRecordsWhatTheJobProgramsLogAndReturn) {
  const std::string samplejob = "samplejob";  // found beside the agent
  const uint32_t logs = AddJob("SRV1", samplejob + " --rc 7 first \"second entry\"");
  const uint32_t exits = AddJob("srv1", "sh -c \"exit 5\"");  // found on PATH
  const uint32_t longerName = AddJob("SRV10", samplejob + " not mine");
  const uint32_t other = AddJob("OTHER", samplejob + " not mine");
  const uint32_t env = AddJob("Srv1", std::string(kAgentJob) + " env");

  const ProgramResult r = RunAgent("Srv1");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_EQ(r.err, "");

  const Job logged = GetJob(logs);
  EXPECT_EQ(logged.state, JBQ_STATE_DONE);
  EXPECT_EQ(logged.returnCode, 7u);  // the job's own code; it exited with 0
  const std::vector<Entry> log = Log(logs);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, 1u);
  EXPECT_EQ(log[0].text, "first");
  EXPECT_EQ(log[1].text, "second entry");
  const Job exited = GetJob(exits);
  EXPECT_EQ(exited.state, JBQ_STATE_DONE);
  EXPECT_TRUE(exited.hasReturnCode);
  EXPECT_EQ(exited.returnCode, 5u);  // no code of its own: its exit code
  EXPECT_TRUE(Log(exits).empty());
  EXPECT_EQ(GetJob(longerName).state, JBQ_STATE_PENDING);
  EXPECT_EQ(GetJob(other).state, JBQ_STATE_PENDING);
  EXPECT_EQ(GetJob(env).state, JBQ_STATE_DONE);
  // An empty AgentsDir: the agent's own directory, where the libraries lie. What the
  // job printed is kept with it, not mixed into the agent's own output.
  EXPECT_EQ(Output(env)[JBQ_STREAM_OUTPUT].data,
            "agentsdir=" DIST_BIN_DIR ";id=" + std::to_string(env) + ";db=" + db_ + "\n");
  EXPECT_EQ(r.out.find("agentsdir="), std::string::npos) << r.out;

  // One secondary, whole, one item per job program that ran, in the order they ran.
  EXPECT_TRUE(Temporaries().empty());
  const std::vector<std::string> secondaries = Secondaries();
  ASSERT_EQ(secondaries.size(), 1u);
  const Secondary s = ReadSecondary(secondaries[0]);
  ASSERT_EQ(s.problem, "");
  ASSERT_EQ(s.items.size(), 3u);
  const uint32_t ran[] = {logs, exits, env};
  const char* servers[] = {"SRV1", "srv1", "Srv1"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const DateRec today{static_cast<uint8_t>(local.tm_mon + 1), static_cast<uint8_t>(local.tm_mday),
                      static_cast<uint8_t>(local.tm_year)};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CacheItem& item = s.items[i];
    EXPECT_STREQ(item.name, kQueueName);
    EXPECT_EQ(JobIdOf(item), ran[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.identifier), 16),
              JobIdentifier(servers[i], ran[i]));
    // Stamped now, in the utility library's convention (year byte: years since 1900).
    EXPECT_EQ(item.date.year, today.year);
    EXPECT_LE(DateValue(&today) - DateValue(&item.date), 1u);  // a run across midnight
    EXPECT_NE(TimeValue(&item.time), TIME_VALUE_INVALID);
    const uint8_t zeros[282] = {};
    EXPECT_EQ(std::memcmp(item.reserved1, zeros, sizeof item.reserved1), 0);
    EXPECT_EQ(std::memcmp(item.reserved2, zeros, sizeof item.reserved2), 0);
    EXPECT_EQ(std::memcmp(item.reserved3, zeros, sizeof item.reserved3), 0);
  }

  // Nothing left to do: no job runs again, and no new secondary appears.
  const ProgramResult again = RunAgent("SRV1");
  ASSERT_EQ(again.exitCode, kAgentExitRan) << again.err;
  EXPECT_EQ(Secondaries(), secondaries);
  EXPECT_EQ(Log(logs).size(), 2u);
}

TEST_F(AgentTest, TheEnvironmentWinsOverTheSettingsFileAsTheLauncherSetsIt) {
  // The settings file was edited after the launcher started: it names another database
  // and another agent directory, which the agent must not use.
  const std::string elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(JBQCreateDatabase((elsewhere + "/" + JBQ_FILE_NAME).c_str(), "OTHER", 1), JBQ_OK);
  WriteSettings(elsewhere, "/opt/not-the-agents");
  environment_.push_back("TELVARO_DIRECTORIES_DATABASEDIR=" + dbDir_);
  environment_.push_back("TELVARO_DISTRIBUTION_AGENTSDIR=/opt/launchers-agents");
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " env");

  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_EQ(Output(job)[JBQ_STREAM_OUTPUT].data,
            "agentsdir=/opt/launchers-agents;id=" + std::to_string(job) + ";db=" + db_ + "\n");
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_DONE);
}

TEST_F(AgentTest, AJobProgramThatCannotStartIsFailedWithTheReasonAndTheNextJobRuns) {
  const std::string notExecutable = root_ / "plain-file";
  WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(notExecutable.c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::string command;
    const char* why;
  } cases[] = {
      {"no such program", "no-such-program-xyz --flag", "not found beside the agent or on the search path"},
      {"not executable", notExecutable + " arg", "permission denied"},
  };
  std::vector<uint32_t> ids;
  for (const Case& c : cases) ids.push_back(AddJob("SRV", c.command));
  const uint32_t good = AddJob("SRV", std::string(kAgentJob) + " exit 0");

  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Job job = GetJob(ids[i]);
    EXPECT_EQ(job.state, JBQ_STATE_FAILED);
    EXPECT_FALSE(job.hasReturnCode);
    const std::vector<Entry> log = Log(ids[i]);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
    EXPECT_NE(log[0].text.find("could not be started: \"" + cases[i].command + "\""), std::string::npos)
        << log[0].text;
    EXPECT_NE(log[0].text.find(cases[i].why), std::string::npos) << log[0].text;
  }
  const Job ran = GetJob(good);
  EXPECT_EQ(ran.state, JBQ_STATE_DONE);
  EXPECT_EQ(ran.returnCode, 0u);
  // Only the job program that ran has an item.
  const std::vector<std::string> secondaries = Secondaries();
  ASSERT_EQ(secondaries.size(), 1u);
  const Secondary s = ReadSecondary(secondaries[0]);
  ASSERT_EQ(s.problem, "");
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(JobIdOf(s.items[0]), good);
}

TEST_F(AgentTest, AnAgentThatRanNoJobWritesNoSecondary) {
  AddJob("OTHER", std::string(kAgentJob) + " exit 0");
  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_TRUE(Listing(localDir_).empty());
}

TEST_F(AgentTest, TwoAgentsForOneServerStartedAtOnceRunEachJobOnce) {
  std::set<uint32_t> ids;
  for (int i = 0; i < 24; ++i) ids.insert(AddJob(i % 2 ? "SRV" : "srv", "samplejob ran"));
  ProgramResult results[2];
  std::thread first([&] { results[0] = RunAgent("SRV"); });
  std::thread second([&] { results[1] = RunAgent("Srv"); });
  first.join();
  second.join();
  for (const ProgramResult& r : results) ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;

  for (uint32_t id : ids) {
    EXPECT_EQ(GetJob(id).state, JBQ_STATE_DONE) << id;
    EXPECT_EQ(Log(id).size(), 1u) << id;  // one run, one entry
  }
  std::multiset<uint32_t> items;
  for (const std::string& path : Secondaries()) {
    const Secondary s = ReadSecondary(path);
    ASSERT_EQ(s.problem, "") << path;
    for (const CacheItem& item : s.items) items.insert(JobIdOf(item));
  }
  EXPECT_EQ(items.size(), ids.size());
  EXPECT_EQ(std::set<uint32_t>(items.begin(), items.end()), ids);
}

// On a queue shared by several machines, an agent renews its heartbeat while its job
// program runs (every 200 ms here, 30 s in production), so that other machines' agents
// see it alive however long the job takes.
TEST_F(AgentTest, AnAgentRenewsItsHeartbeatOnTheServerWhileItsJobRuns) {
  if (!jbq_tests::OnServer()) GTEST_SKIP() << "the heartbeat is the PostgreSQL store's";
  environment_.push_back(std::string(JBQ_TEST_HEARTBEAT_MS) + "=200");
  const std::string marks = root_ / "marks";
  ASSERT_TRUE(fs::create_directory(marks));
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " wait " + marks);
  const pid_t agent = StartAgent("SRV");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marks + "/started"); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Renewed within the last beats, and more than a second after the claim registered it.
  const std::string beat = jbq_tests::Sql(jbq_tests::LocatorConnection(db_),
                                          "SELECT clock_timestamp() - heartbeat < interval '800 ms', "
                                          "heartbeat - registered > interval '1 s' FROM jbdb.agents;");
  WriteFile(marks + "/release", "");
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_EQ(beat, "t|t");
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_DONE);
}

TEST_F(AgentTest, AJobWhoseAgentWasKilledIsFailedByTheNextAgentAndNotRunAgain) {
  const std::string marks = root_ / "marks";
  ASSERT_TRUE(fs::create_directory(marks));
  const uint32_t interrupted = AddJob("SRV", std::string(kAgentJob) + " wait " + marks);
  const uint32_t waiting = AddJob("SRV", std::string(kAgentJob) + " exit 3");

  const pid_t agent = StartAgent("SRV");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marks + "/started"); }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  WriteFile(marks + "/release", "");  // the orphaned job program may end now
  EXPECT_EQ(GetJob(interrupted).state, JBQ_STATE_RUNNING);
  EXPECT_EQ(GetJob(waiting).state, JBQ_STATE_PENDING);

  // Unfinished secondaries: one of an agent that is gone, one of a live process (this
  // test), one that is no agent's.
  JBQAgentIdentity alive;
  ASSERT_EQ(JBQMakeAgentIdentity(&alive), JBQ_OK);
  const std::string token(32, 'a');
  const std::string dead = localDir_ + "/" + kTemporarySecondaryPrefix + std::to_string(agent) + "-1-" + token;
  const std::string live = localDir_ + "/" + kTemporarySecondaryPrefix + std::to_string(alive.pid) + "-" +
                           std::to_string(alive.startTime) + "-" + alive.token;
  const std::string foreign = localDir_ + "/" + kTemporarySecondaryPrefix + "notes";
  for (const std::string& path : {dead, live, foreign}) WriteFile(path, "half");

  const uint32_t later = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  const ProgramResult r = RunAgent("srv");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;

  EXPECT_EQ(GetJob(interrupted).state, JBQ_STATE_FAILED);
  const std::vector<Entry> log = Log(interrupted);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
  EXPECT_NE(log[0].text.find("(pid " + std::to_string(agent)), std::string::npos) << log[0].text;
  EXPECT_NE(log[0].text.find("the agent's process has ended"), std::string::npos) << log[0].text;
  EXPECT_EQ(ReadFile(marks + "/started"), std::to_string(interrupted) + "\n");  // ran once
  EXPECT_EQ(GetJob(waiting).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(waiting).returnCode, 3u);
  EXPECT_EQ(GetJob(later).state, JBQ_STATE_DONE);

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(foreign));
  const std::vector<std::string> secondaries = Secondaries();
  ASSERT_EQ(secondaries.size(), 1u);
  const Secondary s = ReadSecondary(secondaries[0]);
  ASSERT_EQ(s.problem, "");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(JobIdOf(s.items[0]), waiting);
  EXPECT_EQ(JobIdOf(s.items[1]), later);
}

// Agents of another machine (the test-only machine id) on the queue: one killed with
// SIGKILL while its job program runs, one left running. The killed one's lock goes with
// its session at once, but its claim is judged gone only once its heartbeat is older
// than the grace; then its job is failed with a log entry and never run again, while the
// live one, beating, keeps its job. On an SQLite file a claim of another machine cannot
// be judged at all and is left alone. A grace of 5 s stands for 90 s.
TEST_F(AgentTest, AKilledAgentOfAnotherMachineIsGoneOnlyAfterTheGraceAndItsJobNeverRunsAgain) {
  constexpr uint32_t kGraceMs = 5000;
  environment_.push_back(std::string(JBQ_TEST_HEARTBEAT_MS) + "=200");
  environment_.push_back(std::string(JBQ_TEST_MACHINE_ID) + "=the-other-machine");
  const std::string killedMarks = root_ / "killed", aliveMarks = root_ / "alive";
  ASSERT_TRUE(fs::create_directory(killedMarks));
  ASSERT_TRUE(fs::create_directory(aliveMarks));
  const uint32_t killedJob = AddJob("KILLED", std::string(kAgentJob) + " wait " + killedMarks);
  const uint32_t aliveJob = AddJob("ALIVE", std::string(kAgentJob) + " wait " + aliveMarks);
  const pid_t killed = StartAgent("KILLED");
  const pid_t alive = StartAgent("ALIVE");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(killedMarks + "/started"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(aliveMarks + "/started"); }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  const Clock::time_point killedAt = Clock::now();
  WriteFile(killedMarks + "/release", "");  // the orphaned job program may end now

  // This process judges as an agent of this machine would.
  JBQSetAgentLimits(kGraceMs, JBQ_AGENT_HARD_LIMIT_MS);
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  auto recover = [&](const char* server) {
    uint32_t count = 99;
    EXPECT_EQ(JBQFailOrphanedJobs(h, server, &self, &count), JBQ_OK) << server;
    return count;
  };
  const uint32_t atOnce = recover("KILLED");
  const bool withinGrace = Clock::now() - killedAt < std::chrono::milliseconds(kGraceMs - 1000);
  if (withinGrace) {
    EXPECT_EQ(atOnce, 0u) << "judged gone before the grace";
  }
  EXPECT_EQ(recover("ALIVE"), 0u);

  std::this_thread::sleep_until(killedAt + std::chrono::milliseconds(kGraceMs + 1000));
  const bool onServer = jbq_tests::OnServer();
  EXPECT_EQ(atOnce + recover("KILLED"), onServer ? 1u : 0u);
  EXPECT_EQ(recover("ALIVE"), 0u);
  EXPECT_EQ(GetJob(aliveJob).state, JBQ_STATE_RUNNING);
  JBQSetAgentLimits(JBQ_AGENT_GRACE_MS, JBQ_AGENT_HARD_LIMIT_MS);
  if (onServer) {
    EXPECT_EQ(GetJob(killedJob).state, JBQ_STATE_FAILED);
    const std::vector<Entry> log = Log(killedJob);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
    EXPECT_NE(log[0].text.find("holds no session on the server and sent no heartbeat for"), std::string::npos)
        << log[0].text;
    EXPECT_NE(log[0].text.find("is not run again"), std::string::npos) << log[0].text;
  } else {
    EXPECT_EQ(GetJob(killedJob).state, JBQ_STATE_RUNNING);
  }
  uint32_t again = 0;
  EXPECT_EQ(JBQClaimNextJob(h, "KILLED", &self, &again), JBQ_E_NOJOB);
  JBQCloseQueue(h);

  // A new agent for the killed one's server, on that machine, runs nothing of it: on
  // the server the job is failed already; on an SQLite file this agent, of the same
  // machine, finds the killed one's process gone and fails it.
  const ProgramResult r = RunAgent("KILLED");
  EXPECT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_EQ(ReadFile(killedMarks + "/started"), std::to_string(killedJob) + "\n");  // ran once
  EXPECT_EQ(GetJob(killedJob).state, JBQ_STATE_FAILED);
  EXPECT_EQ(Log(killedJob).size(), 1u);

  WriteFile(aliveMarks + "/release", "");
  ASSERT_EQ(::waitpid(alive, &status, 0), alive);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kAgentExitRan) << status;
  EXPECT_EQ(GetJob(aliveJob).state, JBQ_STATE_DONE);
}

// The jobs of the items the files hold. Each file must read whole; a temporary of an
// agent killed a moment ago may also end in a torn append or an item whose mark was
// still to come, or be no longer than a header when the kill came while the agent was
// making it (`killed`).
std::multiset<uint32_t> ItemsIn(const std::vector<std::string>& paths, bool killed = false) {
  std::multiset<uint32_t> ids;
  for (const std::string& path : paths) {
    const Secondary s = ReadSecondary(path);
    std::error_code ec;
    const bool unmade = s.problem.rfind("does not open", 0) == 0 &&
                        fs::file_size(path, ec) <= kRecFileFirstPosition && !ec;
    const bool cutShort =
        s.problem.rfind("torn tail", 0) == 0 || s.problem == "an item without its mark" || unmade;
    if (!(killed && cutShort)) {
      EXPECT_EQ(s.problem, "") << path;
    }
    for (const CacheItem& item : s.items) ids.insert(JobIdOf(item));
  }
  return ids;
}

TEST_F(AgentTest, NoDoneJobLosesItsItemWhereverTheAgentIsKilled) {
  // Agents killed at random moments of their runs over one-line jobs: whatever a killed
  // agent recorded done has its item on disk, and the next agent publishes it.
  constexpr int kJobs = 30;
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < kJobs; ++i) AddJob("SRV", "true");
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunAgent("SRV").exitCode, kAgentExitRan);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

  constexpr int kRounds = 10;
  size_t doneByKilledAgents = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::map<uint32_t, uint16_t> before = States();
    const size_t doneBefore =
        std::count_if(before.begin(), before.end(), [](const auto& s) { return s.second == JBQ_STATE_DONE; });
    for (int i = 0; i < kJobs; ++i) AddJob("SRV", "true");
    const pid_t agent = StartAgent("SRV");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (runTime.count() + 1)));
    ::kill(agent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(agent, &status, 0), agent);
    const std::map<uint32_t, uint16_t> states = States();
    doneByKilledAgents += std::count_if(states.begin(), states.end(),
                                        [](const auto& s) { return s.second == JBQ_STATE_DONE; }) -
                          doneBefore;
    // Whatever is done so far has its item in a secondary or a killed agent's temporary.
    std::vector<std::string> files = Secondaries();
    for (const std::string& t : Temporaries()) files.push_back(t);
    const std::multiset<uint32_t> items = ItemsIn(files, true);
    for (const auto& [id, state] : states)
      if (state == JBQ_STATE_DONE) {
        EXPECT_EQ(items.count(id), 1u) << "job " << id;
      }
  }
  EXPECT_GT(doneByKilledAgents, 0u);

  // The next agent fails the jobs the killed ones left running and publishes what they
  // left: nothing stays unpublished, every done job has exactly one item.
  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_TRUE(Temporaries().empty());
  const std::multiset<uint32_t> items = ItemsIn(Secondaries());
  for (const auto& [id, state] : States()) {
    EXPECT_TRUE(state == JBQ_STATE_DONE || state == JBQ_STATE_FAILED) << id << ": " << state;
    if (state == JBQ_STATE_DONE) {
      EXPECT_EQ(items.count(id), 1u) << "job " << id;
    }
  }
}

// The temporary of an agent that is gone, written as the agent writes it.
struct DeadTemporary {
  std::string path;
  uint32_t pid;
};

pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST_F(AgentTest, TheTemporaryOfAGoneAgentIsPublishedWithItsIntactItems) {
  JBQAgentIdentity me;
  ASSERT_EQ(JBQMakeAgentIdentity(&me), JBQ_OK);
  auto temporary = [&](char tokenDigit, const std::vector<uint32_t>& jobs, bool lastMark) {
    JBQAgentIdentity gone = me;
    gone.pid = static_cast<uint32_t>(DeadPid());
    std::memset(gone.token, tokenDigit, 32);
    gone.token[32] = '\0';
    const std::string path = localDir_ + "/" + TemporarySecondaryName(gone);
    RECFILE h = 0;
    EXPECT_EQ(RecFileCreateEx(&h, 0, path.c_str(), kCacheTypeTag, 0, 0, 0), RECFILE_OK);
    for (size_t i = 0; i < jobs.size(); ++i) {
      CacheItem item{};
      std::snprintf(item.name, sizeof item.name, "%s", kQueueName);
      item.jobId = jobs[i];
      EXPECT_EQ(RecFileAddItem(h, kCacheItemKind, 0, 0, kCacheItemSize, &item), RECFILE_OK);
      if (i + 1 < jobs.size() || lastMark) {
        EXPECT_EQ(RecFileAddItem(h, kItemMarkKind, 0, 0, 0, nullptr), RECFILE_OK);
      }
    }
    EXPECT_EQ(RecFileClose(h), RECFILE_OK);
    return DeadTemporary{path, gone.pid};
  };
  const DeadTemporary torn = temporary('a', {101, 102}, true);
  // A crash in the middle of the third item's append: its header is there, its data cut.
  std::string bytes = ReadFile(torn.path);
  const size_t whole = bytes.size();
  const unsigned char header[16] = {'R', 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xA6, 0x01, 1, 2, 3, 4};
  bytes.append(reinterpret_cast<const char*>(header), sizeof header);
  bytes.append(100, 'x');
  WriteFile(torn.path, bytes);
  const DeadTemporary markless = temporary('b', {201}, false);  // killed between item and mark
  const DeadTemporary empty = temporary('c', {}, true);          // killed before its first item

  const ProgramResult r = RunAgent("NOJOBS");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_TRUE(Temporaries().empty());
  std::map<uint32_t, std::vector<uint32_t>> published;  // writer pid: its items
  for (const std::string& path : Secondaries()) {
    const Secondary s = ReadSecondary(path);
    EXPECT_EQ(s.problem, "") << path;  // whole, every item with its mark
    const std::string name = fs::path(path).filename();
    const uint32_t pid = static_cast<uint32_t>(std::stoul(name.substr(std::strlen("DISTDATA."))));
    for (const CacheItem& item : s.items) published[pid].push_back(JobIdOf(item));
  }
  EXPECT_EQ(published[torn.pid], (std::vector<uint32_t>{101, 102}));
  EXPECT_EQ(published[markless.pid], (std::vector<uint32_t>{201}));
  EXPECT_EQ(published.count(empty.pid), 0u);
  EXPECT_EQ(published.size(), 2u);
  // The dropped record is told in one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(torn.path + ", left by agent " + std::to_string(torn.pid) +
                       " that is gone, ended in a torn record (116 bytes at position " + std::to_string(whole) +
                       ")"),
            std::string::npos)
      << r.err;
}

// Spawns the agent with the given standard input and output (-1: none at all), its
// standard error into a file; returns its exit status (128 + signal), or -1 when it did not end in 60 s.
int RunAgentWithStreams(const std::vector<std::string>& args, const test_support::Environment& environment,
                        int input, int output, const std::string& errFile) {
  std::vector<std::string> a = args, e = environment;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addclose(&actions, 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(AgentTest, AFailedItemWriteKeepsTheTemporaryForTheNextAgentAndStopsTheClaiming) {
  const uint32_t first = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  const uint32_t second = AddJob("SRV", std::string(kAgentJob) + " exit 2");
  const uint32_t third = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  // The reservation and the two appends of the first job, the reservation of the second
  // succeed; the second job's item does not reach the disk.
  environment_.push_back("JBAGENT32_TEST_WRITE_FAULT_AFTER=4");
  const ProgramResult r = RunAgent("SRV");
  environment_.pop_back();
  EXPECT_EQ(r.exitCode, kAgentExitFailed);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("the cache item of job " + std::to_string(second) + " cannot be written to "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": input/output error; the file is kept for the next agent, no further job is claimed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(GetJob(first).state, JBQ_STATE_DONE);
  // Its program ran, but no item says so: failed, with why, never done without an item.
  EXPECT_EQ(GetJob(second).state, JBQ_STATE_FAILED);
  const std::vector<Entry> log = Log(second);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "ended with exit code 2, but its cache item could not be written: input/output error");
  EXPECT_EQ(GetJob(third).state, JBQ_STATE_PENDING);
  EXPECT_TRUE(Secondaries().empty());
  ASSERT_EQ(Temporaries().size(), 1u);

  // Once the cause is gone, the next agent publishes what was kept and goes on.
  const ProgramResult next = RunAgent("SRV");
  EXPECT_EQ(next.exitCode, kAgentExitRan) << next.err;
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_EQ(GetJob(third).state, JBQ_STATE_DONE);
  EXPECT_EQ(ItemsIn(Secondaries()), (std::multiset<uint32_t>{first, third}));
}

// A queue that stays locked by another program past the busy timeout while the agent
// claims is a failed claim (exit 1, one line naming the cause), never "no more jobs"
// (exit 0): the job stays pending for the next agent. The agent runs here as a library
// call, so that the timeout can be shortened and a write lock held across its claim.
TEST_F(AgentTest, ABusyQueueDuringTheClaimIsAFailedClaimNotTheEndOfTheJobs) {
  // The queue is made busy by a held SQLite write lock; the server's busy statuses are
  // tested in PgStore.
  if (jbq_tests::OnServer()) GTEST_SKIP() << "a held SQLite write lock";
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  // The fixture's environment, as the agent's own process would have it.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const std::string& e : environment_) {
    const std::string name = e.substr(0, e.find('='));
    const char* before = std::getenv(name.c_str());
    saved.emplace_back(name, before != nullptr ? std::string("=") + before : std::string());
    setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
  }
  const std::string errPath = root_ / "claim-err";
  const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFile, 0);
  std::fflush(stderr);
  const int savedErr = dup(2);
  dup2(errFile, 2);
  close(errFile);
  // The lock is taken right before the claim, after the agent's start-up work on the
  // queue (the search for the jobs of gone agents), which it would otherwise meet first.
  struct Holder {
    std::string path;
    sqlite3* writer = nullptr;
    int taken = 0;
  } holder{db_};
  SetAgentTestHookBeforeClaim(
      [](void* context) {
        auto* h = static_cast<Holder*>(context);
        if (h->taken++ != 0) return;
        EXPECT_EQ(sqlite3_open_v2(h->path.c_str(), &h->writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h->writer, "BEGIN IMMEDIATE; INSERT INTO jobs (server, command, state) "
                                          "VALUES ('X', 'c', 0);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
      },
      &holder);
  JBQSetBusyTimeout(100);
  const std::vector<std::string> args = AgentArgs("SRV");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int exitCode = RunServerAgent(static_cast<int>(args.size()), argv.data());
  JBQSetBusyTimeout(JBQ_DEFAULT_BUSY_TIMEOUT_MS);
  SetAgentTestHookBeforeClaim(nullptr, nullptr);
  sqlite3_exec(holder.writer, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder.writer);
  std::fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  for (const auto& [name, value] : saved) {
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str() + 1, 1);
  }
  const std::string err = ReadFile(errPath);
  EXPECT_EQ(holder.taken, 1) << "one claim, which failed";
  EXPECT_EQ(exitCode, kAgentExitFailed) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(std::string("the next job of SRV cannot be claimed: ") + JBQStatusText(JBQ_E_BUSY)),
            std::string::npos)
      << err;
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_PENDING);
  EXPECT_TRUE(Secondaries().empty());
  EXPECT_TRUE(Temporaries().empty());
  // With the lock gone, the next agent runs it.
  const ProgramResult next = RunAgent("SRV");
  EXPECT_EQ(next.exitCode, kAgentExitRan) << next.err;
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_DONE);
}

TEST_F(AgentTest, AClosedStandardOutputNeitherKillsTheAgentNorChangesWhatItsJobsGet) {
  // "launcher | true": the agent's lines go to a pipe nobody reads any more.
  const uint32_t pipeline = AddJob("SRV", std::string(kAgentJob) + " sigpipe");
  const uint32_t exits = AddJob("SRV", "sh -c \"exit 5\"");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int status = RunAgentWithStreams(AgentArgs("SRV"), environment_, devNull, fds[1], root_ / "err");
  ::close(fds[1]);
  ::close(devNull);
  EXPECT_EQ(status, kAgentExitRan) << ReadFile(root_ / "err");
  EXPECT_EQ(GetJob(pipeline).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(pipeline).returnCode, 0u);  // the job program has SIGPIPE's default back
  EXPECT_EQ(GetJob(exits).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(exits).returnCode, 5u);
  EXPECT_EQ(ItemsIn(Secondaries()), (std::multiset<uint32_t>{pipeline, exits}));

  // Started with no standard output at all: its jobs run all the same.
  const uint32_t without = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(RunAgentWithStreams(AgentArgs("SRV"), environment_, input, -1, root_ / "err"), kAgentExitRan)
      << ReadFile(root_ / "err");
  ::close(input);
  EXPECT_EQ(GetJob(without).state, JBQ_STATE_DONE);
}

TEST_F(AgentTest, AJobReadsAnEmptyStandardInputNotTheAgents) {
  // The agent's standard input is a pipe that stays open and never gets a byte (a
  // terminal nobody types at): a job that reads its input must still end.
  const uint32_t reads = AddJob("SRV", std::string(kAgentJob) + " stdin");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = RunAgentWithStreams(AgentArgs("SRV"), environment_, fds[0], devNull, root_ / "err");
  ::close(devNull);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(status, kAgentExitRan) << ReadFile(root_ / "err");
  EXPECT_EQ(GetJob(reads).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(reads).returnCode, 0u);
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(AgentTest, AJobOverItsTimeLimitIsEndedWithItsWholeProcessGroup) {
  WriteFile(settings_, ReadFile(settings_) + "[Agents]\nJobTimeLimit=1\n");
  const std::string childFile = root_ / "child";
  const uint32_t endless =
      AddJob("SRV", "sh -c \"sleep 1000 & echo $! > " + childFile + "; wait\"");
  const uint32_t next = AddJob("SRV", std::string(kAgentJob) + " exit 3");
  const Clock::time_point start = Clock::now();
  const ProgramResult r = RunAgent("SRV");
  const auto took = Clock::now() - start;
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));  // ended at SIGTERM, not after the grace time

  EXPECT_EQ(GetJob(endless).state, JBQ_STATE_FAILED);
  const std::vector<Entry> log = Log(endless);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, JBQ_LOG_KIND_AGENT);
  EXPECT_EQ(log[0].text, "ended: time limit of 1 s reached");
  const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(childFile).c_str()));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); }, std::chrono::seconds(10)))
      << "the job's background child " << child << " still runs";
  // The agent went on with the next job; both programs ran, so both have their items.
  EXPECT_EQ(GetJob(next).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(next).returnCode, 3u);
  EXPECT_EQ(ItemsIn(Secondaries()), (std::multiset<uint32_t>{endless, next}));
}

TEST_F(AgentTest, AJobEndedByASignalIsFailedWhileOneThatExitsWith143IsDone) {
  const uint32_t exits = AddJob("SRV", "sh -c \"exit 143\"");
  const uint32_t killed = AddJob("SRV", "sh -c \"kill -TERM $$\"");
  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_EQ(GetJob(exits).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(exits).returnCode, 143u);
  EXPECT_EQ(GetJob(killed).state, JBQ_STATE_FAILED);
  const std::vector<Entry> log = Log(killed);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "ended by signal 15 (SIGTERM)");
  EXPECT_EQ(ItemsIn(Secondaries()), (std::multiset<uint32_t>{exits, killed}));
}

TEST_F(AgentTest, AnAgentStartedWithPinnedValuesReadsNoSettingsFile) {
  // The settings file broke after the launcher read it; the launcher pinned its values.
  WriteFile(settings_, ReadFile(settings_) + "this line is junk\n");
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  const ProgramResult byHand = RunAgent("SRV");
  EXPECT_EQ(byHand.exitCode, kAgentExitFailed);  // by hand it still refuses
  EXPECT_NE(byHand.err.find("the settings cannot be read"), std::string::npos) << byHand.err;
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_PENDING);

  environment_.push_back(std::string(CONF_PINNED_VARIABLE) + "=4242");
  environment_.push_back("TELVARO_DIRECTORIES_DATABASEDIR=" + dbDir_);
  environment_.push_back("TELVARO_DIRECTORIES_LOCALDATADIR=" + localDir_);
  const ProgramResult pinned = RunAgent("SRV");
  EXPECT_EQ(pinned.exitCode, kAgentExitRan) << pinned.err;
  EXPECT_EQ(pinned.err, "");  // silent: the launcher tells of the file
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_DONE);
}

TEST_F(AgentTest, AFullDiskStopsTheAgentBeforeAJobRunsAndTheItemsArriveWhenSpaceReturns) {
  // The local data directory is a small tmpfs of its own; the first job fills it.
  constexpr int kJobs = 16;
  std::vector<uint32_t> jobs = {
      AddJob("SRV", "sh -c \"dd if=/dev/zero of=" + localDir_ + "/filler bs=4096 2>/dev/null; exit 0\"")};
  for (int i = 1; i < kJobs; ++i) jobs.push_back(AddJob("SRV", "true"));
  const std::string copy = root_ / "copy";
  ASSERT_TRUE(fs::create_directory(copy));
  std::string agent;
  for (const std::string& a : AgentArgs("SRV")) agent += "'" + a + "' ";
  const std::string script =
      agent + ">" + (root_ / "out1") + " 2>" + (root_ / "err1") + "; echo $? >" + (root_ / "rc1") + "; " +
      "rm " + localDir_ + "/filler; " +
      agent + ">" + (root_ / "out2") + " 2>" + (root_ / "err2") + "; echo $? >" + (root_ / "rc2") + "; " +
      "cp -a " + localDir_ + "/. " + copy + "/";
  const ProgramResult r = test_support::RunProgram(
      {DIST_TEST_DIR "/tmpfs_run", localDir_, "256k", "/bin/sh", "-c", script}, environment_);
  if (r.exitCode == 77) GTEST_SKIP() << "no tmpfs in a mount namespace of its own here: " << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The first agent ran jobs until no room for the next item was left, then stopped
  // with the real cause, and claimed nothing more.
  EXPECT_EQ(ReadFile(root_ / "rc1"), "1\n");
  const std::string err1 = ReadFile(root_ / "err1");
  EXPECT_NE(err1.find("no room for the next job's cache item"), std::string::npos) << err1;
  EXPECT_NE(err1.find(": no space left on device; no further job is claimed"), std::string::npos) << err1;
  const std::string out1 = ReadFile(root_ / "out1");
  EXPECT_NE(out1.find("job " + std::to_string(jobs[0]) + " ran"), std::string::npos) << out1;
  EXPECT_EQ(out1.find("job " + std::to_string(jobs.back()) + " "), std::string::npos) << out1;
  // Once space came back the next agent ran the rest; every job is done with its item.
  EXPECT_EQ(ReadFile(root_ / "rc2"), "0\n") << ReadFile(root_ / "err2");
  std::vector<std::string> files;
  for (const std::string& name : Listing(copy))
    if (name.rfind("DISTDATA.", 0) == 0 || name.rfind(kTemporarySecondaryPrefix, 0) == 0)
      files.push_back(copy + "/" + name);
  const std::multiset<uint32_t> items = ItemsIn(files);
  for (uint32_t id : jobs) {
    EXPECT_EQ(GetJob(id).state, JBQ_STATE_DONE) << id;
    EXPECT_EQ(items.count(id), 1u) << "job " << id;
  }
}

// --- Refusals: nothing written ---------------------------------------------------------

struct Snapshot {
  std::set<std::string> dbFiles, localFiles;
  std::string dbBytes;
  bool operator==(const Snapshot&) const = default;
};

TEST_F(AgentTest, BadArgumentsExitTwoWithOneLineAndWriteNothing) {
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  auto snapshot = [&] { return Snapshot{Listing(dbDir_), Listing(localDir_), ReadFile(db_)}; };
  const Snapshot before = snapshot();
  const std::vector<std::vector<std::string>> cases = {
      {kAgent},
      {kAgent, "/SERVERAGENT", "/SERVERNAME:SRV"},
      {kAgent, "/SERVERNAME:SRV", "/TERMINATE"},
      {kAgent, "/SERVERAGENT", "/TERMINATE"},
      {kAgent, "/SERVERAGENT", "/SERVERNAME:SRV", "/TERMINATE", "/FAST"},
      {kAgent, "/SERVERAGENT", "/SERVERNAME:", "/TERMINATE"},
      {kAgent, "/SERVERAGENT", "/SERVERNAME:" + std::string(256, 's'), "/TERMINATE"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.size() > 2 ? argv[2] : "(few arguments)");
    const ProgramResult r = RunAgentWith(argv);
    EXPECT_EQ(r.exitCode, kAgentExitBadArguments);
    EXPECT_EQ(r.err.rfind("JBAGENT32: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot() == before);
  }
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_PENDING);
}

TEST_F(AgentTest, AnUnreachableDatabaseOrMissingDirectoryExitsOneWithOneLineAndWritesNothing) {
  const uint32_t job = AddJob("SRV", std::string(kAgentJob) + " exit 0");
  const std::string foreignDir = root_ / "foreign";
  ASSERT_TRUE(fs::create_directory(foreignDir));
  WriteFile(foreignDir + "/" + JBQ_FILE_NAME, std::string(8192, 'z'));
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* says;
  } cases[] = {
      {"no JBDB.DST there", {"TELVARO_DIRECTORIES_DATABASEDIR=" + (root_ / "empty")},
       "does not exist"},
      {"not a distribution database", {"TELVARO_DIRECTORIES_DATABASEDIR=" + foreignDir},
       "not a distribution database"},
      {"the local data directory is missing",
       {"TELVARO_DIRECTORIES_LOCALDATADIR=" + (root_ / "no-local")}, "is not a directory"},
  };
  ASSERT_TRUE(fs::create_directory(root_ / "empty"));
  auto snapshot = [&] {
    return Snapshot{Listing(root_.path()), Listing(localDir_), ReadFile(db_) + ReadFile(foreignDir + "/" + JBQ_FILE_NAME)};
  };
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::Environment saved = environment_;
    environment_.insert(environment_.end(), c.environment.begin(), c.environment.end());
    const ProgramResult r = RunAgent("SRV");
    environment_ = saved;
    EXPECT_EQ(r.exitCode, kAgentExitFailed);
    EXPECT_EQ(r.err.rfind("JBAGENT32: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(snapshot() == before);
    EXPECT_TRUE(Listing(root_ / "empty").empty());
  }
  EXPECT_EQ(GetJob(job).state, JBQ_STATE_PENDING);
}

}  // namespace

// --- Each job's output, kept with the job ----------------------------------------------

// Bytes [from, to) of what "agent_job write" writes on a stream: line k is k in nine
// digits and a newline.
std::string OutputPattern(uint64_t from, uint64_t to) {
  std::string bytes;
  char line[24];
  for (uint64_t i = from; i < to; ++i) {
    std::snprintf(line, sizeof line, "%09llu\n", static_cast<unsigned long long>(i / 10));
    bytes.push_back(line[i % 10]);
  }
  return bytes;
}

TEST_F(AgentTest, EachJobsOutputAndErrorAreKeptWithItsLast64KiBWhenItWroteMore) {
  struct Case {
    uint64_t out, err;
  };
  const Case cases[] = {
      {0, 0},            // nothing written: nothing kept
      {25, 7},           // both streams, whole
      {65536, 0},        // exactly what is kept: whole, not cut
      {65537, 1},        // one byte more: the first byte is cut
      {0, 1000003},      // standard error alone, cut
  };
  std::vector<uint32_t> jobs;
  for (const Case& c : cases)
    jobs.push_back(AddJob("SRV", std::string(kAgentJob) + " write " + std::to_string(c.out) + " " +
                                     std::to_string(c.err)));
  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_EQ(r.err, "");
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(GetJob(jobs[i]).state, JBQ_STATE_DONE);
    // The agent recorded when the program started and ended, and that it ran it.
    struct Times {
      std::string started, ended, host;
    } times;
    JBQHANDLE h = 0;
    ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE_READ), JBQ_OK);
    ASSERT_EQ(JBQGetJob(
                  h, jobs[i],
                  [](const JBQJobInfo* j, void* c) {
                    auto* t = static_cast<Times*>(c);
                    t->started = j->startedAt != nullptr ? j->startedAt : "";
                    t->ended = j->endedAt != nullptr ? j->endedAt : "";
                    t->host = j->agentHost != nullptr ? j->agentHost : "";
                    return 0;
                  },
                  &times),
              JBQ_OK);
    JBQCloseQueue(h);
    EXPECT_EQ(times.started.size(), 24u) << times.started;
    EXPECT_EQ(times.ended.size(), 24u) << times.ended;
    EXPECT_LE(times.started, times.ended);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(times.host, host);
    std::map<uint16_t, Kept> kept = Output(jobs[i]);
    const uint64_t written[] = {cases[i].out, cases[i].err};
    const uint16_t streams[] = {JBQ_STREAM_OUTPUT, JBQ_STREAM_ERROR};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      if (written[k] == 0) {
        EXPECT_EQ(kept.count(streams[k]), 0u);
        continue;
      }
      ASSERT_EQ(kept.count(streams[k]), 1u);
      EXPECT_EQ(kept[streams[k]].written, written[k]);
      const uint64_t from = written[k] > JBQ_OUTPUT_KEPT ? written[k] - JBQ_OUTPUT_KEPT : 0;
      EXPECT_EQ(kept[streams[k]].data, OutputPattern(from, written[k]));
    }
  }
}

TEST_F(AgentTest, AJobThatLeavesABackgroundChildHoldingItsOutputDoesNotHoldTheAgent) {
  // A silent child that keeps the pipe open, and one that keeps writing into it.
  const std::string quiet = root_ / "quiet", chatty = root_ / "chatty";
  const uint32_t first = AddJob("SRV", "sh -c \"sleep 1000 & echo $! > " + quiet + "; echo started\"");
  const uint32_t second = AddJob("SRV", "sh -c \"yes & echo $! > " + chatty + "; echo also >&2\"");
  const uint32_t next = AddJob("SRV", std::string(kAgentJob) + " exit 4");
  const Clock::time_point start = Clock::now();
  const ProgramResult r = RunAgent("SRV");
  const auto took = Clock::now() - start;
  for (const std::string& file : {quiet, chatty}) {
    const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(file).c_str()));
    if (child > 0) ::kill(child, SIGKILL);
  }
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(GetJob(first).state, JBQ_STATE_DONE);
  EXPECT_EQ(Output(first)[JBQ_STREAM_OUTPUT].data, "started\n");
  EXPECT_EQ(GetJob(second).state, JBQ_STATE_DONE);
  EXPECT_EQ(Output(second)[JBQ_STREAM_ERROR].data, "also\n");
  // What "yes" wrote until the agent stopped reading, if it came to write at all.
  const std::string yes = Output(second)[JBQ_STREAM_OUTPUT].data;
  EXPECT_EQ(yes.find_first_not_of("y\n"), std::string::npos);
  EXPECT_EQ(GetJob(next).state, JBQ_STATE_DONE);
  EXPECT_EQ(GetJob(next).returnCode, 4u);
}

TEST_F(AgentTest, AJobThatWritesHundredsOfMegabytesLeavesTheAgentsMemoryFlat) {
  // The agent's peak resident size (wait4's ru_maxrss of the agent alone: its jobs are
  // its own children, not the test's) with a one-line job, then with 256 MiB of output.
  const auto peakKiB = [&](const std::string& command, uint32_t* id) -> long {
    const uint32_t job = AddJob("SRV", command);
    *id = job;
    std::vector<std::string> args = AgentArgs("SRV");
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, kAgent, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    const bool ended = WaitFor([&] { return wait4(pid, &status, WNOHANG, &usage) == pid; },
                               std::chrono::seconds(120));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the agent did not end";
      return -1;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kAgentExitRan);
    EXPECT_EQ(GetJob(job).state, JBQ_STATE_DONE);
    return usage.ru_maxrss;
  };
  uint32_t little = 0, big = 0;
  const long small = peakKiB(std::string(kAgentJob) + " write 10 0", &little);
  constexpr uint64_t kWritten = 256ull << 20;
  const long large = peakKiB(std::string(kAgentJob) + " write " + std::to_string(kWritten) + " 0", &big);
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large, small + 8 * 1024) << "peak RSS " << small << " KiB with 10 bytes, " << large
                                     << " KiB with 256 MiB";
  EXPECT_EQ(Output(little)[JBQ_STREAM_OUTPUT].written, 10u);
  std::map<uint16_t, Kept> kept = Output(big);
  EXPECT_EQ(kept[JBQ_STREAM_OUTPUT].written, kWritten);
  EXPECT_EQ(kept[JBQ_STREAM_OUTPUT].data, OutputPattern(kWritten - JBQ_OUTPUT_KEPT, kWritten));
}

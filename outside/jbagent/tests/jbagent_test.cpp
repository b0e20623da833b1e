// Tests of JBAGENT32.EXE as a real process: a real JBDB.DST made with JBQCreateDatabase,
// a settings file and a local data directory of the test's own, and real job programs
// (samplejob logging through TELVAROLOG32, agent_job). What is checked is what the
// launcher and the operator see: job states, logs and return codes in the queue, and
// the secondary cache files in the local data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include "jbagent.h"
#include "jbq.h"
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
    ASSERT_EQ(JBQCreateDatabase(db_.c_str(), kQueueName, 30), JBQ_OK);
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
  // An empty AgentsDir: the agent's own directory, where the libraries lie.
  EXPECT_NE(r.out.find("agentsdir=" DIST_BIN_DIR ";id=" + std::to_string(env) + ";db=" + db_ + "\n"),
            std::string::npos)
      << r.out;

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
  EXPECT_NE(r.out.find("agentsdir=/opt/launchers-agents;id=" + std::to_string(job) + ";db=" + db_),
            std::string::npos)
      << r.out;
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

TEST_F(AgentTest, TheSecondaryAppearsWholeOrNotAtAllWhereverTheAgentIsKilled) {
  constexpr int kJobs = 20;
  std::mt19937 random(std::random_device{}());
  std::vector<uint32_t> all;
  auto jobsIn = [&](uint16_t state) {
    std::map<uint32_t, uint16_t> states = States();
    std::set<uint32_t> ids;
    for (const auto& [id, s] : states)
      if (s == state) ids.insert(id);
    return ids;
  };
  auto doneJobs = [&] { return jobsIn(JBQ_STATE_DONE); };
  auto pendingJobs = [&] { return jobsIn(JBQ_STATE_PENDING).size(); };
  std::map<std::string, std::set<uint32_t>> published;  // each secondary and its jobs

  // One run to the end: how long a whole run takes here, and what it publishes.
  for (int i = 0; i < kJobs; ++i) all.push_back(AddJob("SRV", "true"));
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunAgent("SRV").exitCode, kAgentExitRan);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ASSERT_EQ(Secondaries().size(), 1u);
  published[Secondaries()[0]] = doneJobs();
  ASSERT_EQ(published.begin()->second.size(), static_cast<size_t>(kJobs));

  constexpr int kRounds = 12;
  int killedWhileWriting = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kJobs; ++i) all.push_back(AddJob("SRV", "true"));
    const std::set<uint32_t> doneBefore = doneJobs();
    const size_t secondariesBefore = Secondaries().size();
    const pid_t agent = StartAgent("SRV");
    if (round % 2 == 0) {
      // While it writes: from the moment its temporary file is there (or it has
      // already published).
      ASSERT_TRUE(WaitFor([&] { return !Temporaries().empty() || Secondaries().size() > secondariesBefore; },
                          std::chrono::seconds(60)));
      killedWhileWriting += Temporaries().empty() ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      // Anywhere in its run.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (runTime.count() + 1)));
    }
    ::kill(agent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(agent, &status, 0), agent);

    // Every DISTDATA.* opens and holds whole items. One that is new holds exactly the
    // jobs this agent finished, and appeared only once it had taken every job.
    std::set<uint32_t> newlyDone;
    const std::set<uint32_t> doneAfter = doneJobs();
    std::set_difference(doneAfter.begin(), doneAfter.end(), doneBefore.begin(), doneBefore.end(),
                        std::inserter(newlyDone, newlyDone.end()));
    for (const std::string& path : Secondaries()) {
      const Secondary s = ReadSecondary(path);
      ASSERT_EQ(s.problem, "") << path;
      std::set<uint32_t> held;
      for (const CacheItem& item : s.items) held.insert(JobIdOf(item));
      ASSERT_EQ(held.size(), s.items.size()) << path;
      if (published.count(path) == 0) {
        EXPECT_EQ(held, newlyDone) << path;
        EXPECT_EQ(pendingJobs(), 0u);
        published[path] = held;
      } else {
        EXPECT_EQ(held, published[path]) << path;
      }
    }
    ASSERT_LE(Secondaries().size(), secondariesBefore + 1);
  }
  EXPECT_GT(killedWhileWriting, 0);

  // The next agent fails the jobs the killed ones left running and removes what they
  // left half written.
  const ProgramResult r = RunAgent("SRV");
  ASSERT_EQ(r.exitCode, kAgentExitRan) << r.err;
  EXPECT_TRUE(Temporaries().empty());
  for (const auto& [id, state] : States())
    EXPECT_TRUE(state == JBQ_STATE_DONE || state == JBQ_STATE_FAILED) << id << ": " << state;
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

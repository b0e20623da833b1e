// TELVAROLOG32 as job programs load it: every case runs the job program bridge_job in
// a child process whose environment the case prepares, and reads back what the job
// saw (its PATH, the exports' results) and what happened to the libraries (a trace
// written by the recording stand-ins, or the real JBDB.DST).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

#ifdef BRIDGE_HAVE_REAL_LIBRARIES
#include "jbq.h"
#endif

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kBridge = std::string(DIST_BIN_DIR) + "/TELVAROLOG32.DLL";
const std::string kJob = std::string(DIST_TEST_DIR) + "/bridge_job";
const std::string kFakes = std::string(DIST_TEST_DIR) + "/bridge";

struct JobResult {
  int exitCode = -1;
  std::map<std::string, std::string> facts;  // "path" -> value, "log" -> "1", ...
};

// Runs bridge_job with exactly the given environment (plus the sanitizers' options,
// so that an instrumented build behaves the same).
JobResult RunJob(const std::map<std::string, std::optional<std::string>>& environment,
                 const std::vector<std::string>& calls) {
  test_support::Environment envStrings;
  for (const auto& [name, value] : environment)
    if (value) envStrings.push_back(name + "=" + *value);
  for (const std::string& e : test_support::SanitizerEnvironment()) envStrings.push_back(e);

  std::vector<std::string> args = {kJob, kBridge};
  args.insert(args.end(), calls.begin(), calls.end());
  const test_support::ProgramResult run = test_support::RunProgram(args, envStrings);
  JobResult result;
  result.exitCode = run.exitCode;
  const std::string& text = run.out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) result.facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { trace_ = (dir_ / "trace").string(); }

  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::string trace_;
};

const std::vector<std::string> kBothCalls = {"log", "7", "hello", "rc", "42"};
const std::vector<std::string> kFullTrace = {"load JBDIST32", "load JBQ32",     "log 7 hello",
                                             "rc 42",         "unload JBDIST32", "unload JBQ32"};

// ---------------------------------------------------------------------------------
// How "path" is extended. Every case has both stand-ins in the agent directory.

struct PathCase {
  const char* name;
  std::optional<std::string> path;  // the job's PATH before the load; nullopt = absent
  std::string expectedPath;         // "{D}" stands for the agent directory
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

class BridgePathTest : public BridgeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(BridgePathTest, ExtendsSearchPathAndForwardsBothCalls) {
  const std::string agents = kFakes + "/full";
  const PathCase& c = GetParam();
  std::optional<std::string> path;
  if (c.path) path = Expand(*c.path, agents);

  JobResult job = RunJob({{"agentsdir", agents}, {"PATH", path}, {"BRIDGE_TRACE", trace_}}, kBothCalls);

  ASSERT_EQ(job.exitCode, 0);
  EXPECT_EQ(job.facts["path"], Expand(c.expectedPath, agents));
  EXPECT_EQ(job.facts["log"], "1");
  EXPECT_EQ(job.facts["rc"], "1");
  EXPECT_EQ(Trace(), kFullTrace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgePathTest,
    ::testing::Values(
        PathCase{"Absent", std::nullopt, "{D}"},
        PathCase{"Empty", std::string(""), "{D}"},
        PathCase{"WithoutAgentDir", std::string("/usr/bin:/bin"), "/usr/bin:/bin:{D}"},
        PathCase{"AlreadyAnEntry", std::string("/usr/bin:{D}:/bin"), "/usr/bin:{D}:/bin"},
        PathCase{"EntryWithTrailingSlash", std::string("/usr/bin:{D}/"), "/usr/bin:{D}/"},
        PathCase{"OnlyPartOfLongerEntry", std::string("/usr/bin:{D}-old"), "/usr/bin:{D}-old:{D}"},
        PathCase{"OnlyPrefixOfEntry", std::string("{D}/sub"), "{D}/sub:{D}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, AgentDirInOtherLetterCaseIsAnotherDirectory) {
  // The agent directory is reached through a symlink whose name differs only in case;
  // the entry in PATH names the other spelling, so it must be appended.
  fs::path lower = dir_ / "agents";
  fs::path upper = dir_ / "AGENTS";
  fs::create_directory_symlink(kFakes + "/full", lower);
  fs::create_directory_symlink("/nonexistent", upper);

  JobResult job = RunJob({{"agentsdir", lower.string()}, {"PATH", upper.string()}, {"BRIDGE_TRACE", trace_}},
                         kBothCalls);

  EXPECT_EQ(job.facts["path"], upper.string() + ":" + lower.string());
  EXPECT_EQ(job.facts["log"], "1");
  EXPECT_EQ(job.facts["rc"], "1");
}

TEST_F(BridgeTest, AJobEndingWithTheLibraryStillLoadedExitsCleanly) {
  // The detach then runs at process exit, after the program's own exit handlers.
  JobResult job = RunJob({{"agentsdir", kFakes + "/full"}, {"BRIDGE_TRACE", trace_}},
                         {"log", "7", "hello", "rc", "42", "keep"});
  EXPECT_EQ(job.exitCode, 0);
  EXPECT_EQ(job.facts["rc"], "1");
  EXPECT_EQ(Trace(), kFullTrace);
}

// ---------------------------------------------------------------------------------
// Without an agent directory nothing is loaded, although both libraries are on PATH.

TEST_F(BridgeTest, NoAgentDirLoadsNothing) {
  const std::string agents = kFakes + "/full";
  for (std::optional<std::string> agentsdir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(agentsdir ? "empty" : "absent");
    JobResult job = RunJob({{"agentsdir", agentsdir}, {"PATH", agents}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
    ASSERT_EQ(job.exitCode, 0);
    EXPECT_EQ(job.facts["path"], agents);
    EXPECT_EQ(job.facts["log"], "0");
    EXPECT_EQ(job.facts["rc"], "0");
    EXPECT_THAT(Trace(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------------
// One library, or entry points, missing.

TEST_F(BridgeTest, OnlyDistributionLibrary) {
  JobResult job = RunJob({{"agentsdir", kFakes + "/distonly"}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
  EXPECT_EQ(job.facts["log"], "1");
  EXPECT_EQ(job.facts["rc"], "0");
  EXPECT_THAT(Trace(), ElementsAre("load JBDIST32", "log 7 hello", "unload JBDIST32"));
}

TEST_F(BridgeTest, OnlyQueueLibrary) {
  JobResult job = RunJob({{"agentsdir", kFakes + "/queueonly"}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
  EXPECT_EQ(job.facts["log"], "0");
  EXPECT_EQ(job.facts["rc"], "1");
  EXPECT_THAT(Trace(), ElementsAre("load JBQ32", "rc 42", "unload JBQ32"));
}

TEST_F(BridgeTest, LibrariesWithoutEntryPointsStayLoadedUntilDetach) {
  JobResult job = RunJob({{"agentsdir", kFakes + "/noentry"}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
  EXPECT_EQ(job.facts["log"], "0");
  EXPECT_EQ(job.facts["rc"], "0");
  EXPECT_THAT(Trace(), ElementsAre("load JBDIST32", "load JBQ32", "unload JBDIST32", "unload JBQ32"));
}

// ---------------------------------------------------------------------------------
// Overlong values never put a cut directory on the search path.

TEST_F(BridgeTest, AgentDirTooLongForItsRoomLoadsNothing) {
  // A real directory whose name is longer than the 254 characters the room holds.
  fs::path deep = dir_;
  while (deep.string().size() < 300) deep /= std::string(60, 'a');
  fs::create_directories(deep);
  fs::copy(kFakes + "/full", deep);
  const std::string path = "/usr/bin:" + deep.string().substr(0, 254);

  JobResult job = RunJob({{"agentsdir", deep.string()}, {"PATH", path}, {"BRIDGE_TRACE", trace_}}, kBothCalls);

  EXPECT_EQ(job.facts["path"], path);
  EXPECT_EQ(job.facts["log"], "0");
  EXPECT_EQ(job.facts["rc"], "0");
  EXPECT_THAT(Trace(), IsEmpty());
}

TEST_F(BridgeTest, SearchPathThatCannotBeExtendedStaysUnchanged) {
  const std::string agents = kFakes + "/full";
  struct Case {
    const char* name;
    size_t length;  // length of the PATH given to the job
  };
  // Readable but the extension does not fit in 1024 bytes; and too long to be read.
  for (Case c : {Case{"extension does not fit", 1023 - agents.size()}, Case{"too long to read", 1500}}) {
    SCOPED_TRACE(c.name);
    std::string path = "/usr/bin";
    while (path.size() < c.length) path += ":/x";
    path.resize(c.length);
    JobResult job = RunJob({{"agentsdir", agents}, {"PATH", path}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
    EXPECT_EQ(job.facts["path"], path);
    // The agent directory is not on the search path, so neither library is found.
    EXPECT_EQ(job.facts["log"], "0");
    EXPECT_EQ(job.facts["rc"], "0");
  }
}

TEST_F(BridgeTest, ExtensionThatJustFits) {
  const std::string agents = kFakes + "/full";
  // PATH, ':' and the agent directory take 1023 characters: with the terminator, the
  // whole 1024-byte buffer.
  std::string path(1022 - agents.size(), 'p');
  path[0] = '/';
  JobResult job = RunJob({{"agentsdir", agents}, {"PATH", path}, {"BRIDGE_TRACE", trace_}}, kBothCalls);
  EXPECT_EQ(job.facts["path"], path + ":" + agents);
  EXPECT_EQ(job.facts["path"].size(), 1023u);
  EXPECT_EQ(job.facts["log"], "1");
}

// ---------------------------------------------------------------------------------
// Through the real libraries: what the job logs and its return code land in JBDB.DST.

#ifdef BRIDGE_HAVE_REAL_LIBRARIES
struct LoggedEntry {
  uint32_t kind;
  std::string text;
};

int CollectLog(const JBQLogEntry* entry, void* context) {
  static_cast<std::vector<LoggedEntry>*>(context)->push_back(
      {entry->kind, std::string(reinterpret_cast<const char*>(entry->text), entry->textLength)});
  return 0;
}

int CollectJob(const JBQJobInfo* job, void* context) {
  *static_cast<JBQJobInfo*>(context) = *job;
  return 0;
}

TEST_F(BridgeTest, LogEntryAndReturnCodeReachTheJobInTheDatabase) {
  const std::string database = (dir_ / "JBDB.DST").string();
  ASSERT_EQ(JBQCreateDatabase(database.c_str(), "QUEUE1", 30), 0);
  JBQHANDLE queue = 0;
  ASSERT_EQ(JBQOpenQueueEx(database.c_str(), &queue, 1), 0);
  uint32_t jobId = 0, otherJob = 0;
  ASSERT_EQ(JBQAddJob(queue, "SERVER1", "setup.exe /q", &otherJob), 0);
  ASSERT_EQ(JBQAddJob(queue, "SERVER1", "install.exe", &jobId), 0);
  JBQCloseQueue(queue);

  // Bytes outside ASCII, quotes and a percent sign must arrive as the job gave them.
  const std::string text = "Install \"caf\xc3\xa9\" 100% done; \xe9t\xe9";
  JobResult job = RunJob({{"agentsdir", std::string(DIST_BIN_DIR)},
                          {"PATH", std::string("/usr/bin:/bin")},
                          {"TELVARO_JOB_ID", std::to_string(jobId)},
                          {"TELVARO_JOB_DB", database}},
                         {"log", "3", text, "rc", "1234"});
  ASSERT_EQ(job.exitCode, 0);
  EXPECT_EQ(job.facts["path"], "/usr/bin:/bin:" + std::string(DIST_BIN_DIR));
  EXPECT_EQ(job.facts["log"], "1");
  EXPECT_EQ(job.facts["rc"], "1");

  ASSERT_EQ(JBQOpenQueueEx(database.c_str(), &queue, 1), 0);
  std::vector<LoggedEntry> log, otherLog;
  EXPECT_EQ(JBQReadLog(queue, jobId, CollectLog, &log), 0);
  EXPECT_EQ(JBQReadLog(queue, otherJob, CollectLog, &otherLog), 0);
  JBQJobInfo info{}, otherInfo{};
  EXPECT_EQ(JBQGetJob(queue, jobId, CollectJob, &info), 0);
  EXPECT_EQ(JBQGetJob(queue, otherJob, CollectJob, &otherInfo), 0);
  JBQCloseQueue(queue);

  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, 3u);
  EXPECT_EQ(log[0].text, text);
  EXPECT_EQ(info.hasReturnCode, 1);
  EXPECT_EQ(info.returnCode, 1234u);
  // Only the job named in the environment is touched.
  EXPECT_TRUE(otherLog.empty());
  EXPECT_EQ(otherInfo.hasReturnCode, 0);
}
#endif

}  // namespace

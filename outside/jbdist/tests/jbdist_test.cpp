// Tests of JBDIST32.DLL and JBQ32.DLL as a job program uses them: loaded by separate
// processes whose environment names their job, with the results checked in JBDB.DST,
// also when several such programs write one job's log at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <chrono>

#include "jbq.h"
#include "jbq_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

struct Result {
  int exitCode = -1;
  std::map<std::string, std::string> values;  // "log" -> "0", ...
  std::string err;
};

// Starts a job program of the tests folder with exactly the given environment (plus the
// library search path).
Result RunJob(const std::vector<std::string>& args, std::vector<std::string> env,
              const char* program = DIST_TEST_DIR "/dll_job") {
  env.push_back("LD_LIBRARY_PATH=" DIST_BIN_DIR);
  for (const std::string& e : test_support::SanitizerEnvironment()) env.push_back(e);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProgramResult run = test_support::RunProgram(argv, env);

  Result result;
  result.exitCode = run.exitCode;
  result.err = run.err;
  const std::string& out = run.out;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return result;
}

struct JobView {
  bool hasReturnCode = false;
  uint32_t returnCode = 0;
  std::vector<std::pair<uint32_t, std::string>> log;
  std::vector<uint32_t> sequences;
};

JobView View(const std::string& db, uint32_t id) {
  JobView view;
  JBQHANDLE handle = 0;
  EXPECT_EQ(JBQOpenQueueEx(db.c_str(), &handle, 1), JBQ_OK);
  EXPECT_EQ(JBQGetJob(
                handle, id,
                [](const JBQJobInfo* job, void* c) {
                  auto* v = static_cast<JobView*>(c);
                  v->hasReturnCode = job->hasReturnCode != 0;
                  v->returnCode = job->returnCode;
                  return 0;
                },
                &view),
            JBQ_OK);
  EXPECT_EQ(JBQReadLog(
                handle, id,
                [](const JBQLogEntry* e, void* c) {
                  static_cast<JobView*>(c)->log.emplace_back(
                      e->kind, std::string(reinterpret_cast<const char*>(e->text), e->textLength));
                  static_cast<JobView*>(c)->sequences.push_back(e->sequence);
                  return 0;
                },
                &view),
            JBQ_OK);
  JBQCloseQueue(handle);
  return view;
}

class DllJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(db_, "Q", 7), JBQ_OK);
    JBQHANDLE handle = 0;
    ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
    ASSERT_EQ(JBQAddJob(handle, "SRV", "first", &other_), JBQ_OK);
    ASSERT_EQ(JBQAddJob(handle, "SRV", "second", &job_), JBQ_OK);
    JBQCloseQueue(handle);
  }
  std::string IdVar(uint32_t id) const { return std::string(JBQ_ENV_JOB_ID) + "=" + std::to_string(id); }
  std::string DbVar() const { return std::string(JBQ_ENV_JOB_DB) + "=" + db_; }

  TempDir dir_;
  std::string db_ = dir_ / "JBDB.DST";
  uint32_t other_ = 0, job_ = 0;
};

TEST_F(DllJobTest, ReturnCodeAndLogEntryLandOnTheJobByteForByte) {
  const std::string text = "say \"hello\" 'there' \xE4\xF6\xFC \x80\xFE\xFF end";
  Result r = RunJob({"200", text, "65535"}, {IdVar(job_), DbVar()});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.values["log"], "0");
  EXPECT_EQ(r.values["rc"], "0");
  EXPECT_EQ(r.values["reexported"], "0");
  JobView view = View(db_, job_);
  EXPECT_TRUE(view.hasReturnCode);
  EXPECT_EQ(view.returnCode, 65535u);
  ASSERT_EQ(view.log.size(), 1u);
  EXPECT_EQ(view.log[0].first, 200u);
  EXPECT_EQ(view.log[0].second, text);
  // The other job is untouched.
  JobView untouched = View(db_, other_);
  EXPECT_FALSE(untouched.hasReturnCode);
  EXPECT_TRUE(untouched.log.empty());

  ASSERT_EQ(RunJob({"1", "second entry", "3"}, {IdVar(job_), DbVar()}).exitCode, 0);
  view = View(db_, job_);
  EXPECT_EQ(view.returnCode, 3u);
  ASSERT_EQ(view.log.size(), 2u);
  EXPECT_EQ(view.log[1].second, "second entry");
}

// A program that holds the database's write lock for longer than one busy timeout of
// the old libraries (5 s) does not cost the job program its entry or its return code:
// they are written once the lock is given up.
TEST_F(DllJobTest, ALockHeldForSecondsDelaysTheEntryAndTheCodeButLosesNeither) {
  // The lock: SQLite's write lock of the file, or on the server the job's row.
  std::thread release;
  if (jbq_tests::OnServer()) {
    auto* holder = new jbq_tests::Session(jbq_tests::LocatorConnection(db_));
    ASSERT_TRUE(holder->Run(("BEGIN; SELECT 1 FROM jbdb.jobs WHERE id = " + std::to_string(job_) + " FOR UPDATE;").c_str()))
        << holder->said();
    release = std::thread([holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(6500));
      holder->Run("COMMIT;");
      delete holder;
    });
  } else {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; UPDATE jobs SET command = command;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);
    release = std::thread([holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(6500));
      sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  Result r = RunJob({"7", "written after the lock", "42"}, {IdVar(job_), DbVar()});
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.values["log"], "0");
  EXPECT_EQ(r.values["rc"], "0");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(waited, std::chrono::milliseconds(6000));
  JobView view = View(db_, job_);
  ASSERT_EQ(view.log.size(), 1u);
  EXPECT_EQ(view.log[0].second, "written after the lock");
  EXPECT_TRUE(view.hasReturnCode);
  EXPECT_EQ(view.returnCode, 42u);
}

TEST_F(DllJobTest, WithoutAJobNothingIsWrittenAndAFailureIsReturned) {
  const std::string missing = dir_ / "missing.dst";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    uint16_t status;
  } cases[] = {
      {"no job id", {DbVar()}, JBQ_E_NOENV},
      {"no database", {IdVar(job_)}, JBQ_E_NOENV},
      {"malformed id", {std::string(JBQ_ENV_JOB_ID) + "=12abc", DbVar()}, JBQ_E_NOENV},
      {"unknown job", {IdVar(job_ + 100), DbVar()}, JBQ_E_NOJOB},
      {"missing database", {IdVar(job_), std::string(JBQ_ENV_JOB_DB) + "=" + missing}, JBQ_E_NOFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = RunJob({"1", "text", "9"}, c.env);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.values["log"], std::to_string(c.status));
    EXPECT_EQ(r.values["rc"], std::to_string(c.status));
    // The bridge drops both results: each lost write is told on standard error.
    const std::string why = JBQStatusText(c.status);
    EXPECT_NE(r.err.find("JBDIST32: execution log entry of job "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("JBQ32: return code 9 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not stored: " + why + "\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(missing));
  for (uint32_t id : {job_, other_}) {
    JobView view = View(db_, id);
    EXPECT_FALSE(view.hasReturnCode);
    EXPECT_TRUE(view.log.empty());
  }
}

TEST_F(DllJobTest, EveryEntryAndCodeOfSeveralBusyJobProgramsIsStored) {
  // Four job programs of four threads each, all writing one job's log at once.
  constexpr int kProcesses = 4, kThreads = 4, kEntries = 100;
  std::vector<Result> results(kProcesses);
  std::vector<std::thread> starters;
  for (int p = 0; p < kProcesses; ++p)
    starters.emplace_back([&, p] {
      results[p] = RunJob({std::to_string(p), std::to_string(kThreads), std::to_string(kEntries)},
                          {IdVar(job_), DbVar()}, DIST_TEST_DIR "/log_load");
    });
  for (std::thread& t : starters) t.join();
  for (const Result& r : results) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.values.at("failed"), "0");
    EXPECT_EQ(r.err, "");
  }

  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int n = 0; n < kEntries; ++n)
        expected.insert("p" + std::to_string(p) + "-t" + std::to_string(t) + "-" + std::to_string(n));
  const JobView view = View(db_, job_);
  ASSERT_EQ(view.log.size(), expected.size());
  std::set<std::string> texts;
  for (const auto& entry : view.log) texts.insert(entry.second);
  EXPECT_EQ(texts, expected);
  // Distinct sequence numbers, with no gap: 1 to the number of entries, in order.
  for (size_t i = 0; i < view.sequences.size(); ++i) ASSERT_EQ(view.sequences[i], i + 1);
  EXPECT_TRUE(view.hasReturnCode);
  EXPECT_LT(view.returnCode, static_cast<uint32_t>(kEntries));
  EXPECT_TRUE(View(db_, other_).log.empty());
}

// What a job program costs the server: one connection, which JBDIST32.DLL shares with
// the JBQ32.DLL loaded beside it, and none once it has ended.
TEST_F(DllJobTest, AJobProgramHoldsOneConnectionForBothLibrariesWhileItRuns) {
  if (!jbq_tests::OnServer()) GTEST_SKIP() << "counts the sessions of the PostgreSQL server";
  const std::string connection = jbq_tests::LocatorConnection(db_);
  const std::string database = connection.substr(connection.find("dbname=") + 7,
                                                 connection.find(' ', connection.find("dbname=")) -
                                                     connection.find("dbname=") - 7);
  const std::string count =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database + "' AND pid <> pg_backend_pid();";
  ASSERT_EQ(jbq_tests::Sql(connection, count), "0");
  Result r;
  std::thread job([&] { r = RunJob({"1", "held", "0", "3000"}, {IdVar(job_), DbVar()}); });
  int most = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    most = std::max(most, std::stoi("0" + jbq_tests::Sql(connection, count)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  job.join();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.values["log"], "0");
  EXPECT_EQ(r.values["rc"], "0");
  EXPECT_EQ(most, 1);
  // A session's backend ends a moment after its client: wait for it, a while at most.
  std::string after;
  for (int i = 0; i < 40 && (after = jbq_tests::Sql(connection, count)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after, "0");
}

}  // namespace

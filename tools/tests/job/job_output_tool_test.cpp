// distctl job show with what the job program wrote: both streams, a stream cut to its
// last 64 KiB with the note, none kept, and a database made before output was kept.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "distctl_env.h"
#include "jbq.h"

namespace {

using namespace distctl_test;
using json = nlohmann::json;

// Runs distctl's job commands on a queue database and checks their text, JSON and exit codes. The
// test process itself plays the agent: it claims jobs through the JBQ calls, so its own host name
// and pid are what the tool must print. Handles are closed before the tool runs, and raw SQL makes
// what the tests do not get from those calls, such as old table layouts and jobs that ended weeks
// ago. Host leaves the last byte of its zeroed buffer alone, so a name that fills the rest still
// ends in a zero.
std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

class JobOutputToolTest : public EnvironmentTest {
 protected:
  // A job claimed by this process as an agent, its output kept, then done.
  uint32_t RanJob(const std::string& out, uint64_t outWritten, const std::string& err, uint64_t errWritten) {
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
    // The same identity goes to the claim, the saved output and the completion, which ties all
    // three to one agent.
    JBQAgentIdentity self;
    EXPECT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
    uint32_t job = 0, id = 0;
    EXPECT_EQ(JBQAddJob(h, "SRV", "setup.exe", &job), JBQ_OK);
    EXPECT_EQ(JBQClaimNextJob(h, "SRV", &self, &id), JBQ_OK);
    // Each entry carries the size of the bytes handed over and, apart from it, the count the
    // program wrote. A larger written count is what marks a stream as cut.
    JBQJobOutput outputs[2] = {};
    size_t count = 0;
    // A stream with nothing written gets no entry at all, so the list may be empty and count 0,
    // which the save call must accept.
    if (outWritten != 0)
      outputs[count++] = {0, JBQ_STREAM_OUTPUT, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                          outWritten};
    if (errWritten != 0)
      outputs[count++] = {0, JBQ_STREAM_ERROR, reinterpret_cast<const unsigned char*>(err.data()), err.size(),
                          errWritten};
    EXPECT_EQ(JBQSaveJobOutput(h, id, &self, outputs, count), JBQ_OK);
    EXPECT_EQ(JBQCompleteJob(h, id, &self, 0), JBQ_OK);
    JBQCloseQueue(h);
    return id;
  }
};

TEST_F(JobOutputToolTest, ShowGivesBothStreamsAndSaysWhenOneWasCut) {
  // "end\n" is 4 bytes and "\nlast\n" is 6, so the text comes to 65526 + 10 = 65536 bytes, exactly
  // the limit, and is expected back whole.
  const std::string tail(JBQ_OUTPUT_KEPT - 10, 'y');  // with the lines around it: 64 KiB
  // 33 is the true length of the first text: 15 bytes for the first line and 18 for the second,
  // with the escape character as one byte. Written equals kept, so that stream is not cut, while
  // 1000000 against 65536 is.
  const uint32_t id = RanJob("copied 3 files\nwarning: \x1b[31mred\n", 33, "end\n" + tail + "\nlast\n",
                             1000000);
  Output text = Run({"job", "show", std::to_string(id)});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The block is searched for as one string, which also fixes the order: agent line, standard
  // output, standard error. Each output line is indented by two spaces, and the escape character
  // appears as \x1B so that a job's output cannot colour the operator's terminal.
  EXPECT_NE(text.out.find("  agent:       " + std::string(Host()) + " (pid " + std::to_string(getpid()) + ")\n"
                          "standard output: 33 bytes\n"
                          "  copied 3 files\n"
                          "  warning: \\x1B[31mred\n"
                          "standard error: 1000000 bytes (cut: only the last 65536 bytes are kept)\n"
                          "  end\n  " + tail + "\n  last\n"),
            std::string::npos)
      << text.out.substr(0, 400);

  Output shown = Run({"job", "show", std::to_string(id), "--json"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  const json j = json::parse(shown.out);
  // Once parsed, the JSON gives the stored text with its real escape character, unlike the text
  // form above.
  EXPECT_EQ(j.at("stdout").at("text"), "copied 3 files\nwarning: \x1b[31mred\n");
  EXPECT_EQ(j.at("stdout").at("bytes_written"), 33);
  EXPECT_EQ(j.at("stdout").at("bytes_kept"), 33);
  EXPECT_EQ(j.at("stdout").at("cut"), false);
  EXPECT_EQ(j.at("stderr").at("bytes_written"), 1000000);
  EXPECT_EQ(j.at("stderr").at("bytes_kept"), 65536);
  EXPECT_EQ(j.at("stderr").at("cut"), true);
  EXPECT_EQ(j.at("stderr").at("text"), "end\n" + tail + "\nlast\n");
}

TEST_F(JobOutputToolTest, AJobWithoutOutputAndAnOldDatabaseShowNone) {
  const uint32_t quiet = RanJob("", 0, "", 0);
  Output text = Run({"job", "show", std::to_string(quiet)});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The leading ")" closes the agent line's "(pid N)", so the two stream lines must follow it
  // directly.
  EXPECT_NE(text.out.find(")\nstandard output: (none)\nstandard error: (none)\n"), std::string::npos)
      << text.out;
  // A database made before output was kept: no job_output table at all, read as none.
  RawSql(db_, "DROP TABLE job_output;");
  Output old = Run({"job", "show", std::to_string(quiet), "--json"});
  ASSERT_EQ(old.exitCode, 0) << old.err;
  const json j = json::parse(old.out);
  EXPECT_TRUE(j.at("stdout").is_null());
  EXPECT_TRUE(j.at("stderr").is_null());
}

}  // namespace

namespace {

using distctl_test::Row;

// Adds nothing to the fixture and only gives the history tests a suite name of their own. The
// unnamed namespaces of one source file are the same namespace, so Host and json from above can be
// used here.
class JobHistoryToolTest : public EnvironmentTest {};

TEST_F(JobHistoryToolTest, ShowAndListGiveWhenWhereAndHowLongAndListFiltersByState) {
  ASSERT_EQ(Run({"job", "add", "SRV", "a.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV", "b.exe"}).exitCode, 0);
  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  uint32_t id = 0;
  // Takes job 1, the one added first, and leaves job 2 pending for the comparison further down.
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &self, &id), JBQ_OK);
  // Fixed times make the run time exact: 04:06.250 less 04:05.000 is 1250 ms.
  const JBQJobRun run = {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:06.250Z", nullptr, 0};
  ASSERT_EQ(JBQCompleteJobRun(h, id, &self, 0, &run), JBQ_OK);
  JBQCloseQueue(h);

  Output shown = Run({"job", "show", "1"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("\n  started:     2026-01-02T03:04:05.000Z\n  ended:       2026-01-02T03:04:06.250Z\n"
                           "  run time:    1250 ms\n  agent:       " +
                           Host() + " (pid " + std::to_string(getpid()) + ")\n"),
            std::string::npos)
      << shown.out;
  // The time of adding comes from the clock, so only the first digits of the year are compared.
  EXPECT_NE(shown.out.find("history:\n  added:       20"), std::string::npos) << shown.out;
  // "unknown" is for values that were not recorded. This job has all of them, and the pending job
  // below shows "-" for what has not happened yet.
  EXPECT_EQ(shown.out.find("unknown"), std::string::npos) << shown.out;
  // The pending job has come no further than its addition.
  Output pending = Run({"job", "show", "2"});
  EXPECT_NE(pending.out.find("  claimed:     -\n  started:     -\n  ended:       -\n  run time:    -\n  agent:       -\n"),
            std::string::npos)
      << pending.out;

  const json j = json::parse(Run({"job", "show", "1", "--json"}).out);
  EXPECT_EQ(j.at("started_at"), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(j.at("ended_at"), "2026-01-02T03:04:06.250Z");
  EXPECT_EQ(j.at("run_ms"), 1250);
  EXPECT_EQ(j.at("agent").at("host"), Host());
  EXPECT_EQ(j.at("agent").at("pid"), getpid());
  EXPECT_TRUE(j.at("claimed_at").is_string());
  EXPECT_TRUE(j.at("added_at").is_string());

  Output times = Run({"job", "list", "--times", "--state", "done"});
  ASSERT_EQ(times.exitCode, 0) << times.err;
  const std::vector<std::string> row = Row(times.out, "1");
  // The nine cells are those of the old database's line further down: id, state, return code, four
  // for times, server and command. Cell 4 is the start and cell 6 the run time in milliseconds.
  // The check must stop the test, since the next lines index into the row.
  ASSERT_EQ(row.size(), 9u) << times.out;
  EXPECT_EQ(row[4], "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(row[6], "1250");
  EXPECT_TRUE(Row(times.out, "2").empty()) << times.out;  // pending: not listed
  const json listed = json::parse(Run({"job", "list", "--json", "--state", "pending"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), 2);
  EXPECT_TRUE(listed.at(0).at("run_ms").is_null());
  // An unknown state is a usage error with exit 2, not an empty list, so a mistyped filter cannot
  // pass for "no such jobs".
  Output bad = Run({"job", "list", "--state", "finished"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("unknown state finished (pending, running, done or failed)"), std::string::npos) << bad.err;
}

TEST_F(JobHistoryToolTest, AnOldDatabaseReadsAsUnknownAndGainsTheColumnsWithTheFirstWrite) {
  ASSERT_EQ(Run({"job", "add", "SRV", "old.exe"}).exitCode, 0);
  // The jobs table as the queue made it before the history: no such columns.
  RawSql(db_, "ALTER TABLE jobs DROP COLUMN added_at; ALTER TABLE jobs DROP COLUMN started_at;"
              "ALTER TABLE jobs DROP COLUMN ended_at; UPDATE jobs SET state = 2, return_code = 0;");
  // Compared again after both reads, so neither show nor list may add the absent columns.
  const std::string before = DumpDatabase(db_);
  Output old = Run({"job", "show", "1"});  // a read: changes nothing
  ASSERT_EQ(old.exitCode, 0) << old.err;
  EXPECT_NE(old.out.find("  added:       unknown\n  claimed:     unknown\n  started:     unknown\n"
                         "  ended:       unknown\n  run time:    unknown\n  agent:       unknown\n"),
            std::string::npos)
      << old.out;
  Output listed = Run({"job", "list", "--times", "--no-header"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // The list prints "-" for a time it does not know, where show spells out "unknown".
  EXPECT_EQ(listed.out, "1  done  0  -  -  -  -  SRV  old.exe\n");
  EXPECT_EQ(DumpDatabase(db_), before);

  ASSERT_EQ(Run({"job", "add", "SRV", "new.exe"}).exitCode, 0);  // the first write adds them
  const json jobs = json::parse(Run({"job", "list", "--json"}).out);
  ASSERT_EQ(jobs.size(), 2u);
  // Adding the columns invents nothing for the old row: its time stays null, and only the job
  // added afterwards has one.
  EXPECT_TRUE(jobs.at(0).at("added_at").is_null());
  EXPECT_TRUE(jobs.at(1).at("added_at").is_string());
}

}  // namespace

namespace {

TEST_F(JobHistoryToolTest, ARunningJobIsRemovedOnlyWithForceWhichSaysWhatTheAgentFinds) {
  ASSERT_EQ(Run({"job", "add", "SRV", "a.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV", "b.exe"}).exitCode, 0);
  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  uint32_t id = 0;
  // Job 1 is now running in the name of this process. Closing the handle does not end the claim,
  // so the tool still finds the job held.
  ASSERT_EQ(JBQClaimNextJob(h, "SRV", &self, &id), JBQ_OK);
  JBQCloseQueue(h);
  const std::string agent = "the agent with pid " + std::to_string(getpid()) + " on " + Host();

  Output refused = Run({"job", "remove", "1"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("job 1 is running by " + agent + "; it is not removed (--force removes it all the same)"),
            std::string::npos)
      << refused.err;
  // Exit 0 proves that the job is still there; after the forced removal the same command gives 1,
  // for a job not found.
  EXPECT_EQ(Run({"job", "show", "1"}).exitCode, 0);  // still there
  EXPECT_EQ(Run({"job", "remove", "2"}).exitCode, 0);  // a pending job needs no force

  Output forced = Run({"job", "remove", "1", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  // Standard output holds just the result line, and the warning goes to standard error, so a
  // script that reads the output is not disturbed by it.
  EXPECT_EQ(forced.out, "removed job 1\n");
  EXPECT_NE(forced.err.find("job 1 was running by " + agent + ": when its program ends the agent finds the job gone"),
            std::string::npos)
      << forced.err;
  EXPECT_EQ(Run({"job", "show", "1"}).exitCode, 1);
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  // Completes with the identity that made the claim, so the job's absence is the reason for the
  // failure.
  EXPECT_EQ(JBQCompleteJob(h, 1, &self, 0), JBQ_E_NOJOB);  // what the agent finds
  JBQCloseQueue(h);
}

}  // namespace

namespace {

// How many rows a table holds.
int Rows(const std::string& path, const std::string& table) {
  // Opened read-only, so counting can neither change the database nor create one when the path is
  // wrong.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // SQL cannot bind a table name as a parameter, so it is joined into the text; the callers pass
  // fixed names.
  sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &s, nullptr);
  sqlite3_step(s);
  const int n = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

TEST_F(JobHistoryToolTest, PurgeRemovesOnlyEndedJobsPastTheDaysWithTheirLogsAndOutput) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Run({"job", "add", "SRV", "j.exe"}).exitCode, 0);
  // Jobs: 1 done 40 days ago, 2 failed 40 days ago, 3 done 10 days ago, 4 done with no end
  // recorded, 5 running and 6 pending, both added long ago.
  RawSql(db_,
         "UPDATE jobs SET added_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-50 days');"
         "UPDATE jobs SET state = 2, ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days') WHERE id = 1;"
         "UPDATE jobs SET state = 3, ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days') WHERE id = 2;"
         "UPDATE jobs SET state = 2, ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 days') WHERE id = 3;"
         "UPDATE jobs SET state = 2 WHERE id = 4; UPDATE jobs SET state = 1 WHERE id = 5;"
         "INSERT INTO exec_log (job_id, seq, kind, text, logged_at) VALUES (1, 1, 1, 'x', 'y'), (2, 1, 1, 'x', 'y');"
         "INSERT INTO job_output (job_id, stream, data, written) VALUES (1, 1, 'out', 3), (3, 1, 'out', 3);");
  // Asks the tool itself which jobs are left. The results are compared as vectors, so the order of
  // the list counts too.
  const auto ids = [&] {
    std::vector<int> present;
    for (const json& job : json::parse(Run({"job", "list", "--json"}).out)) present.push_back(job.at("id"));
    return present;
  };

  // The fixture's queue keeps cache items 14 days: fewer days need --force.
  Output refused = Run({"job", "purge", "--older-than", "13"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("13 days is below the queue's cache retention of 14 days"), std::string::npos)
      << refused.err;
  EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Run({"job", "purge"}).exitCode, 2);  // --older-than is required
  // Only states in which a job has ended can be purged, so pending is refused as a filter.
  EXPECT_EQ(Run({"job", "purge", "--older-than", "30", "--state", "pending"}).exitCode, 2);

  // Jobs 1 and 2 both ended 40 days ago; the state filter limits the purge to job 2, the failed
  // one.
  Output failedOnly = Run({"job", "purge", "--older-than", "30", "--state", "failed"});
  ASSERT_EQ(failedOnly.exitCode, 0) << failedOnly.err;
  // Only the start of the line is compared, because the cutoff time after it changes with each
  // run.
  EXPECT_EQ(failedOnly.out.rfind("purged 1 job that ended before ", 0), 0u) << failedOnly.out;
  EXPECT_EQ(ids(), (std::vector<int>{1, 3, 4, 5, 6}));

  // Job 1, ended 40 days ago, goes; job 3, ended 10 days ago, is inside the 14 days and stays.
  Output purged = Run({"job", "purge", "--older-than", "14"});  // the retention itself: allowed
  ASSERT_EQ(purged.exitCode, 0) << purged.err;
  EXPECT_EQ(purged.out.rfind("purged 1 job that ended before ", 0), 0u) << purged.out;
  EXPECT_EQ(ids(), (std::vector<int>{3, 4, 5, 6}));
  // The log rows belonged to jobs 1 and 2, both purged by now, so none may be left behind.
  EXPECT_EQ(Rows(db_, "exec_log"), 0);
  EXPECT_EQ(Rows(db_, "job_output"), 1);  // job 3's

  // With 0 days the cutoff is the present, so job 3 goes as well. Jobs 5 and 6 stay although they
  // were added 50 days ago: age is counted from the end, not from the adding.
  Output forced = Run({"job", "purge", "--older-than", "0", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(forced.out.rfind("purged 1 job that ended before ", 0), 0u) << forced.out;
  EXPECT_EQ(ids(), (std::vector<int>{4, 5, 6}));  // never a pending, running or end-unknown job
}

}  // namespace

// Tests of the queue library: opening real JBDB.DST files and refusing everything else,
// the QueueState fields, jobs and logs, and a second process writing while a queue is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jbq.h"
#include "jbq_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteFile;

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct Job {
  uint32_t id;
  uint16_t state;
  bool hasReturnCode;
  uint32_t returnCode;
  std::string server, command;
};

int CollectJob(const JBQJobInfo* info, void* context) {
  static_cast<std::vector<Job>*>(context)->push_back(
      {info->id, info->state, info->hasReturnCode != 0, info->returnCode, info->server,
       info->command});
  return 0;
}

struct Entry {
  uint32_t sequence, kind;
  std::string text;
};

int CollectEntry(const JBQLogEntry* e, void* context) {
  static_cast<std::vector<Entry>*>(context)->push_back(
      {e->sequence, e->kind, std::string(reinterpret_cast<const char*>(e->text), e->textLength)});
  return 0;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(path_, "MAIN QUEUE", 30), JBQ_OK);
    ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle_, 1), JBQ_OK);
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override { JBQCloseQueue(handle_); }

  std::vector<Job> Jobs() {
    std::vector<Job> jobs;
    EXPECT_EQ(JBQListJobs(handle_, nullptr, CollectJob, &jobs), JBQ_OK);
    return jobs;
  }
  std::vector<Entry> Log(uint32_t id) {
    std::vector<Entry> log;
    EXPECT_EQ(JBQReadLog(handle_, id, CollectEntry, &log), JBQ_OK);
    return log;
  }

  TempDir dir_;
  std::string path_ = dir_ / "JBDB.DST";
  JBQHANDLE handle_ = 0;
};

TEST_F(QueueTest, StateCarriesTheQueueOfTheDatabase) {
  QueueState* state = JBQStateFromHandle(handle_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(reinterpret_cast<JBQHANDLE>(state), handle_);
  EXPECT_STREQ(state->queueName, "MAIN QUEUE");
  // By value (unary +): the field sits at an odd offset.
  EXPECT_EQ(+state->cacheRetention, 30);
  state->cacheFlags = 1;
  EXPECT_EQ(JBQStateFromHandle(handle_)->cacheFlags, 1u);
  state->cacheFlags = 0;
  EXPECT_EQ(JBQStateFromHandle(handle_)->cacheFlags, 0u);
}

TEST_F(QueueTest, FindJobAnswersForJobsInTheQueueOnly) {
  uint32_t first = 0, second = 0;
  ASSERT_EQ(JBQAddJob(handle_, "SRV1", "setup.exe /q", &first), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle_, "SRV2", "patch.exe", &second), JBQ_OK);
  EXPECT_NE(first, second);
  EXPECT_NE(JBQFindJob(handle_, first, 0), 0u);
  EXPECT_NE(JBQFindJob(handle_, second, 0), 0u);
  EXPECT_EQ(JBQFindJob(handle_, second + 1, 0), 0u);
  EXPECT_EQ(JBQFindJob(handle_, 0, 0), 0u);
  ASSERT_EQ(JBQRemoveJob(handle_, first), JBQ_OK);
  EXPECT_EQ(JBQFindJob(handle_, first, 0), 0u);
  EXPECT_NE(JBQFindJob(handle_, second, 0), 0u);
}

TEST_F(QueueTest, NoStateForZeroClosedOrForeignHandles) {
  EXPECT_EQ(JBQStateFromHandle(0), nullptr);
  QueueState foreign{};
  foreign.magic = JBQ_STATE_MAGIC;
  EXPECT_EQ(JBQStateFromHandle(reinterpret_cast<JBQHANDLE>(&foreign)), nullptr);
  EXPECT_EQ(JBQFindJob(reinterpret_cast<JBQHANDLE>(&foreign), 1, 0), 0u);

  JBQHANDLE second = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &second, 1), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(second, "SRV", "cmd", &id), JBQ_OK);
  JBQCloseQueue(second);
  EXPECT_EQ(JBQStateFromHandle(second), nullptr);
  EXPECT_EQ(JBQFindJob(second, id, 0), 0u);
  EXPECT_EQ(JBQAddJob(second, "SRV", "cmd", &id), JBQ_E_HANDLE);
  JBQCloseQueue(second);  // a second close is harmless
  JBQCloseQueue(0);
  // The first handle is untouched by the other's life.
  EXPECT_NE(JBQFindJob(handle_, id, 0), 0u);
}

TEST_F(QueueTest, ModesOtherThanOneAndTwoAreRefused) {
  for (uint16_t mode : {0, 3, 0xFFFF}) {
    JBQHANDLE other = 123;
    EXPECT_EQ(JBQOpenQueueEx(path_.c_str(), &other, mode), JBQ_E_ARG) << mode;
    EXPECT_EQ(other, 0u) << mode;
  }
}

TEST_F(QueueTest, AnotherProcessAddsJobsWhileTheQueueIsOpen) {
  // A lookup before the child runs, so that a snapshot kept by the statement would show.
  EXPECT_EQ(JBQFindJob(handle_, 1, 0), 0u);
  const test_support::ProgramResult child = RunProgram(
      {DIST_TEST_DIR "/jbq_child_add", path_, "SRVX", "3"}, test_support::CurrentEnvironment());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  const std::string& out = child.out;
  std::vector<uint32_t> ids;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    ids.push_back(static_cast<uint32_t>(std::stoul(out.substr(pos, end - pos))));
    pos = end + 1;
  }
  ASSERT_EQ(ids.size(), 3u);
  for (uint32_t id : ids) EXPECT_NE(JBQFindJob(handle_, id, 0), 0u) << id;
  EXPECT_EQ(Jobs().size(), 3u);
}

TEST_F(QueueTest, JobsCarryServerCommandStateAndReturnCode) {
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(handle_, "SRV1", "run \"x\" \xE9t\xE9", &id), JBQ_OK);
  std::vector<Job> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].server, "SRV1");
  EXPECT_EQ(jobs[0].command, "run \"x\" \xE9t\xE9");
  EXPECT_EQ(jobs[0].state, JBQ_STATE_PENDING);
  EXPECT_FALSE(jobs[0].hasReturnCode);

  ASSERT_EQ(JBQSetJobState(handle_, id, JBQ_STATE_DONE), JBQ_OK);
  ASSERT_EQ(JBQSetJobReturnCode(handle_, id, 0xFFFFFFFFu), JBQ_OK);
  std::vector<Job> shown;
  ASSERT_EQ(JBQGetJob(handle_, id, CollectJob, &shown), JBQ_OK);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].state, JBQ_STATE_DONE);
  EXPECT_TRUE(shown[0].hasReturnCode);
  EXPECT_EQ(shown[0].returnCode, 0xFFFFFFFFu);

  EXPECT_EQ(JBQSetJobState(handle_, id, 4), JBQ_E_ARG);
  EXPECT_EQ(JBQSetJobState(handle_, id + 1, JBQ_STATE_DONE), JBQ_E_NOJOB);
  EXPECT_EQ(JBQSetJobReturnCode(handle_, id + 1, 1), JBQ_E_NOJOB);
  EXPECT_EQ(JBQGetJob(handle_, id + 1, CollectJob, &shown), JBQ_E_NOJOB);
  EXPECT_EQ(JBQRemoveJob(handle_, id + 1), JBQ_E_NOJOB);
}

TEST_F(QueueTest, ListFiltersByServer) {
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(JBQAddJob(handle_, "A", "one", &a), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle_, "B", "two", &b), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle_, "A", "three", &c), JBQ_OK);
  std::vector<Job> jobs;
  ASSERT_EQ(JBQListJobs(handle_, "A", CollectJob, &jobs), JBQ_OK);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, a);
  EXPECT_EQ(jobs[1].id, c);
}

// Server names in 8-bit code pages come back byte for byte, and only ASCII letters
// match without regard to case: a non-ASCII byte matches itself alone, also where a
// code page pairs it with another as upper and lower case (CP1252 \xC9 and \xE9).
TEST_F(QueueTest, CodePageServerNamesKeepTheirBytesAndFoldOnlyAsciiLetters) {
  struct Case {
    const char* what;
    std::string added, asked;
    bool same;
  } cases[] = {
      {"CP1252, ASCII letters in other case", "Serveur\xC9t\xE9", "SERVEUR\xC9T\xE9", true},
      {"CP1252, the accented letter in other case", "Serveur\xC9t\xE9", "serveur\xE9t\xE9", false},
      {"CP932 katakana, as written", "\x83\x54\x81\x5B\x83\x6F-01", "\x83\x54\x81\x5B\x83\x6F-01", true},
      {"CP932 katakana, another katakana", "\x83\x54\x81\x5B\x83\x6F-01", "\x83\x54\x81\x5B\x83\x70-01", false},
      // A second byte in the ASCII letter range folds like a letter, in both stores.
      {"CP932 second bytes in the letter range", "\x83\x41srv", "\x83\x61SRV", true},
      {"UTF-8", "s\xC3\xA9rveur", "S\xC3\xA9RVEUR", true},
  };
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = 0, claimed = 0;
    ASSERT_EQ(JBQAddJob(handle_, c.added.c_str(), "c", &id), JBQ_OK);
    std::vector<Job> listed;
    ASSERT_EQ(JBQListJobs(handle_, c.asked.c_str(), CollectJob, &listed), JBQ_OK);
    ASSERT_EQ(listed.size(), c.same ? 1u : 0u);
    if (c.same) {
      EXPECT_EQ(listed[0].server, c.added);
    }
    EXPECT_EQ(JBQClaimNextJob(handle_, c.asked.c_str(), &self, &claimed), c.same ? JBQ_OK : JBQ_E_NOJOB);
    if (c.same) {
      EXPECT_EQ(claimed, id);
      ASSERT_EQ(JBQCompleteJob(handle_, id, &self, 0), JBQ_OK);
    }
    ASSERT_EQ(JBQRemoveJob(handle_, id), JBQ_OK);
  }
}

TEST_F(QueueTest, RemovedJobIdsAreNeverGivenAgain) {
  uint32_t first = 0, again = 0;
  ASSERT_EQ(JBQAddJob(handle_, "S", "c", &first), JBQ_OK);
  ASSERT_EQ(JBQRemoveJob(handle_, first), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle_, "S", "c", &again), JBQ_OK);
  EXPECT_GT(again, first);
}

TEST_F(QueueTest, BadJobsAreRefusedAndNothingIsWritten) {
  const std::string longest(JBQ_MAX_SERVER_NAME, 's');
  struct Case {
    const char* server;
    const char* command;
  } cases[] = {
      {nullptr, "cmd"}, {"", "cmd"},        {"S", ""},           {"S", nullptr},
      {"a\"b", "cmd"},  {"line\nbreak", "c"}, {"tab\there", "c"},
      // A command is one line: no control character, not only blanks.
      {"S", "   "},      {"S", "setup.exe\nforged row"}, {"S", "a\x1b[2Jb"}, {"S", "del\x7f"},
  };
  std::string tooLong = longest + "s";
  uint32_t id = 0;
  for (const Case& c : cases)
    EXPECT_EQ(JBQAddJob(handle_, c.server, c.command, &id), JBQ_E_ARG)
        << (c.server ? c.server : "(null)");
  EXPECT_EQ(JBQAddJob(handle_, tooLong.c_str(), "cmd", &id), JBQ_E_ARG);
  EXPECT_TRUE(Jobs().empty());
  ASSERT_EQ(JBQAddJob(handle_, longest.c_str(), "cmd", &id), JBQ_OK);
  EXPECT_EQ(Jobs().at(0).server, longest);
  // What the checks export is what JBQAddJob applies.
  EXPECT_EQ(JBQIsValidJobCommand(" setup.exe /quiet "), 1);
  EXPECT_EQ(JBQIsValidJobCommand("a\tb"), 0);
  EXPECT_EQ(JBQIsValidQueueName(std::string(JBQ_MAX_QUEUE_NAME, 'q').c_str()), 1);
  EXPECT_EQ(JBQIsValidQueueName(std::string(JBQ_MAX_QUEUE_NAME + 1, 'q').c_str()), 0);
  EXPECT_EQ(JBQIsValidQueueName(""), 0);
}

TEST_F(QueueTest, LogKeepsKindAndBytesInOrder) {
  uint32_t id = 0, other = 0;
  ASSERT_EQ(JBQAddJob(handle_, "S", "c", &id), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle_, "S", "c", &other), JBQ_OK);
  const std::string odd = "quote \" apostrophe ' \xC4\xD6\xFC\x80\xFF; DROP TABLE jobs; --";
  ASSERT_EQ(JBQAddLogEntry(handle_, id, 3, odd.c_str()), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle_, other, 1, "other job"), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle_, id, 255, ""), JBQ_OK);
  std::vector<Entry> log = Log(id);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sequence, 1u);
  EXPECT_EQ(log[0].kind, 3u);
  EXPECT_EQ(log[0].text, odd);
  EXPECT_EQ(log[1].sequence, 2u);
  EXPECT_EQ(log[1].kind, 255u);
  EXPECT_EQ(log[1].text, "");
  EXPECT_EQ(JBQAddLogEntry(handle_, other + 1, 1, "x"), JBQ_E_NOJOB);
  std::vector<Entry> none;
  EXPECT_EQ(JBQReadLog(handle_, other + 1, CollectEntry, &none), JBQ_E_NOJOB);

  // Removing a job removes its log: a new job never inherits entries.
  ASSERT_EQ(JBQRemoveJob(handle_, id), JBQ_OK);
  if (jbq_tests::OnServer()) {
    EXPECT_EQ(jbq_tests::Sql(jbq_tests::LocatorConnection(path_),
                             "SELECT count(*) FROM jbdb.exec_log WHERE job_id = " + std::to_string(id) + ";"),
              "0");
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM exec_log WHERE job_id = ?1", -1,
                               &count, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(count, 1, id);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

TEST_F(QueueTest, TheDatabaseIsInWalMode) {
  if (jbq_tests::OnServer()) GTEST_SKIP() << "a property of the SQLite file";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  sqlite3_close(db);
}

// --- Files that are not a queue --------------------------------------------------------

void MakeForeignSqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(QueueOpen, FilesThatAreNoQueueAreRefusedAndLeftAlone) {
  TempDir dir;
  std::string random;
  for (int i = 0; i < 4096; ++i) random.push_back(static_cast<char>((i * 7919 + 13) % 251));
  WriteFile(dir / "random.dst", random);
  WriteFile(dir / "empty.dst", "");
  MakeForeignSqlite(dir / "other.dst", "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('a');");
  // The right header numbers alone do not make a queue: the tables must be there.
  MakeForeignSqlite(dir / "header.dst",
                    "PRAGMA application_id = 1245856834; PRAGMA user_version = 1;");
  MakeForeignSqlite(dir / "version.dst",
                    "PRAGMA application_id = 1245856834; PRAGMA user_version = 2;");
  ASSERT_TRUE(fs::create_directory(dir / "adirectory.dst"));

  struct Case {
    const char* name;
    uint16_t status;
  } cases[] = {
      {"missing.dst", JBQ_E_NOFILE}, {"random.dst", JBQ_E_NOTDB}, {"empty.dst", JBQ_E_NOTDB},
      {"other.dst", JBQ_E_NOTDB},    {"header.dst", JBQ_E_NOTDB}, {"version.dst", JBQ_E_NOTDB},
      {"adirectory.dst", JBQ_E_NOTDB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const std::set<std::string> before = Listing(dir.path());
    const std::string bytes = fs::is_regular_file(path) ? ReadFile(path) : "";
    JBQHANDLE handle = 77;
    EXPECT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), c.status);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(Listing(dir.path()), before);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
}

TEST(QueueCreate, RefusesExistingFilesAndBadQueues) {
  TempDir dir;
  const std::string existing = dir / "JBDB.DST";
  WriteFile(existing, "keep me");
  EXPECT_EQ(JBQCreateDatabase(existing.c_str(), "Q", 1), JBQ_E_EXISTS);
  EXPECT_EQ(ReadFile(existing), "keep me");

  const std::string fresh = dir / "NEW.DST";
  const std::string longest(JBQ_MAX_QUEUE_NAME, 'q');
  const std::string tooLong = longest + "q";
  struct Case {
    const char* name;
    uint32_t retention;
  } cases[] = {{"", 1}, {nullptr, 1}, {tooLong.c_str(), 1}, {"Q\n", 1}, {"Q", 65536}};
  for (const Case& c : cases) {
    EXPECT_EQ(JBQCreateDatabase(fresh.c_str(), c.name, c.retention), JBQ_E_ARG);
    EXPECT_FALSE(fs::exists(fresh));
  }
  EXPECT_EQ(JBQCreateDatabase((dir / "nodir/JBDB.DST").c_str(), "Q", 1), JBQ_E_NOFILE);

  ASSERT_EQ(JBQCreateDatabase(fresh.c_str(), longest.c_str(), 65535), JBQ_OK);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(fresh.c_str(), &handle, 1), JBQ_OK);
  EXPECT_EQ(JBQStateFromHandle(handle)->queueName, longest);
  // By value (unary +): the field sits at an odd offset.
  EXPECT_EQ(+JBQStateFromHandle(handle)->cacheRetention, 65535);
  JBQCloseQueue(handle);
}

// --- The job named by the environment --------------------------------------------------

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(path_, "Q", 7), JBQ_OK);
    JBQHANDLE handle = 0;
    ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, 1), JBQ_OK);
    ASSERT_EQ(JBQAddJob(handle, "S", "c", &id_), JBQ_OK);
    JBQCloseQueue(handle);
  }
  void TearDown() override {
    ::unsetenv(JBQ_ENV_JOB_ID);
    ::unsetenv(JBQ_ENV_JOB_DB);
  }
  TempDir dir_;
  std::string path_ = dir_ / "JBDB.DST";
  uint32_t id_ = 0;
};

TEST_F(EnvironmentTest, MalformedJobIdsNameNoJob) {
  ::setenv(JBQ_ENV_JOB_DB, path_.c_str(), 1);
  for (const char* text : {"", "0", "abc", "12x", " 1", "+1", "-1", "4294967296",
                           "99999999999"}) {
    ::setenv(JBQ_ENV_JOB_ID, text, 1);
    uint32_t id = 0;
    char db[256];
    EXPECT_EQ(JBQCurrentJob(&id, db, sizeof db), JBQ_E_NOENV) << text;
    EXPECT_EQ(JBQSetExecuteReturnCode(5), JBQ_E_NOENV) << text;
  }
  ::setenv(JBQ_ENV_JOB_ID, "4294967295", 1);
  uint32_t id = 0;
  char db[512];
  ASSERT_EQ(JBQCurrentJob(&id, db, sizeof db), JBQ_OK);
  EXPECT_EQ(id, 4294967295u);
  EXPECT_EQ(db, path_);
  char small[4];
  EXPECT_EQ(JBQCurrentJob(&id, small, sizeof small), JBQ_E_NOENV);
}

TEST_F(EnvironmentTest, ReturnCodeAndLogLandOnTheNamedJob) {
  ::setenv(JBQ_ENV_JOB_ID, std::to_string(id_).c_str(), 1);
  ::setenv(JBQ_ENV_JOB_DB, path_.c_str(), 1);
  ASSERT_EQ(JBQSetExecuteReturnCode(42), JBQ_OK);
  ASSERT_EQ(JBQAddExecuteLog(2, "done"), JBQ_OK);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, 1), JBQ_OK);
  std::vector<Job> jobs;
  ASSERT_EQ(JBQGetJob(handle, id_, CollectJob, &jobs), JBQ_OK);
  EXPECT_EQ(jobs.at(0).returnCode, 42u);
  std::vector<Entry> log;
  ASSERT_EQ(JBQReadLog(handle, id_, CollectEntry, &log), JBQ_OK);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "done");
  JBQCloseQueue(handle);

  ::setenv(JBQ_ENV_JOB_ID, std::to_string(id_ + 1).c_str(), 1);
  EXPECT_EQ(JBQSetExecuteReturnCode(1), JBQ_E_NOJOB);
  EXPECT_EQ(JBQAddExecuteLog(1, "x"), JBQ_E_NOJOB);
  ::setenv(JBQ_ENV_JOB_DB, (dir_ / "missing.dst").c_str(), 1);
  EXPECT_EQ(JBQSetExecuteReturnCode(1), JBQ_E_NOFILE);
  EXPECT_FALSE(fs::exists(dir_ / "missing.dst"));
  ::unsetenv(JBQ_ENV_JOB_DB);
  EXPECT_EQ(JBQAddExecuteLog(1, "x"), JBQ_E_NOENV);
}

}  // namespace

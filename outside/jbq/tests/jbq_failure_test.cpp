// Tests of the queue library's failures: a damaged database is no answer to "is the job
// there", and permission, disk and lock problems are reported as what they are, never
// as "not a distribution database".
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jbq.h"
#include "jbq_tests.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ProgramResult;
using test_support::RunProgram;
using test_support::TempDir;
using jbq_tests::ProbeStatus;
using jbq_tests::UnprivilegedRunner;

// Reads through a connection of its own, not the queue library, so the result checks what the
// library left in the file. The answer is the first column of the first row; a statement that
// cannot be prepared or gives no row yields -1, which no count equals.
int64_t QueryInt(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    value = sqlite3_column_int64(s, 0);
  // The statement must go before the connection: sqlite3_close refuses with SQLITE_BUSY while one
  // is unfinalized, and the file would stay open. Finalizing a null statement does nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

// Opens and closes a queue of its own, so no connection stays behind to keep the log from being
// folded into the file. The checks are EXPECT because a fatal ASSERT cannot be used in a function
// that returns a value.
uint32_t AddJob(const std::string& path, const char* server) {
  JBQHANDLE handle = 0;
  EXPECT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  uint32_t id = 0;
  EXPECT_EQ(JBQAddJob(handle, server, "cmd", &id), JBQ_OK);
  JBQCloseQueue(handle);
  return id;
}

// --- Damage is not absence ---------------------------------------------------------------

TEST(QueueLookup, ADamagedPageIsAFailureNotAJobThatIsGone) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  const uint32_t job = AddJob(path, "SRV");

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  struct Case {
    uint32_t id;
    uint32_t found;
  } intact[] = {{job, 1}, {job + 1, 0}, {0, 0}};
  for (const Case& c : intact) {
    // Starts at a value that is neither answer, so a lookup that succeeds without writing its
    // result is caught. An absent id, such as job + 1 or 0, is still JBQ_OK, with 0 found.
    uint32_t found = 7;
    EXPECT_EQ(JBQLookupJob(handle, c.id, &found), JBQ_OK) << c.id;
    EXPECT_EQ(found, c.found) << c.id;
  }
  JBQCloseQueue(handle);

  // The last close wrote the log back into the file: overwrite the page that holds the
  // jobs table, and nothing else.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  const int64_t page = QueryInt(path, "SELECT rootpage FROM sqlite_master WHERE name = 'jobs'");
  const int64_t pageSize = QueryInt(path, "PRAGMA page_size");
  // Page 1 carries the file header and the schema; overwriting it would make the open fail instead
  // of the lookup. This also stops on QueryInt's -1.
  ASSERT_GT(page, 1);
  FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  // SQLite numbers pages from 1: with 4096-byte pages, page 3 starts at byte 8192.
  ASSERT_EQ(std::fseek(file, static_cast<long>((page - 1) * pageSize), SEEK_SET), 0);
  // The first byte of a b-tree page gives its type, and 0xA5 is none of the valid ones, so SQLite
  // reports corruption as soon as it reads the page.
  const std::string garbage(static_cast<size_t>(pageSize), '\xA5');
  ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
  std::fclose(file);

  // The queue still opens (its own page is whole), but no lookup is an answer.
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  // The job that was there and the id that never was must now fail alike, with the 7 overwritten
  // by 0.
  for (uint32_t id : {job, job + 1}) {
    uint32_t found = 7;
    EXPECT_EQ(JBQLookupJob(handle, id, &found), JBQ_E_FAILED) << id;
    EXPECT_EQ(found, 0u) << id;
  }
  JBQCloseQueue(handle);
}

// --- Permissions -------------------------------------------------------------------------

TEST(QueueAccess, PermissionProblemsAreReportedAsAccessNeverAsNotADatabase) {
  std::string whyNot;
  const std::vector<std::string> runner = UnprivilegedRunner(&whyNot);
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other user must reach the cases

  struct Case {
    const char* what;
    mode_t directoryMode;
    mode_t fileMode;
    const char* op;
    int status;
  } cases[] = {
      // A writable case first: the runner itself works.
      {"readable and writable", 0777, 0666, "add", JBQ_OK},
      {"file without read permission", 0777, 0000, "open", JBQ_E_ACCESS},
      {"write-protected file: opens, refuses the write", 0777, 0444, "add", JBQ_E_ACCESS},
      {"read-only directory (no room for the WAL index)", 0555, 0666, "open", JBQ_E_ACCESS},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = dir / ("case" + std::to_string(index++));
    ASSERT_TRUE(fs::create_directory(sub));
    const std::string path = sub + "/JBDB.DST";
    ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
    // The modes are narrowed only after the database exists, since creating it needs a writable
    // directory.
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.directoryMode), 0);

    std::vector<std::string> argv = runner;
    argv.insert(argv.end(), {DIST_TEST_DIR "/jbq_probe", path, c.op});
    const ProgramResult r = RunProgram(argv, test_support::CurrentEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ProbeStatus(r), c.status) << r.out << r.err;

    // Opened up again so that this process, which may not be root either, can read the file and
    // make the WAL index beside it for the count below.
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Just the case that reports JBQ_OK may have added its job; a refused open or write must leave
    // the table empty.
    const int64_t jobs = c.status == JBQ_OK ? 1 : 0;
    EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM jobs"), jobs);
  }
}

// --- A full disk -------------------------------------------------------------------------

TEST(QueueDisk, AWriteThatFindsNoRoomIsAnIoFailureAndLeavesTheDatabaseWhole) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  ASSERT_EQ(AddJob(path, "S"), 1u);
  // The file itself must fit under the probe's limit of 65536 bytes, so that the entry, at 262144
  // bytes four times as large, is what runs into it.
  ASSERT_LT(fs::file_size(path), 65536u);

  // The limit leaves room for the WAL index but not for a 256 KiB entry in the WAL.
  const ProgramResult r = RunProgram(
      {DIST_TEST_DIR "/jbq_probe", "--fsize", "65536", path, "log-big"},
      test_support::CurrentEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ProbeStatus(r), JBQ_E_IO) << r.out << r.err;

  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM exec_log"), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  // A sound database gives a single row, "ok"; otherwise the rows describe the problems, so the
  // first row decides.
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// --- Locks -------------------------------------------------------------------------------

// Sets the busy timeout for one test and puts the default back.
class BusyTimeout {
 public:
  explicit BusyTimeout(uint32_t ms) { JBQSetBusyTimeout(ms); }
  // Runs on an early return from a failed ASSERT too, so a test's short or long timeout does not
  // carry over to the next one.
  ~BusyTimeout() { JBQSetBusyTimeout(JBQ_DEFAULT_BUSY_TIMEOUT_MS); }
};

// Another program's connection, holding a lock from `sql` until it goes.
class LockHolder {
 public:
  // The SQL must begin a transaction and not end it: the lock lasts as long as that transaction
  // stays open.
  LockHolder(const std::string& path, const char* sql) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~LockHolder() { Release(); }
  // May be called early and again by the destructor; the null pointer makes the second call do
  // nothing. The rollback drops the holder's own row, so the tests' counts never include it.
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  // The cast cuts off fractions: 299.9 ms counts as 299, one reason why the lower bounds below
  // leave a margin.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(QueueBusy, ALockHeldPastTheTimeoutIsBusyAndReadersAreNotHeldUp) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  const uint32_t job = AddJob(path, "S");
  BusyTimeout timeout(300);

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);
  {
    // BEGIN IMMEDIATE takes the write lock at once. The inner block ends the lock before the next
    // holder needs the database.
    LockHolder writer(path, "BEGIN IMMEDIATE; INSERT INTO jobs (server, command, state) VALUES ('X', 'c', 0);");
    const Clock::time_point start = Clock::now();
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(handle, "S", "cmd", &id), JBQ_E_BUSY);
    EXPECT_EQ(JBQAddLogEntry(handle, job, 1, "x"), JBQ_E_BUSY);
    const int64_t waited = MsSince(start);
    // With two refused calls the bound is 2 * 300 - 20 = 580 ms; a single wait shared by both
    // would fall short of it.
    EXPECT_GE(waited, 2 * 300 - 20);  // each call waited its whole timeout
    EXPECT_LT(waited, 20000);
    // Readers of a WAL database are not held up by a writer.
    uint32_t found = 0;
    EXPECT_EQ(JBQLookupJob(handle, job, &found), JBQ_OK);
    EXPECT_EQ(found, 1u);
  }
  // Must come before the exclusive holder: an open WAL connection keeps a shared lock on the file,
  // and the holder could not get its exclusive one.
  JBQCloseQueue(handle);

  {
    // A program that keeps the database to itself holds up even the open.
    LockHolder exclusive(path, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                               "INSERT INTO jobs (server, command, state) VALUES ('X', 'c', 0);");
    EXPECT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_E_BUSY);
    // The failed open must leave 0 here, not the value of the queue closed above.
    EXPECT_EQ(handle, 0u);
  }
  // The one job is AddJob's: both holders' rows were rolled back, and the refused add and log
  // entry left nothing.
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM exec_log"), 0);
}

TEST(QueueBusy, AWriterWaitsForALockThatIsReleasedWithinTheTimeout) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  // Far longer than the 300 ms hold, so a slow machine does not turn the wait into JBQ_E_BUSY.
  BusyTimeout timeout(20000);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, 1), JBQ_OK);

  LockHolder writer(path, "BEGIN IMMEDIATE; INSERT INTO jobs (server, command, state) VALUES ('X', 'c', 0);");
  // Taken before the thread starts, so its whole sleep falls inside the measured time.
  const Clock::time_point start = Clock::now();
  // The other program keeps its lock for 300 ms, then gives it up.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Release();
  });
  uint32_t id = 0;
  EXPECT_EQ(JBQAddJob(handle, "S", "cmd", &id), JBQ_OK);
  EXPECT_GE(MsSince(start), 290);
  // Needed before the thread object and the writer it refers to go out of scope; destroying a
  // joinable thread ends the program. For the same reason the checks since its start are EXPECT:
  // an ASSERT would return past the join.
  release.join();
  JBQCloseQueue(handle);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM jobs WHERE server = 'S'"), 1);
}

TEST(QueueStatusText, EveryStatusHasItsOwnText) {
  const uint16_t statuses[] = {JBQ_OK,       JBQ_E_NOFILE, JBQ_E_NOTDB,  JBQ_E_NOJOB,
                               JBQ_E_ARG,    JBQ_E_NOENV,  JBQ_E_EXISTS, JBQ_E_HANDLE,
                               JBQ_E_ACCESS, JBQ_E_BUSY,   JBQ_E_IO,     JBQ_E_CLAIM,
                               JBQ_E_DAMAGED, JBQ_E_FAILED};
  std::vector<std::string> texts;
  // Copied into strings, so the comparisons below are of contents, not of pointers.
  for (uint16_t status : statuses) texts.push_back(JBQStatusText(status));
  // 1000 stands for a status outside the list; a listed status that gives the same text has none
  // of its own. A new status is covered only once it is added to the list above.
  const std::string unknown = JBQStatusText(1000);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_NE(texts[i], unknown) << statuses[i];
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]) << statuses[i];
  }
}

}  // namespace

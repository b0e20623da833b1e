// Tests of what the prune of a job cache relies on: the set of present job ids gives the
// lookups' answers for every id, in both of its forms, and the check of the job table
// finds damage in the table's indexes as well as in the table, and only there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "jbq.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : sql.c_str());
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string MakeDatabase(const TempDir& dir) {
  const std::string path = dir / "JBDB.DST";
  EXPECT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  return path;
}

// `count` jobs with ids 1..count, in one transaction.
void AddJobs(const std::string& path, int count) {
  Exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(count) +
                 ") INSERT INTO jobs (id, server, command, state) SELECT i, 'SERVER-' || i, "
                 "'setup.exe /package:' || i, 2 FROM n;");
}

// Overwrites the first page of the named b-tree (table or index) that holds rows, as
// SQLite's dbstat table names it, with 0xFF bytes; the log folded into the file first.
void DamageFirstLeafOf(const std::string& path, const char* name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM "
                               "dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno;",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << "no page of " << name;
  const long page = sqlite3_column_int(st, 0), size = sqlite3_column_int(st, 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::vector<char> bytes(size_t(size), char(0xFF));
  ASSERT_EQ(std::fseek(f, (page - 1) * size, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// --- The set of present job ids ---------------------------------------------------------

struct IdCase {
  const char* name;
  std::string fill;           // SQL run on the new database
  std::vector<uint32_t> ask;  // ids asked about beside 0..3000
  size_t count;               // jobs in the queue
};

TEST(QueueJobIds, TheSetAnswersAsALookupForEveryId) {
  const IdCase cases[] = {
      {"no job at all", "", {1, 4294967295u}, 0},
      // Ids close together, as never-reused ids are: one bit per id of their range.
      {"ids 1..2500 with holes",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
       "INSERT INTO jobs (id, server, command, state) SELECT i, 'S', 'c', 0 FROM n; "
       "DELETE FROM jobs WHERE id % 7 = 0 OR id = 1 OR id = 2500;",
       {2499, 2501},
       2500 - 357 - 2},
      // Ids far apart: a sorted array.
      {"ids far apart, up to the largest",
       "INSERT INTO jobs (id, server, command, state) VALUES (5, 'S', 'c', 0), "
       "(1000000, 'S', 'c', 0), (4294967294, 'S', 'c', 0), (4294967295, 'S', 'c', 0);",
       {999999, 1000000, 1000001, 4294967293u, 4294967294u, 4294967295u},
       4},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = MakeDatabase(dir);
    if (!c.fill.empty()) Exec(path, c.fill);
    for (uint16_t mode : {JBQ_OPEN_MODE, JBQ_OPEN_MODE_READ}) {
      SCOPED_TRACE(mode);
      JBQHANDLE handle = 0;
      ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, mode), JBQ_OK);
      JBQJobIds* ids = nullptr;
      ASSERT_EQ(JBQReadJobIds(handle, 0, &ids), JBQ_OK);
      std::vector<uint32_t> ask = c.ask;
      for (uint32_t id = 0; id <= 3000; ++id) ask.push_back(id);
      size_t differ = 0;
      for (uint32_t id : ask) {
        uint32_t found = 7;
        ASSERT_EQ(JBQLookupJob(handle, id, &found), JBQ_OK);
        if ((JBQHasJobId(ids, id) != 0) != (found != 0)) ++differ;
      }
      EXPECT_EQ(differ, 0u);
      EXPECT_EQ(JBQJobIdCount(ids), c.count);
      JBQFreeJobIds(ids);
      JBQCloseQueue(handle);
    }
  }
}

// A caller that will ask about few ids gets no set where reading every id would cost
// more than its lookups: 32 ids of the jobs' span per id asked about, at most.
TEST(QueueJobIds, NoSetIsReadWhereTheLookupsAloneAreCheaper) {
  TempDir dir;
  const std::string path = MakeDatabase(dir);
  AddJobs(path, 2000);  // ids 1..2000: a span of 2,000 = 32 x 62.5
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  const struct {
    uint32_t asks;
    bool set;
  } cases[] = {{0, true}, {63, true}, {62, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asks);
    JBQJobIds* ids = reinterpret_cast<JBQJobIds*>(8);
    ASSERT_EQ(JBQReadJobIds(handle, c.asks, &ids), JBQ_OK);
    EXPECT_EQ(ids != nullptr, c.set);
    EXPECT_EQ(JBQHasJobId(ids, 1000), c.set ? 1 : 0);
    JBQFreeJobIds(ids);
  }
  JBQCloseQueue(handle);
}

TEST(QueueJobIds, BadArgumentsAndClosedHandlesAreRefused) {
  JBQJobIds* ids = reinterpret_cast<JBQJobIds*>(8);
  EXPECT_EQ(JBQReadJobIds(0, 0, &ids), JBQ_E_HANDLE);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(JBQReadJobIds(0, 0, nullptr), JBQ_E_ARG);
  EXPECT_EQ(JBQHasJobId(nullptr, 1), 0);
  EXPECT_EQ(JBQJobIdCount(nullptr), 0u);
  JBQFreeJobIds(nullptr);
  char finding[8] = "x";
  EXPECT_EQ(JBQCheckJobTable(0, finding, sizeof finding), JBQ_E_HANDLE);
  EXPECT_STREQ(finding, "");
}

// --- The check of the job table ---------------------------------------------------------

TEST(QueueJobTableCheck, ASoundTableIsSound) {
  TempDir dir;
  const std::string path = MakeDatabase(dir);
  AddJobs(path, 2000);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  char finding[64] = "x";
  EXPECT_EQ(JBQCheckJobTable(handle, finding, sizeof finding), JBQ_OK);
  EXPECT_STREQ(finding, "");
  EXPECT_EQ(JBQCheckJobTable(handle, nullptr, 0), JBQ_OK);
  JBQCloseQueue(handle);
}

// The check leaves the CHECK constraints out while it runs; the handle's connection
// enforces them again afterwards, whatever the check found.
TEST(QueueJobTableCheck, TheValueConstraintsHoldAgainAfterTheCheck) {
  TempDir dir;
  const std::string path = MakeDatabase(dir);
  AddJobs(path, 10);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQCheckJobTable(handle, nullptr, 0), JBQ_OK);
  sqlite3* db = JBQStateFromHandle(handle)->db;
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO jobs (server, command, state) VALUES ('S', 'c', 9);", nullptr, nullptr,
                         nullptr),
            SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO jobs (id, server, command, state) VALUES (0, 'S', 'c', 0);", nullptr,
                         nullptr, nullptr),
            SQLITE_CONSTRAINT_CHECK);
  uint32_t found = 7;
  ASSERT_EQ(JBQLookupJob(handle, 10, &found), JBQ_OK);
  EXPECT_EQ(found, 1u) << "the lookup's statement works after the check";
  JBQCloseQueue(handle);
}

// Whatever indexes a schema gives the job table, the check covers them: a damaged index
// page is found, although no answer about a job passes through it.
TEST(QueueJobTableCheck, DamageInAnIndexOfTheJobTableIsFound) {
  TempDir dir;
  const std::string path = MakeDatabase(dir);
  AddJobs(path, 2000);
  Exec(path, "CREATE INDEX jobs_by_server ON jobs (server, state);");
  DamageFirstLeafOf(path, "jobs_by_server");
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t found = 0;
  ASSERT_EQ(JBQLookupJob(handle, 1, &found), JBQ_OK);
  EXPECT_EQ(found, 1u) << "the lookup reads the table, not the index";
  JBQJobIds* ids = nullptr;
  ASSERT_EQ(JBQReadJobIds(handle, 0, &ids), JBQ_OK) << "the set reads the table, not the index";
  EXPECT_EQ(JBQJobIdCount(ids), 2000u);
  JBQFreeJobIds(ids);

  char finding[200] = "";
  EXPECT_EQ(JBQCheckJobTable(handle, finding, sizeof finding), JBQ_E_DAMAGED);
  EXPECT_NE(std::strstr(finding, "Page "), nullptr) << finding;
  EXPECT_EQ(std::strchr(finding, '\n'), nullptr) << "one line: " << finding;
  // A finding longer than the room is cut to fit.
  char small[12] = "";
  EXPECT_EQ(JBQCheckJobTable(handle, small, sizeof small), JBQ_E_DAMAGED);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(std::strncmp(small, finding, sizeof small - 1), 0);
  JBQCloseQueue(handle);
}

// The check reads the job table and its indexes alone: damage elsewhere (here in the
// execution log, with its large entries) is not its finding, and costs it nothing.
TEST(QueueJobTableCheck, DamageOutsideTheJobTableIsNotItsFinding) {
  TempDir dir;
  const std::string path = MakeDatabase(dir);
  AddJobs(path, 200);
  Exec(path,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO exec_log (job_id, seq, kind, text, logged_at) SELECT i, 1, 1, "
       "zeroblob(20000), '2026-01-01T00:00:00.000Z' FROM n;");
  DamageFirstLeafOf(path, "exec_log");
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  char finding[64] = "x";
  EXPECT_EQ(JBQCheckJobTable(handle, finding, sizeof finding), JBQ_OK) << finding;
  JBQCloseQueue(handle);
  // The same damage is found by a check of the whole database: it is real.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STRNE(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

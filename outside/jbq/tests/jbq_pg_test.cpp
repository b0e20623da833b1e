// Tests of the queue on a PostgreSQL server that only that store has: the locator, the
// status of each way a server can fail, claimers and log writers at once against the
// server, the read-only role, and libpq left unloaded where no locator is opened. They
// run in the suite's server run (JBQ_TEST_STORE=postgresql) and are skipped in the
// SQLite run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jbq.h"
#include "jbq_store.h"
#include "pq.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using jbq_tests::Connection;
using jbq_tests::NewDatabase;
using jbq_tests::Server;
using jbq_tests::Session;
using jbq_tests::Sql;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteFile;

// Each test gets a database of its own with a queue in it and a locator at path_, so that locks,
// ended sessions and moved sequences stay within the test that causes them.
class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it must not
    // depend on anything set up below this line.
    if (!jbq_tests::OnServer()) GTEST_SKIP() << "runs in the suite's run on the PostgreSQL server";
    JBQ_REQUIRE_SERVER();
    database_ = NewDatabase();
    ASSERT_EQ(JBQCreateStoreDatabase(path_.c_str(), Connection(database_).c_str(), "Q", 7, 0), JBQ_OK);
  }
  // The busy timeout takes no handle and so outlasts the test that changes it. Restoring it here
  // covers tests that stop early at a failed assertion too.
  void TearDown() override { JBQSetBusyTimeout(JBQ_DEFAULT_BUSY_TIMEOUT_MS); }

  // Writes only the file and contacts no server, so a test can name a database or a host that does
  // not exist. The counter gives L1.DST, L2.DST and so on, which keeps several locators of one
  // test apart.
  std::string Locator(const std::string& connection) {
    const std::string path = dir_ / ("L" + std::to_string(++locators_) + ".DST");
    WriteFile(path, "TELVARO-STORE postgresql 1\n" + connection + "\n");
    return path;
  }
  // Closes whatever the open produced, so a row that opens against expectation does not leave a
  // connection behind for the next one.
  uint16_t OpenStatus(const std::string& path, uint16_t mode = JBQ_OPEN_MODE) {
    JBQHANDLE handle = 0;
    const uint16_t status = JBQOpenQueueEx(path.c_str(), &handle, mode);
    JBQCloseQueue(handle);
    return status;
  }

  TempDir dir_;
  std::string path_ = dir_ / "JBDB.DST";
  std::string database_;
  int locators_ = 0;
};

// The ids a list holds more than once, counted over all the lists: the check of every
// claim test, here and in its control.
size_t Doubles(const std::vector<std::vector<uint32_t>>& lists) {
  // Counts ids, not surplus claims: the lists {1, 2}, {2, 3}, {2} give id 2 a count of 3 and a
  // result of 1. An id repeated within one list counts as well.
  std::map<uint32_t, int> seen;
  for (const auto& list : lists)
    for (uint32_t id : list) ++seen[id];
  size_t doubles = 0;
  for (const auto& [id, times] : seen) doubles += times > 1 ? 1 : 0;
  return doubles;
}

// Parses one decimal id per line. "12\n15\n" gives 12 from position 0 and 15 from position 3, then
// stops at 6, the size. A last line without a newline is taken to the end, and empty text gives an
// empty list. A line that does not start with a number makes std::stoul throw.
std::vector<uint32_t> Ids(const std::string& lines) {
  std::vector<uint32_t> ids;
  for (size_t pos = 0; pos < lines.size();) {
    const size_t end = lines.find('\n', pos);
    ids.push_back(static_cast<uint32_t>(std::stoul(lines.substr(pos, end - pos))));
    pos = end == std::string::npos ? lines.size() : end + 1;
  }
  return ids;
}

// Every refused row but the last two kinds of malformed text is built around a connection string
// that works, so that the status comes from the one thing changed. Rereading the file after the
// open shows that opening never rewrites it.
TEST_F(PgStore, TheLocatorIsReadAsWrittenAndWhatCannotBeUsedIsRefused) {
  const std::string good = Connection(database_);
  struct Case {
    const char* what;
    std::string text;
    uint16_t status;
  } cases[] = {
      {"as JBQCreateStoreDatabase writes it", "TELVARO-STORE postgresql 1\n" + good + "\n", JBQ_OK},
      {"CRLF lines, no final newline", "TELVARO-STORE postgresql 1\r\n" + good, JBQ_OK},
      {"a URI", "TELVARO-STORE postgresql 1\npostgresql:///" + database_ + "?host=" + Server().dir +
                    "&user=jbqadmin&sslmode=disable\n",
       JBQ_OK},
      {"another version", "TELVARO-STORE postgresql 2\n" + good + "\n", JBQ_E_LOCATOR},
      {"another store", "TELVARO-STORE mysql 1\n" + good + "\n", JBQ_E_LOCATOR},
      {"no connection string", "TELVARO-STORE postgresql 1\n", JBQ_E_LOCATOR},
      {"a blank connection string", "TELVARO-STORE postgresql 1\n   \n", JBQ_E_LOCATOR},
      {"a password", "TELVARO-STORE postgresql 1\n" + good + " password=right-password\n", JBQ_E_LOCATOR},
      {"a password in a URI", "TELVARO-STORE postgresql 1\npostgresql://jbqadmin:secret@/" + database_ + "?host=" +
                                  Server().dir + "\n",
       JBQ_E_LOCATOR},
      {"a string libpq cannot read", "TELVARO-STORE postgresql 1\nhost='" + Server().dir + "\n", JBQ_E_LOCATOR},
      {"an unknown keyword", "TELVARO-STORE postgresql 1\n" + good + " colour=blue\n", JBQ_E_LOCATOR},
      // Not a locator at all: the SQLite store says what it is.
      {"other text", "TELVARO-STOR postgresql 1\n" + good + "\n", JBQ_E_NOTDB},
  };
  for (const Case& c : cases) {
    // c refers into the array, so &c - cases is the row's index and each row gets a file of its
    // own.
    const std::string path = dir_ / ("case" + std::to_string(&c - cases) + ".DST");
    WriteFile(path, c.text);
    EXPECT_EQ(OpenStatus(path), c.status) << c.what;
    EXPECT_EQ(test_support::ReadFile(path), c.text) << c.what << ": the file is left as it was";
  }
  // A password in the locator is one of several causes of this status, so its text has to name
  // that cause for a user to find it.
  EXPECT_NE(std::string(JBQStatusText(JBQ_E_LOCATOR)).find("password"), std::string::npos);
}

TEST_F(PgStore, CreateRefusesAnExistingLocatorOrSchemaAndAttachJoinsOnlyAQueue) {
  const std::string other = dir_ / "OTHER.DST";
  // Here only the file exists, as the database is new. The next call turns this round, with a free
  // path and a database that already holds the queue, so each of the two checks is proved alone.
  EXPECT_EQ(JBQCreateStoreDatabase(path_.c_str(), Connection(NewDatabase()).c_str(), "Q", 7, 0), JBQ_E_EXISTS);
  EXPECT_EQ(JBQCreateStoreDatabase(other.c_str(), Connection(database_).c_str(), "Q", 7, 0), JBQ_E_EXISTS);
  // A refused create must leave no file; otherwise the calls below would meet an existing path
  // instead of the condition they are meant to test.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(JBQCreateStoreDatabase(other.c_str(), Connection(NewDatabase()).c_str(), "Q", 7, JBQ_CREATE_ATTACH),
            JBQ_E_NOTDB);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(JBQCreateStoreDatabase(other.c_str(), (Connection(database_) + " password=x").c_str(), "Q", 7,
                                   JBQ_CREATE_ATTACH),
            JBQ_E_LOCATOR);
  // The path refused three times before now succeeds, which also shows that none of those refusals
  // left anything in the way.
  ASSERT_EQ(JBQCreateStoreDatabase(other.c_str(), Connection(database_).c_str(), "Q", 7, JBQ_CREATE_ATTACH), JBQ_OK);
  // Two locators, one queue: a job added through one is seen through the other.
  JBQHANDLE a = 0, b = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &a, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQOpenQueueEx(other.c_str(), &b, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(a, "S", "c", &id), JBQ_OK);
  EXPECT_EQ(JBQFindJob(b, id, 0), 1u);
  // EXPECT_EQ binds its arguments by reference, which a misaligned field does not allow; the unary
  // plus makes a temporary int to bind to.
  EXPECT_EQ(+JBQStateFromHandle(b)->cacheRetention, 7);  // by value: the field sits at an odd offset
  JBQCloseQueue(a);
  JBQCloseQueue(b);
}

TEST_F(PgStore, EachWayTheServerFailsHasItsStatusAndNeverReadsAsNotADatabase) {
  // The first three fields of the entry are wildcards for host, port and database; then come the
  // role and its password. libpq ignores a password file that group or others can access, so
  // without mode 0600 the row with the right password would fail as well.
  const std::string pgpass = dir_ / "pgpass";
  WriteFile(pgpass, "*:*:*:jbqpass:wrong-password\n");
  ::chmod(pgpass.c_str(), 0600);
  const std::string right = dir_ / "pgpass-right";
  WriteFile(right, "*:*:*:jbqpass:right-password\n");
  ::chmod(right.c_str(), 0600);
  const std::string empty = NewDatabase();
  std::string error;
  // This role does not own the schema. Without the grants the right password would connect but
  // could not read the queue, and its row could not end in JBQ_OK.
  Sql(Connection(database_), "GRANT USAGE ON SCHEMA jbdb TO jbqpass; GRANT SELECT ON ALL TABLES IN SCHEMA jbdb TO jbqpass;",
      &error);
  ASSERT_EQ(error, "");
  struct Case {
    const char* what;
    std::string connection;
    const char* passFile;
    uint16_t status;
  } cases[] = {
      {"no password given for a role that needs one", Connection(database_, "jbqpass"), nullptr, JBQ_E_ACCESS},
      {"a wrong password in the password file", Connection(database_, "jbqpass"), pgpass.c_str(), JBQ_E_ACCESS},
      {"the right password in the password file", Connection(database_, "jbqpass"), right.c_str(), JBQ_OK},
      {"a role that does not exist", Connection(database_, "nobody_here"), nullptr, JBQ_E_ACCESS},
      {"a database that does not exist", Connection("no_such_database"), nullptr, JBQ_E_NOFILE},
      {"no server at the address", "host=" + std::string(dir_ / "nothing") + " dbname=x sslmode=disable", nullptr,
       JBQ_E_IO},
      {"a database without the queue", Connection(empty), nullptr, JBQ_E_NOTDB},
  };
  for (const Case& c : cases) {
    // Set anew for each row, to a path without a file where no password is meant, so that neither
    // the row before nor the password file of the user running the tests can supply one.
    if (c.passFile != nullptr) ::setenv("PGPASSFILE", c.passFile, 1);
    else ::setenv("PGPASSFILE", (dir_ / "none").c_str(), 1);
    EXPECT_EQ(OpenStatus(Locator(c.connection)), c.status) << c.what;
  }
  ::unsetenv("PGPASSFILE");
}

TEST_F(PgStore, ALostConnectionIsIoAndTheNextCallConnectsAgain) {
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(handle, "S", "c", &id), JBQ_OK);
  std::string error;
  // Ends every session in the test's database, the handle's among them. It goes through the admin
  // connection because a session in that same database would match the filter and end itself.
  Sql(Server().admin,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_ + "';", &error);
  ASSERT_EQ(error, "");
  // Starts at 7, a value the lookup is not expected to give, so the 1 checked below must have been
  // written by the call.
  uint32_t found = 7;
  // The handle learns of the loss only when it next uses the connection. That call reports
  // JBQ_E_IO instead of hiding the loss; the one after it reconnects on the same handle and finds
  // the job, which was committed before the cut.
  EXPECT_EQ(JBQLookupJob(handle, id, &found), JBQ_E_IO);
  EXPECT_EQ(JBQLookupJob(handle, id, &found), JBQ_OK);
  EXPECT_EQ(found, 1u);
  JBQCloseQueue(handle);
}

TEST_F(PgStore, ALockHeldPastTheBusyTimeoutAndAStatementTimeoutAreBusy) {
  // Two different limits must end in the same status. In the first row the 200 ms lock timeout
  // ends the wait. In the second the busy timeout of 30 s is far out of reach, so only the
  // server's 150 ms statement timeout can.
  struct Case {
    const char* what;
    std::string connection;
    uint32_t busyMs;
  } cases[] = {
      {"the lock timeout", Connection(database_), 200},
      {"the server's statement timeout", Connection(database_) + " options='-c statement_timeout=150'", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JBQSetBusyTimeout(c.busyMs);
    JBQHANDLE handle = 0;
    ASSERT_EQ(JBQOpenQueueEx(Locator(c.connection).c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
    Session holder(Connection(database_));
    ASSERT_TRUE(holder.Ok());
    // ACCESS EXCLUSIVE conflicts with every other table lock mode, so the add has to wait. The
    // lock lasts as long as the transaction, which stays open until the ROLLBACK below.
    ASSERT_TRUE(holder.Run("BEGIN; LOCK TABLE jbdb.jobs IN ACCESS EXCLUSIVE MODE;")) << holder.said();
    const auto start = std::chrono::steady_clock::now();
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(handle, "S", "c", &id), JBQ_E_BUSY);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Ten seconds lies far above both short limits and below the 30 s busy timeout, so a slow
    // machine passes but waiting out the wrong limit in the second row does not.
    EXPECT_LT(waited, std::chrono::seconds(10));
    ASSERT_TRUE(holder.Run("ROLLBACK;"));
    EXPECT_EQ(JBQAddJob(handle, "S", "c", &id), JBQ_OK) << "the handle goes on after the wait";
    JBQCloseQueue(handle);
  }
}

TEST_F(PgStore, ConcurrentClaimersTakeEachJobOnceWhereTheControlWithoutTheRowLockTakesSomeTwice) {
  constexpr int kJobs = 400;
  constexpr int kClaimers = 8;
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  std::set<uint32_t> added;
  for (int i = 0; i < kJobs; ++i) {
    uint32_t id = 0;
    // Jobs are added under "SRV" and "srv" and claimed under "Srv" and "SRV". Since every job must
    // be claimed in the end, this also checks that server names match without regard to case.
    ASSERT_EQ(JBQAddJob(handle, i % 2 ? "SRV" : "srv", "c", &id), JBQ_OK);
    added.insert(id);
  }
  // Claimers in processes of their own, each with its own list.
  std::vector<test_support::ProgramResult> results(kClaimers);
  // Each thread only waits for one child process and writes its own element of results, which has
  // its full size beforehand, so no lock is needed. Separate processes share no memory, which
  // leaves the server as the only place where claims can be kept apart.
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i)
    threads.emplace_back([&, i] {
      results[i] = RunProgram({DIST_TEST_DIR "/jbq_child_claim", path_, i % 2 ? "Srv" : "SRV"},
                              test_support::CurrentEnvironment());
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::vector<uint32_t>> lists;
  std::set<uint32_t> claimed;
  for (const auto& r : results) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    lists.push_back(Ids(r.out));
    claimed.insert(lists.back().begin(), lists.back().end());
  }
  // No id twice and a union equal to what was added together mean that each job was claimed once,
  // with none missed and none made up.
  EXPECT_EQ(Doubles(lists), 0u);
  EXPECT_EQ(claimed, added);
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  EXPECT_EQ(total, added.size());

  // The control: the same claim without the row lock (read the oldest pending job, then
  // set it running), in as many sessions at once, is caught by the same check.
  ASSERT_EQ(Sql(Connection(database_), "UPDATE jbdb.jobs SET state = 0; SELECT count(*) FROM jbdb.jobs WHERE state = 0;"),
            std::to_string(kJobs));
  std::vector<std::vector<uint32_t>> control(kClaimers);
  threads.clear();
  for (int i = 0; i < kClaimers; ++i)
    threads.emplace_back([&, i] {
      const pq::Api* api = pq::Load(nullptr);
      // Each thread opens its own connection, as libpq does not allow two threads to use one at
      // the same time.
      PGconn* conn = api->connectdb(Connection(database_).c_str());
      for (;;) {
        // The read and the update are separate transactions. Between them the job still has state
        // 0, so another session can read the same id, and as the update does not check the state
        // again, both sessions record it.
        PGresult* r = api->exec(conn, "SELECT id FROM jbdb.jobs WHERE state = 0 ORDER BY id LIMIT 1;");
        if (api->resultStatus(r) != PGRES_TUPLES_OK || api->ntuples(r) == 0) {
          api->clear(r);
          break;
        }
        const std::string id = api->getvalue(r, 0, 0);
        api->clear(r);
        api->clear(api->exec(conn, ("UPDATE jbdb.jobs SET state = 1 WHERE id = " + id + ";").c_str()));
        control[i].push_back(static_cast<uint32_t>(std::stoul(id)));
      }
      api->finish(conn);
    });
  for (std::thread& t : threads) t.join();
  // Asks only for more than none, because how often the sessions overlap differs from run to run.
  EXPECT_GT(Doubles(control), 0u) << "the check would not have seen a job claimed twice";
  JBQCloseQueue(handle);
}

TEST_F(PgStore, ConcurrentLogWritersOfOneJobGetOneSequenceEach) {
  constexpr int kWriters = 8;
  constexpr int kEntries = 40;
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t job = 0;
  ASSERT_EQ(JBQAddJob(handle, "S", "c", &job), JBQ_OK);
  // The threads only count, each in its own element, and the checks follow after the join: a fatal
  // assertion inside a thread would leave just its lambda, not the test.
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // Every writer opens its own handle, so the writers meet in the store and not in one shared
      // connection.
      JBQHANDLE mine = 0;
      if (JBQOpenQueueEx(path_.c_str(), &mine, JBQ_OPEN_MODE) != JBQ_OK) {
        // A writer that cannot open the queue counts all its entries as failed, so it cannot pass
        // for one that had no failures.
        failures[w] = kEntries;
        return;
      }
      for (int e = 0; e < kEntries; ++e) {
        const std::string text = std::to_string(w) + ":" + std::to_string(e);
        if (JBQAddLogEntry(mine, job, 1, text.c_str()) != JBQ_OK) ++failures[w];
      }
      JBQCloseQueue(mine);
    });
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w;
  std::vector<std::pair<uint32_t, std::string>> log;
  ASSERT_EQ(JBQReadLog(
                handle, job,
                [](const JBQLogEntry* e, void* c) {
                  // Copied by length inside the callback, so that the list does not rely on the
                  // entry's memory after the callback returns.
                  static_cast<std::vector<std::pair<uint32_t, std::string>>*>(c)->emplace_back(
                      e->sequence, std::string(reinterpret_cast<const char*>(e->text), e->textLength));
                  return 0;
                },
                &log),
            JBQ_OK);
  ASSERT_EQ(log.size(), size_t(kWriters * kEntries));
  std::set<std::string> texts;
  std::map<int, int> lastOfWriter;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].first, i + 1) << "sequence numbers run 1, 2, ... without gap or double";
    texts.insert(log[i].second);
    // Each writer's entries keep its order.
    const int w = std::stoi(log[i].second), e = std::stoi(log[i].second.substr(log[i].second.find(':') + 1));
    // Text such as "3:17" is read twice: std::stoi stops at the colon and gives writer 3, and the
    // part after it gives entry 17. A writer's first entry must be 0 and each later one its last
    // plus 1, so here entry 16 must have come before.
    EXPECT_EQ(e, lastOfWriter.count(w) ? lastOfWriter[w] + 1 : 0) << log[i].second;
    lastOfWriter[w] = e;
  }
  // Distinct texts in the expected number, 8 * 40 = 320, show that no entry took the place of
  // another.
  EXPECT_EQ(texts.size(), log.size());
  JBQCloseQueue(handle);
}

TEST_F(PgStore, JobIdsEndAtTheLargestIdAndAreNeverGivenAgain) {
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  std::string error;
  // After setval the sequence hands out the next higher value, so the following add gets
  // 4294967295, the largest value a uint32_t can hold.
  Sql(Connection(database_), "SELECT setval('jbdb.job_ids', 4294967294);", &error);
  ASSERT_EQ(error, "");
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(handle, "S", "c", &id), JBQ_OK);
  EXPECT_EQ(id, 4294967295u);
  // Removing the job with the highest id is the telling case: choosing ids as the highest present
  // plus one would now give this id out again.
  ASSERT_EQ(JBQRemoveJob(handle, id), JBQ_OK);
  uint32_t next = 0;
  EXPECT_EQ(JBQAddJob(handle, "S", "c", &next), JBQ_E_FAILED);
  EXPECT_EQ(next, 0u);
  // The failed add must not have stored a job under the removed id either.
  EXPECT_EQ(JBQFindJob(handle, id, 0), 0u);
  JBQCloseQueue(handle);
}

TEST_F(PgStore, AReadOnlyRoleAndAReadingHandleReadEverythingAndWriteNothing) {
  std::string error;
  // Grants reading and calling functions but no right to insert, update or delete, so for this
  // role the server itself has grounds to refuse a write.
  Sql(Connection(database_),
      "GRANT USAGE ON SCHEMA jbdb TO jbqreader; GRANT SELECT ON ALL TABLES IN SCHEMA jbdb TO jbqreader;"
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA jbdb TO jbqreader;",
      &error);
  ASSERT_EQ(error, "");
  JBQHANDLE writer = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &writer, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(writer, "S", "c", &id), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(writer, id, 1, "entry"), JBQ_OK);
  JBQCloseQueue(writer);

  // The rows separate the two barriers: the role alone, the role and the open mode together, and
  // the mode alone with an owner who could otherwise write.
  struct Case {
    const char* what;
    std::string path;
    uint16_t mode;
  } cases[] = {
      {"the read-only role, read-write open", Locator(Connection(database_, "jbqreader")), JBQ_OPEN_MODE},
      {"the read-only role, reading open", Locator(Connection(database_, "jbqreader")), JBQ_OPEN_MODE_READ},
      {"the owner, reading open", path_, JBQ_OPEN_MODE_READ},
  };
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JBQHANDLE handle = 0;
    ASSERT_EQ(JBQOpenQueueEx(c.path.c_str(), &handle, c.mode), JBQ_OK);
    EXPECT_EQ(JBQFindJob(handle, id, 0), 1u);
    int entries = 0;
    // The comma expression counts the entry and then returns 0, as the other callbacks here do.
    EXPECT_EQ(JBQReadLog(handle, id, [](const JBQLogEntry*, void* n) { return ++*static_cast<int*>(n), 0; }, &entries),
              JBQ_OK);
    EXPECT_EQ(entries, 1);
    uint32_t added = 0, claimed = 0;
    EXPECT_EQ(JBQAddJob(handle, "S", "c", &added), JBQ_E_ACCESS);
    EXPECT_EQ(JBQAddLogEntry(handle, id, 1, "x"), JBQ_E_ACCESS);
    EXPECT_EQ(JBQClaimNextJob(handle, "S", &self, &claimed), JBQ_E_ACCESS);
    EXPECT_EQ(JBQRemoveJob(handle, id), JBQ_E_ACCESS);
    JBQCloseQueue(handle);
  }
  // One job with lowest state 0 means that, over all three rows, nothing was added, removed or
  // claimed: a claim would have moved the state away from pending.
  EXPECT_EQ(Sql(Connection(database_), "SELECT count(*), min(state) FROM jbdb.jobs;"), "1|0");
  EXPECT_EQ(Sql(Connection(database_), "SELECT count(*) FROM jbdb.exec_log;"), "1");
}

TEST_F(PgStore, OnlyALocatorLoadsLibpqIntoTheProcess) {
  // JBQ32 does not name libpq among the libraries it needs...
  const test_support::ProgramResult dynamic =
      RunProgram({"/usr/bin/readelf", "-d", DIST_BIN_DIR "/JBQ32.DLL"}, test_support::CurrentEnvironment());
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
  // Guards the next check: if readelf's output had no such entries, not finding libpq in it would
  // prove nothing.
  ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << "readelf listed no needed library";
  EXPECT_EQ(dynamic.out.find("libpq"), std::string::npos) << dynamic.out;
  // ...and a program opening an SQLite file never maps it, where opening a locator does.
  const std::string file = dir_ / "SQLITE.DST";
  ASSERT_EQ(JBQCreateDatabase(file.c_str(), "Q", 7), JBQ_OK);
  // Run in a separate program because this process has already used the PostgreSQL store in SetUp.
  // The locator row shows that the probe can see libpq, which gives the 0 of the SQLite row its
  // meaning.
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {{file, "libpq=0 status=0"}, {path_, "libpq=1 status=0"}};
  for (const Case& c : cases) {
    const test_support::ProgramResult r =
        RunProgram({DIST_TEST_DIR "/jbq_probe", c.path, "maps"}, test_support::CurrentEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.path;
  }
}

TEST_F(PgStore, TheDeclaredEnumerationsAreLibpqs) {
  // pq.h declares libpq's enumerations itself; the server's answers below only come out
  // right when the values are libpq's.
  const pq::Api* api = pq::Load(nullptr);
  ASSERT_NE(api, nullptr);
  PGconn* conn = api->connectdb(Connection(database_).c_str());
  EXPECT_EQ(api->status(conn), CONNECTION_OK);
  // The checks walk one connection through its transaction states: idle, inside a transaction
  // after BEGIN, and in error once a statement has failed there. A wrongly numbered value would
  // break the comparison at its step.
  EXPECT_EQ(api->transactionStatus(conn), PQTRANS_IDLE);
  PGresult* r = api->exec(conn, "SELECT 1;");
  EXPECT_EQ(api->resultStatus(r), PGRES_TUPLES_OK);
  api->clear(r);
  r = api->exec(conn, "BEGIN;");
  EXPECT_EQ(api->resultStatus(r), PGRES_COMMAND_OK);
  api->clear(r);
  EXPECT_EQ(api->transactionStatus(conn), PQTRANS_INTRANS);
  // Names a column that does not exist, so the statement fails on the server while the transaction
  // is open, and the transaction stays in error until it is ended.
  r = api->exec(conn, "SELECT nothing_here;");
  EXPECT_EQ(api->resultStatus(r), PGRES_FATAL_ERROR);
  EXPECT_STREQ(api->resultErrorField(r, pq::kDiagSqlState), "42703");
  api->clear(r);
  EXPECT_EQ(api->transactionStatus(conn), PQTRANS_INERROR);
  api->finish(conn);
  // A failed connect still returns an object, which carries the bad status and must be finished
  // like a good one.
  PGconn* bad = api->connectdb(Connection("no_such_database").c_str());
  EXPECT_EQ(api->status(bad), CONNECTION_BAD);
  api->finish(bad);
}

// What a connection prints on this process's standard error while it runs a statement
// whose server raises a warning: a connection made by pq::Connect, or libpq's own.
std::string StderrOfWarning(const pq::Api* api, PGconn* conn) {
  TempDir dir;
  const std::string path = dir / "stderr";
  // Empties the buffer before descriptor 2 is redirected, so that earlier output does not end up
  // in the captured file.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error. Redirecting descriptor 2 itself catches
  // whatever the process writes there, through stdio or not.
  const int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  dup2(fileno(file), 2);
  PGresult* r = api->exec(conn, "DO $$BEGIN RAISE WARNING 'probe warning'; END$$;");
  const ExecStatusType status = api->resultStatus(r);
  api->clear(r);
  // Flushed again before the descriptor is put back; text still buffered would otherwise go to the
  // real standard error and be missing from the capture.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  EXPECT_EQ(status, PGRES_COMMAND_OK);
  return test_support::ReadFile(path);
}

TEST_F(PgStore, TheServersWarningsNeverReachStandardError) {
  // libpq prints a server's notices and warnings on standard error unless told
  // otherwise; the stores' connections drop them (their failures reach the statuses).
  const pq::Api* api = pq::Load(nullptr);
  ASSERT_NE(api, nullptr);
  // The plain connection comes first as a control: an empty capture for the store's connection
  // means something only once the same capture has caught the warning here.
  PGconn* plain = api->connectdb(Connection(database_).c_str());
  ASSERT_EQ(api->status(plain), CONNECTION_OK);
  EXPECT_NE(StderrOfWarning(api, plain).find("probe warning"), std::string::npos)
      << "libpq's own connection shows what the capture catches";
  api->finish(plain);
  PGconn* ours = pq::Connect(api, Connection(database_).c_str());
  ASSERT_EQ(api->status(ours), CONNECTION_OK);
  EXPECT_EQ(StderrOfWarning(api, ours), "");
  api->finish(ours);
}

// An agent of another machine, in a process of its own (jbq_child_agent), with the
// claimed job's id read from its first line.
class OtherMachineAgent {
 public:
  // Returns once the child has printed its first line or closed its output, so with a nonzero
  // job() the claim has already been made. If the pipe, the fork or the exec fails, or the child
  // ends without a line, job_ stays 0, and the test checks for that.
  OtherMachineAgent(const std::string& path, const char* server, int heartbeatMs) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv(JBQ_TEST_MACHINE_ID, "the-other-machine", 1);
      const std::string beat = std::to_string(heartbeatMs);
      ::execl(DIST_TEST_DIR "/jbq_child_agent", "jbq_child_agent", path.c_str(), server, beat.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Read byte by byte up to the newline. The parent has closed its own copy of the write end by
    // now, so the read ends when the child exits early instead of waiting for ever.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.empty()) job_ = static_cast<uint32_t>(std::stoul(line));
  }
  // Ends the child also when a failed assertion leaves the test early.
  ~OtherMachineAgent() { Kill(); }
  uint32_t job() const { return job_; }
  // The check on pid_ matters: kill with -1 would signal every process the user may signal, and
  // with 0 the whole process group.
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // May be called repeatedly. After the child is reaped pid_ becomes -1, so the destructor's later
  // call cannot hit another process that was given the same number. SIGKILL also ends a child that
  // SIGSTOP has halted.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  uint32_t job_ = 0;
};

// The claims of an agent on another machine: gone only when its session lock is free
// and its heartbeat is older than the grace, or its heartbeat is older than the hard
// limit. Limits of 1.5 s and 4 s stand for 90 s and 30 min.
TEST_F(PgStore, AnAgentOnAnotherMachineIsGoneOnlyWithoutLockAndHeartbeatOrPastTheHardLimit) {
  constexpr uint32_t kGraceMs = 1500, kHardMs = 4000;
  // The limits belong to this process, which does the judging, and not to one handle; they are set
  // back at the end for the tests that follow.
  JBQSetAgentLimits(kGraceMs, kHardMs);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  const std::string db = Connection(database_);
  auto add = [&](const char* server) {
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(handle, server, "c", &id), JBQ_OK);
  };
  auto state = [&](uint32_t id) {
    // 99 is none of the states checked below, so it shows if the callback was not called.
    uint16_t s = 99;
    JBQGetJob(handle, id, [](const JBQJobInfo* j, void* c) { return *static_cast<uint16_t*>(c) = j->state, 0; }, &s);
    return s;
  };
  // Gives the number of jobs this call failed. With one agent per server name that is 0 or 1, and
  // 99 would mean the count was never written.
  auto recover = [&](const char* server) {
    uint32_t count = 99;
    EXPECT_EQ(JBQFailOrphanedJobs(handle, server, &self, &count), JBQ_OK);
    return count;
  };
  // Ends the session of the agent that holds the advisory lock of the job's claim.
  auto cut = [&](uint32_t job) {
    // pg_locks shows a 64-bit advisory key in two halves, the high 32 bits in classid and the low
    // 32 in objid, with objsubid 1. A key of 21474836487, which is 5 * 2^32 + 7, appears as 5 and
    // 7. The mask after the shift is needed because shifting a negative key keeps its sign: -1
    // would stay -1 instead of giving 4294967295.
    std::string error;
    Sql(db,
        "SELECT pg_terminate_backend(l.pid) FROM pg_locks l, jbdb.claims c, "
        "LATERAL (SELECT hashtextextended(c.token, 0) AS key) k WHERE c.job_id = " + std::to_string(job) +
            " AND l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND "
            "l.classid = ((k.key >> 32) & 4294967295)::oid AND l.objid = (k.key & 4294967295)::oid;",
        &error);
    EXPECT_EQ(error, "");
  };
  // A server name for each agent lets every recovery call judge one agent without touching the
  // others.
  for (const char* server : {"ALIVE", "KILLED", "STOPPED", "CUT"}) add(server);

  // A heartbeat every 200 ms is far shorter than the 1500 ms grace, so a living agent stays fresh
  // even when some beats come late.
  OtherMachineAgent alive(path_, "ALIVE", 200);
  OtherMachineAgent killed(path_, "KILLED", 200);
  OtherMachineAgent stopped(path_, "STOPPED", 200);
  OtherMachineAgent cutOff(path_, "CUT", 200);
  for (auto* a : {&alive, &killed, &stopped, &cutOff}) ASSERT_NE(a->job(), 0u);

  // At once: every one of them is there, the killed one's lock gone but its heartbeat
  // fresh, the cut one's session ended (and stopped first, so that it does not come
  // back) with its heartbeat fresh too: the lock alone would judge both gone.
  killed.Kill();
  // A stopped process sends nothing more, but its connection stays open, so the server goes on
  // holding its session and lock.
  stopped.Signal(SIGSTOP);
  cutOff.Signal(SIGSTOP);
  cut(cutOff.job());
  ::usleep(200 * 1000);
  for (const char* server : {"ALIVE", "KILLED", "STOPPED", "CUT"}) EXPECT_EQ(recover(server), 0u) << server;

  // Past the grace: the killed and the cut one hold no lock and sent nothing: gone. The
  // stopped one still holds its session and its lock: the heartbeat alone would judge it
  // gone, but it is not until the hard limit.
  ::usleep((kGraceMs + 500) * 1000);
  // About 200 + 2000 = 2200 ms have now passed since the three fell silent: more than the grace of
  // 1500 ms, less than the hard limit of 4000 ms.
  EXPECT_EQ(recover("ALIVE"), 0u);
  EXPECT_EQ(recover("KILLED"), 1u);
  EXPECT_EQ(recover("CUT"), 1u);
  EXPECT_EQ(recover("STOPPED"), 0u);
  EXPECT_EQ(state(alive.job()), JBQ_STATE_RUNNING);
  EXPECT_EQ(state(killed.job()), JBQ_STATE_FAILED);
  EXPECT_EQ(state(cutOff.job()), JBQ_STATE_FAILED);
  EXPECT_EQ(state(stopped.job()), JBQ_STATE_RUNNING);
  // The recovery must leave exactly one entry in the failed job's log, giving both the reason and
  // the fact that the job will not be repeated.
  std::vector<std::string> log;
  ASSERT_EQ(JBQReadLog(
                handle, killed.job(),
                [](const JBQLogEntry* e, void* c) {
                  static_cast<std::vector<std::string>*>(c)->emplace_back(reinterpret_cast<const char*>(e->text),
                                                                          e->textLength);
                  return 0;
                },
                &log),
            JBQ_OK);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("holds no session on the server and sent no heartbeat for"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("is not run again"), std::string::npos) << log[0];

  // Past the hard limit: the stopped one too, whatever its lock; the live one never.
  ::usleep((kHardMs - kGraceMs) * 1000);
  // Another 2500 ms bring the silence to about 4700 ms, past the hard limit of 4000 ms, so the
  // lock that is still held no longer protects the claim.
  EXPECT_EQ(recover("STOPPED"), 1u);
  EXPECT_EQ(recover("ALIVE"), 0u);
  EXPECT_EQ(state(stopped.job()), JBQ_STATE_FAILED);
  EXPECT_EQ(state(alive.job()), JBQ_STATE_RUNNING);
  // A failed job is not claimed again.
  uint32_t again = 0;
  // The only job for this server name is the one just failed, so a claim finding nothing shows
  // that recovery did not make it pending again.
  EXPECT_EQ(JBQClaimNextJob(handle, "KILLED", &self, &again), JBQ_E_NOJOB);
  JBQSetAgentLimits(JBQ_AGENT_GRACE_MS, JBQ_AGENT_HARD_LIMIT_MS);
  JBQCloseQueue(handle);
}

}  // namespace

// The prune against a queue kept on the test run's PostgreSQL server: the items of jobs
// gone from the queue are deleted, every other item stays; "present" comes from the set
// of ids read once, and every "absent" is asked of the server before its item goes.
//
// The prune reads through a role of its own whose view of the job table the test shapes
// with a row policy: one job (the "late" job) is left out of every statement that reads
// the table without asking for one id, and shown to every lookup by id. To the prune
// that job is one added after the set of ids was read: absent from the set, present
// when its absence is confirmed. The policy's function counts, in the server's function
// statistics, every row a lookup by id returned, so that a lookup of a job the set
// already answered for shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_support.h"
#include "jbq_store.h"

namespace {

using namespace cachetest;
using jbq_tests::Connection;
using jbq_tests::NewDatabase;
using jbq_tests::Server;
using jbq_tests::Sql;

constexpr uint32_t kJobs = 300;
constexpr uint32_t kGoneEvery = 7;  // every 7th job is removed from the queue
constexpr uint32_t kLate = 150;     // the job the set of ids does not hold

// Waits until no session of the role is left on the server, so that its statistics have
// been handed to the server; false after 60 s.
bool SessionsGone(const std::string& role) {
  for (int i = 0; i < 600; ++i) {
    if (Sql(Server().admin, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "';") == "0")
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(CachePgPrune, DeletesTheItemsOfGoneJobsAndConfirmsEveryAbsenceWithTheServer) {
  JBQ_REQUIRE_SERVER();
  rftest::TempDir dir;
  const std::string database = NewDatabase();
  const std::string locator = dir.path() + "/JBDB.DST";
  ASSERT_EQ(JBQCreateStoreDatabase(locator.c_str(), Connection(database).c_str(), kQueue, 30, 0), JBQ_OK);

  // The queue: kJobs jobs, every kGoneEvery-th removed again.
  JBQHANDLE admin = 0;
  ASSERT_EQ(JBQOpenQueueEx(locator.c_str(), &admin, JBQ_OPEN_MODE), JBQ_OK);
  std::set<uint32_t> gone;
  for (uint32_t i = 1; i <= kJobs; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(JBQAddJob(admin, "SERVER1", "install.exe /quiet", &id), JBQ_OK);
    ASSERT_EQ(id, i);
  }
  for (uint32_t id = kGoneEvery; id <= kJobs; id += kGoneEvery) {
    ASSERT_EQ(JBQRemoveJob(admin, id), JBQ_OK);
    gone.insert(id);
  }
  ASSERT_EQ(gone.count(kLate), 0u);
  JBQCloseQueue(admin);

  // The prune's role and its view of the job table.
  const std::string role = "pruner_" + database;
  std::string error;
  Sql(Server().admin,
      "CREATE ROLE " + role + " LOGIN;",
      &error);
  ASSERT_EQ(error, "");
  Sql(Server().admin, "ALTER DATABASE " + database + " SET track_functions = 'pl';", &error);
  ASSERT_EQ(error, "");
  const std::string db = Connection(database);
  Sql(db,
      "GRANT USAGE ON SCHEMA jbdb TO " + role + ";"
      "GRANT SELECT ON ALL TABLES IN SCHEMA jbdb TO " + role + ";"
      "CREATE FUNCTION public.lookup_row(id bigint) RETURNS boolean LANGUAGE plpgsql "
      "  AS $$ BEGIN RETURN true; END $$;"
      "ALTER TABLE jbdb.jobs ENABLE ROW LEVEL SECURITY;"
      "CREATE POLICY prune_view ON jbdb.jobs FOR SELECT TO " + role + " USING ("
      "  CASE WHEN current_query() LIKE '%$1%' THEN public.lookup_row(id)"
      "       ELSE id <> " + std::to_string(kLate) + " END);",
      &error);
  ASSERT_EQ(error, "");
  const std::string prunerLocator = dir.path() + "/pruner/JBDB.DST";
  fs::create_directories(dir.path() + "/pruner");
  {
    std::ofstream out(prunerLocator);
    out << "TELVARO-STORE postgresql 1\n" << Connection(database, role) << "\n";
  }

  // A primary with one item (and its mark) per job the queue ever had, and an item of
  // another queue.
  std::vector<Rec> records;
  std::vector<CacheItem> before;
  for (uint32_t id = 1; id <= kJobs; ++id) {
    before.push_back(Item(kQueue, id, uint8_t(id)));
    records.push_back(ItemRec(before.back()));
    records.push_back(Mark());
  }
  before.push_back(Item("QUEUE2", kGoneEvery, 9));
  records.push_back(ItemRec(before.back()));
  const std::string local = dir.path() + "/local";
  fs::create_directories(local);
  const std::string primary = local + "/" + kPrimaryCacheName;
  rftest::MakeFile(primary, records);

  launcher::ResetLauncherState();
  JBQHANDLE queue = 0;
  ASSERT_EQ(JBQOpenQueueEx(prunerLocator.c_str(), &queue, JBQ_OPEN_MODE_READ), JBQ_OK);
  PrimaryCache cache(primary.c_str());
  uint16_t status = 0xAAAA;
  const std::string told = Told([&] { status = cache.Open(queue); });
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_EQ(told, "");
  cache.Close();
  JBQCloseQueue(queue);

  // Exactly the items of the gone jobs went; the late job's item stayed, as did the
  // other queue's item of a job id that this queue no longer has.
  std::vector<CacheItem> expected;
  for (const CacheItem& item : before) {
    const uint32_t job = item.jobId;  // a packed field: copied before use
    if (std::strcmp(item.name, kQueue) == 0 && gone.count(job) == 1) continue;
    expected.push_back(item);
  }
  const std::vector<CacheItem> after = Items(primary);
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(SameItem(after[i], expected[i])) << i;
  EXPECT_EQ(cache.itemsPruned, uint32_t(gone.size()));

  // The only row any lookup by id returned is the late job's: every other present job
  // was answered from the set.
  ASSERT_TRUE(SessionsGone(role));
  std::string calls;
  for (int i = 0; i < 100 && calls.empty(); ++i) {
    calls = Sql(db, "SELECT calls FROM pg_stat_user_functions WHERE funcname = 'lookup_row';");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(calls, "1");

  Sql(db, "DROP OWNED BY " + role + ";");
  Sql(Server().admin, "DROP ROLE " + role + ";");
}

}  // namespace

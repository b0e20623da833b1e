// The prune under a damaged job table: a lookup on a damaged b-tree of JBDB.DST can
// answer "no such job" without an error, so no item may go as "job gone" before the
// queue library has checked the job table. Each form of damage is made on a real
// JBDB.DST, on pages of the job table that SQLite itself names (its dbstat table): a
// whole page of random bytes, 4,096 zero bytes across two pages (not page-aligned),
// and one page copied over another. In each, the prune deletes no item as "job gone"
// (the items of jobs really gone included), says so in one notice, and goes on; on a
// sound database it deletes exactly the items whose jobs are gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache_test_support.h"

namespace {

using namespace cachetest;

constexpr uint32_t kJobs = 3000;
constexpr uint32_t kGoneEvery = 50;  // every 50th job is removed from the queue
constexpr const char kDamageNotice[] = "launcher: JBDB.DST is damaged: ";
constexpr const char kDamageOutcome[] =
    "; no cache item is deleted as job gone until it is repaired";

using test_support::Count;

sqlite3* OpenDirect(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : sql);
  sqlite3_free(error);
}

// kJobs jobs with commands of a realistic length (so that they fill many pages), added
// in one transaction; then every kGoneEvery-th removed. Returns the ids removed.
std::set<uint32_t> FillQueue(const Env& env) {
  sqlite3* db = OpenDirect(env.database());
  Exec(db, "BEGIN;");
  sqlite3_stmt* insert = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO jobs (server, command, state) VALUES "
                               "('SERVER' || (?1 % 7), 'install.exe /package:' || ?1 || "
                               "' /quiet /log:C:\\Logs\\job-' || ?1 || '.log', 2);",
                               -1, &insert, nullptr),
            SQLITE_OK);
  for (uint32_t i = 1; i <= kJobs; ++i) {
    sqlite3_bind_int64(insert, 1, i);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "DELETE FROM jobs WHERE id % 50 = 0;");
  Exec(db, "COMMIT;");
  sqlite3_close(db);
  std::set<uint32_t> gone;
  for (uint32_t id = kGoneEvery; id <= kJobs; id += kGoneEvery) gone.insert(id);
  return gone;
}

// A primary with one item (and its mark) per job the queue ever had, an item of another
// queue, and an expired item of a job that is still there.
std::vector<CacheItem> MakePrimary(const Env& env, CacheItem* expired) {
  std::vector<Rec> records;
  std::vector<CacheItem> items;
  for (uint32_t id = 1; id <= kJobs; ++id) {
    items.push_back(Item(kQueue, id, uint8_t(id)));
    records.push_back(ItemRec(items.back()));
    records.push_back(Mark());
  }
  items.push_back(Item("QUEUE2", 7, 9));
  records.push_back(ItemRec(items.back()));
  *expired = Item(kQueue, 1, 77, 40);
  items.push_back(*expired);
  records.push_back(ItemRec(*expired));
  rftest::MakeFile(env.primary(), records);
  return items;
}

// The pages of the job table's b-tree that hold its rows, as SQLite reports them, and
// the page size; the write-ahead log folded into the file first, so that the file's
// pages are the database.
struct JobPages {
  std::vector<uint32_t> leaves;
  uint32_t pageSize = 0;
};
JobPages FindJobPages(const std::string& database) {
  JobPages pages;
  sqlite3* db = OpenDirect(database);
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pageno FROM dbstat WHERE name = 'jobs' AND "
                               "pagetype = 'leaf' ORDER BY pageno;",
                               -1, &st, nullptr),
            SQLITE_OK)
      << "this SQLite has no dbstat table: " << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
    pages.leaves.push_back(uint32_t(sqlite3_column_int(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  pages.pageSize = uint32_t(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return pages;
}

size_t Offset(uint32_t page, uint32_t pageSize) { return size_t(page - 1) * pageSize; }

enum class Damage { kRandomPage, kZerosAcrossTwoPages, kPageCopiedOverAnother };

struct DamageCase {
  const char* name;
  Damage damage;
};
const DamageCase kDamageCases[] = {
    {"random bytes in a whole page", Damage::kRandomPage},
    {"4,096 zero bytes across two pages", Damage::kZerosAcrossTwoPages},
    {"one page copied over another", Damage::kPageCopiedOverAnother},
};

// Damages the job table of the closed database in the file itself.
void DamageJobTable(const std::string& database, Damage damage) {
  const JobPages pages = FindJobPages(database);
  ASSERT_GE(pages.leaves.size(), 8u) << "the job table must span several pages";
  const size_t middle = pages.leaves.size() / 2;
  std::vector<uint8_t> bytes = rftest::ReadBytes(database);
  const uint32_t size = pages.pageSize;
  switch (damage) {
    case Damage::kRandomPage: {
      std::mt19937 random(17);
      const size_t at = Offset(pages.leaves[middle], size);
      for (size_t i = 0; i < size; ++i) bytes[at + i] = uint8_t(random());
      break;
    }
    case Damage::kZerosAcrossTwoPages: {
      // Two neighbouring pages of the table; the zeros start in the middle of the first.
      size_t i = middle;
      while (i + 1 < pages.leaves.size() && pages.leaves[i + 1] != pages.leaves[i] + 1) ++i;
      ASSERT_LT(i + 1, pages.leaves.size()) << "no two neighbouring pages of the job table";
      const size_t at = Offset(pages.leaves[i], size) + size / 2 + 100;
      ASSERT_LE(at + 4096, Offset(pages.leaves[i + 1], size) + size);
      std::memset(bytes.data() + at, 0, 4096);
      break;
    }
    case Damage::kPageCopiedOverAnother:
      std::memcpy(bytes.data() + Offset(pages.leaves[middle], size),
                  bytes.data() + Offset(pages.leaves[1], size), size);
      break;
  }
  rftest::WriteBytes(database, bytes);
}

std::string Listed(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size() && i < 10; ++i)
    text += (i ? ", " : "") + std::to_string(ids[i]);
  return ids.size() > 10 ? text + ", ..." : text;
}

bool Holds(const std::vector<CacheItem>& items, const CacheItem& item) {
  for (const CacheItem& i : items)
    if (SameItem(i, item)) return true;
  return false;
}

TEST(CacheJobCheck, ADamagedJobTableDeletesNoItemAsJobGoneAndSaysSoOnce) {
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    Env env;
    FillQueue(env);
    CacheItem expired;
    const std::vector<CacheItem> before = MakePrimary(env, &expired);
    env.Close();
    DamageJobTable(env.database(), c.damage);
    env.Reopen();

    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0xAAAA;
    const std::string told = Told([&] { status = cache.Open(env.queue()); });
    // The cycle goes on: the primary is open and pruned of its expired item alone.
    EXPECT_EQ(status, RECFILE_OK);
    EXPECT_EQ(cache.itemsPruned, 1u);
    EXPECT_EQ(cache.jobTableChecks, 1u);
    cache.Close();
    const std::vector<CacheItem> after = Items(env.primary());
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_FALSE(Holds(after, expired));
    std::vector<uint32_t> lost;
    for (const CacheItem& item : before)
      if (!SameItem(item, expired) && !Holds(after, item)) lost.push_back(uint32_t{item.jobId});
    EXPECT_EQ(lost.size(), 0u) << "items of jobs " << Listed(lost) << " left the cache";
    // One notice, with what the check said, and no other about the queue.
    EXPECT_EQ(Count(told, kDamageNotice), 1u) << told;
    EXPECT_EQ(Count(told, kDamageOutcome), 1u) << told;
    EXPECT_EQ(Count(told, "launcher: "), 1u) << told;
    const size_t at = told.find(kDamageNotice);
    if (at != std::string::npos) {
      EXPECT_GT(told.find(kDamageOutcome, at), at + std::strlen(kDamageNotice))
          << "the check's finding stands between the two: " << told;
    }

    // The next prune of the run deletes nothing either, and tells nothing new.
    const std::string again = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, RECFILE_OK);
    EXPECT_EQ(cache.itemsPruned, 1u);
    EXPECT_EQ(again, "");
    cache.Close();
    EXPECT_EQ(Items(env.primary()).size(), before.size() - 1);
  }
}

TEST(CacheJobCheck, ASoundDatabasePrunesExactlyTheItemsOfJobsGone) {
  Env env;
  const std::set<uint32_t> gone = FillQueue(env);
  CacheItem expired;
  const std::vector<CacheItem> before = MakePrimary(env, &expired);

  PrimaryCache cache(env.primary().c_str());
  uint16_t status = 0xAAAA;
  const std::string told = Told([&] { status = cache.Open(env.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_EQ(told, "");
  cache.Close();
  // The items that stay are those whose jobs the queue still answers for, one lookup
  // each, and the other queue's item; nothing else.
  std::vector<CacheItem> expected;
  for (const CacheItem& item : before) {
    if (SameItem(item, expired)) continue;
    if (std::strcmp(item.name, kQueue) == 0) {
      const uint32_t job = item.jobId;  // a packed field: copied before use
      uint32_t found = 0;
      ASSERT_EQ(JBQLookupJob(env.queue(), job, &found), JBQ_OK);
      EXPECT_EQ(found == 0, gone.count(job) == 1) << "job " << job;
      if (found == 0) continue;
    }
    expected.push_back(item);
  }
  const std::vector<CacheItem> after = Items(env.primary());
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(SameItem(after[i], expected[i])) << i;
  EXPECT_EQ(cache.itemsPruned, 1u + gone.size());
  EXPECT_EQ(cache.jobTableChecks, 1u) << "one check for the whole prune";

  // A prune that deletes no item as "job gone" makes no check at all.
  const std::string again = Told([&] { status = cache.Open(env.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_EQ(again, "");
  EXPECT_EQ(cache.itemsPruned, 1u + gone.size());
  EXPECT_EQ(cache.jobTableChecks, 1u);
}

}  // namespace

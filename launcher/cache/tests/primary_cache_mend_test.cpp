// The cache where the classic rules would lose items or stop for good, each shown with a
// file damaged in the test: a query that fails deletes nothing; a record that can never
// be read (damaged, or an item longer than 422 bytes) is kept aside with its file and
// stops neither the prune nor the merge, in the primary or in a secondary; a primary
// that does not open is kept aside before a new one is made; a primary held by another
// program is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base.h"
#include "cache_files.h"
#include "cache_test_support.h"

namespace {

using namespace cachetest;

uint32_t PositionOf(const std::vector<Rec>& records, size_t index) {
  uint32_t position = kRecFileFirstPosition;
  for (size_t i = 0; i < index; ++i)
    position += kRecFileRecordHeaderSize + uint32_t(records[i].data.size());
  return position;
}

using test_support::Count;

// A record that no reader can take, made in one of the two ways it happens.
enum class Bad { kDamaged, kOverlong };

struct BadCase {
  const char* name;
  Bad bad;
};
const BadCase kBadCases[] = {{"a damaged record", Bad::kDamaged},
                             {"an item longer than 422 bytes", Bad::kOverlong}};

// Writes `records` with the one at `badIndex` made unreadable.
void MakeFileWithBadRecord(const std::string& path, std::vector<Rec> records, size_t badIndex,
                           Bad bad) {
  if (bad == Bad::kOverlong) records[badIndex].data.resize(kCacheItemSize + 1, 0xAB);
  rftest::MakeFile(path, records);
  if (bad == Bad::kDamaged) DamageRecordAt(path, PositionOf(records, badIndex));
}

TEST(CacheMends, AQueryThatFailsDeletesNoItemAndIsToldOnce) {
  Env env;
  const uint32_t present = env.AddJob();
  const uint32_t gone = env.GoneJob();
  const CacheItem kept1 = Item(kQueue, present, 1), kept2 = Item(kQueue, gone, 2),
                  other = Item("QUEUE2", gone, 3);
  rftest::MakeFile(env.primary(), {ItemRec(kept1), Mark(), ItemRec(kept2), Mark(),
                                   ItemRec(Item(kQueue, present, 4, 40)), Mark(), ItemRec(other)});
  env.DamageJobsTable();
  uint32_t found = 7;
  ASSERT_EQ(JBQLookupJob(env.queue(), present, &found), JBQ_E_FAILED);

  PrimaryCache cache(env.primary().c_str());
  uint16_t status = 0;
  const std::string told = Told([&] { status = cache.Open(env.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  cache.Close();
  // The expired item went without the queue being asked; the two of the open queue
  // stay, asked and unanswered; the other queue's item was never asked about.
  const std::vector<CacheItem> after = Items(env.primary());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(SameItem(after[0], kept1));
  EXPECT_TRUE(SameItem(after[1], kept2));
  EXPECT_TRUE(SameItem(after[2], other));
  EXPECT_EQ(cache.itemsPruned, 1u);
  // The lookups failed on a damaged job table: told once, as the damage the check found.
  EXPECT_EQ(Count(told, "launcher: JBDB.DST is damaged: "), 1u) << told;
  EXPECT_EQ(Count(told, "launcher: "), 1u) << told;
}

TEST(CacheMends, AnUnreadableRecordInThePrimaryIsKeptAsideAndThePrimaryRebuilt) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    Env env;
    const uint32_t j1 = env.AddJob(), j2 = env.AddJob(), j3 = env.AddJob();
    const CacheItem a = Item(kQueue, j1, 1), b = Item(kQueue, j2, 2), c3 = Item(kQueue, j3, 3);
    const std::vector<Rec> records{ItemRec(a),      Mark(), ItemRec(Item(kQueue, j2, 9)),
                                   Mark(),          Other(), ItemRec(b),
                                   Mark()};
    MakeFileWithBadRecord(env.primary(), records, 2, c.bad);
    const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());

    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    std::string told = Told([&] { status = cache.Open(env.queue()); });
    ASSERT_EQ(status, RECFILE_OK);
    const std::string kept = env.file("KEPT-DISTDATA.DAT.1");
    EXPECT_EQ(Count(told, "launcher: the primary cache file " + env.primary() +
                              " held 1 record(s) that cannot be read (first at position 628"),
              1u)
        << told;
    EXPECT_NE(told.find("kept as " + kept), std::string::npos) << told;
    // The original, bytes and all, for the operator.
    EXPECT_EQ(rftest::ReadBytes(kept), original);

    // The rebuilt primary holds every intact record and nothing that cannot be read, so
    // a merge goes through and finds its matches beyond the place of the bad record.
    CacheItem b2 = b;
    b2.reserved2[0] = 0x42;
    rftest::MakeFile(env.file("DISTDATA.A01"), {ItemRec(b2), ItemRec(c3)});
    EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
    cache.Close();
    const std::vector<Rec> after = Records(env.primary());
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[0], ItemRec(a));
    EXPECT_EQ(after[3], Other());
    EXPECT_EQ(after[4], ItemRec(b2));
    EXPECT_EQ(after[6], ItemRec(c3));

    // The next prune meets nothing bad: nothing more is kept, nothing more told.
    status = 0;
    told = Told([&] { status = cache.Open(env.queue()); });
    ASSERT_EQ(status, RECFILE_OK);
    cache.Close();
    EXPECT_EQ(told, "");
    EXPECT_EQ(Listing(env.local()),
              (std::set<std::string>{kPrimaryCacheName, "KEPT-DISTDATA.DAT.1"}));
    EXPECT_EQ(cache.filesKept, 1u);
  }
}

TEST(CacheMends, APrimaryOfNothingButAnUnreadableRecordIsKeptAsideAndStartsAnew) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    Env env;
    const std::vector<Rec> records{ItemRec(Item(kQueue, env.GoneJob(), 1)), Mark(),
                                   ItemRec(Item(kQueue, env.AddJob(), 2)), Mark()};
    MakeFileWithBadRecord(env.primary(), records, 2, c.bad);
    const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());
    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    const std::string told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, RECFILE_OK);
    cache.Close();
    EXPECT_TRUE(Records(env.primary()).empty());
    EXPECT_NE(told.find("and no other item; it was kept as " + env.file("KEPT-DISTDATA.DAT.1")),
              std::string::npos)
        << told;
    // The kept file is the original as the prune left it (its gone item marked deleted).
    EXPECT_EQ(rftest::FileSize(env.file("KEPT-DISTDATA.DAT.1")), original.size());
  }
}

TEST(CacheMends, AnUnreadableRecordInASecondaryStopsNeitherItNorTheFilesAfterIt) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    Env env;
    const uint32_t j1 = env.AddJob(), j2 = env.AddJob(), j3 = env.AddJob();
    const CacheItem x = Item(kQueue, j1, 1), y = Item(kQueue, j2, 2), z = Item(kQueue, j3, 3);
    // Both orders of the directory search are covered: a bad secondary before and after
    // a sound one.
    MakeFileWithBadRecord(env.file("DISTDATA.BD1"),
                          {ItemRec(x), ItemRec(Item(kQueue, j1, 8)), ItemRec(y), Mark()}, 1, c.bad);
    MakeFileWithBadRecord(env.file("DISTDATA.BD2"),
                          {ItemRec(Item(kQueue, j1, 7)), ItemRec(z), Mark()}, 0, c.bad);
    const std::vector<uint8_t> bad1 = rftest::ReadBytes(env.file("DISTDATA.BD1"));
    const std::vector<uint8_t> bad2 = rftest::ReadBytes(env.file("DISTDATA.BD2"));
    rftest::MakeFile(env.file("DISTDATA.OK1"), {ItemRec(Item(kQueue, j3, 4))});

    PrimaryCache cache(env.primary().c_str());
    ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
    uint16_t status = 0;
    const std::string told = Told([&] { status = cache.MergeSecondaries(0); });
    EXPECT_EQ(status, RECFILE_OK);
    EXPECT_EQ(cache.itemsMerged, 4u);
    EXPECT_EQ(Listing(env.local()), (std::set<std::string>{kPrimaryCacheName,
                                                           "KEPT-DISTDATA.BD1.1",
                                                           "KEPT-DISTDATA.BD2.1"}));
    EXPECT_EQ(rftest::ReadBytes(env.file("KEPT-DISTDATA.BD1.1")), bad1);
    EXPECT_EQ(rftest::ReadBytes(env.file("KEPT-DISTDATA.BD2.1")), bad2);
    EXPECT_EQ(Count(told, "launcher: the secondary cache file "), 2u) << told;
    EXPECT_NE(told.find(env.file("DISTDATA.BD1") + " held 1 record(s) that cannot be read "
                                                   "(first at position 612"),
              std::string::npos)
        << told;

    // Kept files lie outside the merge's pattern: the next merge finds nothing.
    EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
    cache.Close();
    EXPECT_EQ(Items(env.primary()).size(), 4u);
    EXPECT_EQ(cache.itemsMerged, 4u);
  }
}

TEST(CacheMends, KeptAndRebuildingNamesLieOutsideTheMergesPattern) {
  for (const char* name : {"KEPT-DISTDATA.DAT.1", "KEPT-DISTDATA.A01.9999",
                           "REBUILDING-DISTDATA.DAT", "kept-distdata.dat.1"})
    EXPECT_EQ(DirNameMatches(kCacheFilePattern, name), 0) << name;
}

struct UnopenedCase {
  const char* name;
  void (*make)(const std::string& path);
  bool kept;
};

TEST(CacheMends, APrimaryThatDoesNotOpenIsKeptAsideBeforeANewOneIsMade) {
  const UnopenedCase cases[] = {
      {"absent", [](const std::string&) {}, false},
      {"a damaged header and no cache record at the first position",
       [](const std::string& path) {
         rftest::MakeFile(path, {Other(), ItemRec(Item(kQueue, 1, 1)), Mark()});
         DamageRecordAt(path, 0, 20);
       },
       true},
      {"another type tag",
       [](const std::string& path) {
         RECFILE h = 0;
         ASSERT_EQ(RecFileCreateEx(&h, 0, path.c_str(), "OTHER", 0, 0, 0), RECFILE_OK);
         ASSERT_EQ(rftest::Add(h, ItemRec(Item(kQueue, 1, 1))), RECFILE_OK);
         RecFileClose(h);
       },
       true},
      {"shorter than a header: nothing can be in it",
       [](const std::string& path) { rftest::WriteBytes(path, std::vector<uint8_t>(173, 'x')); },
       false},
  };
  for (const UnopenedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.make(env.primary());
    // An earlier keeping's name is never reused.
    test_support::WriteFile(env.file("KEPT-DISTDATA.DAT.1"), "earlier");
    const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());
    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    const std::string told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, RECFILE_OK);
    EXPECT_NE(cache.handle(), 0u);
    cache.Close();
    EXPECT_TRUE(Records(env.primary()).empty());
    EXPECT_EQ(test_support::ReadFile(env.file("KEPT-DISTDATA.DAT.1")), "earlier");
    if (c.kept) {
      EXPECT_EQ(rftest::ReadBytes(env.file("KEPT-DISTDATA.DAT.2")), original);
      EXPECT_NE(told.find("launcher: the primary cache file " + env.primary() +
                          " did not open"),
                std::string::npos)
          << told;
      EXPECT_NE(told.find("it was kept as " + env.file("KEPT-DISTDATA.DAT.2")),
                std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(env.file("KEPT-DISTDATA.DAT.2")));
      EXPECT_EQ(told, "");
    }
  }
}

TEST(CacheMends, APrimaryHeldByAnotherProgramIsNeitherKeptAsideNorReplaced) {
  Env env;
  const CacheItem a = Item(kQueue, env.AddJob(), 1);
  rftest::MakeFile(env.primary(), {ItemRec(a), Mark()});
  const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());
  RECFILE holder = 0;
  ASSERT_EQ(RecFileOpen(&holder, env.primary().c_str(), kCacheTypeTag), RECFILE_OK);

  PrimaryCache cache(env.primary().c_str());
  EXPECT_EQ(cache.Open(env.queue()), RECFILE_E_HELD);
  EXPECT_EQ(cache.handle(), 0u);
  EXPECT_EQ(rftest::ReadBytes(env.primary()), original);
  EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName});

  // Once the other program lets go, a later cycle goes on with the same file.
  RecFileClose(holder);
  EXPECT_EQ(cache.Open(env.queue()), RECFILE_OK);
  cache.Close();
  ASSERT_EQ(Items(env.primary()).size(), 1u);
  EXPECT_TRUE(SameItem(Items(env.primary())[0], a));
}

}  // namespace

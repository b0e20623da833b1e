// Merging secondary cache files into the primary on real files: which files are taken,
// how incoming items match (names, job ids, identifiers, roaming, the first match in
// file order), what a secondary's records do (marks, stop marks, other kinds, short
// items, attributes), and files that cannot be taken now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_test_support.h"

namespace {

using namespace cachetest;

class MergeTest : public ::testing::Test {
 protected:
  // Opens the primary holding `records` (items of jobs that exist, so nothing is pruned).
  void OpenPrimary(const std::vector<Rec>& records) {
    rftest::MakeFile(env_.primary(), records);
    ASSERT_EQ(cache_.Open(env_.queue()), RECFILE_OK);
    ASSERT_EQ(cache_.itemsPruned, 0u);
  }
  std::vector<CacheItem> PrimaryItems() {
    cache_.Close();
    return Items(env_.primary());
  }

  Env env_;
  PrimaryCache cache_{env_.primary().c_str()};
  uint32_t job1_ = env_.AddJob();
  uint32_t job2_ = env_.AddJob();
  uint32_t job3_ = env_.AddJob();
};

TEST_F(MergeTest, OnlyThePrimaryMatchesThePattern) {
  const std::vector<Rec> records{ItemRec(Item(kQueue, job1_, 1)), Mark()};
  OpenPrimary(records);
  const std::vector<uint8_t> before = rftest::ReadBytes(env_.primary());
  EXPECT_EQ(cache_.MergeSecondaries(1), RECFILE_OK);
  EXPECT_EQ(env_.state()->cacheFlags, 1u);
  cache_.Close();
  EXPECT_EQ(rftest::ReadBytes(env_.primary()), before);
  EXPECT_EQ(cache_.itemsMerged, 0u);
}

TEST_F(MergeTest, ThePrimarysNameInOtherLetterCaseIsTakenForThePrimary) {
  OpenPrimary({});
  // The search matches without regard to case and so does the comparison with the
  // primary's path: a file that only differs in case counts as the primary itself.
  const std::string lower = env_.file("distdata.dat");
  rftest::MakeFile(lower, {ItemRec(Item(kQueue, job1_, 1))});
  const std::vector<uint8_t> before = rftest::ReadBytes(lower);
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  EXPECT_TRUE(PrimaryItems().empty());
  EXPECT_EQ(rftest::ReadBytes(lower), before);
}

struct MatchCase {
  const char* name;
  uint32_t flags;
  const char* incomingQueue;
  int jobDelta;      // added to the primary item's job id
  uint8_t idByte;    // the primary item has 1
  bool replaces;
};

TEST_F(MergeTest, WhatMatchesAnItemOfThePrimary) {
  const MatchCase cases[] = {
      {"same name, job and identifier", 0, kQueue, 0, 1, true},
      {"same, with roaming", 1, kQueue, 0, 1, true},
      {"another queue without roaming", 0, "QUEUE2", 0, 1, false},
      {"another queue with roaming", 1, "QUEUE2", 0, 1, true},
      {"the name in other case", 0, "queue1", 0, 1, false},
      {"another job", 1, kQueue, 1, 1, false},
      {"another identifier", 1, kQueue, 0, 2, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const uint32_t job = env.AddJob();
    env.AddJob();
    const CacheItem stored = Item(kQueue, job, 1);
    rftest::MakeFile(env.primary(), {ItemRec(stored), Mark()});
    CacheItem incoming = Item(c.incomingQueue, uint32_t(job + c.jobDelta), c.idByte);
    incoming.reserved2[0] = 0x77;  // tells the incoming copy from the stored one
    rftest::MakeFile(env.file("DISTDATA.A01"), {ItemRec(incoming)});

    PrimaryCache cache(env.primary().c_str());
    ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
    EXPECT_EQ(cache.MergeSecondaries(c.flags), RECFILE_OK);
    cache.Close();
    const std::vector<CacheItem> after = Items(env.primary());
    if (c.replaces) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_TRUE(SameItem(after[0], incoming));
      EXPECT_EQ(Records(env.primary()).size(), 2u);  // the item, in place, and its mark
    } else {
      ASSERT_EQ(after.size(), 2u);
      EXPECT_TRUE(SameItem(after[0], stored));
      EXPECT_TRUE(SameItem(after[1], incoming));
      EXPECT_EQ(Records(env.primary()).back().kind, kItemMarkKind);
    }
    EXPECT_EQ(cache.itemsMerged, 1u);
    EXPECT_FALSE(fs::exists(env.file("DISTDATA.A01")));
  }
}

TEST_F(MergeTest, OfTwoMatchingItemsTheFirstInFileOrderIsReplaced) {
  const CacheItem first = Item(kQueue, job1_, 1);
  CacheItem second = first;
  second.reserved3[0] = 0x22;
  OpenPrimary({ItemRec(Item(kQueue, job2_, 9)), Mark(), ItemRec(first), Mark(),
               ItemRec(second), Mark()});
  CacheItem incoming = first;
  incoming.reserved3[0] = 0x33;
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(incoming)});
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  const std::vector<CacheItem> after = PrimaryItems();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(SameItem(after[1], incoming));
  EXPECT_TRUE(SameItem(after[2], second));
}

TEST_F(MergeTest, TwinsInOneSecondaryLeaveOneItemWithTheLaterContents) {
  OpenPrimary({});
  const CacheItem a = Item(kQueue, job1_, 1);
  CacheItem b = a;
  b.reserved2[10] = 0x55;
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(a), ItemRec(b)});
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  cache_.Close();
  const std::vector<Rec> records = Records(env_.primary());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(SameItem(ItemOf(records[0]), b));
  EXPECT_EQ(records[1], Mark());
  EXPECT_EQ(cache_.itemsMerged, 2u);
}

TEST_F(MergeTest, ASecondaryWhoseItemsAllMatchAppendsNothing) {
  const CacheItem a = Item(kQueue, job1_, 1), b = Item(kQueue, job2_, 2);
  OpenPrimary({ItemRec(a), Mark(), ItemRec(b), Mark()});
  const uintmax_t size = rftest::FileSize(env_.primary());
  CacheItem a2 = a, b2 = b;
  a2.reserved1[5] = b2.reserved1[5] = 0x99;
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(b2), ItemRec(a2)});
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  const std::vector<CacheItem> after = PrimaryItems();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(SameItem(after[0], a2));
  EXPECT_TRUE(SameItem(after[1], b2));
  EXPECT_EQ(rftest::FileSize(env_.primary()), size);
  EXPECT_FALSE(fs::exists(env_.file("DISTDATA.A01")));
}

TEST_F(MergeTest, WhatASecondarysRecordsGiveThePrimary) {
  OpenPrimary({});
  const CacheItem a = Item(kQueue, job1_, 1), b = Item(kQueue, job2_, 2),
                  after = Item(kQueue, job3_, 3);
  // A short item, an item with attributes, a record of another kind, a stop mark and an
  // item that is never read because it lies after the stop mark.
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(a, 300), Other(), ItemRec(b, 422, 7, 8),
                                               Mark(), Stop(), ItemRec(after)});
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  cache_.Close();
  const std::vector<Rec> records = Records(env_.primary());
  ASSERT_EQ(records.size(), 4u);
  // Written with 422 bytes: the stored 300 and zeros; no attributes are carried over.
  CacheItem padded = a;
  std::memset(reinterpret_cast<uint8_t*>(&padded) + 300, 0, 122);
  EXPECT_EQ(records[0], ItemRec(padded));
  EXPECT_EQ(records[1], Mark());
  EXPECT_EQ(records[2], ItemRec(b));
  EXPECT_EQ(records[3], Mark());
  EXPECT_FALSE(fs::exists(env_.file("DISTDATA.A01")));
}

TEST_F(MergeTest, EmptySecondariesAreDeletedAndEveryFileIsTaken) {
  OpenPrimary({});
  rftest::MakeFile(env_.file("DISTDATA.E01"), {});
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(Item(kQueue, job1_, 1))});
  rftest::MakeFile(env_.file("DISTDATA.E02"), {Mark(), Mark()});
  rftest::MakeFile(env_.file("DISTDATA"), {ItemRec(Item(kQueue, job2_, 2))});  // ".*" matches
  rftest::MakeFile(env_.file("DISTDATA.A02"), {ItemRec(Item(kQueue, job3_, 3))});
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  EXPECT_EQ(PrimaryItems().size(), 3u);
  EXPECT_EQ(Listing(env_.local()), std::set<std::string>{kPrimaryCacheName});
}

TEST_F(MergeTest, ASecondaryThatDoesNotOpenStaysAndTheOthersAreMerged) {
  OpenPrimary({});
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(Item(kQueue, job1_, 1))});
  rftest::MakeFile(env_.file("DISTDATA.HLD"), {ItemRec(Item(kQueue, job2_, 2))});
  rftest::MakeFile(env_.file("DISTDATA.A02"), {ItemRec(Item(kQueue, job3_, 3))});
  // Another writer holds one of them (a writer's lock of this library, here in the
  // same process); a file of another type does not open either.
  RECFILE holder = 0;
  ASSERT_EQ(RecFileOpen(&holder, env_.file("DISTDATA.HLD").c_str(), kCacheTypeTag), RECFILE_OK);
  RECFILE foreign = 0;
  ASSERT_EQ(RecFileCreateEx(&foreign, 0, env_.file("DISTDATA.XYZ").c_str(), "OTHER", 0, 0, 0),
            RECFILE_OK);
  RecFileClose(foreign);
  uint16_t status = 0;
  const std::string told = Told([&] { status = cache_.MergeSecondaries(0); });
  EXPECT_EQ(status, RECFILE_OK);
  RecFileClose(holder);
  EXPECT_EQ(PrimaryItems().size(), 2u);
  EXPECT_EQ(Listing(env_.local()),
            (std::set<std::string>{kPrimaryCacheName, "DISTDATA.HLD", "DISTDATA.XYZ"}));
  EXPECT_NE(told.find("launcher: " + env_.file("DISTDATA.XYZ") + " is not a cache file"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("DISTDATA.HLD"), std::string::npos) << told;

  // Once released, the held one is taken in at the next merge.
  ASSERT_EQ(cache_.Open(env_.queue()), RECFILE_OK);
  EXPECT_EQ(cache_.MergeSecondaries(0), RECFILE_OK);
  EXPECT_EQ(PrimaryItems().size(), 3u);
}

TEST_F(MergeTest, WithoutAQueueNothingIsMerged) {
  OpenPrimary({});
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(Item(kQueue, job1_, 1))});
  PrimaryCache unopened(env_.primary().c_str());
  EXPECT_EQ(unopened.MergeSecondaries(0), kStatusFailed);
  EXPECT_EQ(unopened.AddOrUpdateItem(Item(kQueue, job1_, 1)), kStatusFailed);
  EXPECT_TRUE(fs::exists(env_.file("DISTDATA.A01")));
}

}  // namespace

// The cache when a call of the record-file library fails the way an I/O error does
// (the library's test-only fault injection; the files themselves stay sound): a prune
// whose second item cannot be read, one whose first item cannot be read, a write to the
// primary that fails while the second of three secondaries is merged, the one sync of
// each secondary's items and a sync that fails, and a damaged
// primary that cannot be rebuilt at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base.h"
#include "cache_test_support.h"

namespace {

using namespace cachetest;

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override { RecFileTestClearFaults(); }
  Env env_;
};

TEST_F(FaultTest, ASecondItemThatCannotBeReadEndsThePruneAndLeavesThePrimaryOpen) {
  const CacheItem a = Item(kQueue, env_.AddJob(), 1), b = Item(kQueue, env_.GoneJob(), 2);
  rftest::MakeFile(env_.primary(), {ItemRec(a), Mark(), ItemRec(b), Mark()});
  PrimaryCache cache(env_.primary().c_str());
  // The scan's reads: kind of a, a, kind of the mark, past the mark, kind of b, b.
  RecFileTestInjectFault(RECFILE_FAULT_READ, 5, RECFILE_E_IO);
  EXPECT_EQ(cache.Open(env_.queue()), RECFILE_E_IO);
  EXPECT_NE(cache.handle(), 0u);
  EXPECT_EQ(cache.queue(), env_.queue());

  // The cycle does not close it; the next Open finds it open and prunes nothing.
  EXPECT_EQ(cache.Open(env_.queue()), RECFILE_OK);
  EXPECT_EQ(cache.itemsPruned, 0u);
  cache.Close();
  EXPECT_EQ(Items(env_.primary()).size(), 2u);
  // Opened anew, it is pruned as ever.
  EXPECT_EQ(cache.Open(env_.queue()), RECFILE_OK);
  cache.Close();
  ASSERT_EQ(Items(env_.primary()).size(), 1u);
  EXPECT_TRUE(SameItem(Items(env_.primary())[0], a));
  EXPECT_EQ(Listing(env_.local()), std::set<std::string>{kPrimaryCacheName});
}

TEST_F(FaultTest, AFirstItemThatCannotBeReadReplacesThePrimaryButKeepsItAsideFirst) {
  const std::vector<Rec> records{ItemRec(Item(kQueue, env_.AddJob(), 1)), Mark(),
                                 ItemRec(Item(kQueue, env_.AddJob(), 2)), Mark()};
  rftest::MakeFile(env_.primary(), records);
  const std::vector<uint8_t> original = rftest::ReadBytes(env_.primary());
  PrimaryCache cache(env_.primary().c_str());
  RecFileTestInjectFault(RECFILE_FAULT_READ, 1, RECFILE_E_IO);
  uint16_t status = 0;
  const std::string told = Told([&] { status = cache.Open(env_.queue()); });
  // The classic outcome: a new empty primary, open, with the creation's status...
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_NE(cache.handle(), 0u);
  cache.Close();
  EXPECT_TRUE(Records(env_.primary()).empty());
  // ...but the items that could not be read are not thrown away.
  const std::string kept = env_.file("KEPT-DISTDATA.DAT.1");
  EXPECT_EQ(rftest::ReadBytes(kept), original);
  EXPECT_EQ(Records(kept), records);
  EXPECT_NE(told.find("launcher: the primary cache file " + env_.primary() +
                      " could not be read to its end (" + RecFileStatusText(RECFILE_E_IO) +
                      ") before any item of it stayed; it was kept as " + kept),
            std::string::npos)
      << told;
}

// The system's refusal to open the primary (an I/O error, a full disk) is not damage:
// the file stays where it is, neither kept aside nor replaced, the open fails with that
// status (the cycle then starts no agent) and says so once; once the cause has gone,
// the same file opens with every item.
TEST_F(FaultTest, AnOpenRefusedByTheSystemLeavesThePrimaryAsItIsAndToldOnce) {
  for (const uint16_t refused : {RECFILE_E_IO, RECFILE_E_NOSPACE}) {
    SCOPED_TRACE(RecFileStatusText(refused));
    Env env;
    const std::vector<Rec> records{ItemRec(Item(kQueue, env.AddJob(), 1)), Mark()};
    rftest::MakeFile(env.primary(), records);
    const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());
    PrimaryCache cache(env.primary().c_str());
    RecFileTestInjectFault(RECFILE_FAULT_OPEN, 0, refused);
    uint16_t status = 0;
    std::string told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, refused);
    EXPECT_EQ(cache.handle(), 0u);
    EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName});
    EXPECT_EQ(rftest::ReadBytes(env.primary()), original);
    const std::string cause = refused == RECFILE_E_IO ? "input/output error" : "no space left on device";
    EXPECT_EQ(told, "launcher: the primary cache file " + env.primary() + " could not be opened (" + cause +
                        "); the cache is left as it is\n");
    RecFileTestInjectFault(RECFILE_FAULT_OPEN, 0, refused);
    told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, refused);
    EXPECT_EQ(told, "") << "told once per run and cause";
    EXPECT_EQ(cache.Open(env.queue()), RECFILE_OK);
    cache.Close();
    EXPECT_EQ(Records(env.primary()), records);
  }
}

// The order in which the merge meets the files of the directory.
std::vector<std::string> SearchOrder(const std::string& dir) {
  std::vector<std::string> names;
  FindRecord found{};
  const int32_t search = DirFindFirst((dir + "/" + kCacheFilePattern).c_str(), &found);
  if (search == -1) return names;
  do {
    if (std::string(found.name) != kPrimaryCacheName) names.push_back(found.name);
  } while (DirFindNext(search, &found) != 0);
  DirFindClose(search);
  return names;
}

// Three secondaries DISTDATA.S01 to S03 of two new items each (S0n holds items 2n-2 and
// 2n-1), for jobs that exist; the names in the order in which the merge meets them.
std::vector<std::string> ThreeSecondaries(Env& env, std::vector<CacheItem>* items) {
  for (int i = 0; i < 6; ++i) items->push_back(Item(kQueue, env.AddJob(), uint8_t(i)));
  for (int n = 0; n < 3; ++n)
    rftest::MakeFile(env.file("DISTDATA.S0" + std::to_string(n + 1)),
                     {ItemRec((*items)[2 * n]), ItemRec((*items)[2 * n + 1])});
  return SearchOrder(env.local());
}

TEST_F(FaultTest, AWriteThatFailsOnTheSecondOfThreeSecondariesEndsTheMerge) {
  PrimaryCache cache(env_.primary().c_str());
  std::vector<CacheItem> items;
  const std::vector<std::string> order = ThreeSecondaries(env_, &items);
  ASSERT_EQ(order.size(), 3u);
  auto itemsOf = [&](const std::string& name) {
    const size_t first = size_t(name.back() - '1') * 2;
    return std::vector<CacheItem>{items[first], items[first + 1]};
  };
  ASSERT_EQ(cache.Open(env_.queue()), RECFILE_OK);

  // Each new item is two appends (the item, its mark): the first secondary's four
  // succeed, then the second's first item and mark, then its second item fails.
  RecFileTestInjectFault(RECFILE_FAULT_WRITE, 6, RECFILE_E_NOSPACE);
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_E_NOSPACE);
  // The failure names the file and the system's cause, for the launcher's line.
  EXPECT_EQ(std::string(cache.mergeFailure), env_.file(order[1]) + " into " + env_.primary() +
                                                 ": no space left on device");
  EXPECT_FALSE(fs::exists(env_.file(order[0])));
  EXPECT_TRUE(fs::exists(env_.file(order[1])));
  EXPECT_TRUE(fs::exists(env_.file(order[2])));
  cache.Close();
  std::vector<CacheItem> expected = itemsOf(order[0]);
  expected.push_back(itemsOf(order[1])[0]);
  const std::vector<CacheItem> after = Items(env_.primary());
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(SameItem(after[i], expected[i]));
  // The mark of the failed item was appended all the same.
  EXPECT_EQ(Records(env_.primary()).size(), 7u);

  // The next merge takes the rest in; the second secondary's first item replaces its
  // earlier copy.
  ASSERT_EQ(cache.Open(env_.queue()), RECFILE_OK);
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(Items(env_.primary()).size(), 6u);
  EXPECT_EQ(Listing(env_.local()), std::set<std::string>{kPrimaryCacheName});
}

// The secondaries of one merge reach the disk with one sync, after all their items are
// written and before any of them is deleted. A sync that fails keeps every one of them
// (their items written but not known to be on disk) and ends the merge with the sync's
// status, naming them; the next merge takes them in again over their copies, without
// twins, and again with one sync: the journal shows each secondary's two items put over
// their copies in place (a write each) and then that one sync.
TEST_F(FaultTest, TheSecondariesOfAMergeAreSyncedOnceBeforeTheyGoAndAFailedSyncKeepsThemAll) {
  PrimaryCache cache(env_.primary().c_str());
  std::vector<CacheItem> items;
  const std::vector<std::string> order = ThreeSecondaries(env_, &items);
  ASSERT_EQ(order.size(), 3u);
  ASSERT_EQ(cache.Open(env_.queue()), RECFILE_OK);

  RecFileTestInjectFault(RECFILE_FAULT_SYNC, 0, RECFILE_E_IO);
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_E_IO);
  EXPECT_EQ(std::string(cache.mergeFailure), env_.file(order[0]) + " (and 2 more) into " + env_.primary() +
                                                 ": input/output error");
  for (const std::string& name : order) EXPECT_TRUE(fs::exists(env_.file(name))) << name;
  EXPECT_EQ(Items(env_.primary()).size(), 6u) << "written, if not yet known to be on disk";

  RecFileTestJournalStart();
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  const uint32_t ops = RecFileTestJournalOps();
  RecFileTestJournalStop();
  EXPECT_EQ(ops, 6u + 1u);
  cache.Close();
  EXPECT_EQ(Items(env_.primary()).size(), 6u);
  EXPECT_EQ(Records(env_.primary()).size(), 12u);
  EXPECT_EQ(Listing(env_.local()), std::set<std::string>{kPrimaryCacheName});
}

TEST_F(FaultTest, ADamagedPrimaryThatCannotBeRebuiltNowStillTakesMergesWithoutTwins) {
  const uint32_t j1 = env_.AddJob(), j2 = env_.AddJob(), j3 = env_.AddJob();
  const CacheItem a = Item(kQueue, j1, 1), c = Item(kQueue, j3, 3);
  const std::vector<Rec> records{ItemRec(a), Mark(), ItemRec(Item(kQueue, j2, 2)), Mark(),
                                 ItemRec(c), Mark()};
  rftest::MakeFile(env_.primary(), records);
  DamageRecordAt(env_.primary(), kRecFileFirstPosition + kItemRecordSize + 16);
  PrimaryCache cache(env_.primary().c_str());
  // The rebuilt file cannot be created this time.
  RecFileTestInjectFault(RECFILE_FAULT_CREATE, 0, RECFILE_E_IO);
  uint16_t status = 0;
  std::string told = Told([&] { status = cache.Open(env_.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_NE(told.find(env_.primary() + " should be kept aside"), std::string::npos) << told;
  EXPECT_EQ(Listing(env_.local()), std::set<std::string>{kPrimaryCacheName});

  // The match scan passes over the damaged record: c, beyond it, is replaced in place.
  CacheItem c2 = c;
  c2.reserved3[7] = 0x70;
  rftest::MakeFile(env_.file("DISTDATA.A01"), {ItemRec(c2)});
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(rftest::FileSize(env_.primary()),
            kRecFileFirstPosition + 3 * kItemRecordSize + 3 * kRecFileRecordHeaderSize);

  // The next prune rebuilds it.
  told = Told([&] { status = cache.Open(env_.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  cache.Close();
  EXPECT_NE(told.find("rebuilt from its 5 intact records"), std::string::npos) << told;
  const std::vector<CacheItem> after = Items(env_.primary());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(SameItem(after[0], a));
  EXPECT_TRUE(SameItem(after[1], c2));
}

}  // namespace

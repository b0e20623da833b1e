// The primary rewritten through the atomic rebuild where it would otherwise lose items
// or grow for ever: items stored shorter than 422 bytes are padded, so that an update
// never moves one behind a 0xFF02 mark; deleted records that take more than half of the
// file (and at least 1 MiB) are dropped after the prune; and a file past what positions
// address is left as it is, never replaced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache_files.h"
#include "cache_test_support.h"

namespace {

using namespace cachetest;

using test_support::Count;

Rec Padded(const CacheItem& item, size_t stored) {
  Rec r = ItemRec(item, stored);
  r.data.resize(kCacheItemSize, 0);
  return r;
}

TEST(CacheRewrite, AnUpdatedShortItemStaysBeforeTheStopMarkWhereThePruneReadsIt) {
  Env env;
  const uint32_t job = env.AddJob(), other = env.AddJob();
  const CacheItem a = Item(kQueue, job, 1), b = Item(kQueue, other, 2);
  // A primary made elsewhere: items stored with 414 bytes (up to their identifier), a
  // stop mark, then a record that no reader looks at.
  rftest::MakeFile(env.primary(), {ItemRec(a, 414), Mark(), ItemRec(b, 414), Mark(), Stop(),
                                   Other()});
  PrimaryCache cache(env.primary().c_str());
  uint16_t status = 0;
  const std::string told = Told([&] { status = cache.Open(env.queue()); });
  ASSERT_EQ(status, RECFILE_OK);
  EXPECT_EQ(Count(told, "launcher: the primary cache file " + env.primary() +
                            " was rewritten with its 2 items stored shorter than 422 bytes"),
            1u)
      << told;
  // Same records, same order, the marks as they stand, each item padded.
  EXPECT_EQ(Records(env.primary()),
            (std::vector<Rec>{Padded(a, 414), Mark(), Padded(b, 414), Mark(), Stop(), Other()}));

  // The agent's item for the same job replaces it in place.
  CacheItem a2 = Item(kQueue, job, 1);
  a2.reserved2[0] = 0x77;
  rftest::MakeFile(env.file("DISTDATA.A01"), {ItemRec(a2)});
  ASSERT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(Records(env.primary()),
            (std::vector<Rec>{ItemRec(a2), Mark(), Padded(b, 414), Mark(), Stop(), Other()}));

  // The next prune, which stops at the stop mark, still sees the item: its job is queued,
  // so it stays; and a further update of it is still matched, not appended twice.
  ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
  EXPECT_EQ(cache.itemsPruned, 0u);
  CacheItem a3 = a2;
  a3.reserved2[0] = 0x78;
  rftest::MakeFile(env.file("DISTDATA.A02"), {ItemRec(a3)});
  ASSERT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(Records(env.primary()),
            (std::vector<Rec>{ItemRec(a3), Mark(), Padded(b, 414), Mark(), Stop(), Other()}));
}

// A primary of `total` items with marks, of which only `live` (every step-th) belong to
// jobs that are still queued: the prune deletes the others.
struct Grown {
  std::vector<Rec> before;  // as written
  std::vector<Rec> after;   // what stays: the live items, every mark
};

Grown GrowPrimary(Env& env, uint32_t total, uint32_t step) {
  Grown g;
  for (uint32_t i = 0; i < total; ++i) {
    const bool live = i % step == 0;
    const Rec item = ItemRec(Item(kQueue, live ? env.AddJob() : 1000000 + i, uint8_t(i)));
    g.before.push_back(item);
    g.before.push_back(Mark());
    if (live) g.after.push_back(item);
    g.after.push_back(Mark());
  }
  rftest::MakeFile(env.primary(), g.before);
  return g;
}

TEST(CacheRewrite, APrimaryMostlyOfDeletedRecordsIsCompactedAfterThePruneWithItsItems) {
  Env env;
  const Grown g = GrowPrimary(env, 3000, 60);  // of them, 50 items stay and 2,950 go (1.29 MB)
  const uint64_t before = rftest::FileSize(env.primary());
  PrimaryCache cache(env.primary().c_str());
  uint16_t status = 0;
  std::string told = Told([&] { status = cache.Open(env.queue()); });
  ASSERT_EQ(status, RECFILE_OK);
  EXPECT_EQ(cache.itemsPruned, 2950u);
  cache.Close();
  const uint64_t after = rftest::FileSize(env.primary());
  EXPECT_EQ(after, kRecFileFirstPosition + 50 * kItemRecordSize + 3000 * 16);
  EXPECT_EQ(Count(told, "launcher: the primary cache file " + env.primary() +
                            " was compacted: " + std::to_string(before) + " bytes before, " +
                            std::to_string(after) + " after"),
            1u)
      << told;
  EXPECT_EQ(Records(env.primary()), g.after) << "same items, same order, every mark";
  EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName}) << "nothing kept";

  // Nothing more to gain: the next prune leaves the file as it is.
  told = Told([&] { status = cache.Open(env.queue()); });
  EXPECT_EQ(status, RECFILE_OK);
  cache.Close();
  EXPECT_EQ(told, "");
  EXPECT_EQ(rftest::FileSize(env.primary()), after);
}

TEST(CacheRewrite, BelowEitherThresholdThePrimaryIsNotRewritten) {
  // Under 1 MiB deleted, though nearly all of the file.
  Env env;
  GrowPrimary(env, 200, 100);
  PrimaryCache cache(env.primary().c_str());
  const uint64_t before = rftest::FileSize(env.primary());
  const ino_t inode = Inode(env.primary());
  ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(cache.itemsPruned, 198u);
  EXPECT_EQ(rftest::FileSize(env.primary()), before);
  EXPECT_EQ(Inode(env.primary()), inode);
}

TEST(CacheRewrite, TheThresholdsAtTheirEdges) {
  const struct {
    uint64_t file, deleted;
    bool compact;
  } cases[] = {
      {2 * kCompactLeastBytes - 1, kCompactLeastBytes, true},  // more than half
      {2 * kCompactLeastBytes, kCompactLeastBytes, false},     // exactly half
      {kCompactLeastBytes + 10, kCompactLeastBytes - 1, false},  // under 1 MiB
      {kCompactNearLimitBytes, 1, true},                         // near the limit
      {kCompactNearLimitBytes - 1, 1, false},
      {kCompactNearLimitBytes, 0, false},                        // nothing to drop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " " << c.deleted);
    EXPECT_EQ(CacheFileWantsCompaction(c.file, c.deleted), c.compact);
  }
}

// A file grown past what 32-bit positions address (by something other than the library,
// which refuses such appends) opens with RECFILE_E_FULL: its items are still in it, so it
// is neither kept aside nor replaced by an empty primary.
TEST(CacheRewrite, APrimaryPastThePositionLimitIsLeftAsItIs) {
  Env env;
  rftest::MakeFile(env.primary(), {ItemRec(Item(kQueue, env.AddJob(), 1)), Mark()});
  const int fd = ::open(env.primary().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 32 | 1), 0);  // sparse: no room is used
  ::close(fd);
  PrimaryCache cache(env.primary().c_str());
  uint16_t status = 0;
  const std::string told = Told([&] { status = cache.Open(env.queue()); });
  EXPECT_EQ(status, RECFILE_E_FULL);
  EXPECT_EQ(cache.handle(), 0u);
  EXPECT_EQ(rftest::FileSize(env.primary()), (uint64_t(1) << 32) + 1);
  EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName});
  EXPECT_NE(told.find("is larger than its positions address"), std::string::npos) << told;
}

}  // namespace

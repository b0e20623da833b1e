// A damaged header costs no record: records start at a fixed position and carry their
// own checks, so a primary or a secondary with one flipped byte in any field of its
// header is read from its intact records (the primary rebuilt, the secondary merged),
// and the original is kept aside whole and told once. A file that is no cache file at
// all is kept aside and told once, never at every merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_test_support.h"

namespace {

using namespace cachetest;

using test_support::Count;

struct HeaderField {
  const char* name;
  uint32_t offset;
};
const HeaderField kFields[] = {{"magic", 0},           {"version", 8},
                               {"header size", 10},    {"flags", 12},
                               {"type tag", 17},       {"reserved values", 40},
                               {"reserved zeros", 100}, {"byte 171 (checksum)", 171}};

std::vector<uint8_t> FlipHeaderByte(const std::string& path, uint32_t offset) {
  std::vector<uint8_t> bytes = rftest::ReadBytes(path);
  bytes[offset] ^= 0x04;
  rftest::WriteBytes(path, bytes);
  return bytes;
}

TEST(CacheDamagedHeader, APrimaryWithADamagedHeaderIsRebuiltWithEveryItem) {
  for (const HeaderField& f : kFields) {
    SCOPED_TRACE(f.name);
    Env env;
    std::vector<Rec> records;
    std::vector<CacheItem> items;
    for (uint8_t i = 0; i < 30; ++i) {
      items.push_back(Item(kQueue, env.AddJob(), i));
      records.push_back(ItemRec(items.back()));
      records.push_back(Mark());
    }
    rftest::MakeFile(env.primary(), records);
    const std::vector<uint8_t> original = FlipHeaderByte(env.primary(), f.offset);

    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    std::string told = Told([&] { status = cache.Open(env.queue()); });
    ASSERT_EQ(status, RECFILE_OK);
    cache.Close();
    const std::string kept = env.file("KEPT-DISTDATA.DAT.1");
    EXPECT_EQ(Count(told, "launcher: the primary cache file " + env.primary() +
                              " had a damaged header; it was kept as " + kept +
                              " and rebuilt from its 60 intact records"),
              1u)
        << told;
    EXPECT_EQ(rftest::ReadBytes(kept), original);
    EXPECT_EQ(Records(env.primary()), records) << "every record, in its order";

    // The rebuilt file opens as it is: nothing more is kept or told.
    told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, RECFILE_OK);
    cache.Close();
    EXPECT_EQ(told, "");
    EXPECT_EQ(Listing(env.local()),
              (std::set<std::string>{"DISTDATA.DAT", "KEPT-DISTDATA.DAT.1"}));
  }
}

TEST(CacheDamagedHeader, ASecondaryWithADamagedHeaderIsMergedThenKeptAsideOnce) {
  for (const HeaderField& f : kFields) {
    SCOPED_TRACE(f.name);
    Env env;
    PrimaryCache cache(env.primary().c_str());
    ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
    const CacheItem x = Item(kQueue, env.AddJob(), 1), y = Item(kQueue, env.AddJob(), 2);
    const std::string secondary = env.file("DISTDATA.A01");
    rftest::MakeFile(secondary, {ItemRec(x), Other(), ItemRec(y)});
    const std::vector<uint8_t> original = FlipHeaderByte(secondary, f.offset);

    uint16_t status = 0;
    std::string told = Told([&] { status = cache.MergeSecondaries(0); });
    EXPECT_EQ(status, RECFILE_OK);
    const std::string kept = env.file("KEPT-DISTDATA.A01.1");
    EXPECT_EQ(Count(told, "launcher: the secondary cache file " + secondary +
                              " had a damaged header; its intact items were merged"),
              1u)
        << told;
    EXPECT_EQ(rftest::ReadBytes(kept), original);
    EXPECT_FALSE(fs::exists(secondary));
    const std::vector<CacheItem> after = Items(env.primary());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(SameItem(after[0], x));
    EXPECT_TRUE(SameItem(after[1], y));

    // A later merge, also in a later run, meets it no more.
    launcher::ResetLauncherState();
    told = Told([&] { status = cache.MergeSecondaries(0); });
    cache.Close();
    EXPECT_EQ(told, "");
    EXPECT_EQ(Items(env.primary()).size(), 2u);
  }
}

// No valid header and no intact record of the cache's kinds at the first position:
// no cache file at all. Kept aside and told once, not at every merge of every run.
TEST(CacheDamagedHeader, ASecondaryThatIsNoCacheFileIsKeptAsideAndToldOnce) {
  Env env;
  PrimaryCache cache(env.primary().c_str());
  ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
  const std::string garbage = env.file("DISTDATA.GRB");
  rftest::WriteBytes(garbage, rftest::Payload(7, 900));
  const std::string other = env.file("DISTDATA.OTH");
  rftest::MakeFile(other, {Other(), ItemRec(Item(kQueue, env.AddJob(), 3))});
  const std::vector<uint8_t> otherBytes = FlipHeaderByte(other, 5);
  const std::string fresh = env.file("DISTDATA.NEW");
  rftest::WriteBytes(fresh, std::vector<uint8_t>(100, 0));  // a file still being made

  uint16_t status = 0;
  std::string told = Told([&] { status = cache.MergeSecondaries(0); });
  EXPECT_EQ(status, RECFILE_OK);
  EXPECT_EQ(Count(told, "launcher: " + garbage + " is not a cache file"), 1u) << told;
  EXPECT_EQ(Count(told, "launcher: " + other + " is not a cache file"), 1u) << told;
  EXPECT_EQ(rftest::ReadBytes(env.file("KEPT-DISTDATA.GRB.1")), rftest::Payload(7, 900));
  EXPECT_EQ(rftest::ReadBytes(env.file("KEPT-DISTDATA.OTH.1")), otherBytes);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(Items(env.primary()).empty());

  launcher::ResetLauncherState();
  told = Told([&] { status = cache.MergeSecondaries(0); });
  cache.Close();
  EXPECT_EQ(told.find("DISTDATA.GRB"), std::string::npos) << told;
  EXPECT_EQ(told.find("DISTDATA.OTH"), std::string::npos) << told;
}

}  // namespace

// A damaged last record is kept, not cut silently: one flipped byte in the last, complete
// record of a primary or a secondary (its data, its record mark, its checksum) makes it
// a torn tail for the record-file library, which cannot tell it from an append cut
// short. The cache keeps its bytes aside before it asks for the cut and tells it once,
// with the file and the number of bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_test_support.h"

namespace {

using namespace cachetest;

using test_support::Count;

struct FlipCase {
  const char* field;
  uint32_t offset;  // within the last record
};
const FlipCase kFlips[] = {{"data", 16 + 200}, {"record mark", 0}, {"checksum", 13}};

// Flips one byte of the last record of the file (which is `size` bytes long).
std::vector<uint8_t> FlipInLastRecord(const std::string& path, uint32_t recordSize,
                                      uint32_t offset) {
  std::vector<uint8_t> bytes = rftest::ReadBytes(path);
  bytes[bytes.size() - recordSize + offset] ^= 0x21;
  rftest::WriteBytes(path, bytes);
  return bytes;
}

// The kept file: the original's header, then the torn bytes, as a record file whose
// torn tail they are.
void ExpectKeptTail(const std::string& kept, const std::vector<uint8_t>& original,
                    uint32_t tailBytes) {
  const std::vector<uint8_t> bytes = rftest::ReadBytes(kept);
  ASSERT_EQ(bytes.size(), kRecFileFirstPosition + tailBytes);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kRecFileFirstPosition, original.begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + kRecFileFirstPosition, bytes.end(),
                         original.end() - tailBytes));
  RECFILE h = 0;
  ASSERT_EQ(RecFileOpenReadOnly(&h, kept.c_str(), kCacheTypeTag), RECFILE_OK);
  uint32_t at = 0, torn = 0;
  RecFileGetTornTail(h, &at, &torn);
  EXPECT_EQ(at, kRecFileFirstPosition);
  EXPECT_EQ(torn, tailBytes);
  RecFileClose(h);
}

TEST(CacheTornTail, ADamagedLastItemOfThePrimaryIsKeptAsideToldOnceAndThenCut) {
  for (const FlipCase& c : kFlips) {
    SCOPED_TRACE(c.field);
    Env env;
    const uint32_t j1 = env.AddJob(), j2 = env.AddJob(), j3 = env.AddJob();
    const CacheItem a = Item(kQueue, j1, 1), b = Item(kQueue, j2, 2);
    rftest::MakeFile(env.primary(), {ItemRec(a), Mark(), ItemRec(b)});
    const uint32_t lastAt = kRecFileFirstPosition + kItemRecordSize + 16;
    const std::vector<uint8_t> original = FlipInLastRecord(env.primary(), kItemRecordSize, c.offset);

    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    std::string told = Told([&] { status = cache.Open(env.queue()); });
    ASSERT_EQ(status, RECFILE_OK);
    const std::string kept = env.file("KEPT-DISTDATA.DAT.1");
    EXPECT_EQ(Count(told, "launcher: the primary cache file " + env.primary() +
                              " ended in a torn record of 438 bytes at position " +
                              std::to_string(lastAt)),
              1u)
        << told;
    EXPECT_NE(told.find("kept as " + kept), std::string::npos) << told;
    ExpectKeptTail(kept, original, kItemRecordSize);
    EXPECT_EQ(rftest::FileSize(env.primary()), lastAt) << "cut once its bytes were kept";

    // Appends go on from the clean end.
    const CacheItem c3 = Item(kQueue, j3, 3);
    rftest::MakeFile(env.file("DISTDATA.A01"), {ItemRec(c3)});
    EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
    cache.Close();
    const std::vector<CacheItem> after = Items(env.primary());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(SameItem(after[0], a));
    EXPECT_TRUE(SameItem(after[1], c3));

    // Told once: the next opening finds nothing torn and tells nothing.
    told = Told([&] { status = cache.Open(env.queue()); });
    EXPECT_EQ(status, RECFILE_OK);
    cache.Close();
    EXPECT_EQ(told.find("torn"), std::string::npos) << told;
    EXPECT_FALSE(fs::exists(env.file("KEPT-DISTDATA.DAT.2")));
  }
}

TEST(CacheTornTail, ADamagedLastItemOfASecondaryIsKeptAsideAndItsOtherItemsMerged) {
  for (const FlipCase& c : kFlips) {
    SCOPED_TRACE(c.field);
    Env env;
    const uint32_t j1 = env.AddJob(), j2 = env.AddJob();
    const CacheItem x = Item(kQueue, j1, 1), y = Item(kQueue, j2, 2);
    PrimaryCache cache(env.primary().c_str());
    ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
    const std::string secondary = env.file("DISTDATA.A01");
    rftest::MakeFile(secondary, {ItemRec(x), ItemRec(y)});
    const std::vector<uint8_t> original = FlipInLastRecord(secondary, kItemRecordSize, c.offset);

    uint16_t status = 0;
    const std::string told = Told([&] { status = cache.MergeSecondaries(0); });
    EXPECT_EQ(status, RECFILE_OK);
    cache.Close();
    const std::string kept = env.file("KEPT-DISTDATA.A01.1");
    EXPECT_EQ(Count(told, "launcher: the secondary cache file " + secondary +
                              " ended in a torn record of 438 bytes"),
              1u)
        << told;
    ExpectKeptTail(kept, original, kItemRecordSize);
    EXPECT_FALSE(fs::exists(secondary)) << "merged whole once the tail was kept";
    const std::vector<CacheItem> after = Items(env.primary());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(SameItem(after[0], x));
  }
}

// Where the bytes cannot be kept (the directory refuses new names), nothing is cut: the
// secondary stays as it is for a later merge, and the primary's appends stay refused,
// so the secondaries wait too. Run as a user who may write the files but not the
// directory.
TEST(CacheTornTail, ATailThatCannotBeKeptIsNotCut) {
  Env env;
  const uint32_t j1 = env.AddJob(), j2 = env.AddJob();
  rftest::MakeFile(env.primary(), {ItemRec(Item(kQueue, j1, 1)), Mark(), ItemRec(Item(kQueue, j2, 2))});
  const std::vector<uint8_t> original = FlipInLastRecord(env.primary(), kItemRecordSize, 300);
  const std::string secondary = env.file("DISTDATA.A01");
  rftest::MakeFile(secondary, {ItemRec(Item(kQueue, j1, 5))});
  env.Close();
  GiveTreeToOtherUser(env.root());
  ASSERT_EQ(::chmod(env.local().c_str(), 0555), 0);
  const std::string result = AsOtherUser([&]() -> std::string {
    JBQHANDLE queue = 0;
    if (JBQOpenQueueEx(env.database().c_str(), &queue, JBQ_OPEN_MODE) != JBQ_OK) return "no queue";
    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0, merged = 0;
    const std::string told = Told([&] {
      status = cache.Open(queue);
      merged = cache.MergeSecondaries(0);
    });
    cache.Close();
    JBQCloseQueue(queue);
    if (status != RECFILE_OK) return "open gave " + std::to_string(status);
    if (merged != RECFILE_E_TORNTAIL) return "merge gave " + std::to_string(merged);
    if (told.find("ends in a torn record of 438 bytes") == std::string::npos) return told;
    return "";
  });
  ::chmod(env.local().c_str(), 0755);
  EXPECT_EQ(result, "");
  EXPECT_EQ(rftest::ReadBytes(env.primary()), original);
  EXPECT_TRUE(fs::exists(secondary));
  EXPECT_EQ(Listing(env.local()), (std::set<std::string>{"DISTDATA.DAT", "DISTDATA.A01"}));
}

}  // namespace

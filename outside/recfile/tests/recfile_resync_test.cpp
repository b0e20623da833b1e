// Where the walk of an opening goes on after damage: a torn last append is dropped
// whatever its data holds (no record image inside it is ever served), intact records
// that follow one another to the end of the file are kept whatever came before them,
// and the search for intact records costs time in proportion to the bytes searched,
// not to their product with the lengths that crafted garbage claims.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>

#include "crc32c.h"
#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;

constexpr uint32_t kRec = 16 + 422;  // one item record

// The bytes of a complete, valid record: what a crafted item may carry in its data.
std::vector<uint8_t> RecordImage(uint16_t kind, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r(16 + data.size());
  r[0] = 'R';
  r[2] = uint8_t(kind);
  r[3] = uint8_t(kind >> 8);
  r[10] = uint8_t(data.size());
  r[11] = uint8_t(data.size() >> 8);
  std::copy(data.begin(), data.end(), r.begin() + 16);
  const uint32_t crc = recfile::Crc32cExtend(recfile::Crc32c(r.data(), 12), data.data(),
                                             data.size());
  for (int i = 0; i < 4; ++i) r[12 + size_t(i)] = uint8_t(crc >> (8 * i));
  return r;
}

// An item whose data starts with the 22-byte image of another item.
Rec ItemHoldingAnImage() {
  Rec r{0x0101, 2, 20, rftest::Payload(31, 422)};
  const std::vector<uint8_t> image = RecordImage(0x0101, {1, 2, 3, 4, 5, 6});
  std::copy(image.begin(), image.end(), r.data.begin());
  return r;
}

const Rec kA{0x0101, 1, 10, rftest::Payload(32, 422)};
const Rec kB = ItemHoldingAnImage();
const Rec kC{0x0101, 3, 30, rftest::Payload(33, 422)};
const Rec kD{0xFF01, 0, 0, {}};

class ResyncTest : public ::testing::Test {
 protected:
  void TearDown() override { RecFileClose(h_); }
  rftest::TempDir dir_;
  std::string path_ = dir_ / "DISTDATA.DAT";
  RECFILE h_ = 0;
};

struct TornCase {
  const char* name;
  uint32_t keep;     // bytes of B left in the file
  bool zeroTheRest;  // B keeps its full size, the bytes after `keep` being zeros
};

TEST_F(ResyncTest, ATornAppendIsDroppedWhateverItsDataHolds) {
  const TornCase cases[] = {
      {"cut 360 bytes into the item", 360, false},
      {"cut one byte after the image", 16 + 22 + 1, false},
      {"cut one byte short", kRec - 1, false},
      {"full size, zeros after the image", 16 + 22, true},
  };
  const uint32_t b = 174 + kRec;
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {kA, kB});
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    bytes.resize(b + c.keep);
    if (c.zeroTheRest) bytes.resize(b + kRec, 0);
    rftest::WriteBytes(path_, bytes);

    ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA}) << "no record from inside B";
    EXPECT_EQ(st, RECFILE_END);
    uint32_t tornAt = 0, tornBytes = 0;
    ASSERT_EQ(RecFileGetTornTail(h_, &tornAt, &tornBytes), RECFILE_OK);
    EXPECT_EQ(tornAt, b);
    EXPECT_EQ(tornBytes, bytes.size() - b);
    EXPECT_EQ(RecFileSetPosition(h_, b + 16), RECFILE_E_BADPOSITION);
    RecFileClose(h_);
    h_ = 0;

    ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    ASSERT_EQ(RecFileCutTornTail(h_), RECFILE_OK);
    EXPECT_EQ(rftest::FileSize(path_), b) << "the cut takes the whole torn append";
    EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
    EXPECT_EQ(st, RECFILE_END);
    RecFileClose(h_);
    h_ = 0;
  }
}

// B (which holds a record image) is damaged; the records after it are intact.
struct KeptCase {
  const char* name;
  std::vector<Rec> after;   // the intact records after B, to the end of the file
  int lengthPastB;          // -1: B's length is left; else B's length is set to reach
                            // this many bytes past the end of the file (0: the end)
  int flipDataByte;         // -1, or a byte of B's data (after the image) to change
  int lengthToAfter;        // -1, or B's length is set to end where after[k] starts
  uint16_t reason;
};

TEST_F(ResyncTest, IntactRecordsAfterDamageAreKeptAndNothingInsideTheDamageIsServed) {
  const KeptCase cases[] = {
      {"second-to-last length past the end", {kC}, 1, -1, -1, RECFILE_DAMAGE_LENGTH},
      {"length far past the end, two after", {kC, kD}, 40000, -1, -1, RECFILE_DAMAGE_LENGTH},
      {"length to exactly the end, two after", {kC, kD}, 0, -1, -1, RECFILE_DAMAGE_CHECKSUM},
      {"length to a later record", {kC, kC, kD}, -1, -1, 2, RECFILE_DAMAGE_CHECKSUM},
      {"a data byte in the middle", {kC, kD}, -1, 300, -1, RECFILE_DAMAGE_CHECKSUM},
      {"a data byte, second to last", {kC}, -1, 300, -1, RECFILE_DAMAGE_CHECKSUM},
  };
  const uint32_t b = 174 + kRec;
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs{kA, kB};
    recs.insert(recs.end(), c.after.begin(), c.after.end());
    rftest::MakeFile(path_, recs);
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    if (c.lengthPastB >= 0) {
      const uint32_t length = uint32_t(bytes.size()) + uint32_t(c.lengthPastB) - b - 16;
      ASSERT_LE(length, 65535u);
      bytes[b + 10] = uint8_t(length);
      bytes[b + 11] = uint8_t(length >> 8);
    }
    if (c.lengthToAfter >= 0) {
      uint32_t end = b + kRec;
      for (int k = 0; k < c.lengthToAfter; ++k)
        end += 16 + uint32_t(c.after[size_t(k)].data.size());
      bytes[b + 10] = uint8_t(end - b - 16);
      bytes[b + 11] = uint8_t((end - b - 16) >> 8);
    }
    if (c.flipDataByte >= 0) bytes[b + 16 + uint32_t(c.flipDataByte)] ^= 0x10;
    rftest::WriteBytes(path_, bytes);

    for (auto open : {RecFileOpenReadOnly, RecFileOpen}) {
      ASSERT_EQ(open(&h_, path_.c_str(), "DLC"), RECFILE_OK);
      EXPECT_EQ(rftest::FileSize(path_), bytes.size()) << "intact records are never cut";
      uint32_t tornAt = 0, tornBytes = 0;
      ASSERT_EQ(RecFileGetTornTail(h_, &tornAt, &tornBytes), RECFILE_OK);
      EXPECT_EQ(tornBytes, 0u);
      uint16_t st = 0;
      EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
      ASSERT_EQ(st, RECFILE_E_DAMAGED);
      uint32_t where = 0;
      uint16_t why = 0;
      ASSERT_EQ(RecFileGetDamage(h_, &where, &why), RECFILE_OK);
      EXPECT_EQ(where, b);
      EXPECT_EQ(why, c.reason);
      // One step passes over the whole of B: the next record is the one after it.
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      uint32_t pos = 0;
      ASSERT_EQ(RecFileGetPosition(h_, &pos), RECFILE_OK);
      EXPECT_EQ(pos, b + kRec);
      EXPECT_EQ(rftest::ReadLive(h_, &st), c.after);
      EXPECT_EQ(st, RECFILE_END);
      EXPECT_EQ(RecFileSetPosition(h_, b + 16), RECFILE_E_BADPOSITION);
      RecFileClose(h_);
      h_ = 0;
    }
  }
}

TEST_F(ResyncTest, TheFirstIntactRecordAfterLongGarbageIsFoundWhereverItLies) {
  // The search holds 256 KiB at a time and moves on as it goes (here every 196594
  // bytes): the record after the garbage is found on either side of those places
  const uint8_t pattern[] = {'R', 0, 0xFF, 0xFF};  // headers claiming 65535 bytes
  // (and holds up to 262144 bytes past where it last moved to: records across that end
  // are read in two parts).
  for (uint32_t garbage : {1u, 15u, 196593u, 196594u, 196595u, 262044u, 262144u, 393187u,
                           393188u, 393189u, 458638u, 600001u, 1048579u}) {
    SCOPED_TRACE(garbage);
    rftest::MakeFile(path_, {});
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    for (uint32_t i = 0; i < garbage; ++i) bytes.push_back(pattern[i % 4]);
    rftest::MakeFile(dir_ / "records", {kC, kD});
    const std::vector<uint8_t> records = rftest::ReadBytes(dir_ / "records");
    bytes.insert(bytes.end(), records.begin() + 174, records.end());
    rftest::WriteBytes(path_, bytes);

    ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_E_DAMAGED);
    uint32_t where = 0, size = 0;
    ASSERT_EQ(RecFileGetDamageExtent(h_, &where, &size), RECFILE_OK);
    EXPECT_EQ(where, 174u);
    EXPECT_EQ(size, garbage);
    ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kC, kD}));
    EXPECT_EQ(st, RECFILE_END);
    RecFileClose(h_);
    h_ = 0;
  }
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Garbage after a valid header, crafted so that the search meets as many record
// headers as it can, each claiming a length that fits in the file.
struct GarbageCase {
  const char* name;
  std::vector<uint8_t> pattern;
};

TEST_F(ResyncTest, SearchingCraftedGarbageCostsTimeInProportionToItsSize) {
  const GarbageCase cases[] = {
      // A header every 4 bytes, each claiming the longest length (65535).
      {"longest lengths", {'R', 0, 0xFF, 0xFF}},
      // A header every 2 bytes (the densest there can be), claiming 82 or 338.
      {"densest headers", {'R', 0}},
      // A header every 16 bytes, each claiming 65535.
      {"one header per 16 bytes",
       {'R', 0, 1, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  constexpr size_t kGarbage = 16u << 20;
  // CPU time of this thread, so that tests running beside this one do not count. The
  // densest case costs about 0.12 s optimised and 1.1 s unoptimised under ASan and UBSan
  // (8 at once on 2 cores alike); a search that checks each candidate in full costs 15 s
  // optimised for the longest lengths.
#ifdef __OPTIMIZE__
  constexpr double kBoundSeconds = 1.0;
#else
  constexpr double kBoundSeconds = 4.0;
#endif
  for (const GarbageCase& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {});
    std::string bytes = test_support::ReadFile(path_);
    ASSERT_EQ(bytes.size(), 174u);
    std::string block;
    while (block.size() < 65536) block.append(c.pattern.begin(), c.pattern.end());
    while (bytes.size() < 174 + kGarbage) bytes += block;
    ASSERT_TRUE(test_support::WriteFile(path_, bytes));

    for (auto open : {RecFileOpenReadOnly, RecFileOpen}) {
      const double start = ThreadSeconds();
      ASSERT_EQ(open(&h_, path_.c_str(), "DLC"), RECFILE_OK);
      const double took = ThreadSeconds() - start;
      EXPECT_LT(took, kBoundSeconds);
      // All of it is one damaged region, kept (too long for one torn append).
      EXPECT_EQ(rftest::FileSize(path_), bytes.size());
      EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_E_DAMAGED);
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_END);
      RecFileClose(h_);
      h_ = 0;
    }
  }
}

}  // namespace

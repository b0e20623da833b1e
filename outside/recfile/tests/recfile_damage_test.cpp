// Damaged files: a torn last record cut at many points (reported and left in place by
// every open, cut only when the writer asks), a damaged header (walked only by a salvage
// open), and damage in the middle of a file, which is reported with its position and
// reason and never costs the records after it.
#include <gtest/gtest.h>

#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;

constexpr uint32_t kRec = 16 + 422;  // one item record
const Rec kA{0x0101, 1, 10, rftest::Payload(11, 422)};
const Rec kB{0xFF01, 0, 0, {}};
const Rec kC{0x0101, 2, 20, rftest::Payload(12, 422)};
const Rec kD{0x0101, 3, 30, rftest::Payload(13, 422)};

class DamageTest : public ::testing::Test {
 protected:
  void TearDown() override { RecFileClose(h_); }
  rftest::TempDir dir_;
  std::string path_ = dir_ / "DISTDATA.DAT";
  RECFILE h_ = 0;
};

// What a crash can leave of the last append: a prefix of it, the whole length with the
// data not written (zeros), or a wrong byte in it.
struct TornCase {
  const char* name;
  uint32_t keep;        // bytes of the last record left in the file
  bool zeroTheRest;     // the file keeps the record's full size, the rest being zeros
  int flipByte;         // -1, or the byte of the last record to change
};

TEST_F(DamageTest, ATornLastRecordIsDroppedAndEverythingBeforeItSurvives) {
  const TornCase cases[] = {
      {"one header byte", 1, false, -1},
      {"header without its checksum", 12, false, -1},
      {"header one byte short", 15, false, -1},
      {"header only", 16, false, -1},
      {"one data byte", 17, false, -1},
      {"half the data", 16 + 211, false, -1},
      {"one byte short", kRec - 1, false, -1},
      {"header, then zeros", 16, true, -1},
      {"half, then zeros", 16 + 211, true, -1},
      {"only zeros", 0, true, -1},
      {"a wrong data byte", kRec, false, 300},
      {"a wrong kind", kRec, false, 2},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {kA, kB, kC});
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    const uint32_t last = uint32_t(bytes.size()) - kRec;
    bytes.resize(last + c.keep);
    if (c.zeroTheRest) bytes.resize(last + kRec, 0);
    if (c.flipByte >= 0) bytes[last + uint32_t(c.flipByte)] ^= 0x40;
    rftest::WriteBytes(path_, bytes);

    // Reading alone changes nothing: the broken bytes are left out, not cut.
    RECFILE ro = 0;
    ASSERT_EQ(RecFileOpenReadOnly(&ro, path_.c_str(), "DLC"), RECFILE_OK);
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(ro, &st), (std::vector<Rec>{kA, kB}));
    EXPECT_EQ(st, RECFILE_END);
    uint32_t tornPos = 0, tornBytes = 0;
    ASSERT_EQ(RecFileGetTornTail(ro, &tornPos, &tornBytes), RECFILE_OK);
    EXPECT_EQ(tornPos, last);
    EXPECT_EQ(tornBytes, bytes.size() - last);
    RecFileClose(ro);
    EXPECT_EQ(rftest::ReadBytes(path_), bytes);

    // Opening for writing leaves the tail too, reports it and refuses to append over it
    // until the caller asks for the cut; appending then goes on from a clean end.
    ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    EXPECT_EQ(rftest::ReadBytes(path_), bytes);
    ASSERT_EQ(RecFileGetTornTail(h_, &tornPos, &tornBytes), RECFILE_OK);
    EXPECT_EQ(tornPos, last);
    EXPECT_EQ(tornBytes, bytes.size() - last);
    EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kA, kB}));
    EXPECT_EQ(st, RECFILE_END);
    EXPECT_EQ(rftest::Add(h_, kD), RECFILE_E_TORNTAIL);
    EXPECT_EQ(rftest::ReadBytes(path_), bytes) << "a refused append writes nothing";
    ASSERT_EQ(RecFileCutTornTail(h_), RECFILE_OK);
    EXPECT_EQ(rftest::FileSize(path_), last);
    ASSERT_EQ(RecFileGetTornTail(h_, &tornPos, &tornBytes), RECFILE_OK);
    EXPECT_EQ(tornBytes, 0u);
    ASSERT_EQ(rftest::Add(h_, kD), RECFILE_OK);
    RecFileClose(h_);
    ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    ASSERT_EQ(RecFileGetTornTail(h_, &tornPos, &tornBytes), RECFILE_OK);
    EXPECT_EQ(tornBytes, 0u);
    EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kA, kB, kD}));
    RecFileClose(h_);
    h_ = 0;
  }
}

TEST_F(DamageTest, AFileOfOnlyATornRecordOpensEmpty) {
  rftest::MakeFile(path_, {kA});
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  bytes.resize(174 + 100);
  rftest::WriteBytes(path_, bytes);
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_END);
  EXPECT_EQ(rftest::FileSize(path_), 274u) << "nothing is cut unasked";
  ASSERT_EQ(RecFileCutTornTail(h_), RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path_), 174u);
}

TEST_F(DamageTest, OnlyAWriterCutsATornTailAndAnInPlaceUpdateNeedsNoCut) {
  rftest::MakeFile(path_, {kA, kB});
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  bytes.resize(bytes.size() - 5);
  rftest::WriteBytes(path_, bytes);
  RECFILE ro = 0;
  ASSERT_EQ(RecFileOpenReadOnly(&ro, path_.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileCutTornTail(ro), RECFILE_E_READONLY);
  RecFileClose(ro);
  EXPECT_EQ(RecFileCutTornTail(0), RECFILE_E_BADHANDLE);
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  // An update of the same length stays in place, clear of the torn bytes; one of
  // another length would append, and is refused like an append.
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  std::vector<uint8_t> other(kA.data.size(), 0x5A);
  EXPECT_EQ(RecFileUpdateItem(h_, kA.kind, 0, 0, uint16_t(other.size() - 1), other.data()),
            RECFILE_E_TORNTAIL);
  EXPECT_EQ(RecFileUpdateItem(h_, kA.kind, 0, 0, uint16_t(other.size()), other.data()),
            RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path_), bytes.size());
  ASSERT_EQ(RecFileCutTornTail(h_), RECFILE_OK);
  EXPECT_EQ(RecFileCutTornTail(h_), RECFILE_OK) << "nothing left to cut";
  EXPECT_EQ(rftest::FileSize(path_), 174u + kRec);
}

// Damage in the middle of A B C D, in the second record (B is replaced by an item so
// that every record has data to damage).
struct MiddleCase {
  const char* name;
  uint32_t offset;  // within the damaged record
  uint8_t value;    // the byte written there
  uint16_t reason;  // as reported at the damaged record's position
};

TEST_F(DamageTest, DamageInTheMiddleIsReportedWhereItIsAndReadingGoesOnAfterIt) {
  const MiddleCase cases[] = {
      {"a data byte", 16 + 200, 0xEE, RECFILE_DAMAGE_CHECKSUM},
      {"the checksum", 13, 0xEE, RECFILE_DAMAGE_CHECKSUM},
      {"the record mark", 0, 'X', RECFILE_DAMAGE_HEADER},
      {"an unknown flag", 1, 0x02, RECFILE_DAMAGE_HEADER},
      {"a length beyond the file", 11, 0xFF, RECFILE_DAMAGE_LENGTH},
      {"a length inside the record", 11, 0x00, RECFILE_DAMAGE_CHECKSUM},
      {"the deleted flag", 1, 0x01, RECFILE_DAMAGE_CHECKSUM},
  };
  for (const MiddleCase& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {kA, kC, kD, kA});
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    const uint32_t damaged = 174 + kRec;
    bytes[damaged + c.offset] = c.value;
    rftest::WriteBytes(path_, bytes);

    ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    EXPECT_EQ(rftest::FileSize(path_), bytes.size()) << "damage in the middle is no torn tail";
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
    ASSERT_EQ(st, RECFILE_E_DAMAGED);
    uint32_t where = 0;
    uint16_t why = 0;
    ASSERT_EQ(RecFileGetDamage(h_, &where, &why), RECFILE_OK);
    EXPECT_EQ(where, damaged);
    EXPECT_EQ(why, c.reason);
    uint32_t pos = 0;
    ASSERT_EQ(RecFileGetPosition(h_, &pos), RECFILE_OK);
    EXPECT_EQ(pos, damaged) << "the position stays on the damaged record";
    EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT);

    // Passing over the damage (more than one step when its length was wrong) comes to
    // the intact records after it.
    std::vector<Rec> after;
    for (int step = 0; step < 4 && after.empty(); ++step) {
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      after = rftest::ReadLive(h_, &st);
    }
    EXPECT_EQ(after, (std::vector<Rec>{kD, kA}));
    EXPECT_EQ(st, RECFILE_END);
    RecFileClose(h_);
    h_ = 0;
  }
}

TEST_F(DamageTest, ALastRecordThatIsIntactAfterDamageKeepsTheDamageFromBeingCut) {
  // The damaged record is not the last one, even though its length now claims the rest
  // of the file: the intact record after it shows that.
  rftest::MakeFile(path_, {kA, kC, kD});
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  const uint32_t damaged = 174 + kRec;
  bytes[damaged + 10] = uint8_t(2 * kRec - 16);  // length: up to the end of the file
  bytes[damaged + 11] = uint8_t((2 * kRec - 16) >> 8);
  rftest::WriteBytes(path_, bytes);
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path_), bytes.size());
  ASSERT_EQ(RecFileSetPosition(h_, damaged + kRec), RECFILE_OK);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kD});
}

TEST_F(DamageTest, DamageToSeveralLastRecordsIsKeptNotTakenForATornAppend) {
  // One wrong byte in each of the last two records: more than one interrupted append
  // could ever leave, so these are complete records gone bad, and cutting them away
  // would lose items that were on disk.
  rftest::MakeFile(path_, {kA, kC, kD});
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  bytes[174 + kRec + 16 + 100] ^= 0x01;
  bytes[174 + 2 * kRec + 16 + 100] ^= 0x01;
  rftest::WriteBytes(path_, bytes);

  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path_), bytes.size());
  uint32_t tornAt = 0, tornBytes = 0;
  ASSERT_EQ(RecFileGetTornTail(h_, &tornAt, &tornBytes), RECFILE_OK);
  EXPECT_EQ(tornBytes, 0u);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
  ASSERT_EQ(st, RECFILE_E_DAMAGED);
  uint32_t where = 0;
  uint16_t why = 0;
  ASSERT_EQ(RecFileGetDamage(h_, &where, &why), RECFILE_OK);
  EXPECT_EQ(where, 174 + kRec);
  // Appending goes on after the damage, which stays where it is.
  ASSERT_EQ(rftest::Add(h_, kB), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(rftest::FileSize(path_), bytes.size() + 16);
}

TEST_F(DamageTest, ADamagedDeletedRecordIsReportedNotPassedOver) {
  rftest::MakeFile(path_, {kA, kC});
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint8_t buf[422];
  uint16_t room = 422;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf), RECFILE_OK);
  ASSERT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  bytes[174 + 50] ^= 1;
  rftest::WriteBytes(path_, bytes);
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_E_DAMAGED);
  uint32_t where = 0;
  uint16_t why = 0;
  ASSERT_EQ(RecFileGetDamage(h_, &where, &why), RECFILE_OK);
  EXPECT_EQ(where, 174u);
  EXPECT_EQ(why, RECFILE_DAMAGE_CHECKSUM);
}

TEST_F(DamageTest, ARecordChangedBehindTheReadersBackReadsAsDamagedNotAsData) {
  rftest::MakeFile(path_, {kA, kC});
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  // Another program truncates the file after the walk: the reader finds fewer bytes.
  std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
  bytes.resize(174 + kRec + 20);
  rftest::WriteBytes(path_, bytes);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
  EXPECT_EQ(st, RECFILE_E_DAMAGED);
  uint32_t where = 0;
  uint16_t why = 0;
  ASSERT_EQ(RecFileGetDamage(h_, &where, &why), RECFILE_OK);
  EXPECT_EQ(where, 174 + kRec);
  EXPECT_EQ(why, RECFILE_DAMAGE_SHORT);
}

}  // namespace

namespace {

// One flipped byte in each field of the file header: the ordinary opens refuse the file,
// a salvage open walks its records all the same and says the header is damaged.
TEST_F(DamageTest, ASalvageOpenWalksTheRecordsOfAFileWhoseHeaderIsDamaged) {
  const struct {
    const char* field;
    uint32_t offset;
  } cases[] = {{"magic", 0},         {"version", 8},        {"header size", 10},
               {"flags", 12},        {"type tag", 16},      {"reserved values", 32},
               {"reserved zeros", 48}, {"byte 169", 169},   {"checksum", 171}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    rftest::MakeFile(path_, {kA, kB, kC});
    std::vector<uint8_t> bytes = rftest::ReadBytes(path_);
    bytes[c.offset] ^= 0x10;
    rftest::WriteBytes(path_, bytes);
    RECFILE h = 0;
    EXPECT_EQ(RecFileOpen(&h, path_.c_str(), "DLC"), RECFILE_E_BADHEADER);
    EXPECT_EQ(RecFileOpenReadOnly(&h, path_.c_str(), "DLC"), RECFILE_E_BADHEADER);
    uint16_t header = 0;
    ASSERT_EQ(RecFileOpenForSalvage(&h_, path_.c_str(), "DLC", &header), RECFILE_OK);
    EXPECT_EQ(header, RECFILE_E_BADHEADER);
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kA, kB, kC}));
    EXPECT_EQ(st, RECFILE_END);
    EXPECT_EQ(rftest::Add(h_, kD), RECFILE_E_READONLY);
    // It holds the writer's lock: no writer gets in while the file is rebuilt.
    EXPECT_EQ(RecFileOpenForSalvage(&h, path_.c_str(), "DLC", &header), RECFILE_E_HELD);
    RecFileClose(h_);
    h_ = 0;
    EXPECT_EQ(rftest::ReadBytes(path_), bytes);
  }
}

TEST_F(DamageTest, ASalvageOpenOfASoundFileOrOfAnotherTypeIsWhatTheHeaderSays) {
  rftest::MakeFile(path_, {kA});
  uint16_t header = 99;
  ASSERT_EQ(RecFileOpenForSalvage(&h_, path_.c_str(), "DLC", &header), RECFILE_OK);
  EXPECT_EQ(header, RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(RecFileOpenForSalvage(&h_, path_.c_str(), "XYZ", &header), RECFILE_E_TYPETAG);
  EXPECT_EQ(RecFileOpenForSalvage(&h_, path_.c_str(), "DLC", nullptr), RECFILE_E_BADARG);
  rftest::WriteBytes(path_, std::vector<uint8_t>(173, 0x52));
  EXPECT_EQ(RecFileOpenForSalvage(&h_, path_.c_str(), "DLC", &header), RECFILE_E_BADHEADER);
}

// What a rewrite without deleted records would gain, kept up by every write.
TEST_F(DamageTest, TheSpaceOfDeletedRecordsIsCountedAtTheOpenAndByEveryWrite) {
  rftest::MakeFile(path_, {kA, kB, kC});
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint32_t records = 0, deleted = 0;
  ASSERT_EQ(RecFileGetSpace(h_, &records, &deleted), RECFILE_OK);
  EXPECT_EQ(records, 2 * kRec + 16);
  EXPECT_EQ(deleted, 0u);
  uint16_t room = 422;
  std::vector<uint8_t> data(422);
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, data.data()), RECFILE_OK);
  ASSERT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  ASSERT_EQ(RecFileGetSpace(h_, &records, &deleted), RECFILE_OK);
  EXPECT_EQ(deleted, kRec);
  // An update to another length appends the new record and deletes the old one.
  ASSERT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_OK);
  ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
  ASSERT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_OK);
  ASSERT_EQ(RecFileUpdateItem(h_, 0x0101, 0, 0, 100, data.data()), RECFILE_OK);
  ASSERT_EQ(RecFileGetSpace(h_, &records, &deleted), RECFILE_OK);
  EXPECT_EQ(records, 2 * kRec + 16 + 116);
  EXPECT_EQ(deleted, 2 * kRec);
  RecFileClose(h_);
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  ASSERT_EQ(RecFileGetSpace(h_, &records, &deleted), RECFILE_OK);
  EXPECT_EQ(deleted, 2 * kRec) << "the open counts what is marked";
  EXPECT_EQ(RecFileGetSpace(h_, nullptr, &deleted), RECFILE_E_BADARG);
}

}  // namespace

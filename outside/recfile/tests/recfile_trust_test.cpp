// When reads check checksums: damage that was on disk before the open is reported by
// every handle on every read; a read-only handle checks each read again, so that a
// record changed behind its back reads as damaged; and the record that ReadCmdID
// checked is never handed out stale after a write through the handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;

constexpr uint32_t kRec = 16 + 422;  // one item record
const Rec kA{0x0101, 1, 10, rftest::Payload(21, 422)};
const Rec kB{0x0101, 2, 20, rftest::Payload(22, 422)};
const Rec kC{0x0101, 3, 30, rftest::Payload(23, 422)};

// Another program changing one byte of the file in place, as a failing disk or a
// careless tool would.
void PokeByte(const std::string& path, uint32_t offset, uint8_t value) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, 1, off_t(offset)), 1);
  close(fd);
}

uint8_t ByteAt(const std::string& path, uint32_t offset) {
  return rftest::ReadBytes(path).at(offset);
}

void ExpectDamageAt(RECFILE h, uint32_t position, uint16_t reason) {
  uint32_t where = 0;
  uint16_t why = 0;
  ASSERT_EQ(RecFileGetDamage(h, &where, &why), RECFILE_OK);
  EXPECT_EQ(where, position);
  EXPECT_EQ(why, reason);
}

class TrustTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RecFileClose(h_);
    RecFileClose(writer_);
  }
  rftest::TempDir dir_;
  std::string path_ = dir_ / "DISTDATA.DAT";
  RECFILE h_ = 0;
  RECFILE writer_ = 0;
};

struct OpenCase {
  const char* name;
  uint16_t (*open)(RECFILE*, const char*, const char*);
};

TEST_F(TrustTest, DamageFromBeforeTheOpenIsReportedOnEveryReadByEveryHandle) {
  const OpenCase cases[] = {{"writer", RecFileOpen}, {"read-only", RecFileOpenReadOnly}};
  const uint32_t damaged = 174 + kRec;
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {kA, kB, kC});
    PokeByte(path_, damaged + 16 + 100, uint8_t(ByteAt(path_, damaged + 16 + 100) ^ 0x40));
    ASSERT_EQ(c.open(&h_, path_.c_str(), "DLC"), RECFILE_OK);

    // Twice over: once a record failed, it fails each time it is read, never only once.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
      uint16_t st = 0;
      EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
      EXPECT_EQ(st, RECFILE_E_DAMAGED);
      ExpectDamageAt(h_, damaged, RECFILE_DAMAGE_CHECKSUM);
      uint16_t kind = 0;
      EXPECT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_E_DAMAGED);
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kC});
      EXPECT_EQ(st, RECFILE_END);
    }
    RecFileClose(h_);
    h_ = 0;
  }
}

TEST_F(TrustTest, AReadOnlyHandleChecksEveryReadAgainstTheChecksum) {
  // The same length and sane headers: only the checksum can tell that the bytes are not
  // the ones written. Each case damages the second record after the read-only open.
  struct Case {
    const char* name;
    uint32_t offset;  // within the record
  };
  const Case cases[] = {{"a data byte", 16 + 300}, {"an attribute", 6}, {"the kind", 2}};
  const uint32_t damaged = 174 + kRec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rftest::MakeFile(path_, {kA, kB, kC});
    ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
    PokeByte(path_, damaged + c.offset, uint8_t(ByteAt(path_, damaged + c.offset) ^ 0x01));
    uint16_t st = 0;
    EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
    EXPECT_EQ(st, RECFILE_E_DAMAGED);
    ExpectDamageAt(h_, damaged, RECFILE_DAMAGE_CHECKSUM);
    RecFileClose(h_);
    h_ = 0;
  }
}

TEST_F(TrustTest, AReadOnlyHandleSeesWhatTheWriterChangesAsChangedNotAsStale) {
  // The writer rewrites the second record (same length) and deletes the first after the
  // reader opened: the reader, reading afresh, gets the new record, checked.
  rftest::MakeFile(path_, {kA, kB, kC});
  ASSERT_EQ(RecFileOpen(&writer_, path_.c_str(), "DLC"), RECFILE_OK);
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint8_t buf[422];
  uint16_t room = sizeof buf;
  ASSERT_EQ(RecFileReadItem(writer_, nullptr, nullptr, nullptr, &room, buf), RECFILE_OK);
  ASSERT_EQ(RecFileDeleteItem(writer_), RECFILE_OK);
  const Rec changed{0x0101, 9, 90, rftest::Payload(29, 422)};
  ASSERT_EQ(RecFileReadCmdID(writer_, nullptr, nullptr, nullptr), RECFILE_OK);
  ASSERT_EQ(RecFileUpdateItem(writer_, changed.kind, changed.attr1, changed.attr2, 422,
                              changed.data.data()),
            RECFILE_OK);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{changed, kC}));
  EXPECT_EQ(st, RECFILE_END);
}

TEST_F(TrustTest, TheRecordCheckedByReadCmdIDIsNotHandedOutStaleAfterAWrite) {
  rftest::MakeFile(path_, {kA, kB});
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint16_t kind = 0, attr1 = 0;
  uint32_t attr2 = 0;
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, &attr1, &attr2), RECFILE_OK);
  EXPECT_EQ(attr1, kA.attr1);

  // Rewritten in place between the two calls: the read delivers the new values.
  const Rec same{0x0102, 5, 50, rftest::Payload(25, 422)};
  ASSERT_EQ(RecFileUpdateItem(h_, same.kind, same.attr1, same.attr2, 422, same.data.data()),
            RECFILE_OK);
  uint16_t st = 0;
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, &attr1, &attr2), RECFILE_OK);
  EXPECT_EQ(kind, same.kind);
  ASSERT_EQ(RecFileUpdateItem(h_, kA.kind, kA.attr1, kA.attr2, 422, kA.data.data()),
            RECFILE_OK);
  Rec got;
  got.data.resize(422);
  uint16_t room = 422;
  ASSERT_EQ(RecFileReadItem(h_, &got.kind, &got.attr1, &got.attr2, &room, got.data.data()),
            RECFILE_OK);
  EXPECT_EQ(got, kA);

  // Moved to the end by an update of another length: the old place reads as deleted
  // and the scan finds the record in its new place.
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_OK);
  const Rec longer{0x0101, 6, 60, rftest::Payload(26, 500)};
  ASSERT_EQ(RecFileUpdateItem(h_, longer.kind, longer.attr1, longer.attr2, 500,
                              longer.data.data()),
            RECFILE_OK);
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kA, longer}));
  EXPECT_EQ(st, RECFILE_END);

  // Deleted right after its read: the next ReadCmdID moves over it.
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  ASSERT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_OK);
  room = 422;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, got.data.data()),
            RECFILE_OK);
  ASSERT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, &attr1, nullptr), RECFILE_OK);
  EXPECT_EQ(attr1, longer.attr1);
}

}  // namespace

// What a caller needs to go on past damage and to test its own failure paths: the
// extent of a damaged record and its raw bytes (to keep them aside), the number of
// damaged regions that the open found, and faults injected at a chosen call.
#include <gtest/gtest.h>

#include <cstring>

#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;

constexpr uint32_t kRec = 16 + 422;  // one item record
const Rec kA{0x0101, 1, 10, rftest::Payload(41, 422)};
const Rec kB{0x0101, 2, 20, rftest::Payload(42, 422)};
const Rec kC{0x0101, 3, 30, rftest::Payload(43, 422)};
const Rec kD{0x0101, 4, 40, rftest::Payload(44, 422)};

class KeepAsideTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RecFileTestClearFaults();
    RecFileClose(h_);
    RecFileClose(h2_);
  }
  rftest::TempDir dir_;
  std::string path_ = dir_ / "DISTDATA.DAT";
  RECFILE h_ = 0;
  RECFILE h2_ = 0;
};

std::vector<uint8_t> Bytes(RECFILE h, uint32_t position, uint32_t length, uint16_t* status) {
  std::vector<uint8_t> out(length);
  uint32_t got = 0xDEAD;
  *status = RecFileReadBytes(h, position, length, out.data(), &got);
  out.resize(*status == RECFILE_OK ? got : 0);
  return out;
}

// A B C D with damage planted; what the first damaged region must be.
struct ExtentCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint8_t>> pokes;  // (offset in the file, xor mask)
  uint32_t position;                                // the damaged region
  uint32_t bytes;
  uint32_t count;  // damaged regions the open finds
};

TEST_F(KeepAsideTest, TheExtentOfADamagedRecordIsExactlyTheBytesThatPassingOverItSkips) {
  const uint32_t a = 174, b = a + kRec, c = b + kRec, d = c + kRec, end = d + kRec;
  const ExtentCase cases[] = {
      {"a data byte of B", {{b + 100, 0x01}}, b, kRec, 1},
      {"the record mark of B", {{b, 0x01}}, b, kRec, 1},
      {"B's length past the end", {{b + 11, 0x80}}, b, kRec, 1},
      {"a data byte of A and of C", {{a + 100, 0x01}, {c + 100, 0x01}}, a, kRec, 2},
      {"data bytes of C and D, the last two", {{c + 100, 0x01}, {d + 100, 0x01}}, c, end - c, 1},
      {"the first record's mark", {{a, 0x01}}, a, kRec, 1},
  };
  for (const ExtentCase& k : cases) {
    SCOPED_TRACE(k.name);
    rftest::MakeFile(path_, {kA, kB, kC, kD});
    std::vector<uint8_t> file = rftest::ReadBytes(path_);
    for (const auto& [offset, mask] : k.pokes) file[offset] ^= mask;
    rftest::WriteBytes(path_, file);
    for (auto open : {RecFileOpen, RecFileOpenReadOnly}) {
      ASSERT_EQ(open(&h_, path_.c_str(), "DLC"), RECFILE_OK);
      uint32_t count = 99;
      ASSERT_EQ(RecFileGetDamageCount(h_, &count), RECFILE_OK);
      EXPECT_EQ(count, k.count);

      // The cache's way: the read fails, the damaged bytes are taken, the record passed.
      uint16_t st = 0;
      rftest::ReadLive(h_, &st);
      ASSERT_EQ(st, RECFILE_E_DAMAGED);
      uint32_t where = 0, size = 0;
      ASSERT_EQ(RecFileGetDamageExtent(h_, &where, &size), RECFILE_OK);
      EXPECT_EQ(where, k.position);
      EXPECT_EQ(size, k.bytes);
      EXPECT_EQ(Bytes(h_, where, size, &st),
                std::vector<uint8_t>(file.begin() + where, file.begin() + where + size));
      EXPECT_EQ(st, RECFILE_OK);
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      uint32_t next = 0;
      ASSERT_EQ(RecFileGetPosition(h_, &next), RECFILE_OK);
      EXPECT_EQ(next, where + size);

      RecFileClose(h_);
      h_ = 0;

      // Passing over it unread, on a fresh handle, tells the same extent.
      ASSERT_EQ(open(&h_, path_.c_str(), "DLC"), RECFILE_OK);
      ASSERT_EQ(RecFileSetPosition(h_, where), RECFILE_OK);
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      uint32_t again = 0, againSize = 0;
      ASSERT_EQ(RecFileGetDamageExtent(h_, &again, &againSize), RECFILE_OK);
      EXPECT_EQ(again, where);
      EXPECT_EQ(againSize, size);
      RecFileClose(h_);
      h_ = 0;
    }
  }
}

TEST_F(KeepAsideTest, DamageFoundAfterTheOpenCoversItsRecordAndIsNotCounted) {
  rftest::MakeFile(path_, {kA, kB, kC});
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint32_t extentAt = 1, extentBytes = 1;
  ASSERT_EQ(RecFileGetDamageExtent(h_, &extentAt, &extentBytes), RECFILE_OK);
  EXPECT_EQ(extentAt, 0u);
  EXPECT_EQ(extentBytes, 0u);
  std::vector<uint8_t> file = rftest::ReadBytes(path_);
  file[174 + kRec + 200] ^= 0x04;
  rftest::WriteBytes(path_, file);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
  ASSERT_EQ(st, RECFILE_E_DAMAGED);
  ASSERT_EQ(RecFileGetDamageExtent(h_, &extentAt, &extentBytes), RECFILE_OK);
  EXPECT_EQ(extentAt, 174 + kRec);
  EXPECT_EQ(extentBytes, kRec);
  uint32_t count = 99;
  ASSERT_EQ(RecFileGetDamageCount(h_, &count), RECFILE_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(KeepAsideTest, SoundNewAndTornFilesCountNoDamageAndATornTailCanBeRead) {
  rftest::MakeFile(path_, {kA, kB});
  std::vector<uint8_t> torn = rftest::ReadBytes(path_);
  torn.resize(torn.size() - 100);
  const std::string tornPath = dir_ / "DISTDATA.TRN";
  rftest::WriteBytes(tornPath, torn);
  ASSERT_EQ(RecFileCreateEx(&h2_, 0, (dir_ / "new").c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  uint32_t count = 99;
  ASSERT_EQ(RecFileGetDamageCount(h2_, &count), RECFILE_OK);
  EXPECT_EQ(count, 0u);
  for (const std::string& p : {path_, tornPath}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(RecFileOpenReadOnly(&h_, p.c_str(), "DLC"), RECFILE_OK);
    count = 99;
    ASSERT_EQ(RecFileGetDamageCount(h_, &count), RECFILE_OK);
    EXPECT_EQ(count, 0u);
    // The bytes of a torn tail can be kept before an open for writing cuts them.
    uint32_t tornAt = 0, tornBytes = 0;
    ASSERT_EQ(RecFileGetTornTail(h_, &tornAt, &tornBytes), RECFILE_OK);
    const std::vector<uint8_t> file = rftest::ReadBytes(p);
    uint16_t st = 0;
    EXPECT_EQ(Bytes(h_, tornAt, tornBytes, &st),
              std::vector<uint8_t>(file.begin() + tornAt, file.begin() + tornAt + tornBytes));
    EXPECT_EQ(tornBytes, p == tornPath ? kRec - 100 : 0u);
    RecFileClose(h_);
    h_ = 0;
  }
  EXPECT_EQ(RecFileGetDamageCount(h2_, nullptr), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileGetDamageCount(0, &count), RECFILE_E_BADHANDLE);
  uint32_t at = 0, bytes = 0;
  EXPECT_EQ(RecFileGetDamageExtent(h2_, nullptr, &bytes), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileGetDamageExtent(h2_, &at, nullptr), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileGetDamageExtent(0, &at, &bytes), RECFILE_E_BADHANDLE);
}

TEST_F(KeepAsideTest, RawBytesAreBoundedByTheFileAndDisturbNothing) {
  rftest::MakeFile(path_, {kA, kB});
  const std::vector<uint8_t> file = rftest::ReadBytes(path_);
  const uint32_t size = uint32_t(file.size());
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);

  struct Case {
    uint32_t position, length;
    uint16_t status;
    uint32_t got;
  };
  const Case cases[] = {
      {0, 8, RECFILE_OK, 8},                          // the magic, header included
      {174, kRec, RECFILE_OK, kRec},                  // a whole record
      {size - 10, 10, RECFILE_OK, 10},                // up to the last byte
      {size - 10, 11, RECFILE_OK, 10},                // one past it: cut at the end
      {size, 5, RECFILE_OK, 0},                       // at the end: nothing
      {size + 1, 5, RECFILE_E_BADPOSITION, 0},        // beyond it: refused
      {0xFFFFFFFFu, 0xFFFFFFFFu, RECFILE_E_BADPOSITION, 0},
      {100, 0, RECFILE_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> buf(std::min<uint32_t>(c.length, 2 * size), 0xEE);
    uint32_t got = 0xDEAD;
    EXPECT_EQ(RecFileReadBytes(h_, c.position, c.length, buf.data(), &got), c.status);
    EXPECT_EQ(got, c.got);
    if (c.got != 0) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.got),
                std::vector<uint8_t>(file.begin() + c.position,
                                     file.begin() + c.position + c.got));
    }
    if (c.got < buf.size()) {
      EXPECT_EQ(buf[c.got], 0xEE) << "nothing is written past what was read";
    }
  }
  uint32_t got = 0;
  uint8_t one = 0;
  EXPECT_EQ(RecFileReadBytes(h_, 0, 1, nullptr, &got), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileReadBytes(h_, 0, 1, &one, nullptr), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileReadBytes(h_, 0, 0, nullptr, &got), RECFILE_OK);
  EXPECT_EQ(RecFileReadBytes(0, 0, 1, &one, &got), RECFILE_E_BADHANDLE);

  // Between a read and its delete, and between two reads, it changes nothing.
  uint8_t item[422];
  uint16_t room = sizeof item;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, item), RECFILE_OK);
  std::vector<uint8_t> buf(kRec);
  ASSERT_EQ(RecFileReadBytes(h_, 174 + kRec, kRec, buf.data(), &got), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  uint32_t pos = 0;
  ASSERT_EQ(RecFileGetPosition(h_, &pos), RECFILE_OK);
  EXPECT_EQ(pos, 174 + kRec);

  // A writer's own append is there to read at once.
  ASSERT_EQ(rftest::Add(h_, kC), RECFILE_OK);
  ASSERT_EQ(RecFileReadBytes(h_, size, kRec, buf.data(), &got), RECFILE_OK);
  ASSERT_EQ(got, kRec);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.end()), kC.data);
}

// --- Injected faults ---------------------------------------------------------------

TEST_F(KeepAsideTest, AnInjectedReadFaultFailsTheChosenCallOnceAndChangesNothing) {
  rftest::MakeFile(path_, {kA, kB, kC});
  const std::vector<uint8_t> before = rftest::ReadBytes(path_);
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  ASSERT_EQ(RecFileOpenReadOnly(&h2_, path_.c_str(), "DLC"), RECFILE_OK);
  RecFileTestInjectFault(RECFILE_FAULT_READ, 3, RECFILE_E_IO);

  // Three reads that return 0, on either handle, go through; a refused call neither
  // fails nor counts; the fourth read fails, once.
  uint8_t item[422];
  uint16_t room = sizeof item;
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_OK);
  EXPECT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, nullptr, item), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileSkipNext(RECFILE(12345)), RECFILE_E_BADHANDLE);
  EXPECT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, item), RECFILE_OK);
  EXPECT_EQ(RecFileSkipNext(h2_), RECFILE_OK);
  uint16_t kind = 0, attr1 = 0;
  EXPECT_EQ(RecFileReadCmdID(h_, &kind, &attr1, nullptr), RECFILE_E_IO);
  EXPECT_EQ(attr1, 0) << "nothing is delivered";
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT) << "a failed read ends the current record";
  uint32_t pos = 0;
  ASSERT_EQ(RecFileGetPosition(h_, &pos), RECFILE_OK);
  EXPECT_EQ(pos, 174 + kRec) << "the position stays";
  EXPECT_EQ(RecFileReadCmdID(h_, &kind, &attr1, nullptr), RECFILE_OK);
  EXPECT_EQ(attr1, kB.attr1);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kB, kC}));
  EXPECT_EQ(st, RECFILE_END);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(rftest::ReadBytes(path_), before);
}

TEST_F(KeepAsideTest, AnInjectedWriteFaultLeavesTheFileAsItWas) {
  rftest::MakeFile(path_, {kA, kB});
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  struct Case {
    const char* name;
    uint16_t (*write)(RECFILE h);
  };
  const Case cases[] = {
      {"add", [](RECFILE h) { return rftest::Add(h, kC); }},
      {"update in place",
       [](RECFILE h) {
         RecFileSetPosition(h, 174);
         return RecFileUpdateItem(h, kD.kind, kD.attr1, kD.attr2, 422, kD.data.data());
       }},
      {"update to another length",
       [](RECFILE h) {
         RecFileSetPosition(h, 174);
         return RecFileUpdateItem(h, kD.kind, kD.attr1, kD.attr2, 100, kD.data.data());
       }},
      {"delete",
       [](RECFILE h) {
         RecFileSetPosition(h, 174);
         uint8_t item[422];
         uint16_t room = sizeof item;
         RecFileReadItem(h, nullptr, nullptr, nullptr, &room, item);
         return RecFileDeleteItem(h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = rftest::ReadBytes(path_);
    RecFileTestInjectFault(RECFILE_FAULT_WRITE, 0, RECFILE_E_IO);
    EXPECT_EQ(c.write(h_), RECFILE_E_IO);
    EXPECT_EQ(rftest::ReadBytes(path_), before);
  }
  // Once each: the same calls go through afterwards, and the handle still trusts and
  // writes as before.
  ASSERT_EQ(rftest::Add(h_, kC), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  ASSERT_EQ(RecFileOpen(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), (std::vector<Rec>{kA, kB, kC}));
  EXPECT_EQ(st, RECFILE_END);
}

TEST_F(KeepAsideTest, AnInjectedOpenOrCreateFaultFailsWithTheStatusGivenAndTouchesNoFile) {
  rftest::MakeFile(path_, {kA});
  const std::vector<uint8_t> before = rftest::ReadBytes(path_);
  // Opening: both kinds of open count in one group.
  RecFileTestInjectFault(RECFILE_FAULT_OPEN, 1, RECFILE_E_HELD);
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path_.c_str(), "DLC"), RECFILE_OK);
  RECFILE h = 77;
  EXPECT_EQ(RecFileOpen(&h, path_.c_str(), "DLC"), RECFILE_E_HELD);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(RecFileOpen(&h2_, path_.c_str(), "DLC"), RECFILE_OK);
  RecFileClose(h2_);
  h2_ = 0;

  // Creating: the file at the path is not replaced by the failed call.
  RecFileTestInjectFault(RECFILE_FAULT_CREATE, 0, RECFILE_E_IO);
  h = 77;
  EXPECT_EQ(RecFileCreateEx(&h, 0, path_.c_str(), "DLC", 0, 0, 0), RECFILE_E_IO);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(rftest::ReadBytes(path_), before);

  // Cleared plans are never carried out; an unknown group is ignored.
  RecFileTestInjectFault(RECFILE_FAULT_CREATE, 0, RECFILE_E_IO);
  RecFileTestInjectFault(0, 0, RECFILE_E_IO);
  RecFileTestInjectFault(5, 0, RECFILE_E_IO);
  RecFileTestClearFaults();
  ASSERT_EQ(RecFileCreateEx(&h2_, 0, (dir_ / "new").c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  uint16_t st = 0;
  EXPECT_EQ(rftest::ReadLive(h_, &st), std::vector<Rec>{kA});
  EXPECT_EQ(st, RECFILE_END);
}

}  // namespace

// The operations of the record-file library on real files: creation and opening, the
// read loop and its end, delete and read on, updates, positions, the room rules,
// handles, the lock within one process, and the checksum.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "crc32c.h"
#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;

// The second attribute is 70000, above the 16-bit range, so a field stored too narrow would come
// back as 4464. With its 16 bytes of record header the item takes 438 bytes in the file, the step
// that the position tests count with.
const Rec kItemA{0x0101, 7, 70000, rftest::Payload(1, 422)};
// A record with no data. Add passes a null pointer with length 0 for it, and it takes just the 16
// bytes of its header.
const Rec kMark{0xFF01, 0, 0, {}};
const Rec kItemB{0x0101, 0, 0, rftest::Payload(2, 422)};
// Five bytes of data make this record 21 bytes long, so the one after it starts unaligned: records
// are not padded.
const Rec kStop{0xFF02, 1, 2, rftest::Payload(3, 5)};
// Both attributes hold the largest value of their type. The 60 bytes of data make a record of 76
// bytes.
const Rec kOther{0x1234, 0xFFFF, 0xFFFFFFFF, rftest::Payload(4, 60)};

// Shared ground of the file tests: a directory of their own and two handles that are closed even
// when an ASSERT leaves a test early. A test that closes a handle itself sets it back to 0, or
// opens into it again, so that TearDown does not close a stale number.
class RecFileTest : public ::testing::Test {
 protected:
  // Closing handle 0 is accepted, so tests that never opened one or both need no check here. This
  // runs before the members are destroyed, so the files are closed before dir_ goes.
  void TearDown() override {
    RecFileClose(h_);
    RecFileClose(h2_);
  }
  // The file is closed again on return, so the caller can open it for writing at once. A second
  // call with the same name replaces the first file, but only if no writing handle holds it:
  // MakeFile aborts when the create is refused.
  std::string Made(const std::vector<Rec>& recs, const char* name = "DISTDATA.DAT") {
    const std::string path = dir_ / name;
    rftest::MakeFile(path, recs);
    return path;
  }
  // Reads the file back through a new handle, to show what is in the file and not what an old
  // handle remembers. The open takes the lock, so the caller must close its own writing handle
  // first or the open finds the file held.
  std::vector<Rec> Reopened(const std::string& path) {
    RECFILE h = 0;
    EXPECT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), RECFILE_OK);
    uint16_t st = 0;
    std::vector<Rec> recs = rftest::ReadLive(h, &st);
    EXPECT_EQ(st, RECFILE_END);
    RecFileClose(h);
    return recs;
  }
  // Positions of the live records, as GetPosition tells them after ReadCmdID.
  std::vector<uint32_t> Positions(RECFILE h) {
    // Starts wherever the handle stands and leaves it at the end, so callers set a position before
    // they go on. ReadCmdID has to come before GetPosition: it moves past deleted records, and
    // only then does the position name a live one.
    std::vector<uint32_t> out;
    uint16_t kind = 0;
    while (RecFileReadCmdID(h, &kind, nullptr, nullptr) == RECFILE_OK) {
      uint32_t pos = 0;
      EXPECT_EQ(RecFileGetPosition(h, &pos), RECFILE_OK);
      out.push_back(pos);
      // ReadCmdID stays on the record it reports; without the skip this loop would see the same
      // record for ever.
      EXPECT_EQ(RecFileSkipNext(h), RECFILE_OK);
    }
    return out;
  }

  rftest::TempDir dir_;
  // Zero means no handle: a failed open or create stores it, and closing it does nothing.
  RECFILE h_ = 0;
  RECFILE h2_ = 0;
};

TEST_F(RecFileTest, RecordsComeBackInOrderWithKindsAttributesAndData) {
  const std::string path = Made({kItemA, kMark, kOther, kStop, kItemB});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_NE(h_, 0u);

  // The launcher's loop: ReadCmdID, then ReadItem for items and SkipNext for the rest.
  std::vector<Rec> seen;
  uint16_t kind = 0, a1 = 0;
  uint32_t a2 = 0;
  uint16_t st;
  while ((st = RecFileReadCmdID(h_, &kind, &a1, &a2)) == RECFILE_OK) {
    Rec r{kind, a1, a2, {}};
    if (kind == 0x0101) {
      std::vector<uint8_t> buf(422, 0);
      // Room goes in as the size of the buffer and comes back as the stored length. The fields
      // have variables of their own, so that the comparison below sets two separate reads of one
      // header against each other.
      uint16_t room = 422, k2 = 0, b1 = 0;
      uint32_t b2 = 0;
      ASSERT_EQ(RecFileReadItem(h_, &k2, &b1, &b2, &room, buf.data()), RECFILE_OK);
      EXPECT_EQ(room, 422);
      // Data is left empty on both sides, so this compares the kind and the two attributes alone.
      // ReadItem must return the record that ReadCmdID has just announced, not the one after it.
      EXPECT_EQ(Rec({k2, b1, b2, {}}), Rec({kind, a1, a2, {}}));
      r.data = buf;
    } else {
      ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
      // Passed over unread: their data is what was written.
      r.data = kind == 0xFF01 ? kMark.data : (kind == 0xFF02 ? kStop.data : kOther.data);
    }
    seen.push_back(r);
  }
  EXPECT_EQ(st, RECFILE_END);
  EXPECT_EQ(seen, (std::vector<Rec>{kItemA, kMark, kOther, kStop, kItemB}));
  // The end stays the end.
  EXPECT_EQ(RecFileReadCmdID(h_, &kind, &a1, &a2), RECFILE_END);
  // The loop ends on a status and not on a count, so skipping and reading at the end must report
  // it as well and not fail in another way.
  EXPECT_EQ(RecFileSkipNext(h_), RECFILE_END);
  uint16_t room = 0;
  // At the end there is nothing to copy, so a null buffer with room 0 gives the end status and not
  // a bad argument.
  EXPECT_EQ(RecFileReadItem(h_, &kind, &a1, &a2, &room, nullptr), RECFILE_END);
}

TEST_F(RecFileTest, CreatedFileHasItsHeaderOnDiskAndNoRecords) {
  const std::string path = dir_ / "new.dat";
  ASSERT_EQ(RecFileCreateEx(&h_, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  // The file is exactly as long as the offset of the first record: the header is written by the
  // create itself, not by the first add or the close.
  EXPECT_EQ(rftest::FileSize(path), kRecFileFirstPosition);
  // Another handle sees a valid, empty file while the creator still holds it.
  ASSERT_EQ(RecFileOpenReadOnly(&h2_, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h2_, nullptr, nullptr, nullptr), RECFILE_END);
  uint32_t pos = 0;
  EXPECT_EQ(RecFileGetPosition(h2_, &pos), RECFILE_OK);
  EXPECT_EQ(pos, 174u);
  // With no records, 174 is both the first position and the end of the file, and it is accepted.
  EXPECT_EQ(RecFileSetPosition(h2_, 174), RECFILE_OK);
  // The creating handle reads and writes at once.
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_END);
  EXPECT_EQ(rftest::Add(h_, kItemA), RECFILE_OK);
  // The creator holds the file like any writer, so it must let go before Reopened can open it.
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), std::vector<Rec>{kItemA});
}

TEST_F(RecFileTest, CreateReplacesAnUnheldFileButNeverAHeldOne) {
  const std::string path = Made({kItemA, kItemB});
  ASSERT_EQ(RecFileCreateEx(&h_, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  // Back to 174 bytes: the two old records are gone as soon as the create returns, not only once
  // new ones are written over them.
  EXPECT_EQ(rftest::FileSize(path), kRecFileFirstPosition);
  ASSERT_EQ(rftest::Add(h_, kItemB), RECFILE_OK);

  // Starts nonzero so that the check below shows the refused create storing 0, not merely leaving
  // the variable alone.
  RECFILE other = 123;
  EXPECT_EQ(RecFileCreateEx(&other, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_E_HELD);
  EXPECT_EQ(other, 0u);
  RecFileClose(h_);
  h_ = 0;
  // Just the record added after the first create: the refused second one did not empty the file.
  EXPECT_EQ(Reopened(path), std::vector<Rec>{kItemB});

  // A file that is not a record file at all is replaced as well.
  const std::string junk = dir_ / "junk";
  rftest::WriteBytes(junk, std::vector<uint8_t>(1000, 0x5A));
  ASSERT_EQ(RecFileCreateEx(&h2_, 0, junk.c_str(), "DLC", 1, 2, 3), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h2_, nullptr, nullptr, nullptr), RECFILE_END);
}

TEST_F(RecFileTest, CreateFailsInAMissingDirectory) {
  // The create does not make missing parent directories. The status is the one that opening a
  // missing file gives.
  EXPECT_EQ(RecFileCreateEx(&h_, 0, (dir_ / "no/such/DISTDATA.DAT").c_str(), "DLC", 0, 0, 0),
            RECFILE_E_NOTFOUND);
  EXPECT_EQ(h_, 0u);
}

// One way to damage a file. The function gets the bytes of a good file, so a case can change one
// thing and leave the rest valid; lambdas without captures convert to the plain pointer.
struct OpenCase {
  const char* name;
  std::vector<uint8_t> (*bytes)(const std::vector<uint8_t>& good);
  uint16_t status;
};

// The cases go from no header at all to one with a single wrong bit. The bit flipped in byte 100
// leaves length and magic right, so the header has to be checked as a whole.
TEST_F(RecFileTest, OpenRefusesFilesThatAreNotCacheFiles) {
  const std::string goodPath = Made({kItemA});
  const std::vector<uint8_t> good = rftest::ReadBytes(goodPath);
  const OpenCase cases[] = {
      {"empty", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
       RECFILE_E_BADHEADER},
      {"one byte short of a header",
       [](const std::vector<uint8_t>& g) {
         // 173 bytes, one less than the 174 of a full header.
         return std::vector<uint8_t>(g.begin(), g.begin() + 173);
       },
       RECFILE_E_BADHEADER},
      {"zeros", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(600, 0); },
       RECFILE_E_BADHEADER},
      {"bad magic",
       [](const std::vector<uint8_t>& g) { auto b = g; b[0] = 'X'; return b; },
       RECFILE_E_BADHEADER},
      {"header checksum",
       [](const std::vector<uint8_t>& g) { auto b = g; b[100] ^= 1; return b; },
       RECFILE_E_BADHEADER},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "case";
    rftest::WriteBytes(path, c.bytes(good));
    // Nonzero before the call, so the 0 below must have been stored by the refused open.
    RECFILE h = 99;
    EXPECT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), c.status);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(RecFileOpenReadOnly(&h, path.c_str(), "DLC"), c.status);
    // Compared after both kinds of open. A writing open may cut a torn tail, so it matters that it
    // leaves a file alone when it cannot accept the header.
    EXPECT_EQ(rftest::ReadBytes(path), c.bytes(good)) << "a refused file is left as it was";
  }
}

TEST_F(RecFileTest, OpenChecksPathAndTypeTag) {
  const std::string path = Made({kItemA});
  EXPECT_EQ(RecFileOpen(&h_, (dir_ / "missing").c_str(), "DLC"), RECFILE_E_NOTFOUND);
  // A well-formed tag that differs from the file's is a mismatch, and so is a mere prefix of it,
  // as the next line shows. Tags that no file can have, empty or too long, are bad arguments
  // instead.
  EXPECT_EQ(RecFileOpen(&h_, path.c_str(), "DLX"), RECFILE_E_TYPETAG);
  EXPECT_EQ(RecFileOpen(&h_, path.c_str(), "DL"), RECFILE_E_TYPETAG);
  EXPECT_EQ(RecFileOpen(&h_, path.c_str(), ""), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileOpen(&h_, path.c_str(), nullptr), RECFILE_E_BADARG);
  // Sixteen characters, one more than a tag may have.
  EXPECT_EQ(RecFileOpen(&h_, path.c_str(), "0123456789ABCDEF"), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileOpen(&h_, nullptr, "DLC"), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileOpen(nullptr, path.c_str(), "DLC"), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileOpen(&h_, (dir_ / "").c_str(), "DLC"), RECFILE_E_IO);  // a directory

  // A read-only open may accept any tag and tell which one the file has.
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path.c_str(), nullptr), RECFILE_OK);
  // Fifteen characters, the longest tag, and the terminator.
  char tag[16];
  ASSERT_EQ(RecFileGetTypeTag(h_, tag, sizeof tag), RECFILE_OK);
  EXPECT_STREQ(tag, "DLC");
  // "DLC" needs four bytes with its terminator, so three are refused and the tag is not cut short.
  EXPECT_EQ(RecFileGetTypeTag(h_, tag, 3), RECFILE_E_ROOM);
}

TEST_F(RecFileTest, ASecondHandleInThisProcessFindsTheFileHeld) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  RECFILE second = 0;
  // Traditional POSIX fcntl locks do not conflict within one process, so this case needs its own
  // check beside those with two processes.
  EXPECT_EQ(RecFileOpen(&second, path.c_str(), "DLC"), RECFILE_E_HELD);
  EXPECT_EQ(second, 0u);
  // Inspecting takes no lock and does not disturb the writer.
  ASSERT_EQ(RecFileOpenReadOnly(&h2_, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(rftest::Add(h_, kItemB), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  // The close has let go of the file, and the read-only handle that is still open does not stand
  // in the way of a new writer.
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
}

TEST_F(RecFileTest, EveryOperationChecksItsHandle) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  const RECFILE closed = h_;
  RecFileClose(h_);
  // The slot of the closed handle is given out again, under another number.
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  // Were the number given out again, code that kept the old handle would silently work on the
  // newly opened file.
  ASSERT_NE(h_, closed);

  // The other arguments below are valid ones, so a refusal can only come from the handle.
  uint8_t buf[422];
  uint16_t room = 422, k = 0;
  uint32_t pos = 0;
  // Zero, the stale number, two made-up ones at the ends of the range, and the neighbour of the
  // live handle.
  for (RECFILE bad : {RECFILE(0), closed, RECFILE(1), RECFILE(0xFFFFFFFF), h_ + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RecFileReadCmdID(bad, &k, nullptr, nullptr), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileReadItem(bad, &k, nullptr, nullptr, &room, buf), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileSkipNext(bad), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileAddItem(bad, 1, 0, 0, 0, nullptr), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileUpdateItem(bad, 1, 0, 0, 0, nullptr), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileDeleteItem(bad), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileGetPosition(bad, &pos), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileSetPosition(bad, 174), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileSetCompression(bad, 0), RECFILE_E_BADHANDLE);
    EXPECT_EQ(RecFileResetAging(bad), RECFILE_E_BADHANDLE);
    // Zero is the one bad value that close accepts, as checked after the loop; the other
    // operations refuse it.
    if (bad != 0) {
      EXPECT_EQ(RecFileClose(bad), RECFILE_E_BADHANDLE);
    }
  }
  EXPECT_EQ(RecFileClose(0), RECFILE_OK);
  // The live handle was not disturbed by any of it.
  EXPECT_EQ(RecFileReadCmdID(h_, &k, nullptr, nullptr), RECFILE_OK);
  EXPECT_EQ(k, 0x0101);
}

TEST_F(RecFileTest, CompressionStaysOffAndAgingIsANoOp) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileSetCompression(h_, 0), RECFILE_OK);
  EXPECT_EQ(RecFileSetCompression(h_, 1), RECFILE_E_UNSUPPORTED);
  EXPECT_EQ(RecFileResetAging(h_), RECFILE_OK);
  EXPECT_EQ(rftest::Add(h_, kItemB), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  // Stored as given: the raw bytes of the item are in the file.
  const std::vector<uint8_t> raw = rftest::ReadBytes(path);
  // The 422 bytes must stand in the file in one piece, which stored compression would not leave.
  EXPECT_NE(std::search(raw.begin(), raw.end(), kItemB.data.begin(), kItemB.data.end()),
            raw.end());
}

TEST_F(RecFileTest, DeleteMarksTheRecordJustReadAndTheReadGoesOn) {
  const Rec c{0x0101, 0, 0, rftest::Payload(9, 422)};
  const std::string path = Made({kItemA, kItemB, kMark, c});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  // Delete works on the record that the last ReadItem returned, not on the one at the position, so
  // standing on the first record is not enough.
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT);  // nothing read yet

  // The prune's pattern: read an item, delete it, and the next ReadCmdID reports the
  // record that followed it.
  uint8_t buf[422];
  uint16_t room = 422, kind = 0;
  ASSERT_EQ(RecFileReadItem(h_, &kind, nullptr, nullptr, &room, buf), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT);  // once only
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_OK);
  // Each read overwrites room with the stored length, so it is set again before the next one.
  room = 422;
  ASSERT_EQ(RecFileReadItem(h_, &kind, nullptr, nullptr, &room, buf), RECFILE_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 422), kItemB.data);  // B stays
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_OK);
  EXPECT_EQ(kind, 0xFF01);
  ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT);  // a skip is not a read
  room = 422;
  // This reads the last record, so the delete that follows is also tried with nothing behind it.
  ASSERT_EQ(RecFileReadItem(h_, &kind, nullptr, nullptr, &room, buf), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_END);

  // Starting again, the deleted records are passed over, and positions did not move.
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  const std::vector<uint32_t> live = Positions(h_);
  ASSERT_EQ(live.size(), 2u);
  // The first record, 438 bytes long, is deleted, so the first live one is at 174 + 438 = 612,
  // where it was before.
  EXPECT_EQ(live[0], 174u + 16 + 422);
  const uintmax_t size = rftest::FileSize(path);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), (std::vector<Rec>{kItemB, kMark}));
  // A delete only marks the record: neither it, nor the close, nor a new open shortens the file.
  EXPECT_EQ(rftest::FileSize(path), size);
}

TEST_F(RecFileTest, UpdateWithTheSameLengthRewritesInPlace) {
  const Rec newB{0x0101, 0, 0, rftest::Payload(77, 422)};
  const std::string path = Made({kItemA, kMark, kItemB, kMark});
  const uintmax_t size = rftest::FileSize(path);
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  const std::vector<uint32_t> pos = Positions(h_);
  ASSERT_EQ(pos.size(), 4u);

  // The merge's pattern: remember an item's position, read on, come back and update.
  ASSERT_EQ(RecFileSetPosition(h_, pos[2]), RECFILE_OK);
  // Update works on the record at the position and needs no read before it, unlike delete. Here
  // that is offset 628: 174, plus 438 for the first item and 16 for the mark.
  ASSERT_EQ(RecFileUpdateItem(h_, 0x0101, 0, 0, 422, newB.data.data()), RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path), size);
  uint32_t now = 0;
  ASSERT_EQ(RecFileGetPosition(h_, &now), RECFILE_OK);
  // The position stays on the updated record, not behind it, so a caller that wants to go on must
  // skip it.
  EXPECT_EQ(now, pos[2]);
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  EXPECT_EQ(Positions(h_), pos);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), (std::vector<Rec>{kItemA, kMark, newB, kMark}));
}

TEST_F(RecFileTest, UpdateWithAnotherLengthMovesTheRecordToTheEnd) {
  const Rec shortA{0x0101, 3, 4, rftest::Payload(5, 100)};
  const std::string path = Made({kItemA, kMark, kItemB});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  const std::vector<uint32_t> pos = Positions(h_);
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  // 100 bytes in place of 422: the old record is dropped and the new one appended, so the order of
  // the records changes.
  ASSERT_EQ(RecFileUpdateItem(h_, 0x0101, 3, 4, 100, shortA.data.data()), RECFILE_OK);
  // The position stands on the new record; the others keep theirs.
  uint16_t kind = 0, a1 = 0;
  uint32_t a2 = 0;
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, &a1, &a2), RECFILE_OK);
  EXPECT_EQ(Rec({kind, a1, a2, {}}), Rec({0x0101, 3, 4, {}}));
  // The position was taken before the update and still holds, since moving one record shifts none
  // of the others.
  ASSERT_EQ(RecFileSetPosition(h_, pos[2]), RECFILE_OK);
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_OK);
  // Null data is allowed only with length 0. The record the handle stands on must survive the
  // refusal, which the last line checks: kItemB is still whole.
  EXPECT_EQ(RecFileUpdateItem(h_, 0x0101, 0, 0, 10, nullptr), RECFILE_E_BADARG);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), (std::vector<Rec>{kMark, kItemB, shortA}));
}

TEST_F(RecFileTest, UpdateAtTheEndFindsNoRecord) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
  // An update needs a record to replace and does not turn into an append at the end; the file read
  // back below still has one record.
  EXPECT_EQ(RecFileUpdateItem(h_, 0x0101, 0, 0, 422, kItemB.data.data()), RECFILE_END);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), std::vector<Rec>{kItemA});
}

TEST_F(RecFileTest, PositionsRoundTripAndOnlyRecordBoundariesAreTaken) {
  const std::string path = Made({kItemA, kMark, kOther, kItemB});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  const std::vector<uint32_t> pos = Positions(h_);
  // In numbers 174, 612, 628 and 704; the file ends at 704 + 438 = 1142.
  ASSERT_EQ(pos, (std::vector<uint32_t>{174, 174 + 438, 174 + 438 + 16,
                                        174 + 438 + 16 + 76}));
  const uint32_t end = uint32_t(rftest::FileSize(path));
  const std::vector<Rec> recs{kItemA, kMark, kOther, kItemB};
  // The index is unsigned, so it is tested before it is lowered: i runs 3, 2, 1, 0 and the loop
  // stops without using a wrapped value.
  for (size_t i = pos.size(); i-- > 0;) {  // backwards, to show that any order works
    ASSERT_EQ(RecFileSetPosition(h_, pos[i]), RECFILE_OK);
    uint32_t back = 0;
    ASSERT_EQ(RecFileGetPosition(h_, &back), RECFILE_OK);
    EXPECT_EQ(back, pos[i]);
    uint16_t st = 0;
    const std::vector<Rec> rest = rftest::ReadLive(h_, &st);
    EXPECT_EQ(rest, std::vector<Rec>(recs.begin() + ptrdiff_t(i), recs.end()));
  }
  // The end of the file is a position too: nothing follows it.
  ASSERT_EQ(RecFileSetPosition(h_, end), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_END);

  // Offsets inside the header, one byte to either side of a boundary, the start of the last
  // record's data at 720, and both sides of the end at 1142. The last value is the largest that
  // the type holds.
  for (uint32_t bad : {0u, 1u, 173u, 175u, pos[1] - 1, pos[1] + 1, pos[3] + 16, end - 1,
                       end + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    // Set again in each round, so the check below compares with a known place whatever the round
    // before did.
    ASSERT_EQ(RecFileSetPosition(h_, pos[2]), RECFILE_OK);
    EXPECT_EQ(RecFileSetPosition(h_, bad), RECFILE_E_BADPOSITION);
    uint32_t still = 0;
    ASSERT_EQ(RecFileGetPosition(h_, &still), RECFILE_OK);
    EXPECT_EQ(still, pos[2]) << "a refused position changes nothing";
  }
  EXPECT_EQ(RecFileGetPosition(h_, nullptr), RECFILE_E_BADARG);
}

TEST_F(RecFileTest, AnAppendAtTheEndIsReadFromThere) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  ASSERT_EQ(RecFileSkipNext(h_), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h_, nullptr, nullptr, nullptr), RECFILE_END);
  // The append goes to the offset where the handle already stands, so the next ReadCmdID finds it
  // with no SetPosition: an end reported once is not remembered.
  EXPECT_EQ(rftest::Add(h_, kMark), RECFILE_OK);
  EXPECT_EQ(RecFileAddItem(h_, 0xFF01, 0, 0, 5, nullptr), RECFILE_E_BADARG);
  uint16_t kind = 0;
  ASSERT_EQ(RecFileReadCmdID(h_, &kind, nullptr, nullptr), RECFILE_OK);
  EXPECT_EQ(kind, 0xFF01);
}

TEST_F(RecFileTest, ShorterDataLeavesTheRestOfTheBufferAlone) {
  const Rec shortItem{0x0101, 0, 0, rftest::Payload(6, 10)};
  const std::string path = Made({shortItem, kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  std::vector<uint8_t> buf(422, 0xAB);
  uint16_t room = 422;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf.data()), RECFILE_OK);
  EXPECT_EQ(room, 10);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), shortItem.data);
  // 422 - 10 = 412 bytes keep their filler. A caller must go by the returned room, since what lies
  // behind it is left over from before.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 10, buf.end()), std::vector<uint8_t>(412, 0xAB));
}

TEST_F(RecFileTest, LongerDataFailsWithoutWritingPastTheRoom) {
  const std::string path = Made({kItemA});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  // Larger than the room given below, so a copy that ignored the room would show up as changed
  // filler and not as a write outside the buffer.
  std::vector<uint8_t> buf(600, 0xCD);
  uint16_t room = 421;
  EXPECT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf.data()), RECFILE_E_ROOM);
  EXPECT_EQ(room, 422) << "the stored length is reported back";
  EXPECT_EQ(buf, std::vector<uint8_t>(600, 0xCD)) << "nothing is copied";
  // A refused read does not count as reading the record, so a caller cannot delete what it never
  // saw.
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_NOCURRENT);
  // The position stays on the record: with enough room it reads.
  room = 422;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf.data()), RECFILE_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 422), kItemA.data);
  // The handle is now at the end, yet the missing room pointer is what gets reported: arguments
  // are checked first.
  EXPECT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, nullptr, buf.data()),
            RECFILE_E_BADARG);
}

TEST_F(RecFileTest, RoomExactlyTheLengthIsTakenAndOneLessIsRefused) {
  // Pairs around the limit at both ends of the 16-bit range. Length 0 with room 0 is a success,
  // not a refusal.
  struct Case {
    uint16_t length, room;
    uint16_t status;
  };
  const Case cases[] = {{0, 0, RECFILE_OK},         {1, 0, RECFILE_E_ROOM},
                        {1, 1, RECFILE_OK},         {422, 421, RECFILE_E_ROOM},
                        {422, 422, RECFILE_OK},     {65535, 65534, RECFILE_E_ROOM},
                        {65535, 65535, RECFILE_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SCOPED_TRACE(c.room);
    const Rec r{0x0101, 1, 2, rftest::Payload(c.length, c.length)};
    const std::string path = Made({r});
    ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
    // One byte more than the room, kept as a guard: it must still hold the filler after a read
    // that fills the room exactly.
    std::vector<uint8_t> buf(size_t(c.room) + 1, 0xCD);
    uint16_t room = c.room;
    EXPECT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf.data()), c.status);
    // Holds for both outcomes: room is set to the stored length on success and on refusal alike.
    EXPECT_EQ(room, c.length);
    if (c.status == RECFILE_OK) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.length), r.data);
      // In the successful cases length equals room, so this index is the guard byte. In the
      // refused ones it would lie outside the buffer, which is why the whole buffer is compared
      // there.
      EXPECT_EQ(buf[c.length], 0xCD);
    } else {
      EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xCD)) << "nothing is copied";
    }
    // The next round creates the same file again, and MakeFile aborts if a writer still holds it.
    RecFileClose(h_);
    h_ = 0;
  }
}

TEST_F(RecFileTest, TheLongestDataIsStoredUpdatedAndReadBackWhole) {
  const Rec longest{0x0101, 9, 99, rftest::Payload(7, 65535)};
  const Rec longest2{0x0102, 8, 88, rftest::Payload(8, 65535)};
  const std::string path = Made({kItemA, longest, kMark});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  // The last position is 66163, past what 16 bits can count, although the length of a single
  // record's data fits in them.
  EXPECT_EQ(Positions(h_), (std::vector<uint32_t>{174, 174 + 438, 174 + 438 + 16 + 65535}));
  ASSERT_EQ(RecFileSetPosition(h_, 174 + 438), RECFILE_OK);
  // Same length, so the record is replaced where it stands, even though its kind and both
  // attributes change too.
  ASSERT_EQ(RecFileUpdateItem(h_, longest2.kind, longest2.attr1, longest2.attr2, 65535,
                              longest2.data.data()),
            RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  EXPECT_EQ(Reopened(path), (std::vector<Rec>{kItemA, longest2, kMark}));
}

TEST_F(RecFileTest, ATypeTagOfFifteenBytesIsTakenAndSixteenAreRefused) {
  const char* longest = "ABCDEFGHIJKLMNO";
  const char* tooLong = "ABCDEFGHIJKLMNOP";
  // Sixteen bytes without the terminator, one above kRecFileMaxTypeTag.
  ASSERT_EQ(std::strlen(longest), kRecFileMaxTypeTag);
  const std::string path = dir_ / "tagged";
  ASSERT_EQ(RecFileCreateEx(&h_, 0, path.c_str(), longest, 0, 0, 0), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), longest), RECFILE_OK);
  ASSERT_EQ(RecFileOpenReadOnly(&h2_, path.c_str(), longest), RECFILE_OK);
  char tag[16];
  ASSERT_EQ(RecFileGetTypeTag(h2_, tag, 16), RECFILE_OK);
  EXPECT_STREQ(tag, longest);
  EXPECT_EQ(RecFileGetTypeTag(h2_, tag, 15), RECFILE_E_ROOM) << "no room for the terminator";
  RecFileClose(h_);
  h_ = 0;

  RECFILE h = 5;
  EXPECT_EQ(RecFileCreateEx(&h, 0, (dir_ / "other").c_str(), tooLong, 0, 0, 0),
            RECFILE_E_BADARG);
  EXPECT_EQ(h, 0u);
  // The tag is checked before the file is made, so a refused create leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
  EXPECT_EQ(RecFileOpen(&h, path.c_str(), tooLong), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileOpenReadOnly(&h, path.c_str(), tooLong), RECFILE_E_BADARG);
  EXPECT_EQ(RecFileCreateEx(&h, 0, (dir_ / "other").c_str(), "", 0, 0, 0), RECFILE_E_BADARG);
}

TEST_F(RecFileTest, AThousandAndTwentyFourHandlesAreTakenAndOneMoreIsRefused) {
  // Every handle holds a descriptor: make room for them beside the test's own.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // An unprivileged process cannot raise its hard limit, so the test is skipped there. 1100 is the
  // 1024 handles plus 76 descriptors for the test program itself.
  if (files.rlim_max < 1100) GTEST_SKIP() << "at most " << files.rlim_max << " open files";
  if (files.rlim_cur < 1100) {
    files.rlim_cur = 1100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  const std::string path = Made({kItemA});
  const std::vector<uint8_t> before = rftest::ReadBytes(path);
  const std::string torn = Made({kItemA, kItemB}, "DISTDATA.TRN");
  std::vector<uint8_t> tornBytes = rftest::ReadBytes(torn);
  // Ten bytes short, so the second item ends after 412 of its 422 data bytes. A normal writing
  // open would cut this tail off, which makes an open that went too far visible.
  tornBytes.resize(tornBytes.size() - 10);
  rftest::WriteBytes(torn, tornBytes);
  std::vector<RECFILE> handles;
  // Read-only opens take no lock, so one file can fill all the slots.
  for (int i = 0; i < 1024; ++i) {
    RECFILE h = 0;
    ASSERT_EQ(RecFileOpenReadOnly(&h, path.c_str(), "DLC"), RECFILE_OK) << i;
    handles.push_back(h);
  }
  // Refused before anything is done: no file is replaced, no torn tail cut.
  RECFILE extra = 9;
  EXPECT_EQ(RecFileOpenReadOnly(&extra, path.c_str(), "DLC"), RECFILE_E_TOOMANY);
  EXPECT_EQ(extra, 0u);
  // A writing open changes a torn file, so the free slot must be looked for before the tail is
  // touched. The same goes for the create below, which would empty its file.
  EXPECT_EQ(RecFileOpen(&extra, torn.c_str(), "DLC"), RECFILE_E_TOOMANY);
  EXPECT_EQ(rftest::ReadBytes(torn), tornBytes);
  EXPECT_EQ(RecFileCreateEx(&extra, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_E_TOOMANY);
  EXPECT_EQ(rftest::ReadBytes(path), before);
  ASSERT_EQ(RecFileClose(handles.back()), RECFILE_OK);
  handles.pop_back();
  // The freed slot serves a writing open as well, although 1023 read-only handles are still open
  // on the same file.
  ASSERT_EQ(RecFileOpen(&extra, path.c_str(), "DLC"), RECFILE_OK) << "a freed slot is taken";
  handles.push_back(extra);
  // TearDown knows only the two members, so the handles kept here are closed by hand.
  for (RECFILE h : handles) EXPECT_EQ(RecFileClose(h), RECFILE_OK);
}

TEST_F(RecFileTest, AReadOnlyHandleRefusesEveryWrite) {
  const std::string path = Made({kItemA});
  const std::vector<uint8_t> before = rftest::ReadBytes(path);
  ASSERT_EQ(RecFileOpenReadOnly(&h_, path.c_str(), "DLC"), RECFILE_OK);
  uint8_t buf[422];
  uint16_t room = 422;
  // Reads a record first, so that the delete has one to work on and can be refused only because
  // the handle is read-only.
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf), RECFILE_OK);
  EXPECT_EQ(RecFileDeleteItem(h_), RECFILE_E_READONLY);
  EXPECT_EQ(RecFileAddItem(h_, 0xFF01, 0, 0, 0, nullptr), RECFILE_E_READONLY);
  // The read left the handle at the end, where an update finds no record; back on a record, the
  // refusal again has just one cause.
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  EXPECT_EQ(RecFileUpdateItem(h_, 0x0101, 0, 0, 422, buf), RECFILE_E_READONLY);
  EXPECT_EQ(rftest::ReadBytes(path), before);
}

TEST_F(RecFileTest, InspectionShowsDeletedRecordsToo) {
  const std::string path = Made({kItemA, kMark});
  ASSERT_EQ(RecFileOpen(&h_, path.c_str(), "DLC"), RECFILE_OK);
  uint8_t buf[422];
  uint16_t room = 422;
  ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, buf), RECFILE_OK);
  ASSERT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
  // The offset of a deleted record is still a boundary, so it is accepted. ReadCmdID would pass
  // over the record from here, while InspectNext returns it.
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  RecFileRecordInfo info;
  room = 422;
  ASSERT_EQ(RecFileInspectNext(h_, &info, &room, buf), RECFILE_OK);
  EXPECT_EQ(info.position, 174u);
  EXPECT_EQ(info.deleted, 1);
  EXPECT_EQ(info.kind, 0x0101);
  EXPECT_EQ(info.attr2, 70000u);
  // The data is still there too, as the delete only marked the record.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 422), kItemA.data);
  // Without room and buffer only the description of the record is wanted, and the handle still
  // moves on to the next one.
  ASSERT_EQ(RecFileInspectNext(h_, &info, nullptr, nullptr), RECFILE_OK);
  EXPECT_EQ(info.deleted, 0);
  EXPECT_EQ(info.kind, 0xFF01);
  EXPECT_EQ(RecFileInspectNext(h_, &info, nullptr, nullptr), RECFILE_END);
}

TEST(Crc32cTest, KnownValueAndBothVersionsAgree) {
  // The standard check value of CRC-32C for these nine digits. Comparing the two versions only
  // with each other would miss an error they share.
  EXPECT_EQ(recfile::Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(recfile::Crc32cExtendPortable(0, "123456789", 9), 0xE3069283u);
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(5000);
  for (auto& b : buf) b = uint8_t(rng());
  // None, one, both sides of 8, a whole 438-byte item record, and a long odd length. With 0 and 1
  // the split at n / 3 also gives an empty first part.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 438u, 4999u}) {
    SCOPED_TRACE(n);
    const uint32_t whole = recfile::Crc32cExtend(0, buf.data(), n);
    EXPECT_EQ(whole, recfile::Crc32cExtendPortable(0, buf.data(), n));
    // Extending in two parts gives the same sum as one pass.
    EXPECT_EQ(recfile::Crc32cExtend(recfile::Crc32cExtend(0, buf.data(), n / 3),
                                    buf.data() + n / 3, n - n / 3),
              whole);
  }
}

// The running-sum algebra that the damage search checks records by: the register of a
// stretch from the registers of two prefixes, in both multiplies.
TEST(Crc32cTest, TheChecksumOfAnyStretchFollowsFromTheRegistersOfItsPrefixes) {
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf) b = uint8_t(rng());
  std::vector<uint32_t> regs(buf.size() + 1, 0);  // regs[i]: register of buf[0..i)
  // Writes one register per byte, starting at index 1, so regs[0] stays 0, the register of the
  // empty prefix. That way a stretch that begins at 0 needs no special case below.
  recfile::Crc32cRegisters(0, buf.data(), buf.size(), regs.data() + 1);
  const recfile::Crc32cShifter shifter;
  struct Stretch {
    size_t from, length;
  };
  // An empty stretch, short ones, a usual record, the longest data, and the longest record with
  // its 16 header bytes, whose 65551 bytes no longer fit in 16 bits. The last one ends at 70000
  // and so uses the final register.
  const Stretch cases[] = {{0, 0},    {0, 1},     {5, 12},       {100, 438},
                           {1, 4096}, {7, 65535}, {3, 65535 + 16}, {69000, 1000}};
  for (const Stretch& c : cases) {
    SCOPED_TRACE(c.length);
    const uint8_t* p = buf.data() + c.from;
    // From all ones, as a record's checksum starts: the register of the first byte on,
    // carried over the stretch, plus the stretch's own register.
    const uint32_t own =
        regs[c.from + c.length] ^ shifter.Zeros(regs[c.from], uint32_t(c.length));
    // The sum is linear: starting from all ones equals starting from zero, xor the all-ones start
    // carried over the length. The last step inverts the result. For an empty stretch own is 0 and
    // nothing is carried, so whole is 0.
    const uint32_t whole = ~(shifter.Zeros(~0u, uint32_t(c.length)) ^ own);
    EXPECT_EQ(whole, recfile::Crc32c(p, c.length));
    // The register is the checksum before its final inversion, which is why the two differ by a
    // complement.
    EXPECT_EQ(recfile::Crc32cRegister(~0u, p, c.length), ~recfile::Crc32c(p, c.length));
  }
  for (int i = 0; i < 1000; ++i) {
    const uint32_t a = rng(), b = rng();
    ASSERT_EQ(recfile::Crc32cMultiply(a, b), recfile::Crc32cMultiplyPortable(a, b))
        << a << " " << b;
  }
  // Multiplying by the polynomial 1 changes nothing; by x^8, as feeding one zero byte.
  EXPECT_EQ(recfile::Crc32cMultiplyPortable(0x12345678u, 0x80000000u), 0x12345678u);
  uint8_t zero = 0;
  // Ties the count that Zeros takes to bytes and not to bits.
  EXPECT_EQ(shifter.Zeros(0x12345678u, 1), recfile::Crc32cRegister(0x12345678u, &zero, 1));
}

}  // namespace

namespace {

// Deferred syncs change when a change reaches the disk, never what the file holds: the
// records written read back through the handle and after a new open, and RecFileSync
// (or the close) does the one sync.
TEST_F(RecFileTest, DeferredSyncsKeepEveryWriteAndSyncOnce) {
  // The steps below give the same file as they would with a sync after each change: an append, an
  // update that moves a record and a sync in the middle must not lose or reorder anything.
  const std::string path = dir_ / "REBUILDING-DISTDATA.DAT";
  ASSERT_EQ(RecFileCreateEx(&h_, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  ASSERT_EQ(RecFileDeferSyncs(h_, 1), RECFILE_OK);
  // A sync with nothing to do succeeds, so callers need not keep track of whether they wrote.
  EXPECT_EQ(RecFileSync(h_), RECFILE_OK) << "nothing pending yet";
  ASSERT_EQ(rftest::Add(h_, kItemA), RECFILE_OK);
  ASSERT_EQ(rftest::Add(h_, kMark), RECFILE_OK);
  ASSERT_EQ(RecFileSetPosition(h_, 174), RECFILE_OK);
  // Replaces kItemA with the first 100 bytes of kItemB. The length changes, so the new record goes
  // behind kMark, which then comes first in the file read back below.
  ASSERT_EQ(RecFileUpdateItem(h_, kItemB.kind, 0, 0, 100, kItemB.data.data()), RECFILE_OK);
  EXPECT_EQ(RecFileSync(h_), RECFILE_OK);
  // Switching back after the sync must leave the handle usable: one more record is added in the
  // normal way before the close.
  ASSERT_EQ(RecFileDeferSyncs(h_, 0), RECFILE_OK);
  ASSERT_EQ(rftest::Add(h_, kOther), RECFILE_OK);
  RecFileClose(h_);
  h_ = 0;
  const Rec shortB{kItemB.kind, 0, 0, std::vector<uint8_t>(kItemB.data.begin(), kItemB.data.begin() + 100)};
  EXPECT_EQ(Reopened(path), (std::vector<Rec>{kMark, shortB, kOther}));
  EXPECT_EQ(RecFileDeferSyncs(0, 1), RECFILE_E_BADHANDLE);
  EXPECT_EQ(RecFileSync(0), RECFILE_E_BADHANDLE);
}

}  // namespace

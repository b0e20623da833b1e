// distctl dump and check on real cache files: the table they print, the damage they
// report with its position, their exit codes, and that inspecting never changes a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "recfile.h"
#include "recfile_support.h"

namespace {

// Writes cache files with known records, runs the built distctl on them as a separate process, and
// compares exit code, output and often the bytes of the file afterwards. Dump and check exit with
// 0 when all is well, 1 for damage and 2 for a refusal, and check has 3 for a torn tail. The
// expected positions follow from the layout: the first record stands at 174, and a record takes 16
// bytes of header plus its data, so an item of 422 bytes takes 438. A change to MakeCache or to
// the item size shifts the positions in the tests that use it.
struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

class DistctlRecfileTest : public ::testing::Test {
 protected:
  ToolRun Distctl(const std::vector<std::string>& args) {
    // The first element is the program's path, joined from the build's DIST_BIN_DIR and the
    // literal; the arguments follow it.
    std::vector<std::string> argv{DIST_BIN_DIR "/distctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const test_support::ProgramResult r =
        test_support::RunProgram(argv, test_support::CurrentEnvironment());
    return {r.exitCode, r.out, r.err};
  }

  static rftest::Rec Item(const char* name, uint32_t job, uint8_t firstIdByte) {
    // Zeroed first, so the copied name always ends in a zero and unset fields have the same bytes
    // in each run.
    CacheItem item{};
    std::strncpy(item.name, name, sizeof item.name - 1);
    item.jobId = job;
    // Month, day and years since 1900: 126 is 2026, which dump prints as 2026-03-15.
    item.date = {3, 15, 126};
    item.time = {10, 20, 30};
    // The bytes count up from the first one, so 0 gives 000102 and so on to 0f, and each item can
    // be told apart by its identifier.
    for (int i = 0; i < 16; ++i) item.identifier[i] = uint8_t(firstIdByte + i);
    rftest::Rec r{kCacheItemKind, 0, 0, std::vector<uint8_t>(sizeof item)};
    std::memcpy(r.data.data(), &item, sizeof item);
    return r;
  }

  // QUEUE1's item, a mark, a deleted item, a record of another kind, QUEUE2's item.
  std::string MakeCache() {
    const std::string path = dir_ / "DISTDATA.DAT";
    rftest::MakeFile(path, {Item("QUEUE1", 42, 0), {kItemMarkKind, 0, 0, {}},
                            Item("GONE", 7, 0x80), {0x1234, 5, 6, {1, 2, 3}},
                            Item("QUEUE2", 43, 0x10)});
    RECFILE h = 0;
    EXPECT_EQ(RecFileOpen(&h, path.c_str(), kCacheTypeTag), RECFILE_OK);
    // 174 + 438 for QUEUE1's item + 16 for the empty mark = 628, where the item GONE begins.
    EXPECT_EQ(RecFileSetPosition(h, kCacheFirstRecord + 438 + 16), RECFILE_OK);
    uint8_t buf[422];
    uint16_t room = 422;
    // The delete call takes only the handle, so the position and this read are what select the
    // record. The buffer has exactly the 422 bytes of an item.
    EXPECT_EQ(RecFileReadItem(h, nullptr, nullptr, nullptr, &room, buf), RECFILE_OK);
    EXPECT_EQ(RecFileDeleteItem(h), RECFILE_OK);
    RecFileClose(h);
    return path;
  }

  rftest::TempDir dir_;
};

TEST_F(DistctlRecfileTest, DumpShowsEveryRecordAndDecodesItems) {
  const std::string path = MakeCache();
  const ToolRun r = Distctl({"dump", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("       174  0x0101      0           0     422  no\n"
                       "  name=\"QUEUE1\" job=42 date=2026-03-15 time=10:20:30"
                       " id=000102030405060708090a0b0c0d0e0f\n"),
            std::string::npos)
      << r.out;
  // The mark has no data, so it takes 16 bytes and the next record follows at 628. That item takes
  // 438, which puts the record of the other kind at 1066.
  EXPECT_NE(r.out.find("       612  0xFF01      0           0       0  no\n"), std::string::npos);
  EXPECT_NE(r.out.find("       628  0x0101      0           0     422  yes\n"
                       "  name=\"GONE\" job=7"),
            std::string::npos);
  EXPECT_NE(r.out.find("      1066  0x1234      5           6       3  no\n"), std::string::npos);
  EXPECT_NE(r.out.find("name=\"QUEUE2\" job=43"), std::string::npos);
}

TEST_F(DistctlRecfileTest, DumpOffersJsonAndNoHeader) {
  const std::string path = dir_ / "DISTDATA.002";
  // The name holds an escape sequence that would clear a terminal, and a quote. JSON must escape
  // both, while the text form escapes the control character and leaves the quote. With no mark
  // between them, the second record stands at 174 + 438 = 612.
  rftest::MakeFile(path, {Item("Q\x1B[2J\"", 42, 0), {0x1234, 5, 6, {1, 2, 3}}});
  const ToolRun json = Distctl({"dump", path, "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The item's identifier is "identifier" ("id" is a job's number in the other commands);
  // the escape is the JSON library's spelling.
  EXPECT_EQ(json.out,
            "[\n"
            "  {\"position\": 174, \"kind\": 257, \"attr1\": 0, \"attr2\": 0, \"length\": 422, "
            "\"deleted\": false, \"item\": {\"name\": \"Q\\u001b[2J\\\"\", \"job\": 42, \"date\": "
            "\"2026-03-15\", \"time\": \"10:20:30\", \"identifier\": \"000102030405060708090a0b0c0d0e0f\", "
            "\"short\": false}},\n"
            "  {\"position\": 612, \"kind\": 4660, \"attr1\": 5, \"attr2\": 6, \"length\": 3, "
            "\"deleted\": false, \"item\": null}\n"
            "]\n");
  const ToolRun text = Distctl({"dump", "--no-header", path});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  // A match at position 0 proves that no header line comes before the first record.
  EXPECT_EQ(text.out.rfind("       174  0x0101      0           0     422  no\n"
                           "  name=\"Q\\x1B[2J\"\" job=42", 0),
            0u)
      << text.out;
  EXPECT_EQ(Distctl({"dump", path, "--colour"}).exitCode, 2);
  EXPECT_EQ(Distctl({"dump", path, path}).exitCode, 2);
}

TEST_F(DistctlRecfileTest, CheckPassesACleanFile) {
  const std::string path = MakeCache();
  const ToolRun r = Distctl({"check", path});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The deleted record is counted among the five, not in addition to them.
  EXPECT_NE(r.out.find("5 records (1 deleted), 0 problems"), std::string::npos) << r.out;
}

TEST_F(DistctlRecfileTest, DamageIsReportedWithItsPositionAndTheRestIsStillShown) {
  const std::string path = MakeCache();
  std::vector<uint8_t> bytes = rftest::ReadBytes(path);
  // Past the 16 bytes of the header, so the header stays readable and only the checksum over the
  // data fails.
  bytes[174 + 16 + 100] ^= 0xFF;  // inside QUEUE1's item
  // Here the header itself is broken, so its length cannot be relied on, and the reader has to
  // find QUEUE2's item at 1085 all the same.
  bytes[1066] = 'x';              // the record mark of the 0x1234 record
  rftest::WriteBytes(path, bytes);

  const ToolRun check = Distctl({"check", path});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.out.find("       174  DAMAGED: checksum mismatch"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("      1066  DAMAGED: impossible record header"), std::string::npos);
  // Damaged records are left out of the count: the mark, the deleted item and QUEUE2's item make
  // three.
  EXPECT_NE(check.out.find("3 records (1 deleted), 2 problems"), std::string::npos);

  const ToolRun dump = Distctl({"dump", path});
  EXPECT_EQ(dump.exitCode, 1);
  EXPECT_NE(dump.out.find("       174  DAMAGED"), std::string::npos);
  EXPECT_NE(dump.out.find("name=\"QUEUE2\" job=43"), std::string::npos) << dump.out;
  EXPECT_EQ(rftest::ReadBytes(path), bytes);
}

TEST_F(DistctlRecfileTest, ItemsTooLongForTheLauncherFailTheCheck) {
  const std::string path = dir_ / "DISTDATA.001";
  // One byte more than the 422 of a CacheItem. The record itself is intact, so the finding is BAD
  // ITEM and not DAMAGED.
  rftest::MakeFile(path, {{kCacheItemKind, 0, 0, std::vector<uint8_t>(423, 1)}});
  const ToolRun r = Distctl({"check", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("       174  BAD ITEM: length 423"), std::string::npos) << r.out;
}

TEST_F(DistctlRecfileTest, InspectingALiveFileWithATornTailChangesNothing) {
  const std::string path = MakeCache();
  std::vector<uint8_t> bytes = rftest::ReadBytes(path);
  // The last item begins at 1066 + 16 + 3 = 1085 and would take 438 bytes; without its last 100 it
  // has the 338 that the report names.
  bytes.resize(bytes.size() - 100);  // the last item, cut short by a crash
  rftest::WriteBytes(path, bytes);
  // An agent or the launcher holds the file while the operator looks at it.
  RECFILE ro = 0;
  // A torn tail must not keep a file from being opened for reading.
  ASSERT_EQ(RecFileOpenReadOnly(&ro, path.c_str(), kCacheTypeTag), RECFILE_OK);
  RecFileClose(ro);

  // check makes the torn tail a finding of its own (exit 3), so that scripts see it;
  // dump shows it and every record (exit 0).
  for (const auto& [cmd, exitCode] : {std::pair{"check", 3}, std::pair{"dump", 0}}) {
    SCOPED_TRACE(cmd);
    const ToolRun r = Distctl({cmd, path});
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find("torn last record at position 1085 (338 bytes)"), std::string::npos)
        << r.out;
    EXPECT_EQ(rftest::ReadBytes(path), bytes) << "inspection never repairs";
  }
  RECFILE h = 0;
  // Now a writer holds the file while check runs. The same handle then cuts the tail and appends,
  // which shows that the check left nothing in its way.
  ASSERT_EQ(RecFileOpen(&h, path.c_str(), kCacheTypeTag), RECFILE_OK);
  const ToolRun whileHeld = Distctl({"check", path});
  EXPECT_EQ(whileHeld.exitCode, 3) << whileHeld.out << whileHeld.err;
  // The tail goes before the new record is added, so the mark follows the last whole record and
  // the final check finds nothing.
  ASSERT_EQ(RecFileCutTornTail(h), RECFILE_OK);
  EXPECT_EQ(RecFileAddItem(h, kItemMarkKind, 0, 0, 0, nullptr), RECFILE_OK)
      << "the writer is not disturbed";
  RecFileClose(h);
  const ToolRun cut = Distctl({"check", path});
  EXPECT_EQ(cut.exitCode, 0) << cut.out << cut.err;
}

TEST_F(DistctlRecfileTest, MissingForeignAndOtherTypedFilesAreRefusedClearly) {
  const std::string foreign = dir_ / "foreign", other = dir_ / "other";
  // 300 bytes reach past position 174, where a first record would stand, so the file is refused
  // for its content and not for being too short.
  rftest::WriteBytes(foreign, std::vector<uint8_t>(300, 'z'));
  RECFILE h = 0;
  // A sound record file whose type tag differs from that of a cache, so the message must name the
  // type instead of calling the file foreign.
  ASSERT_EQ(RecFileCreateEx(&h, 0, other.c_str(), "XYZ", 0, 0, 0), RECFILE_OK);
  RecFileClose(h);
  struct Case {
    std::string file;
    const char* message;
  } cases[] = {{dir_ / "missing", "file not found"},
               {foreign, "not a record file"},
               {other, "a record file of type \"XYZ\", not a cache file"}};
  for (const Case& c : cases) {
    for (const char* cmd : {"dump", "check"}) {
      SCOPED_TRACE(c.file + " " + cmd);
      const ToolRun r = Distctl({cmd, c.file});
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("status"), std::string::npos) << "no internal number: " << r.err;
      // A refusal leaves standard output empty, so a script cannot take part of a table for a
      // result.
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(rftest::ReadBytes(foreign), std::vector<uint8_t>(300, 'z'));
  EXPECT_EQ(Distctl({"dump"}).exitCode, 2);
  EXPECT_EQ(Distctl({"check", "a", "b"}).exitCode, 2);
}

}  // namespace

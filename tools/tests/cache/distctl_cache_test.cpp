// distctl's cache commands run as a process over real environments: prune and merge by
// hand with the launcher's own code and the environment's settings, the salvage of a
// damaged cache file (and its refusals), the compaction of the primary, the refusal to
// replace another user's file without --force, and the listing and removal of what was
// kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "distctl_env.h"
#include "jbq.h"
#include "recfile.h"
#include "recfile_support.h"

namespace {

using namespace distctl_test;
using rftest::Rec;

constexpr const char kQueue[] = "Main";  // the fixture's queue

// Builds a cache item for the given queue name and job. The struct is zeroed first because its raw
// bytes later become record data that tests compare, so padding and unused name bytes must be the
// same every time. The clock gives the stamp, so two calls with the same arguments can differ by a
// second; a test that compares an item must build it once and reuse it.
CacheItem Item(const char* queue, uint32_t job, uint8_t idByte) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  // The copy stops one byte short of the field, so the zero left by the memset ends even a name
  // that is too long.
  std::strncpy(item.name, queue, sizeof item.name - 1);
  item.jobId = job;
  // Sixteen consecutive values starting at idByte: 1 gives 1 to 16 and 2 gives 2 to 17, so items
  // with different start bytes have different identifiers.
  for (int i = 0; i < 16; ++i) item.identifier[i] = uint8_t(idByte + i);
  // Stamped now, so that nothing expires.
  const time_t t = time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Months are stored from 1 while tm_mon counts from 0. The year is stored as years since 1900 in
  // one byte, so 2026 becomes 126 and the last year that fits is 2155.
  item.date = {uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday), uint8_t(tm.tm_year)};
  item.time = {uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(tm.tm_sec)};
  return item;
}

// Wraps an item as a record whose data may have the wrong length on purpose. A longer length
// leaves 0xEE filler behind the item, a shorter one cuts the item off; the minimum keeps the copy
// inside both buffers.
Rec ItemRec(const CacheItem& item, size_t length = kCacheItemSize) {
  Rec r{kCacheItemKind, 0, 0, std::vector<uint8_t>(length, 0xEE)};
  std::memcpy(r.data.data(), &item, std::min(length, sizeof item));
  return r;
}
// A mark has no data, so it takes just the 16 bytes of a record header in the file. The position
// sums below count on that: 438 bytes for an item (16 + 422), 16 for a mark.
const Rec kMark{kItemMarkKind, 0, 0, {}};

// Reads back the records that are not deleted. The last status must be RECFILE_END, so a read that
// stops early at a damaged record fails the test instead of passing as a shorter list. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<Rec> Live(const std::string& path) {
  RECFILE h = 0;
  EXPECT_EQ(RecFileOpenReadOnly(&h, path.c_str(), kCacheTypeTag), RECFILE_OK) << path;
  uint16_t status = 0;
  std::vector<Rec> records = rftest::ReadLive(h, &status);
  EXPECT_EQ(status, RECFILE_END) << path;
  RecFileClose(h);
  return records;
}

class CacheToolTest : public EnvironmentTest {
 protected:
  // Opens and closes the queue around each call, so the test holds no queue handle while the tool
  // runs as its own process.
  uint32_t AddJob() {
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(h, "SERVER1", "job.exe", &id), JBQ_OK);
    JBQCloseQueue(h);
    return id;
  }
  // Gives a job number that the queue did hand out but no longer holds, which is what makes an
  // item due for pruning. Tests that add another job afterwards count on the number not being
  // given out again.
  uint32_t GoneJob() {
    const uint32_t id = AddJob();
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
    EXPECT_EQ(JBQRemoveJob(h, id), JBQ_OK);
    JBQCloseQueue(h);
    return id;
  }
  std::string Local(const std::string& name) const { return env_ + "/local/" + name; }
  // Initialized when the fixture is constructed, so env_ must already have its value from the base
  // class by then.
  std::string primary_ = env_ + "/local/" + kPrimaryCacheName;
};

// Runs the same files through both roaming settings. Pruning comes first and drops the item of the
// removed job; the merge then handles the one item of the secondary file.
TEST_F(CacheToolTest, MergePrunesThenMergesWithTheEnvironmentsRoaming) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // environment
    size_t items;                    // in the primary afterwards
  };
  const Case cases[] = {
      {"AllowRoaming=1 of the settings file: the other queue's twin replaces", {}, 2},
      {"AllowRoaming 0 from the environment: it is appended",
       {"TELVARO_AGENTS_ALLOWROAMING=0"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The declarators run from left to right, so the removed job lies between two that stay. The
    // second round adds new jobs and rewrites the primary, so it takes nothing over from the
    // first.
    const uint32_t kept = AddJob(), gone = GoneJob(), roaming = AddJob();
    rftest::MakeFile(primary_, {ItemRec(Item(kQueue, kept, 1)), kMark,
                                ItemRec(Item(kQueue, gone, 2)), kMark,
                                ItemRec(Item(kQueue, roaming, 3)), kMark});
    // The twin has the job and identifier of the primary's third item but another queue name. With
    // roaming on it takes that item's place, leaving two items (kept and twin); with roaming off
    // the queue name tells them apart and all three stay.
    rftest::MakeFile(Local("DISTDATA.A01"), {ItemRec(Item("Other", roaming, 3))});
    const Output r = Run({"cache", "merge"}, c.extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("pruned 1 item(s) from " + primary_), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("merged 1 item(s) into it"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Local("DISTDATA.A01")));
    size_t items = 0;
    // Marks are left out of the count, because the expected numbers are for items.
    for (const Rec& rec : Live(primary_)) items += rec.kind == kCacheItemKind;
    EXPECT_EQ(items, c.items);
  }
}

TEST_F(CacheToolTest, PruneAndMergeAreRefusedWhileTheLauncherHoldsThePrimary) {
  // There is real work for both commands, an item of a removed job to prune and a secondary to
  // merge. An unchanged snapshot therefore shows that they were refused, not that they had nothing
  // to do.
  rftest::MakeFile(primary_, {ItemRec(Item(kQueue, GoneJob(), 1))});
  rftest::MakeFile(Local("DISTDATA.A01"), {ItemRec(Item(kQueue, AddJob(), 2))});
  const std::string before = Snapshot(env_);
  RECFILE holder = 0;
  // The open handle in this process plays the launcher; the tool runs in another process and finds
  // the file held. It must stay open until both commands have run.
  ASSERT_EQ(RecFileOpen(&holder, primary_.c_str(), kCacheTypeTag), RECFILE_OK);
  for (const char* sub : {"prune", "merge"}) {
    SCOPED_TRACE(sub);
    const Output r = Run({"cache", sub});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot open " + primary_ + ": held by another program"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(env_), before);
  }
  RecFileClose(holder);
}

TEST_F(CacheToolTest, SalvageRebuildsADamagedFileAndKeepsTheOriginal) {
  // The two items that should survive are kept in variables, since the comparison at the end needs
  // the same time stamps.
  const CacheItem a = Item(kQueue, 1, 1), c = Item(kQueue, 3, 3);
  const std::string file = Local("DISTDATA.A01");
  // The items start at 174, 628 and 1082, and the overlong one at 1520. That last record is
  // undamaged but has 500 bytes of data, so salvage has two different reasons to leave a record
  // out.
  rftest::MakeFile(file, {ItemRec(a), kMark, ItemRec(Item(kQueue, 2, 2)), kMark, ItemRec(c),
                          ItemRec(Item(kQueue, 4, 4), 500)});
  std::vector<uint8_t> bytes = rftest::ReadBytes(file);
  // The sum is 174 + 438 + 16 + 200 = 828. The second item starts at 628 and its data at 644, so
  // the flipped byte lies inside the data and the record header stays readable, which lets salvage
  // find the records behind it.
  bytes[kRecFileFirstPosition + 16 + 422 + 16 + 200] ^= 0x33;  // the second item's data
  rftest::WriteBytes(file, bytes);

  const Output r = Run({"cache", "salvage", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(file + ": rebuilt from 4 intact records; left out 1 damaged record(s) "
                              "and 1 item(s) longer than 422 bytes (the first at position 628)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the original is kept as " + Local("KEPT-DISTDATA.A01.1")),
            std::string::npos);
  EXPECT_EQ(rftest::ReadBytes(Local("KEPT-DISTDATA.A01.1")), bytes);
  // Only the damaged item and the overlong one are missing. The mark that followed the damaged
  // item stays, so two marks now stand side by side.
  EXPECT_EQ(Live(file), (std::vector<Rec>{ItemRec(a), kMark, kMark, ItemRec(c)}));
  const Output check = Distctl(pin_, {"check", file});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_FALSE(fs::exists(Local("REBUILDING-DISTDATA.A01")));
}

TEST_F(CacheToolTest, SalvageRefusesWhatItCannotOrNeedNotRebuild) {
  const std::string file = Local("DISTDATA.A01");
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. A failing ASSERT
    // inside one returns from that lambda alone, not from the test.
    void (*make)(const std::string& path);
    bool hold;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"a sound file",
       [](const std::string& p) { rftest::MakeFile(p, {ItemRec(Item(kQueue, 1, 1))}); }, false, 0,
       "1 intact records, nothing damaged: nothing to salvage"},
      {"a damaged file held by another program",
       [](const std::string& p) {
         // The 430-byte item is longer than the 422 allowed, so this file does need a rebuild and
         // the refusal comes from the lock, not from there being nothing to salvage.
         rftest::MakeFile(p, {ItemRec(Item(kQueue, 1, 1)), ItemRec(Item(kQueue, 2, 2), 430)});
       },
       true, 1, "is held by another program"},
      {"no file", [](const std::string&) {}, false, 2, "no file"},
      {"another type of record file",
       [](const std::string& p) {
         RECFILE h = 0;
         ASSERT_EQ(RecFileCreateEx(&h, 0, p.c_str(), "OTHER", 0, 0, 0), RECFILE_OK);
         RecFileClose(h);
       },
       false, 2, "a record file of another type"},
      {"a damaged header and no cache record at the first position",
       [](const std::string& p) {
         // With the header unreadable, the record at the first position has to show that this is a
         // cache file. Here it is of a foreign kind, and the intact item behind it, at 174 + 16 +
         // 2 = 192, does not change the refusal.
         rftest::MakeFile(p, {Rec{0x1234, 0, 0, {1, 2}}, ItemRec(Item(kQueue, 1, 1))});
         std::vector<uint8_t> b = rftest::ReadBytes(p);
         b[3] ^= 1;
         rftest::WriteBytes(p, b);
       },
       false, 1, "has no valid header and no intact cache record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.make(file);
    // Stays 0 in the cases that hold nothing; the close after the run is then called with 0.
    RECFILE holder = 0;
    if (c.hold) {
      ASSERT_EQ(RecFileOpen(&holder, file.c_str(), kCacheTypeTag), RECFILE_OK);
    }
    // The file's own content is added to the snapshot, so a change to its bytes shows up even
    // where the file is the same size. Every case must leave both as they were, including the one
    // that exits with 0.
    const std::string before = Snapshot(env_) + test_support::ReadFile(file);
    const Output r = Run({"cache", "salvage", file});
    RecFileClose(holder);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Snapshot(env_) + test_support::ReadFile(file), before);
  }
}

TEST_F(CacheToolTest, KeptListsWhatWasLeftAsideAndRemovesWhatIsNotInUse) {
  test_support::WriteFile(Local("KEPT-DISTDATA.DAT.1"), "kept bytes");
  rftest::MakeFile(Local("REBUILDING-DISTDATA.DAT"), {});
  rftest::MakeFile(Local(".tmp-DISTDATA-4711"), {ItemRec(Item(kQueue, 1, 1))});
  // The handle stays open through both runs, so this file is listed as in use and survives the
  // removal.
  RECFILE writer = 0;  // an agent still writing its secondary
  ASSERT_EQ(
      RecFileCreateEx(&writer, 0, Local(".tmp-DISTDATA-4712").c_str(), kCacheTypeTag, 0, 0, 0),
      RECFILE_OK);
  // A regular secondary and a foreign file must be neither listed nor removed.
  rftest::MakeFile(Local("DISTDATA.A01"), {});
  test_support::WriteFile(Local("notes.txt"), "operator's own");
  const std::string before = Snapshot(env_);

  const Output listed = Run({"cache", "kept"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(Snapshot(env_), before);
  const std::vector<std::string> lines = Lines(listed.out);
  ASSERT_EQ(lines.size(), 5u) << listed.out;  // the header and four files
  EXPECT_EQ(Fields(lines[0]), (std::vector<std::string>{"KIND", "BYTES", "STATE", "FILE"}));
  // The rows come in order of file name: the dot sorts before K, and K before R. An empty record
  // file is its 174-byte header, and one item adds 438, which gives 612.
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"agent's temporary file", "612", "-",
                                                        Local(".tmp-DISTDATA-4711")}));
  EXPECT_EQ(Fields(lines[2]), (std::vector<std::string>{"agent's temporary file", "174", "in use",
                                                        Local(".tmp-DISTDATA-4712")}));
  EXPECT_EQ(Fields(lines[3]), (std::vector<std::string>{"kept aside", "10", "-",
                                                        Local("KEPT-DISTDATA.DAT.1")}));
  EXPECT_EQ(Fields(lines[4]), (std::vector<std::string>{"interrupted rebuild", "174", "-",
                                                        Local("REBUILDING-DISTDATA.DAT")}));

  // A file still in use is not an error: it is reported on stderr, the others are removed and the
  // exit code stays 0.
  const Output removed = Run({"cache", "kept", "--remove"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_NE(removed.err.find(Local(".tmp-DISTDATA-4712") + " is held by its writer: left in place"),
            std::string::npos)
      << removed.err;
  RecFileClose(writer);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(env_ + "/local")) left.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp-DISTDATA-4712", "DISTDATA.A01", "notes.txt"}));
}

TEST_F(CacheToolTest, BadInputIsRefusedWithExitTwo) {
  const std::string before = Snapshot(env_);
  // Covers an extra word, a missing argument and an unknown option. The snapshot compared after
  // the loop shows that none of these calls touched the environment.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cache", "prune", "extra"},
                                             {"cache", "salvage"},
                                             {"cache", "kept", "--delete"},
                                             {"cache", "compact", "extra"},
                                             {"check"}}) {
    SCOPED_TRACE(Joined(args));
    EXPECT_EQ(Run(args).exitCode, 2);
  }
  EXPECT_EQ(Snapshot(env_), before);
}

// The header damaged by one flipped byte: salvage rebuilds from the records all the same
// (once it refused: "has no valid header ... nothing can be salvaged").
TEST_F(CacheToolTest, SalvageRebuildsAFileWhoseHeaderIsDamaged) {
  const std::string file = Local("DISTDATA.A01");
  // Built once and used for both the file and the comparison, because Item stamps the current
  // second.
  const std::vector<Rec> records{ItemRec(Item(kQueue, 1, 1)), kMark, ItemRec(Item(kQueue, 2, 2))};
  rftest::MakeFile(file, records);
  std::vector<uint8_t> bytes = rftest::ReadBytes(file);
  bytes[9] ^= 0x01;  // the version
  rftest::WriteBytes(file, bytes);
  const Output r = Run({"cache", "salvage", file});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("its header was damaged; rebuilt from 3 intact records"), std::string::npos)
      << r.out;
  EXPECT_EQ(rftest::ReadBytes(Local("KEPT-DISTDATA.A01.1")), bytes);
  EXPECT_EQ(Live(file), records);
}

// A torn last record is kept aside before salvage cuts it, and said with its bytes.
TEST_F(CacheToolTest, SalvageKeepsATornTailAsideBeforeItCutsIt) {
  const std::string file = Local("DISTDATA.A01");
  rftest::MakeFile(file, {ItemRec(Item(kQueue, 1, 1)), ItemRec(Item(kQueue, 2, 2))});
  std::vector<uint8_t> bytes = rftest::ReadBytes(file);
  // The file is 174 + 2 * 438 = 1050 bytes, so this flips byte 1000, in the item that starts at
  // 612. The length is unchanged, but a bad record with nothing behind it counts as a torn tail,
  // not as a damaged record.
  bytes[bytes.size() - 50] ^= 0x01;  // in the data of the last item
  rftest::WriteBytes(file, bytes);
  const Output r = Run({"cache", "salvage", file});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string kept = Local("KEPT-DISTDATA.A01.1");
  EXPECT_NE(r.out.find("a torn last record of 438 bytes at position 612 was kept as " + kept +
                       " and cut"),
            std::string::npos)
      << r.out;
  const std::vector<uint8_t> keptBytes = rftest::ReadBytes(kept);
  // The kept file holds 174 bytes in front and then the cut record, not a copy of the whole
  // original. The torn bytes must therefore match the old file from position 612 on.
  ASSERT_EQ(keptBytes.size(), 174u + 438u);
  EXPECT_TRUE(std::equal(keptBytes.begin() + 174, keptBytes.end(), bytes.begin() + 612));
  EXPECT_EQ(rftest::FileSize(file), 612u);
  EXPECT_EQ(Run({"check", file}).exitCode, 0);
}

TEST_F(CacheToolTest, CompactDropsDeletedRecordsAndKeepsEveryItemInItsOrder) {
  std::vector<Rec> records, live;
  for (uint8_t i = 0; i < 40; ++i) {
    records.push_back(ItemRec(Item(kQueue, 100 + i, i)));
    records.push_back(kMark);
    // The item is second from the end because its mark was pushed just before. Items 0, 8, 16, 24
    // and 32 stay, and so do all 40 marks, which makes the 45 records reported.
    if (i % 8 == 0) live.push_back(records[records.size() - 2]);
    live.push_back(kMark);
  }
  rftest::MakeFile(primary_, records);
  {
    RECFILE h = 0;
    ASSERT_EQ(RecFileOpen(&h, primary_.c_str(), kCacheTypeTag), RECFILE_OK);
    std::vector<uint8_t> data(kCacheItemSize);
    // Each turn handles one pair: it reads the item, deletes the record just read where due, then
    // steps over the mark. Without the skip the next read would land on a mark. The room is passed
    // by address, so it is set again each turn.
    for (int i = 0; i < 40; ++i) {
      uint16_t room = kCacheItemSize;
      ASSERT_EQ(RecFileReadItem(h, nullptr, nullptr, nullptr, &room, data.data()), RECFILE_OK);
      if (i % 8 != 0) {
        ASSERT_EQ(RecFileDeleteItem(h), RECFILE_OK);
      }
      ASSERT_EQ(RecFileSkipNext(h), RECFILE_OK);
    }
    RecFileClose(h);
  }
  const uint64_t before = rftest::FileSize(primary_);
  // Header, five items and 40 marks: 174 + 2190 + 640 = 3004 bytes.
  const uint64_t after = 174 + 5 * 438 + 40 * 16;
  const Output r = Run({"cache", "compact"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(primary_ + ": compacted from " + std::to_string(before) + " bytes to " +
                       std::to_string(after) + " (45 records kept)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(rftest::FileSize(primary_), after);
  EXPECT_EQ(Live(primary_), live);
  EXPECT_FALSE(fs::exists(Local("KEPT-DISTDATA.DAT.1"))) << "nothing lost, nothing kept";

  // Nothing left to drop: said, and the file stays as it is.
  const Output again = Run({"cache", "compact"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("no deleted records: nothing to compact"), std::string::npos)
      << again.out;
  // Held by a launcher's cycle: refused, nothing changed.
  RECFILE holder = 0;
  ASSERT_EQ(RecFileOpen(&holder, primary_.c_str(), kCacheTypeTag), RECFILE_OK);
  const std::vector<uint8_t> held = rftest::ReadBytes(primary_);
  const Output refused = Run({"cache", "compact"});
  RecFileClose(holder);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("held by another program"), std::string::npos) << refused.err;
  EXPECT_EQ(rftest::ReadBytes(primary_), held);
}

// Root's salvage once left the service user's primary owned by root, mode 0600, and
// the launcher then lost every item. A command that replaces another user's file is
// refused; with --force it goes on, and the new file keeps the owner, group and mode.
TEST_F(CacheToolTest, ACommandThatReplacesAnotherUsersFileRefusesUnlessForced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  constexpr uid_t kNobody = 65534;
  const std::vector<Rec> records{ItemRec(Item(kQueue, 1, 1)), kMark, ItemRec(Item(kQueue, 2, 2)),
                                 kMark};
  const struct {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {{{"cache", "salvage", primary_}, primary_},
               {{"cache", "compact"}, primary_},
               {{"cache", "prune"}, primary_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    rftest::MakeFile(c.file, records);
    // Damage the first item (salvage), or delete it (compact); prune only replaces when
    // nothing stays, which it does here: its jobs are not in the queue.
    std::vector<uint8_t> bytes = rftest::ReadBytes(c.file);
    // Byte 290 is 100 bytes into the first item's data. The records behind it are intact, so this
    // is damage in the middle and not a torn tail.
    if (c.args[1] == "salvage") bytes[174 + 16 + 100] ^= 0xFF;
    rftest::WriteBytes(c.file, bytes);
    if (c.args[1] == "compact") {
      RECFILE h = 0;
      ASSERT_EQ(RecFileOpen(&h, c.file.c_str(), kCacheTypeTag), RECFILE_OK);
      std::vector<uint8_t> data(kCacheItemSize);
      uint16_t room = kCacheItemSize;
      ASSERT_EQ(RecFileReadItem(h, nullptr, nullptr, nullptr, &room, data.data()), RECFILE_OK);
      ASSERT_EQ(RecFileDeleteItem(h), RECFILE_OK);
      RecFileClose(h);
    }
    // Ownership is handed over after the file is fully prepared, and the bytes to compare are read
    // after that.
    ASSERT_EQ(::chown(c.file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(c.file.c_str(), 0640), 0);
    const std::vector<uint8_t> original = rftest::ReadBytes(c.file);
    const Output refused = Run(c.args);
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(" belongs to nobody, not to root, who runs this command; nothing "
                               "was changed. Run it as nobody, or give --force"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(rftest::ReadBytes(c.file), original);

    std::vector<std::string> forced = c.args;
    forced.push_back("--force");
    const Output r = Run(forced);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The content must differ, or the checks of owner, group and mode below would pass on a file
    // that was not replaced at all.
    EXPECT_NE(rftest::ReadBytes(c.file), original) << "replaced";
    struct stat st{};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    // The mask drops the file type bits. Mode 0640 differs from the 0600 a fresh private file
    // would have, so a mode that was not carried over would show.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Clears what the forced run left beside the primary, such as a kept original, so that the
    // next case starts with the primary alone.
    for (const auto& e : fs::directory_iterator(env_ + "/local"))
      if (e.path() != c.file) fs::remove(e.path());
  }
}

}  // namespace

// The merge's match index against the scan from the first record: the same primary and
// secondaries in two directories, one merged with the index and one with the scan for
// every item (UseClassicMatchScanForTests), must leave the same primary, byte for byte,
// and the same files beside it. Cases: two matches, twins in a secondary, short items
// that move when replaced, stop marks, roaming, records that cannot be read, several
// secondaries feeding each other, and random files; and a walk that fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "cache_test_support.h"

namespace {

using namespace cachetest;

struct Secondary {
  std::string name;
  std::vector<Rec> records;
  std::vector<size_t> damaged = {};  // indexes of records to damage (the file is kept aside)
};

struct Case {
  std::string name;
  uint32_t flags = 0;
  std::vector<Rec> primary;
  std::vector<size_t> damaged;  // indexes of primary records to damage
  // The secondaries of each merge, in turn (the primary stays open in between).
  std::vector<std::vector<Secondary>> merges;
};

uint32_t PositionOf(const std::vector<Rec>& records, size_t index) {
  uint32_t position = kRecFileFirstPosition;
  for (size_t i = 0; i < index; ++i)
    position += kRecFileRecordHeaderSize + uint32_t(records[i].data.size());
  return position;
}

// Every record of a cache file, deleted and damaged ones too, with its position.
std::vector<std::string> Dump(const std::string& path) {
  std::vector<std::string> out;
  RECFILE h = 0;
  EXPECT_EQ(RecFileOpenReadOnly(&h, path.c_str(), kCacheTypeTag), RECFILE_OK) << path;
  for (;;) {
    RecFileRecordInfo info{};
    std::vector<uint8_t> data(65535);
    uint16_t room = 65535;
    const uint16_t status = RecFileInspectNext(h, &info, &room, data.data());
    if (status == RECFILE_END) break;
    char line[96];
    if (status == RECFILE_E_DAMAGED) {
      std::snprintf(line, sizeof line, "@%u damaged", unsigned(info.position));
    } else if (status != RECFILE_OK) {
      ADD_FAILURE() << path << ": status " << status;
      break;
    } else {
      uint64_t hash = 14695981039346656037ull;
      for (uint16_t i = 0; i < info.length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
      std::snprintf(line, sizeof line, "@%u kind %04x%s length %u data %016llx",
                    unsigned(info.position), unsigned(info.kind), info.deleted ? " deleted" : "",
                    unsigned(info.length), static_cast<unsigned long long>(hash));
    }
    out.emplace_back(line);
  }
  RecFileClose(h);
  return out;
}

// The secondaries as the merge's directory search yields them.
std::vector<std::string> SearchOrder(const std::string& dir) {
  std::vector<std::string> names;
  FindRecord found{};
  const int32_t search = DirFindFirst((dir + "/DISTDATA.*").c_str(), &found);
  if (search == -1) return names;
  do names.emplace_back(found.name);
  while (DirFindNext(search, &found) != 0);
  DirFindClose(search);
  return names;
}

bool KeptAsIs(const Case& c) {
  if (!c.damaged.empty()) return true;
  for (const Rec& r : c.primary)
    if (r.kind == kCacheItemKind && r.data.size() > kCacheItemSize) return true;
  return false;
}

// One side of the comparison: a directory with its primary, opened and pruned.
struct Side {
  Side(const Env& env, const std::string& dirName, const Case& c)
      : dir(env.file(dirName)), primary(dir + "/" + kPrimaryCacheName), cache(primary.c_str()) {
    fs::create_directories(dir);
    rftest::MakeFile(primary, c.primary);
    for (size_t index : c.damaged) DamageRecordAt(primary, PositionOf(c.primary, index));
    // A primary with records that cannot be read is rebuilt by the prune; the rebuild is
    // made to fail, so that the merge meets them.
    if (KeptAsIs(c)) RecFileTestInjectFault(RECFILE_FAULT_CREATE, 0, RECFILE_E_IO);
    uint16_t opened = 0;
    Told([&] { opened = cache.Open(env.queue()); });
    RecFileTestClearFaults();
    EXPECT_EQ(opened, RECFILE_OK);
  }
  std::string dir;
  std::string primary;
  PrimaryCache cache;
};

// Runs the case in two new directories of the environment, "classic-<tag>" and
// "indexed-<tag>".
void RunBothWays(const Env& env, const Case& c, const std::string& tag) {
  SCOPED_TRACE(c.name);
  Side classic(env, "classic-" + tag, c);
  Side indexed(env, "indexed-" + tag, c);
  classic.cache.UseClassicMatchScanForTests(true);
  ASSERT_EQ(Dump(classic.primary), Dump(indexed.primary));

  // The index is built once per opening of the primary, at the first item that needs a
  // match, and kept exact over the later merges of the opening.
  const uint32_t indexedScansAtOpening = indexed.cache.matchScans;
  uint32_t takenInOpening = 0;
  for (const std::vector<Secondary>& merge : c.merges) {
    for (const Side* side : {&classic, &indexed})
      for (const Secondary& s : merge) {
        rftest::MakeFile(side->dir + "/" + s.name, s.records);
        for (size_t index : s.damaged)
          DamageRecordAt(side->dir + "/" + s.name, PositionOf(s.records, index));
      }
    // Both directories must offer the files in one order, or the outcomes could differ
    // for that reason alone.
    ASSERT_EQ(SearchOrder(classic.dir), SearchOrder(indexed.dir));

    const uint32_t classicItems = classic.cache.itemsMerged;
    const uint32_t classicScans = classic.cache.matchScans;
    const uint32_t indexedItems = indexed.cache.itemsMerged;
    const uint32_t indexedScans = indexed.cache.matchScans;
    uint16_t classicStatus = 0, indexedStatus = 0;
    Told([&] {
      classicStatus = classic.cache.MergeSecondaries(c.flags);
      indexedStatus = indexed.cache.MergeSecondaries(c.flags);
    });
    EXPECT_EQ(indexedStatus, classicStatus);
    const uint32_t taken = classic.cache.itemsMerged - classicItems;
    EXPECT_EQ(indexed.cache.itemsMerged - indexedItems, taken);
    // The scan walks the primary once per item; the index once per opening.
    EXPECT_EQ(classic.cache.matchScans - classicScans, taken);
    EXPECT_EQ(indexed.cache.matchScans - indexedScans, taken != 0 && takenInOpening == 0 ? 1u : 0u);
    takenInOpening += taken;
  }
  EXPECT_EQ(indexed.cache.matchScans - indexedScansAtOpening, takenInOpening == 0 ? 0u : 1u);
  classic.cache.Close();
  indexed.cache.Close();

  EXPECT_EQ(Dump(indexed.primary), Dump(classic.primary));
  EXPECT_TRUE(rftest::ReadBytes(indexed.primary) == rftest::ReadBytes(classic.primary));
  // What stays beside the primary: the same names with the same bytes.
  const std::set<std::string> left = Listing(classic.dir);
  EXPECT_EQ(Listing(indexed.dir), left);
  for (const std::string& name : left) {
    if (name == kPrimaryCacheName || !fs::exists(indexed.dir + "/" + name)) continue;
    EXPECT_TRUE(rftest::ReadBytes(indexed.dir + "/" + name) ==
                rftest::ReadBytes(classic.dir + "/" + name))
        << name;
  }
}

class MatchIndexTest : public ::testing::Test {
 protected:
  void TearDown() override { RecFileTestClearFaults(); }

  // An item of a job that the queue holds (so that no prune takes it), told apart from
  // its namesakes by `variant`.
  CacheItem It(const char* queue, int job, uint8_t id, uint8_t variant = 0) {
    CacheItem item = Item(queue, jobs_[size_t(job)], id);
    item.reserved2[0] = variant;
    return item;
  }
  Rec At(const CacheItem& item, size_t length = kCacheItemSize) { return ItemRec(item, length); }

  Env env_;
  std::vector<uint32_t> jobs_ = {env_.AddJob(), env_.AddJob(), env_.AddJob(),
                                 env_.AddJob(), env_.AddJob(), env_.AddJob()};
};

// Shorter than an item, with the identifier still in it (bytes 398 to 413): such an
// item can match, and a replacement moves it to the end of the file.
constexpr size_t kShort = 416;

TEST_F(MatchIndexTest, EveryCaseGivesWhatTheScanGives) {
  const char* q1 = kQueue;
  const char* q2 = "QUEUE2";
  std::vector<Case> cases;
  cases.push_back(
      {"an empty primary",
       0,
       {},
       {},
       {{{"DISTDATA.A01", {At(It(q1, 0, 1)), At(It(q1, 1, 2)), At(It(q1, 0, 1, 2))}}}}});
  cases.push_back(
      {"two primary items match: the first is replaced, then again",
       0,
       {At(It(q1, 1, 9)), Mark(), At(It(q1, 0, 1, 1)), Mark(), At(It(q1, 0, 1, 2)), Mark()},
       {},
       {{{"DISTDATA.A01", {At(It(q1, 0, 1, 3)), At(It(q1, 0, 1, 4))}}}}});
  cases.push_back(
      {"twins within a secondary",
       0,
       {At(It(q1, 1, 2)), Mark()},
       {},
       {{{"DISTDATA.A01",
          {At(It(q1, 0, 1, 1)), At(It(q1, 0, 1, 2)), At(It(q1, 1, 2, 3)), At(It(q1, 0, 1, 4))}}}}});
  cases.push_back(
      {"a short item moves to the end; the next match is the one after it",
       0,
       {At(It(q1, 0, 1, 1), kShort), Mark(), At(It(q1, 0, 1, 2)), Mark(), At(It(q1, 2, 3), 300),
        At(It(q1, 2, 3), kShort + 3), Mark(), At(It(q1, 1, 2)), Mark()},
       {},
       {{{"DISTDATA.A01",
          {At(It(q1, 0, 1, 3)), At(It(q1, 0, 1, 4)), At(It(q1, 2, 3, 5)), At(It(q1, 2, 3, 6)),
           At(It(q1, 0, 1, 7))}}}}});
  cases.push_back({"a stop mark in the primary hides the items after it",
                   0,
                   {At(It(q1, 0, 1)), Mark(), At(It(q1, 3, 4), kShort), Stop(), At(It(q1, 1, 2)),
                    Mark(), At(It(q1, 0, 1, 1)), Mark()},
                   {},
                   {{{"DISTDATA.A01",
                      {At(It(q1, 1, 2, 2)), At(It(q1, 0, 1, 3)), At(It(q1, 1, 2, 4)),
                       At(It(q1, 2, 3)), At(It(q1, 2, 3, 5)),
                       // The short item before the stop mark moves past it when replaced.
                       At(It(q1, 3, 4, 6)), At(It(q1, 3, 4, 7))}}}}});
  for (uint32_t flags : {0u, 1u}) {
    cases.push_back({std::string("items of other queues, roaming ") + (flags ? "on" : "off"),
                     flags,
                     {At(It(q2, 0, 1)), Mark(), At(It(q1, 0, 1)), Mark(), At(It(q2, 1, 2), kShort),
                      Mark(), Other(), At(It(q1, 2, 3)), Mark()},
                     {},
                     {{{"DISTDATA.A01",
                        {At(It(q1, 0, 1, 1)), At(It("QUEUE3", 0, 1, 2)), At(It(q2, 0, 1, 3)),
                         At(It(q1, 1, 2, 4)), At(It(q2, 1, 2, 5)), At(It(q1, 1, 2, 6)),
                         At(It(q2, 2, 3, 7)), At(It(q1, 2, 3, 8))}}}}});
  }
  cases.push_back(
      {"records that cannot be read are passed over",
       0,
       {At(It(q1, 0, 1)), Mark(), At(It(q1, 1, 2)), Mark(), At(It(q1, 2, 3), kShort), Mark(),
        At(It(q1, 3, 4), 500), Mark(), At(It(q1, 1, 2, 1)), Mark(), At(It(q1, 4, 5)), Mark()},
       {2, 10},  // b and e damaged; d longer than an item
       {{{"DISTDATA.A01",
          {At(It(q1, 1, 2, 2)), At(It(q1, 2, 3, 3)), At(It(q1, 3, 4, 4)), At(It(q1, 4, 5, 5)),
           At(It(q1, 2, 3, 6)), At(It(q1, 0, 1, 7))}}}}});
  cases.push_back(
      {"several secondaries, the later ones matching what the earlier ones appended",
       0,
       {At(It(q1, 5, 6), kShort), Mark()},
       {},
       {{{"DISTDATA.A01", {At(It(q1, 0, 1, 1)), At(It(q1, 1, 2, 1), kShort), At(It(q1, 5, 6, 1))}},
         {"DISTDATA.A02", {At(It(q1, 1, 2, 2)), At(It(q1, 0, 1, 2)), At(It(q1, 2, 3, 2))}},
         {"DISTDATA.A03", {At(It(q1, 2, 3, 3)), Stop(), At(It(q1, 3, 4, 3))}},
         {"DISTDATA.A04", {At(It(q1, 5, 6, 4)), At(It(q1, 0, 1, 4))}},
         {"DISTDATA.A05", {At(It(q1, 3, 4, 9)), At(It(q1, 0, 1, 9)), At(It(q1, 2, 3, 9))}, {1}}},
        // A second merge into the same open primary: a new index, the same outcome.
        {{"DISTDATA.B01", {At(It(q1, 3, 4, 5)), At(It(q1, 1, 2, 5)), At(It(q1, 5, 6, 5))}}}}});

  for (size_t i = 0; i < cases.size(); ++i) RunBothWays(env_, cases[i], std::to_string(i));
}

// Files drawn at random from few queues, jobs and identifiers, so that items meet their
// namesakes often: a primary of some 200 records (marks, other kinds, short items with
// and without their identifier, over-long items, damaged items, now and then a stop
// mark) and two merges of several secondaries (short items, now and then a stop mark).
// CACHE_MATCH_SEED=<n> runs another seed.
TEST_F(MatchIndexTest, RandomFilesGiveWhatTheScanGives) {
  uint32_t seed = 20261218;
  if (const char* given = std::getenv("CACHE_MATCH_SEED"))
    seed = uint32_t(std::strtoul(given, nullptr, 0));
  std::printf("seed %u (CACHE_MATCH_SEED)\n", unsigned(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&](uint32_t n) { return rng() % n; };
  const char* queues[] = {kQueue, "QUEUE2"};
  uint16_t serial = 0;
  const auto item = [&] {
    CacheItem it = It(queues[pick(2)], int(pick(uint32_t(jobs_.size()))), uint8_t(1 + pick(5)));
    ++serial;
    std::memcpy(it.reserved2, &serial, sizeof serial);
    return it;
  };
  const auto secondary = [&](const std::string& name) {
    Secondary s{name, {}};
    const uint32_t count = 40 + pick(40);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t r = pick(100);
      if (r < 1)
        s.records.push_back(Stop());
      else if (r < 5)
        s.records.push_back(Other());
      else
        s.records.push_back(At(item(), r < 16 ? kShort : kCacheItemSize));
    }
    return s;
  };

  for (uint32_t flags : {0u, 1u}) {
    Case c;
    c.name = "random, roaming " + std::string(flags ? "on" : "off");
    c.flags = flags;
    const uint32_t records = 150 + pick(100);
    const uint32_t stopAt = pick(2) == 0 ? records / 2 + pick(records / 2) : records;
    for (uint32_t i = 0; i < records; ++i) {
      const uint32_t r = pick(100);
      if (i == stopAt) {
        c.primary.push_back(Stop());
      } else if (r < 70) {
        const uint32_t l = pick(100);
        const size_t length = l < 20   ? 414 + pick(8)    // the identifier still there
                              : l < 24 ? 200 + pick(200)  // without it
                              : l < 27 ? 423 + pick(100)  // longer than an item
                                       : kCacheItemSize;
        c.primary.push_back(At(item(), length));
        // Damage needs an intact record after it, which the final mark always is.
        if (pick(100) < 2) c.damaged.push_back(c.primary.size() - 1);
      } else {
        c.primary.push_back(r < 92 ? Mark() : Other());
      }
    }
    c.primary.push_back(Mark());
    c.merges.push_back(
        {secondary("DISTDATA.A01"), secondary("DISTDATA.A02"), secondary("DISTDATA.A03")});
    c.merges.push_back({secondary("DISTDATA.B01"), secondary("DISTDATA.B02")});
    RunBothWays(env_, c, "random-" + std::to_string(flags));
  }
}

// A walk of the primary that fails (an I/O error) leaves no index: the merge scans for
// each item instead and still finds every match.
TEST_F(MatchIndexTest, AWalkThatFailsLeavesTheMergeToTheScan) {
  const CacheItem a = It(kQueue, 0, 1), b = It(kQueue, 1, 2);
  rftest::MakeFile(env_.primary(), {At(a), Mark(), At(b), Mark()});
  PrimaryCache cache(env_.primary().c_str());
  ASSERT_EQ(cache.Open(env_.queue()), RECFILE_OK);
  const CacheItem a2 = It(kQueue, 0, 1, 2), b2 = It(kQueue, 1, 2, 2);
  rftest::MakeFile(env_.file("DISTDATA.A01"), {At(b2), At(a2)});
  // The secondary's first kind and item read, then the first read of the walk fails.
  RecFileTestInjectFault(RECFILE_FAULT_READ, 2, RECFILE_E_IO);
  const uint32_t scans = cache.matchScans;
  EXPECT_EQ(cache.MergeSecondaries(0), RECFILE_OK);
  EXPECT_EQ(cache.matchScans - scans, 3u);  // the failed walk, then one scan per item
  EXPECT_EQ(cache.itemsMerged, 2u);
  cache.Close();
  const std::vector<Rec> after = Records(env_.primary());
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], At(a2));
  EXPECT_EQ(after[2], At(b2));
  EXPECT_FALSE(fs::exists(env_.file("DISTDATA.A01")));
}

}  // namespace

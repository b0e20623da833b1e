// Opening and pruning the primary cache on real files: creation of a missing primary
// and its directories, a primary still open, the prune's outcomes for the kinds of
// content a primary can hold (as one table), the age of an item with the year fold, and
// the outcomes when a read fails partway through the scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_test_support.h"

namespace {

using namespace cachetest;

enum class Job { kPresent, kGone };

// One record of a primary in a case: an item, or a record of another kind.
struct Spec {
  enum Kind { kItem, kMark, kStop, kOther } kind = kItem;
  const char* queue = kQueue;
  Job job = Job::kPresent;
  uint8_t id = 0;  // first identifier byte, names the item in the expectation
  uint32_t daysAgo = 0;
};

Spec I(uint8_t id, Job job = Job::kPresent, uint32_t daysAgo = 0, const char* queue = kQueue) {
  return {Spec::kItem, queue, job, id, daysAgo};
}
const Spec kM{Spec::kMark};
const Spec kS{Spec::kStop};
const Spec kO{Spec::kOther};

std::vector<Rec> Build(Env& env, const std::vector<Spec>& specs) {
  std::vector<Rec> records;
  for (const Spec& s : specs) {
    switch (s.kind) {
      case Spec::kItem: {
        const uint32_t job = s.job == Job::kPresent ? env.AddJob() : env.GoneJob();
        records.push_back(ItemRec(Item(s.queue, job, s.id, s.daysAgo)));
        break;
      }
      case Spec::kMark: records.push_back(Mark()); break;
      case Spec::kStop: records.push_back(Stop()); break;
      case Spec::kOther: records.push_back(Other()); break;
    }
  }
  return records;
}

// The live records as letters: items by their identifier byte, 'm' marks, 's' stops,
// 'o' other kinds.
std::string Shape(const std::vector<Rec>& records) {
  std::string shape;
  for (const Rec& r : records) {
    if (r.kind == kCacheItemKind)
      shape += char('0' + ItemOf(r).identifier[0]);
    else if (r.kind == kItemMarkKind)
      shape += 'm';
    else if (r.kind == kStopMarkKind)
      shape += 's';
    else
      shape += 'o';
  }
  return shape;
}

TEST(PrimaryCacheOpen, AMissingPrimaryIsCreatedWithItsDirectoriesAndNotScanned) {
  Env env;
  const std::string path = env.local() + "/not/yet/there/" + kPrimaryCacheName;
  PrimaryCache cache(path.c_str());
  EXPECT_EQ(cache.Open(env.queue()), RECFILE_OK);
  EXPECT_NE(cache.handle(), 0u);
  EXPECT_EQ(cache.queue(), env.queue());
  cache.Close();
  EXPECT_EQ(cache.handle(), 0u);
  EXPECT_TRUE(Records(path).empty());
  EXPECT_EQ(rftest::FileSize(path), kRecFileFirstPosition);
}

TEST(PrimaryCacheOpen, APrimaryStillOpenIsNeitherReadNorPrunedButTakesTheNewQueue) {
  Env env;
  PrimaryCache cache(env.primary().c_str());
  ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
  // An item that the prune would remove at once (its job is gone).
  const Rec gone = ItemRec(Item(kQueue, env.GoneJob(), 1));
  ASSERT_EQ(rftest::Add(cache.handle(), gone), RECFILE_OK);
  const RECFILE before = cache.handle();

  JBQHANDLE second = 0;
  ASSERT_EQ(JBQOpenQueueEx(env.database().c_str(), &second, JBQ_OPEN_MODE), JBQ_OK);
  EXPECT_EQ(cache.Open(second), RECFILE_OK);
  EXPECT_EQ(cache.handle(), before);
  EXPECT_EQ(cache.queue(), second);
  cache.Close();
  JBQCloseQueue(second);
  EXPECT_EQ(Records(env.primary()), std::vector<Rec>{gone});
  EXPECT_EQ(cache.itemsPruned, 0u);
}

struct PruneCase {
  const char* name;
  uint16_t retention;
  std::vector<Spec> primary;
  const char* after;   // Shape() of the live records after the prune
  uint32_t pruned;     // items the prune deleted
};

TEST(PrimaryCacheOpen, PruneOutcomes) {
  const PruneCase cases[] = {
      {"no records: nothing is deleted", 30, {}, "", 0},
      {"only marks: replaced by a new empty file", 30, {kM, kM}, "", 0},
      {"a stop mark first: replaced, and what followed it is gone", 30, {kS, I(1), kM}, "", 0},
      {"items whose jobs are there stay, the one whose job is gone goes", 30,
       {I(1), kM, I(2, Job::kGone), kM, I(3), kM}, "1mm3m", 1},
      {"no item left: the file is replaced", 30, {I(1, Job::kGone), kM, I(2, Job::kGone)}, "", 2},
      {"expired at exactly the retention goes although its job is there; one day younger "
       "stays",
       30, {I(1, Job::kPresent, 30), I(2, Job::kPresent, 29)}, "2", 1},
      {"another queue's item stays whatever its job, until it expires", 30,
       {I(1, Job::kGone, 0, "QUEUE2"), I(2, Job::kGone, 31, "QUEUE2")}, "1", 1},
      {"names are compared with case", 30, {I(1, Job::kGone, 0, "queue1")}, "1", 0},
      {"retention 0: every item has expired and the file is replaced", 0,
       {I(1), kM, I(2, Job::kPresent, 0, "QUEUE2"), kM}, "", 2},
      {"nothing after a stop mark is read", 30, {I(1), kS, I(2, Job::kGone)}, "1s2", 0},
      {"records of other kinds stay and are passed over", 30, {kO, I(1, Job::kGone), kO, I(2)},
       "oo2", 1},
  };
  for (const PruneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.retention);
    rftest::MakeFile(env.primary(), Build(env, c.primary));
    PrimaryCache cache(env.primary().c_str());
    EXPECT_EQ(cache.Open(env.queue()), RECFILE_OK);
    EXPECT_NE(cache.handle(), 0u);
    EXPECT_EQ(cache.queue(), env.queue());
    cache.Close();
    EXPECT_EQ(Shape(Records(env.primary())), c.after);
    EXPECT_EQ(cache.itemsPruned, c.pruned);
    // Nothing of a sound primary is ever kept aside.
    EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName});
  }
}

TEST(PrimaryCacheOpen, APrimaryReplacedForHavingNoItemLeftStartsEmpty) {
  Env env;
  rftest::MakeFile(env.primary(), {Mark(), Mark(), Mark()});
  PrimaryCache cache(env.primary().c_str());
  ASSERT_EQ(cache.Open(env.queue()), RECFILE_OK);
  cache.Close();
  EXPECT_EQ(rftest::FileSize(env.primary()), kRecFileFirstPosition);
}

struct AgeCase {
  DateRec start;
  DateRec end;
  uint8_t foldedStartYear;
  uint8_t foldedEndYear;
  uint16_t days;
};

TEST(PrimaryCacheOpen, ItemAgeFoldsTheYearBytesOfTheCallersCopies) {
  const AgeCase cases[] = {
      {{1, 1, 103}, {1, 1, 104}, 3, 4, 365},      // compared as 2003 and 2004
      {{1, 1, 100}, {1, 1, 179}, 0, 79, 28855},   // the ends of the folded range
      {{1, 1, 99}, {1, 1, 180}, 99, 180, 29585},  // 1999 to 2080: both pass unchanged
      {{3, 1, 126}, {3, 2, 26}, 26, 26, 1},       // the two spellings of one year
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.start.year) << " to " << int(c.end.year));
    DateRec start = c.start, end = c.end;
    TimeRec startTime{10, 0, 0}, endTime{10, 0, 1};
    DurationRec duration{};
    PrimaryCache::ItemAge(start, startTime, end, endTime, duration);
    EXPECT_EQ(start.year, c.foldedStartYear);
    EXPECT_EQ(end.year, c.foldedEndYear);
    EXPECT_EQ(duration.days, c.days);
    EXPECT_EQ(duration.seconds, 1);
  }
}

}  // namespace

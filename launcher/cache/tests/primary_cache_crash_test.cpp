// Crash safety of the merge: a child process (cache_merge_child) merges secondaries into
// a real primary and is killed with SIGKILL at random points of its merge, again and
// again on the state the last kill left. After every kill, every item of every
// secondary is in the primary or its secondary is still there, and the primary passes
// `distctl check` (a torn last record aside, and the one record of an item in flight
// that an in-place update spanning two pages left half written); a last clean merge
// leaves every item exactly once. The compaction after a prune is killed the same way: the primary is
// then the old file or the new one, each whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_support.h"

extern char** environ;

namespace {

using namespace cachetest;

constexpr int kKillsWanted = 50;
constexpr int kMostRounds = 400;
constexpr int kSecondariesPerBatch = 5;
constexpr int kNewItemsPerSecondary = 6;
constexpr int kUpdatesPerSecondary = 2;
constexpr int kPrimaryItems = 30;

std::string Key(const CacheItem& item) {
  std::string key(item.name, strnlen(item.name, sizeof item.name));
  key += '/' + std::to_string(item.jobId) + '/';
  key.append(reinterpret_cast<const char*>(item.identifier), sizeof item.identifier);
  return key;
}

// A running child with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

// Reads what the child writes until `until` appears or the pipe closes; false at the
// deadline.
bool ReadUntil(const Child& child, const std::string& until, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got->find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(child.out, buffer, sizeof buffer);
    if (n <= 0) return got->find(until) != std::string::npos;
    got->append(buffer, size_t(n));
  }
  return true;
}

// Everything the child writes, until it closes its output (or the deadline).
void ReadToEnd(const Child& child, std::string* got) {
  ReadUntil(child, std::string(1, '\0'), got);
}

int Reap(Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out);
  child = {};
  return status;
}

class CacheCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* given = std::getenv("CACHE_CRASH_SEED");
    seed_ = given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    rng_.seed(seed_);
    RecordProperty("seed", std::to_string(seed_));
    std::vector<Rec> records;
    for (int i = 0; i < kPrimaryItems; ++i) {
      primaryItems_.push_back(Item(kQueue, env_.AddJob(), uint8_t(i)));
      records.push_back(ItemRec(primaryItems_.back()));
      records.push_back(Mark());
      expected_[Key(primaryItems_.back())] = primaryItems_.back();
    }
    rftest::MakeFile(env_.primary(), records);
  }

  std::vector<std::string> ChildArgs() const {
    return {DIST_TEST_DIR "/cache_merge_child", env_.database(), env_.primary(), "0"};
  }

  // A batch of secondaries: new items of new jobs, and updates of primary items that no
  // other secondary in flight touches, so that every item in flight has one content.
  void WriteBatch() {
    ++batch_;
    int update = 0;
    for (int s = 0; s < kSecondariesPerBatch; ++s) {
      std::vector<CacheItem> items;
      for (int i = 0; i < kNewItemsPerSecondary; ++i)
        items.push_back(Item(kQueue, env_.AddJob(), uint8_t(100 + i)));
      for (int u = 0; u < kUpdatesPerSecondary; ++u, ++update) {
        CacheItem changed = primaryItems_[size_t(update) % primaryItems_.size()];
        changed.reserved2[0] = uint8_t(batch_);
        changed.reserved2[1] = uint8_t(s);
        items.push_back(changed);
      }
      std::shuffle(items.begin(), items.end(), rng_);
      std::vector<Rec> records;
      for (const CacheItem& item : items) records.push_back(ItemRec(item));
      const std::string name = "DISTDATA.B" + std::to_string(batch_) + "S" + std::to_string(s);
      rftest::MakeFile(env_.file(name), records);
      inFlight_[env_.file(name)] = items;
    }
  }

  // The key of the item at each position of the primary, read before a child starts, so
  // that damage found after its kill can be put to the item it hit.
  void NotePositions() {
    positions_.clear();
    RECFILE h = 0;
    if (RecFileOpenReadOnly(&h, env_.primary().c_str(), kCacheTypeTag) != RECFILE_OK) return;
    std::vector<uint8_t> data(kCacheItemSize);
    for (;;) {
      uint16_t kind = 0, attr1 = 0, room = kCacheItemSize;
      uint32_t attr2 = 0, position = 0;
      if (RecFileReadCmdID(h, &kind, &attr1, &attr2) != RECFILE_OK) break;
      RecFileGetPosition(h, &position);
      if (RecFileReadItem(h, &kind, &attr1, &attr2, &room, data.data()) != RECFILE_OK) break;
      if (kind == kCacheItemKind && room == kCacheItemSize) {
        CacheItem item;
        std::memcpy(&item, data.data(), sizeof item);
        positions_[position] = Key(item);
      }
    }
    RecFileClose(h);
  }

  // Whether the check found exactly one damaged record, a checksum mismatch, and it is
  // the record of an item that a secondary still in place updates. That is the one
  // damage a kill may leave: an item updated in place is rewritten with one write, and
  // a kill between the two pages of a write that spans a page boundary leaves that
  // write half done. Nothing is lost by it: the secondary still holds the item's new
  // content, and the next opening keeps the damaged record aside and the merge takes
  // the item in again.
  bool IsTornUpdateOfAnItemInFlight(const test_support::ProgramResult& check) const {
    if (check.exitCode != 1) return false;
    const std::string mark = "  DAMAGED: ";
    const size_t at = check.out.find(mark);
    if (at == std::string::npos || check.out.find(mark, at + 1) != std::string::npos) return false;
    if (check.out.compare(at + mark.size(), 17, "checksum mismatch") != 0) return false;
    if (check.out.find(", 1 problem") == std::string::npos) return false;
    const size_t lineStart = check.out.rfind('\n', at);
    const uint32_t position =
        uint32_t(std::strtoul(check.out.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1), nullptr, 10));
    const auto hit = positions_.find(position);
    if (hit == positions_.end()) return false;
    for (const auto& [path, items] : inFlight_) {
      if (!fs::exists(path)) continue;
      for (const CacheItem& item : items)
        if (Key(item) == hit->second) return true;
    }
    return false;
  }

  // What must hold after any kill: the primary is sound, and a secondary that is gone
  // has every one of its items in the primary as it wrote them. `tornUpdateAllowed`:
  // after a kill, the torn in-place update of IsTornUpdateOfAnItemInFlight is taken too;
  // the items of secondaries gone are then checked after the next child's opening has
  // kept the damaged record aside (a clean run allows no damage at all).
  void CheckAfterKill(bool tornUpdateAllowed = false) {
    const test_support::ProgramResult check = test_support::RunProgram(
        {DIST_BIN_DIR "/distctl", "check", env_.primary()}, test_support::CurrentEnvironment());
    if (tornUpdateAllowed && IsTornUpdateOfAnItemInFlight(check)) {
      ++tornUpdates_;
      return;
    }
    // A torn last record (exit 3) is the append that the kill cut short, which nothing
    // acknowledged; the next opening keeps its bytes aside and cuts it.
    ASSERT_TRUE(check.exitCode == 0 || check.exitCode == 3) << check.out << check.err;
    std::map<std::string, CacheItem> inPrimary;
    for (const CacheItem& item : Items(env_.primary())) inPrimary[Key(item)] = item;
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      if (fs::exists(it->first)) {
        ++it;
        continue;
      }
      for (const CacheItem& item : it->second) {
        auto found = inPrimary.find(Key(item));
        ASSERT_NE(found, inPrimary.end()) << "an item of " << it->first << " was lost";
        ASSERT_TRUE(SameItem(found->second, item)) << "an item of " << it->first;
        expected_[Key(item)] = item;
      }
      it = inFlight_.erase(it);
    }
  }

  Env env_;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
  int batch_ = 0;
  std::vector<CacheItem> primaryItems_;
  std::map<std::string, std::vector<CacheItem>> inFlight_;  // secondary path -> its items
  std::map<std::string, CacheItem> expected_;              // key -> the latest content
  std::map<uint32_t, std::string> positions_;              // primary position -> item key
  int tornUpdates_ = 0;
};

TEST_F(CacheCrashTest, KilledAtRandomPointsOfItsMergeTheCacheLosesNoItem) {
  SCOPED_TRACE(testing::Message() << "CACHE_CRASH_SEED=" << seed_);

  // One clean merge of a batch tells how long a merge takes here.
  WriteBatch();
  Child child = Start(ChildArgs());
  ASSERT_GT(child.pid, 0);
  std::string out;
  ReadToEnd(child, &out);
  const int calibrated = Reap(child);
  ASSERT_TRUE(WIFEXITED(calibrated) && WEXITSTATUS(calibrated) == 0) << out;
  ASSERT_EQ(out.compare(0, 2, "M\n"), 0) << out;
  const long mergeMicros = std::max(1000L, std::strtol(out.c_str() + 2, nullptr, 10));
  CheckAfterKill();
  ASSERT_TRUE(inFlight_.empty());

  int kills = 0, rounds = 0;
  std::uniform_int_distribution<long> pause(0, mergeMicros + mergeMicros / 4);
  WriteBatch();
  while (kills < kKillsWanted && rounds < kMostRounds) {
    ++rounds;
    NotePositions();
    child = Start(ChildArgs());
    ASSERT_GT(child.pid, 0);
    std::string said;
    ASSERT_TRUE(ReadUntil(child, "M\n", &said)) << "the child never began its merge";
    // Not a wait for anything: the length of the pause chooses the point of the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng_)));
    kill(child.pid, SIGKILL);
    const int status = Reap(child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
    else
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << rounds;
    CheckAfterKill(WIFSIGNALED(status));
    if (HasFatalFailure()) return;
    if (inFlight_.empty()) WriteBatch();
  }
  EXPECT_GE(kills, kKillsWanted) << "in " << rounds << " rounds";
  std::printf("%d kills in %d rounds over %d batches (%d torn updates); a clean merge took %ld us\n",
              kills, rounds, batch_, tornUpdates_, mergeMicros);

  // A last clean merge takes in whatever is left, each item once, in its last content.
  child = Start(ChildArgs());
  std::string last;
  ReadToEnd(child, &last);
  const int finished = Reap(child);
  ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << last;
  CheckAfterKill();
  EXPECT_TRUE(inFlight_.empty());
  std::map<std::string, int> seen;
  for (const CacheItem& item : Items(env_.primary())) {
    EXPECT_EQ(++seen[Key(item)], 1) << "an item is in the primary twice";
    auto want = expected_.find(Key(item));
    ASSERT_NE(want, expected_.end());
    EXPECT_TRUE(SameItem(item, want->second));
  }
  EXPECT_EQ(seen.size(), expected_.size());
}

// A primary mostly of deleted records, whose live items all belong to queued jobs (so
// the prune deletes nothing and the compaction is all the opening writes), opened by the
// child and killed at random points of that opening: each time, the primary is byte for
// byte the old file or the compacted one, which holds the same items in the same order.
TEST(CacheCompactionCrash, KilledAtRandomPointsOfACompactionThePrimaryIsTheOldOrTheNewFileWhole) {
  const char* given = std::getenv("CACHE_CRASH_SEED");
  const uint32_t seed =
      given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE(testing::Message() << "CACHE_CRASH_SEED=" << seed);
  std::mt19937 rng(seed);
  Env env;
  std::vector<Rec> records, live;
  // 2,600 items, every 100th live and followed by its mark: 1.1 MB deleted, a new file
  // of 52 records (the rebuild syncs each, so few records give kills all through it).
  constexpr uint32_t kItems = 2600, kEvery = 100;
  for (uint32_t i = 0; i < kItems; ++i) {
    const bool stays = i % kEvery == 0;
    const Rec item = ItemRec(Item(kQueue, stays ? env.AddJob() : 1000000 + i, uint8_t(i)));
    records.push_back(item);
    if (stays) {
      records.push_back(Mark());
      live.push_back(item);
      live.push_back(Mark());
    }
  }
  rftest::MakeFile(env.primary(), records);
  {
    // The deleted records, as earlier prunes left them.
    RECFILE h = 0;
    ASSERT_EQ(RecFileOpen(&h, env.primary().c_str(), kCacheTypeTag), RECFILE_OK);
    std::vector<uint8_t> data(kCacheItemSize);
    for (uint32_t i = 0; i < kItems; ++i) {
      uint16_t room = kCacheItemSize;
      ASSERT_EQ(RecFileReadItem(h, nullptr, nullptr, nullptr, &room, data.data()), RECFILE_OK);
      if (i % kEvery != 0) {
        ASSERT_EQ(RecFileDeleteItem(h), RECFILE_OK);
      } else {
        ASSERT_EQ(RecFileSkipNext(h), RECFILE_OK);  // its mark
      }
    }
    RecFileClose(h);
  }
  const std::vector<uint8_t> old = rftest::ReadBytes(env.primary());
  const std::vector<std::string> args{DIST_TEST_DIR "/cache_merge_child", env.database(),
                                      env.primary(), "0", "open"};

  // One opening to its end tells how long it takes, and what the new file is.
  Child child = Start(args);
  ASSERT_GT(child.pid, 0);
  std::string out;
  ReadToEnd(child, &out);
  int status = Reap(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  ASSERT_EQ(out.compare(0, 2, "O\n"), 0) << out;
  const long openMicros = std::max(1000L, std::strtol(out.c_str() + 2, nullptr, 10));
  const std::vector<uint8_t> compacted = rftest::ReadBytes(env.primary());
  ASSERT_LT(compacted.size(), old.size() / 10);
  ASSERT_EQ(Records(env.primary()), live);

  int kills = 0, oldSeen = 0, newSeen = 0;
  std::uniform_int_distribution<long> pause(0, openMicros + openMicros / 4);
  for (int round = 0; round < 200 && kills < 30; ++round) {
    rftest::WriteBytes(env.primary(), old);
    child = Start(args);
    ASSERT_GT(child.pid, 0);
    std::string said;
    ASSERT_TRUE(ReadUntil(child, "O\n", &said)) << "the child never began its opening";
    // Not a wait for anything: the length of the pause chooses the point of the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    kill(child.pid, SIGKILL);
    status = Reap(child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
    const std::vector<uint8_t> now = rftest::ReadBytes(env.primary());
    if (now == old) {
      ++oldSeen;
    } else {
      ASSERT_EQ(now, compacted) << "round " << round << ": neither the old file nor the new";
      ++newSeen;
    }
  }
  EXPECT_GE(kills, 30);
  std::printf("%d kills: %d times the old file, %d times the new; an opening took %ld us\n",
              kills, oldSeen, newSeen, openMicros);
  // A rebuild cut short leaves its REBUILDING- file at most, which the next one replaces.
  rftest::WriteBytes(env.primary(), old);
  child = Start(args);
  ReadToEnd(child, &out);
  status = Reap(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rftest::ReadBytes(env.primary()), compacted);
}

}  // namespace

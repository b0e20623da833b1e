// A permission problem is never damage: a primary that the launcher's user may not open
// (left owned by root, or read-only) is neither kept aside nor created anew, and the
// launcher says so once per run and cause, with the file's owner and mode. The cache
// code runs in a child as uid 65534 with no groups, inside a tree of mode 0755 (as root
// every mode check passes, so it would prove nothing). And where the cache replaces a
// file, the new one keeps the old one's owner, group and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cache_files.h"
#include "cache_test_support.h"

namespace {

using namespace cachetest;

std::string OwnerName(uint32_t user) {
  char name[64];
  FileOwnerName(user, name, sizeof name);
  return name;
}

struct AccessCase {
  const char* name;
  uid_t owner;
  mode_t mode;
  const char* told;  // the mode as the line gives it
};

TEST(CacheAccess, APrimaryThatMayNotBeOpenedIsLeftAsItIsAndToldOncePerRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the files of another user";
  const AccessCase cases[] = {{"owned by root, mode 0600", 0, 0600, "0600"},
                              {"read-only, the user's own", kNobody, 0444, "0444"}};
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const CacheItem a = Item(kQueue, env.AddJob(), 1);
    rftest::MakeFile(env.primary(), {ItemRec(a), Mark()});
    const std::vector<uint8_t> original = rftest::ReadBytes(env.primary());
    env.Close();
    GiveTreeToOtherUser(env.root());
    ASSERT_EQ(::chown(env.primary().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(env.primary().c_str(), c.mode), 0);

    const std::string result = AsOtherUser([&]() -> std::string {
      JBQHANDLE queue = 0;
      if (JBQOpenQueueEx(env.database().c_str(), &queue, JBQ_OPEN_MODE) != JBQ_OK)
        return "no queue";
      PrimaryCache cache(env.primary().c_str());
      uint16_t first = 0, second = 0;
      const std::string told = Told([&] {
        first = cache.Open(queue);
        second = cache.Open(queue);  // the next cycle of the same run
      });
      cache.Close();
      JBQCloseQueue(queue);
      if (first != RECFILE_E_ACCESS || second != RECFILE_E_ACCESS)
        return "Open gave " + std::to_string(first) + ", " + std::to_string(second);
      const std::string line = "launcher: DISTDATA.DAT: permission denied (owner " +
                               OwnerName(c.owner) + ", mode " + c.told +
                               "); the cache is left as it is\n";
      if (told != line) return "told: " + told;
      return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(rftest::ReadBytes(env.primary()), original);
    EXPECT_EQ(Listing(env.local()), std::set<std::string>{kPrimaryCacheName});
    struct stat st{};
    ASSERT_EQ(::stat(env.primary().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// Run by root (an operator's prune, say) on the service user's primary: whatever the
// cache puts in its place - a rebuild, a compaction, a new empty file - is the service
// user's still, with the same mode, so that the launcher can go on with it.
TEST(CacheAccess, AFileThatTheCacheReplacesKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const struct {
    const char* name;
    void (*make)(Env& env);
  } cases[] = {
      {"rebuilt around a damaged record",
       [](Env& env) {
         const uint32_t job = env.AddJob();
         rftest::MakeFile(env.primary(), {ItemRec(Item(kQueue, job, 1)), Mark(),
                                          ItemRec(Item(kQueue, job, 2)), Mark()});
         DamageRecordAt(env.primary(), kRecFileFirstPosition);
       }},
      {"rebuilt around a damaged header",
       [](Env& env) {
         rftest::MakeFile(env.primary(), {ItemRec(Item(kQueue, env.AddJob(), 1)), Mark()});
         DamageRecordAt(env.primary(), 0, 20);
       }},
      {"replaced by an empty file",
       [](Env& env) { rftest::MakeFile(env.primary(), {ItemRec(Item(kQueue, env.GoneJob(), 1))}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.make(env);
    ASSERT_EQ(::chown(env.primary().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(env.primary().c_str(), 0640), 0);
    PrimaryCache cache(env.primary().c_str());
    uint16_t status = 0;
    Told([&] { status = cache.Open(env.queue()); });
    ASSERT_EQ(status, RECFILE_OK);
    cache.Close();
    Records(env.primary());  // sound: a new file, not the damaged one
    struct stat st{};
    ASSERT_EQ(::stat(env.primary().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

}  // namespace

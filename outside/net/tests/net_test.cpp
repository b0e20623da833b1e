// net_test.cpp: the network library: start-up and attachment bookkeeping with its
// misuse statuses, NetMakeUNC in place and cut, NetGetDateTime against the clock.
#include "net.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "test_support.h"
#include "win32_linux.h"

namespace {

class NetBookkeeping : public ::testing::Test {
 protected:
  void SetUp() override { NetCleanup(NET_CLEANUP_ALL); }
  void TearDown() override { NetCleanup(NET_CLEANUP_ALL); }
  test_support::TempDir dir_;  // an existing directory, with nothing else in it
  std::string existing_ = dir_.path();
};

TEST_F(NetBookkeeping, AttachNeedsAStartup) {
  EXPECT_EQ(NetAttach(0, 0, 0, existing_.c_str()), NET_NOT_STARTED);
  EXPECT_EQ(NetAttachmentCount(), 0u);
  EXPECT_EQ(NetCleanup(0), NET_NOT_STARTED);
}

TEST_F(NetBookkeeping, CleanupReleasesStartupsAndWithTheLastOneTheAttachments) {
  ASSERT_EQ(NetStartup(1), NET_OK);
  ASSERT_EQ(NetStartup(2), NET_OK);
  EXPECT_EQ(NetStartupCount(), 2u);
  EXPECT_EQ(NetAttach(0, 0, 0, existing_.c_str()), NET_OK);
  EXPECT_EQ(NetAttachmentCount(), 1u);

  EXPECT_EQ(NetCleanup(0), NET_OK);
  EXPECT_EQ(NetStartupCount(), 1u);
  EXPECT_EQ(NetAttachmentCount(), 1u);  // still started
  EXPECT_EQ(NetCleanup(0), NET_OK);
  EXPECT_EQ(NetStartupCount(), 0u);
  EXPECT_EQ(NetAttachmentCount(), 0u);
  EXPECT_EQ(NetCleanup(0), NET_NOT_STARTED);
  EXPECT_EQ(NetAttach(0, 0, 0, existing_.c_str()), NET_NOT_STARTED);
}

TEST_F(NetBookkeeping, CleanupAllReleasesEverything) {
  ASSERT_EQ(NetStartup(1), NET_OK);
  ASSERT_EQ(NetStartup(1), NET_OK);
  ASSERT_EQ(NetAttach(0, 0, 0, existing_.c_str()), NET_OK);
  EXPECT_EQ(NetCleanup(0x4), NET_FAILED);  // unknown flag: nothing released
  EXPECT_EQ(NetStartupCount(), 2u);
  EXPECT_EQ(NetCleanup(NET_CLEANUP_ALL), NET_OK);
  EXPECT_EQ(NetStartupCount(), 0u);
  EXPECT_EQ(NetAttachmentCount(), 0u);
}

TEST_F(NetBookkeeping, RefusedAttachesAreNotCounted) {
  EXPECT_EQ(NetStartup(0), NET_FAILED);
  EXPECT_EQ(NetStartupCount(), 0u);
  ASSERT_EQ(NetStartup(1), NET_OK);
  std::string missing = existing_ + "/net-test-no-such-directory-4711";
  EXPECT_EQ(NetAttach(0, 0, 0, missing.c_str()), NET_NO_DIRECTORY);
  EXPECT_EQ(NetAttach(0, 0, 0, nullptr), NET_FAILED);
  EXPECT_EQ(NetAttach(1, 0, 0, existing_.c_str()), NET_FAILED);
  EXPECT_EQ(NetAttach(0, 0, 7, existing_.c_str()), NET_FAILED);
  EXPECT_EQ(NetAttachmentCount(), 0u);
}

TEST(NetMakeUNC, CopiesThePathInPlace) {
  char buffer[261] = "/srv/dist/JBDB.DST";
  EXPECT_EQ(NetMakeUNC(0, buffer, buffer, sizeof(buffer)), NET_OK);
  EXPECT_STREQ(buffer, "/srv/dist/JBDB.DST");
  char other[261];
  EXPECT_EQ(NetMakeUNC(0, "/srv/x", other, sizeof(other)), NET_OK);
  EXPECT_STREQ(other, "/srv/x");
}

TEST(NetMakeUNC, CutsToTheSizeWithoutWritingPastIt) {
  char buffer[16];
  memset(buffer, 0x5A, sizeof(buffer));
  EXPECT_EQ(NetMakeUNC(0, "/srv/dist/JBDB.DST", buffer, 8), NET_TRUNCATED);
  EXPECT_STREQ(buffer, "/srv/di");
  for (size_t i = 8; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 0x5A) << i;

  char inPlace[261] = "/srv/dist/JBDB.DST";
  EXPECT_EQ(NetMakeUNC(0, inPlace, inPlace, 5), NET_TRUNCATED);
  EXPECT_STREQ(inPlace, "/srv");
}

TEST(NetMakeUNC, CutKeepsADoubleByteCharacterWhole) {
  W32_SetCodePages(932, 932);
  char buffer[8];
  uint16_t status = NetMakeUNC(0, "ab\x82\xA0\x63", buffer, 4);  // 3 bytes fit; the pair does not
  W32_SetCodePages(CP_UTF8, CP_UTF8);
  EXPECT_EQ(status, NET_TRUNCATED);
  EXPECT_STREQ(buffer, "ab");
}

TEST(NetMakeUNC, RefusesBadArguments) {
  char buffer[8] = "keep";
  EXPECT_EQ(NetMakeUNC(0, nullptr, buffer, sizeof(buffer)), NET_FAILED);
  EXPECT_EQ(NetMakeUNC(0, "x", nullptr, 8), NET_FAILED);
  EXPECT_EQ(NetMakeUNC(0, "x", buffer, 0), NET_FAILED);
  EXPECT_EQ(NetMakeUNC(3, "x", buffer, sizeof(buffer)), NET_FAILED);
  EXPECT_STREQ(buffer, "keep");
}

// The six bytes read back as a local time; mktime undoes localtime.
time_t FromBytes(const uint8_t bytes[6]) {
  struct tm t {};
  t.tm_year = bytes[0];
  t.tm_mon = bytes[1] - 1;
  t.tm_mday = bytes[2];
  t.tm_hour = bytes[3];
  t.tm_min = bytes[4];
  t.tm_sec = bytes[5];
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(NetGetDateTime, GivesTheLocalDateAndTime) {
  // A zone far from UTC shows that the time is local, not universal.
  const char* saved = getenv("TZ");
  std::string savedTz = saved ? saved : "";
  setenv("TZ", "XYZ-5", 1);
  tzset();
  uint8_t bytes[6] = {};
  time_t before = time(nullptr);
  ASSERT_EQ(NetGetDateTime(0, bytes), NET_OK);
  time_t after = time(nullptr);
  struct tm universal, localBefore, localAfter;
  gmtime_r(&before, &universal);
  localtime_r(&before, &localBefore);
  localtime_r(&after, &localAfter);
  time_t read = FromBytes(bytes);
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  EXPECT_GE(read, before);
  EXPECT_LE(read, after);  // equal unless the second ticked during the call
  // Years since 1900: 2026 is 126.
  EXPECT_TRUE(bytes[0] == localBefore.tm_year || bytes[0] == localAfter.tm_year);
  EXPECT_GE(bytes[0], 100);
  // Five hours east of UTC, within the second's tick.
  EXPECT_TRUE(bytes[3] == (universal.tm_hour + 5) % 24 || bytes[3] == (universal.tm_hour + 6) % 24);
}

TEST(NetGetDateTime, RefusesAnotherServer) {
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(NetGetDateTime(7, bytes), NET_FAILED);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[5], 6);
  EXPECT_EQ(NetGetDateTime(0, nullptr), NET_FAILED);
}

}  // namespace

// The calls within one second share one conversion, but never across a change of zone:
// a zone set (and loaded) between two calls of the same second is seen by the second.
TEST(NetGetDateTime, AZoneChangedWithinTheSecondIsSeenAtOnce) {
  const char* saved = getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  uint8_t east[6] = {}, again[6] = {}, west[6] = {};
  // Up to a few tries, so that all three calls fall into one second.
  bool oneSecond = false;
  for (int attempt = 0; attempt < 5 && !oneSecond; ++attempt) {
    setenv("TZ", "XYZ-5", 1);
    tzset();
    const time_t before = time(nullptr);
    ASSERT_EQ(NetGetDateTime(0, east), NET_OK);
    ASSERT_EQ(NetGetDateTime(0, again), NET_OK);
    setenv("TZ", "ABC+3", 1);
    tzset();
    ASSERT_EQ(NetGetDateTime(0, west), NET_OK);
    oneSecond = time(nullptr) == before;
  }
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(oneSecond);
  EXPECT_EQ(memcmp(east, again, sizeof east), 0);
  // Eight hours apart: UTC+5 against UTC-3.
  EXPECT_EQ(east[3], (west[3] + 8) % 24);
  EXPECT_EQ(east[4], west[4]);
  EXPECT_EQ(east[5], west[5]);
}

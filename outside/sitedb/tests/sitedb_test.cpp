// Tests of the site database: the walk of a key's sites, its order, the record layout,
// directories without a site database, and the maintenance functions' refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "sitedb.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

struct Walked {
  std::string server;
  uint32_t position;
};

std::vector<Walked> Walk(SiteList& list, const char* key) {
  std::vector<Walked> sites;
  SiteRecord record;
  for (uint16_t found = list.FindFirst(key, &record); found != 0;
       found = list.FindNext(key, &record)) {
    EXPECT_STREQ(record.siteKey, key);
    sites.push_back({record.serverName, record.position});
  }
  return sites;
}

std::vector<std::string> Servers(const std::vector<Walked>& sites) {
  std::vector<std::string> names;
  for (const Walked& s : sites) names.push_back(s.server);
  return names;
}

class SiteDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SiteDbCreate(dir_.path().c_str()), SITEDB_OK); }
  void Add(const char* key, const char* server, int64_t position = SITEDB_POSITION_AT_END) {
    ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), key, server, position), SITEDB_OK) << key << server;
  }
  TempDir dir_;
};

TEST_F(SiteDbTest, WalkYieldsTheKeysSitesByPositionThenName) {
  Add("EAST", "SRVB");        // position 0
  Add("WEST", "OTHER");
  Add("EAST", "SRVA");        // position 1
  Add("EAST", "SRVC", 0);     // shares position 0, after SRVB by name
  Add("east", "LOWER");       // keys match with their letter case
  Add("EAST", "SRV0", 7);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  std::vector<Walked> east = Walk(list, "EAST");
  EXPECT_EQ(Servers(east), (std::vector<std::string>{"SRVB", "SRVC", "SRVA", "SRV0"}));
  EXPECT_EQ(east[2].position, 1u);
  EXPECT_EQ(east[3].position, 7u);
  EXPECT_EQ(Servers(Walk(list, "WEST")), std::vector<std::string>{"OTHER"});
  EXPECT_EQ(Servers(Walk(list, "east")), std::vector<std::string>{"LOWER"});
  // The same order the second time round, and in the tool's listing.
  EXPECT_EQ(Servers(Walk(list, "EAST")), Servers(east));
  std::vector<std::string> listed;
  ASSERT_EQ(SiteDbList(
                dir_.path().c_str(), "EAST",
                [](const SiteInfo* s, void* c) {
                  static_cast<std::vector<std::string>*>(c)->push_back(s->serverName);
                  return 0;
                },
                &listed),
            SITEDB_OK);
  EXPECT_EQ(listed, Servers(east));
  EXPECT_EQ(list.Close(), SITEDB_OK);
  EXPECT_EQ(list.Close(), SITEDB_E_NOTOPEN);
}

TEST_F(SiteDbTest, NoSiteForAnUnknownKeyOrAMismatchedNext) {
  Add("EAST", "SRV1");
  Add("EAST", "SRV2");
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  EXPECT_EQ(list.FindFirst("NORTH", &record), 0);
  EXPECT_EQ(list.FindNext("NORTH", &record), 0);
  EXPECT_EQ(list.FindFirst("TOOLONGKEY", &record), 0);
  EXPECT_EQ(list.FindNext("EAST", &record), 0);  // no FindFirst for EAST yet
  ASSERT_NE(list.FindFirst("EAST", &record), 0);
  EXPECT_EQ(list.FindNext("WEST", &record), 0);
  EXPECT_STREQ(record.serverName, "SRV1");  // left as the last delivery wrote it
}

TEST_F(SiteDbTest, RecordHoldsTheLongestServerNameAtByte25) {
  const std::string longest(SITEDB_MAX_SERVER_NAME, 'n');
  Add("K", longest.c_str());
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_NE(list.FindFirst("K", &record), 0);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 25)), longest);
  EXPECT_EQ(bytes[25 + SITEDB_MAX_SERVER_NAME], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), "K");
  for (size_t i = 281; i < sizeof record; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(list.FindNext("K", &record), 0);
}

TEST_F(SiteDbTest, AServerNameTooLongForTheRecordIsPassedOverNotCut) {
  // Written behind the library's back: the walk must neither deliver a cut name (another
  // server) nor come back to the same site for ever.
  Add("K", "FIRST", 0);
  Add("K", "LAST", 2);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/" + SITEDB_FILE_NAME).c_str(), &db), SQLITE_OK);
  const std::string tooLong(SITEDB_MAX_SERVER_NAME + 45, 'x');
  const std::string insert =
      "INSERT INTO sites (site_key, server_name, position) VALUES ('K', '" + tooLong + "', 1);";
  ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  std::vector<std::string> servers;
  SiteRecord record;
  for (uint16_t found = list.FindFirst("K", &record); found != 0 && servers.size() < 10;
       found = list.FindNext("K", &record))
    servers.push_back(record.serverName);
  EXPECT_EQ(servers, (std::vector<std::string>{"FIRST", "LAST"}));
}

TEST_F(SiteDbTest, BadSitesAreRefusedAndNothingChanges) {
  Add("K", "SRV");
  const std::string tooLong(SITEDB_MAX_SERVER_NAME + 1, 'n');
  struct Case {
    const char* key;
    const char* server;
    int64_t position;
    uint16_t status;
  } cases[] = {
      {"", "S", -1, SITEDB_E_ARG},        {"EIGHTKEY", "S", -1, SITEDB_E_ARG},
      {"A B", "S", -1, SITEDB_E_ARG},     {nullptr, "S", -1, SITEDB_E_ARG},
      {"K", "", -1, SITEDB_E_ARG},        {"K", "a\"b", -1, SITEDB_E_ARG},
      {"K", "a\nb", -1, SITEDB_E_ARG},    {"K", tooLong.c_str(), -1, SITEDB_E_ARG},
      {"K", "S", -2, SITEDB_E_ARG},       {"K", "S", 0x100000000ll, SITEDB_E_ARG},
      {"K", "SRV", -1, SITEDB_E_EXISTS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiteDbAdd(dir_.path().c_str(), c.key, c.server, c.position), c.status)
        << (c.key ? c.key : "(null)") << " / " << c.server;
  EXPECT_EQ(SiteDbRemove(dir_.path().c_str(), "K", "NOPE"), SITEDB_E_NOSITE);
  EXPECT_EQ(SiteDbRemove(dir_.path().c_str(), "L", "SRV"), SITEDB_E_NOSITE);
  EXPECT_EQ(SiteDbCreate(dir_.path().c_str()), SITEDB_E_EXISTS);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  EXPECT_EQ(Servers(Walk(list, "K")), std::vector<std::string>{"SRV"});
  EXPECT_EQ(SiteDbAdd(dir_.path().c_str(), "K", "SRV2", 0xFFFFFFFFll), SITEDB_OK);
  EXPECT_EQ(SiteDbRemove(dir_.path().c_str(), "K", "SRV"), SITEDB_OK);
  EXPECT_EQ(Servers(Walk(list, "K")), std::vector<std::string>{"SRV2"});
}

TEST(SiteDbOpen, DirectoriesWithoutASiteDatabaseDoNotOpen) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "garbage");
  WriteFile(dir / "garbage/SITES.DST", std::string(1024, '\x5A'));
  fs::create_directory(dir / "zero");
  WriteFile(dir / "zero/SITES.DST", "");
  struct Case {
    std::string directory;
    uint16_t status;
  } cases[] = {{dir / "empty", SITEDB_E_NOFILE},
               {dir / "missing", SITEDB_E_NOFILE},
               {dir / "garbage", SITEDB_E_NOTDB},
               {dir / "zero", SITEDB_E_NOTDB},
               {"", SITEDB_E_ARG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const std::string file = c.directory + "/SITES.DST";
    const bool existed = fs::exists(file);
    const std::string bytes = existed ? ReadFile(file) : "";
    SiteList list;
    EXPECT_EQ(list.Open(c.directory.c_str()), c.status);
    SiteRecord record;
    EXPECT_EQ(list.FindFirst("K", &record), 0);
    EXPECT_EQ(fs::exists(file), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(file), bytes);
    }
    EXPECT_EQ(SiteDbAdd(c.directory.c_str(), "K", "S", -1), c.status);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "empty"), fs::directory_iterator()), 0);
}

// The launcher calls the four operations through the vtable of the original library, so
// their slots must stand in this order, one after the other (Itanium C++ ABI: a pointer to
// a virtual member holds 1 + the slot's byte offset).
TEST(SiteListLayout, VirtualOperationsStandInTheirOrder) {
  auto slot = [](auto member) {
    uintptr_t raw = 0;
    std::memcpy(&raw, &member, sizeof raw);
    return (raw - 1) / sizeof(void*);
  };
  size_t open = slot(&SiteList::Open);
  EXPECT_EQ(slot(&SiteList::Close), open + 1);
  EXPECT_EQ(slot(&SiteList::FindFirst), open + 2);
  EXPECT_EQ(slot(&SiteList::FindNext), open + 3);
}

}  // namespace

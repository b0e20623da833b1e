// Tests of the site database: the walk of a key's sites, its order, the record layout,
// rows written behind the library's back, the walk's cost, directories without a site
// database, and the maintenance functions' refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "jbq_store.h"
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

// The whole walk of a key. A walk that would not end stops after `limit` sites, so that
// a walk delivering the same site for ever fails the test instead of hanging it.
std::vector<Walked> Walk(SiteList& list, const char* key, size_t limit = 20000) {
  std::vector<Walked> sites;
  SiteRecord record;
  for (uint16_t found = list.FindFirst(key, &record); found != 0 && sites.size() < limit;
       found = list.FindNext(key, &record)) {
    EXPECT_EQ(list.LastStatus(), SITEDB_OK);
    EXPECT_STREQ(record.siteKey, key);
    sites.push_back({record.serverName, record.position});
  }
  return sites;
}

// SQL run on SITES.DST of a directory behind the library's back, with the checks that
// the table declares switched off: what another program could leave in the file.
void RawExec(const std::string& directory, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory + "/" + SITEDB_FILE_NAME).c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, ("PRAGMA ignore_check_constraints = ON;" + sql).c_str(),
                              nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::string> Servers(const std::vector<Walked>& sites) {
  std::vector<std::string> names;
  for (const Walked& s : sites) names.push_back(s.server);
  return names;
}

// The tests of this fixture hold on either store: in the suite's run on the PostgreSQL
// server (JBQ_TEST_STORE=postgresql) SITES.DST is a locator of a database of its own.
class SiteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) {
      JBQ_REQUIRE_SERVER();
      ASSERT_EQ(SiteDbCreateOnServer(dir_.path().c_str(),
                                     jbq_tests::Connection(jbq_tests::NewDatabase()).c_str(), 0),
                SITEDB_OK);
      return;
    }
    ASSERT_EQ(SiteDbCreate(dir_.path().c_str()), SITEDB_OK);
  }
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
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  SiteRecord record;
  // A key without sites is no failure; a key that cannot be one, or a FindNext that no
  // FindFirst of its key began, is a bad argument.
  EXPECT_EQ(list.FindFirst("NORTH", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  EXPECT_EQ(list.FindNext("NORTH", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK) << "the walk of NORTH is over, not misused";
  EXPECT_EQ(list.FindFirst("EIGHTKEY", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  EXPECT_EQ(list.FindFirst("EAST", nullptr), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  EXPECT_EQ(list.FindNext("EAST", &record), 0);  // no FindFirst for EAST yet
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  ASSERT_NE(list.FindFirst("EAST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  EXPECT_EQ(list.FindNext("WEST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  EXPECT_STREQ(record.serverName, "SRV1");  // left as the last delivery wrote it
  // The mismatched call left the walk of EAST where it was.
  ASSERT_NE(list.FindNext("EAST", &record), 0);
  EXPECT_STREQ(record.serverName, "SRV2");
  EXPECT_EQ(list.FindNext("EAST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  EXPECT_EQ(list.FindNext("EAST", &record), 0) << "a walk that ended stays ended";
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  list.Close();
  EXPECT_EQ(list.FindFirst("EAST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_NOTOPEN);
  EXPECT_EQ(list.FindNext("EAST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_NOTOPEN);
  EXPECT_EQ(SiteList().LastStatus(), SITEDB_E_NOTOPEN) << "before any Open";
}

TEST_F(SiteDbTest, RecordHoldsTheLongestKeyAndServerNameAtTheirOffsets) {
  const std::string longest(SITEDB_MAX_SERVER_NAME, 'n');
  const char* const longestKey = "SEVENKY";
  static_assert(SITEDB_MAX_SITE_KEY == 7);
  Add(longestKey, longest.c_str(), 0xFFFFFFFFll);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_NE(list.FindFirst(longestKey, &record), 0);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 25)), longest);
  EXPECT_EQ(bytes[25 + SITEDB_MAX_SERVER_NAME], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), longestKey);
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(record.position, 0xFFFFFFFFu);
  EXPECT_EQ(record.siteId, 1u);
  for (size_t i = 16; i < 25; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 281; i < sizeof record; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(list.FindNext(longestKey, &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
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
  EXPECT_EQ(SiteDbAdd(dir_.path().c_str(), "SEVENKY", "S", 0), SITEDB_OK) << "the longest key";
}

// Rows another program could leave in SITES.DST between two good sites: each must be
// passed over, the walk must still end, and the listing must show what the walk shows.
TEST(SiteWalkRows, RowsThatCannotBeDeliveredWholeArePassedOver) {
  struct Case {
    const char* label;
    const char* values;  // (site_key, server_name, position) of the row
  } cases[] = {
      {"fractional_position", "'K', 'half', 1.5"},
      {"text_position", "'K', 'text', 'one'"},
      {"blob_position", "'K', 'blob', x'01'"},
      {"negative_position", "'K', 'negative', -1"},
      {"position_beyond_32_bits", "'K', 'huge', 4294967296"},
      {"blob_name", "'K', x'424C4F42', 1"},
      {"nul_inside_name", "'K', CAST(x'41004243' AS TEXT), 1"},
      {"empty_name", "'K', '', 1"},
      {"quote_in_name", "'K', 'a\"b', 1"},
      {"newline_in_name", "'K', 'a' || char(10) || 'b', 1"},
      {"tab_in_name", "'K', 'a' || char(9) || 'b', 1"},
      {"delete_in_name", "'K', 'a' || char(127) || 'b', 1"},
      {"name_of_256_bytes", "'K', printf('%.256c', 'x'), 1"},
      {"key_in_other_case", "'k', 'lower', 1"},
      {"key_with_nul", "CAST(x'4B00' AS TEXT), 'nulkey', 1"},
      {"blob_key", "x'4B', 'blobkey', 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_EQ(SiteDbCreate(dir.path().c_str()), SITEDB_OK);
    ASSERT_EQ(SiteDbAdd(dir.path().c_str(), "K", "FIRST", 0), SITEDB_OK);
    ASSERT_EQ(SiteDbAdd(dir.path().c_str(), "K", "LAST", 2), SITEDB_OK);
    RawExec(dir.path(), std::string("INSERT INTO sites (site_key, server_name, position) VALUES (") +
                            c.values + ");");
    SiteList list;
    ASSERT_EQ(list.Open(dir.path().c_str()), SITEDB_OK);
    EXPECT_EQ(Servers(Walk(list, "K", 10)), (std::vector<std::string>{"FIRST", "LAST"}));
    EXPECT_EQ(list.LastStatus(), SITEDB_OK);
    std::vector<std::string> listed;
    EXPECT_EQ(SiteDbList(
                  dir.path().c_str(), "K",
                  [](const SiteInfo* s, void* v) {
                    static_cast<std::vector<std::string>*>(v)->push_back(s->serverName);
                    return 0;
                  },
                  &listed),
              SITEDB_OK);
    EXPECT_EQ(listed, (std::vector<std::string>{"FIRST", "LAST"}));
  }
}

TEST(SiteWalkRows, ASiteIdBeyondTheRecordsFieldIsPassedOver) {
  TempDir dir;
  ASSERT_EQ(SiteDbCreate(dir.path().c_str()), SITEDB_OK);
  ASSERT_EQ(SiteDbAdd(dir.path().c_str(), "K", "FIRST", 0), SITEDB_OK);
  RawExec(dir.path(), "INSERT INTO sites (id, site_key, server_name, position) "
                      "VALUES (4294967295, 'K', 'LARGEST', 1), (4294967296, 'K', 'BEYOND', 2);");
  SiteList list;
  ASSERT_EQ(list.Open(dir.path().c_str()), SITEDB_OK);
  SiteRecord record;
  ASSERT_NE(list.FindFirst("K", &record), 0);
  ASSERT_NE(list.FindNext("K", &record), 0);
  EXPECT_STREQ(record.serverName, "LARGEST");
  EXPECT_EQ(record.siteId, 0xFFFFFFFFu);
  EXPECT_EQ(list.FindNext("K", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
}

// Each call reads the database anew: a change ahead of the last site delivered is seen,
// one behind it is not, and no site comes twice.
TEST_F(SiteDbTest, AWalkSeesChangesAheadOfItsLastSiteOnly) {
  Add("K", "A", 0);
  Add("K", "C", 2);
  Add("K", "E", 4);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  std::vector<std::string> walked;
  ASSERT_NE(list.FindFirst("K", &record), 0);
  walked.push_back(record.serverName);
  ASSERT_NE(list.FindNext("K", &record), 0);
  walked.push_back(record.serverName);  // C
  Add("K", "B", 1);                      // behind C: not in this walk
  Add("K", "D", 3);                      // ahead: in it
  ASSERT_EQ(SiteDbRemove(dir_.path().c_str(), "K", "E"), SITEDB_OK);
  for (uint16_t found = list.FindNext("K", &record); found != 0 && walked.size() < 10;
       found = list.FindNext("K", &record))
    walked.push_back(record.serverName);
  EXPECT_EQ(walked, (std::vector<std::string>{"A", "C", "D"}));
}

// A walk of one key, then of another, must start the second from its own first site
// and deliver nothing of the first, although the first one's last site came later in
// the order than every site of the second.
TEST_F(SiteDbTest, AWalkOfAnotherKeyDeliversNothingOfTheFirst) {
  for (int i = 0; i < 5; ++i) Add("EAST", ("E" + std::to_string(i)).c_str(), 10 + i);
  Add("WEST", "W0", 0);
  Add("WEST", "W1", 20);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  EXPECT_EQ(Walk(list, "EAST").size(), 5u);
  SiteRecord record;
  EXPECT_EQ(list.FindNext("WEST", &record), 0) << "no walk of WEST began";
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  EXPECT_EQ(Servers(Walk(list, "WEST")), (std::vector<std::string>{"W0", "W1"}));
  // A new FindFirst ends the walk before it, half-way or not.
  ASSERT_NE(list.FindFirst("EAST", &record), 0);
  ASSERT_NE(list.FindFirst("WEST", &record), 0);
  EXPECT_EQ(list.FindNext("EAST", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_ARG);
  ASSERT_NE(list.FindNext("WEST", &record), 0);
  EXPECT_STREQ(record.serverName, "W1");
}

// Sites written straight into SITES.DST in one transaction (adding them one by one
// through the library would take longer than the walk under test).
void AddManySites(const std::string& directory, const char* key, int count) {
  RawExec(directory, std::string("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i + 1 < ") +
                         std::to_string(count) +
                         ") INSERT INTO sites (site_key, server_name, position) "
                         "SELECT '" + key + "', printf('server-%05d', (i * 7919) % " +
                         std::to_string(count) + "), i / 3 FROM n;");
}

TEST_F(SiteDbTest, TenThousandSitesWalkInLinearTimeInTheSelectsOrder) {
  constexpr int kSites = 10000;
  AddManySites(dir_.path(), "BIG", kSites);
  AddManySites(dir_.path(), "OTHER", 3000);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Walked> walked = Walk(list, "BIG");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(walked.size(), static_cast<size_t>(kSites));
  // The walk's order is the one ordered SELECT's.
  std::vector<std::string> selected;
  ASSERT_EQ(SiteDbList(
                dir_.path().c_str(), "BIG",
                [](const SiteInfo* s, void* v) {
                  static_cast<std::vector<std::string>*>(v)->push_back(s->serverName);
                  return 0;
                },
                &selected),
            SITEDB_OK);
  EXPECT_EQ(Servers(walked), selected);
  // A walk that re-reads and sorts every site at each step takes many seconds here; a
  // linear one a few hundredths (the bound leaves room for sanitizers and a busy machine).
  EXPECT_LT(seconds, 5.0);
}

TEST_F(SiteDbTest, ADatabaseWithoutTheWalkIndexGetsItAndWalksTheSame) {
  Add("K", "B", 1);
  Add("K", "A", 1);
  Add("K", "C", 0);
  RawExec(dir_.path(), "DROP INDEX sites_walk;");
  auto indexCount = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_.path() + "/" + SITEDB_FILE_NAME).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'sites_walk';", -1,
                       &s, nullptr);
    int count = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return count;
  };
  ASSERT_EQ(indexCount(), 0);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  EXPECT_EQ(Servers(Walk(list, "K")), (std::vector<std::string>{"C", "A", "B"}));
  list.Close();
  EXPECT_EQ(indexCount(), 1);
}

TEST(SiteDbOpen, DirectoriesWithoutASiteDatabaseDoNotOpen) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "garbage");
  WriteFile(dir / "garbage/SITES.DST", std::string(1024, '\x5A'));
  fs::create_directory(dir / "zero");
  WriteFile(dir / "zero/SITES.DST", "");
  fs::create_directories(dir / "folder/SITES.DST");
  struct Case {
    std::string directory;
    uint16_t status;
  } cases[] = {{dir / "empty", SITEDB_E_NOFILE},
               {dir / "missing", SITEDB_E_NOFILE},
               {dir / "garbage", SITEDB_E_NOTDB},
               {dir / "zero", SITEDB_E_NOTDB},
               {dir / "folder", SITEDB_E_NOTDB},
               {"", SITEDB_E_ARG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const std::string file = c.directory + "/SITES.DST";
    const bool existed = fs::exists(file);
    const std::string bytes = fs::is_regular_file(file) ? ReadFile(file) : "";
    SiteList list;
    EXPECT_EQ(list.Open(c.directory.c_str()), c.status);
    EXPECT_EQ(list.LastStatus(), c.status);
    SiteRecord record;
    EXPECT_EQ(list.FindFirst("K", &record), 0);
    EXPECT_EQ(list.LastStatus(), SITEDB_E_NOTOPEN);
    EXPECT_EQ(fs::exists(file), existed);
    if (fs::is_regular_file(file)) {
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

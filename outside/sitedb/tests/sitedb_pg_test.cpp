// Tests of the site database on the test run's PostgreSQL server alone (they run in the
// suite's run on the server and are skipped in the other): rows written behind the
// library's back, names as bytes and their case, the walk's indexed step, the failure
// kinds with their statuses, a lost connection, and the role that may only read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jbq_store.h"
#include "sitedb.h"
#include "test_support.h"

namespace {

using jbq_tests::Connection;
using jbq_tests::Sql;
using test_support::TempDir;
using test_support::WriteFile;

std::vector<std::string> Walked(SiteList& list, const char* key, size_t limit = 20000) {
  std::vector<std::string> names;
  SiteRecord record;
  for (uint16_t found = list.FindFirst(key, &record); found != 0 && names.size() < limit;
       found = list.FindNext(key, &record))
    names.push_back(record.serverName);
  return names;
}

std::vector<std::string> Listed(const std::string& dir, const char* key, uint16_t* status) {
  std::vector<std::string> names;
  *status = SiteDbListReadOnly(
      dir.c_str(), key,
      [](const SiteInfo* s, void* v) {
        static_cast<std::vector<std::string>*>(v)->push_back(s->serverName);
        return 0;
      },
      &names);
  return names;
}

class SitePgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jbq_tests::OnServer()) GTEST_SKIP() << "runs in the suite's run on the PostgreSQL server";
    JBQ_REQUIRE_SERVER();
    database_ = jbq_tests::NewDatabase();
    ASSERT_EQ(SiteDbCreateOnServer(dir_.path().c_str(), Connection(database_).c_str(), 0), SITEDB_OK);
  }
  std::string Admin() const { return Connection(database_); }
  // SQL on the site table behind the library's back; fails the test when it fails.
  void Raw(const std::string& sql) {
    std::string error;
    Sql(Admin(), sql, &error);
    ASSERT_EQ(error, "") << sql;
  }
  TempDir dir_;
  std::string database_;
};

// What another program could write into the table once its checks are gone: each row
// between two good sites is passed over, the walk still ends, the listing agrees.
TEST_F(SitePgStore, RowsThatCannotBeDeliveredWholeArePassedOver) {
  struct Case {
    const char* label;
    const char* values;  // (site_key, server_name, position) of the row
  } cases[] = {
      {"negative_position", "'K', 'negative', -1"},
      {"position_beyond_32_bits", "'K', 'huge', 4294967296"},
      {"nul_inside_name", "'K', '\\x41004243'::bytea, 1"},
      {"empty_name", "'K', '', 1"},
      {"quote_in_name", "'K', 'a\"b', 1"},
      {"newline_in_name", "'K', 'a' || '\\x0a'::bytea || 'b', 1"},
      {"delete_in_name", "'K', 'a' || '\\x7f'::bytea || 'b', 1"},
      {"name_of_256_bytes", "'K', convert_to(repeat('x', 256), 'UTF8'), 1"},
      {"key_in_other_case", "'k', 'lower', 1"},
      {"key_with_nul", "'\\x4b00'::bytea, 'nulkey', 1"},
  };
  Raw("ALTER TABLE sitedb.sites DROP CONSTRAINT sites_position_check;");
  ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), "K", "FIRST", 0), SITEDB_OK);
  ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), "K", "LAST", 2), SITEDB_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Raw(std::string("INSERT INTO sitedb.sites (site_key, server_name, position) VALUES (") + c.values + ");");
    SiteList list;
    ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
    EXPECT_EQ(Walked(list, "K", 10), (std::vector<std::string>{"FIRST", "LAST"}));
    EXPECT_EQ(list.LastStatus(), SITEDB_OK);
    uint16_t status = 0;
    EXPECT_EQ(Listed(dir_.path(), "K", &status), (std::vector<std::string>{"FIRST", "LAST"}));
    EXPECT_EQ(status, SITEDB_OK);
  }
  // More bad rows in a row than one query of the walk reads: the step reads on.
  Raw("INSERT INTO sitedb.sites (site_key, server_name, position) "
      "SELECT 'K', convert_to('bad\"' || i, 'UTF8'), 1 FROM generate_series(1, 100) i;");
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  EXPECT_EQ(Walked(list, "K", 10), (std::vector<std::string>{"FIRST", "LAST"}));
}

TEST_F(SitePgStore, SiteIdsUpToTheRecordsFieldAreDelivered) {
  Raw("INSERT INTO sitedb.sites (id, site_key, server_name, position) "
      "VALUES (4294967295, 'K', 'LARGEST', 1);");
  Raw("ALTER TABLE sitedb.sites ALTER COLUMN id SET MAXVALUE 9999999999;");
  Raw("INSERT INTO sitedb.sites (id, site_key, server_name, position) VALUES (4294967296, 'K', 'BEYOND', 2);");
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  ASSERT_NE(list.FindFirst("K", &record), 0);
  EXPECT_STREQ(record.serverName, "LARGEST");
  EXPECT_EQ(record.siteId, 0xFFFFFFFFu);
  EXPECT_EQ(list.FindNext("K", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
}

// Names in CP1252 and CP932 bytes come back as they went in, ordered by their bytes;
// a key holds a name once whatever its ASCII case, non-ASCII bytes compared as they are.
TEST_F(SitePgStore, ServerNamesAreBytesFoldedInAsciiOnly) {
  const std::string cp1252 = "SRV-\xC4\xD6";      // "SRV-ÄÖ" in CP1252
  const std::string cp1252Lower = "srv-\xE4\xF6";  // "srv-äö": other bytes, another name
  const std::string cp932 = "\x83\x54\x81\x5B\x83\x6F";  // "サーバ" in CP932 (0x5B is '[')
  const char* dir = dir_.path().c_str();
  ASSERT_EQ(SiteDbAdd(dir, "K", cp1252.c_str(), 1), SITEDB_OK);
  ASSERT_EQ(SiteDbAdd(dir, "K", cp1252Lower.c_str(), 1), SITEDB_OK);
  ASSERT_EQ(SiteDbAdd(dir, "K", cp932.c_str(), 0), SITEDB_OK);
  ASSERT_EQ(SiteDbAdd(dir, "K", "Alpha", 2), SITEDB_OK);
  struct Case {
    const char* key;
    std::string server;
    uint16_t status;
  } adds[] = {
      {"K", "ALPHA", SITEDB_E_EXISTS},           {"K", "alpha", SITEDB_E_EXISTS},
      {"K", "srv-\xC4\xD6", SITEDB_E_EXISTS},    {"L", "ALPHA", SITEDB_OK},
      {"K", "SRV-\xE4\xF6", SITEDB_E_EXISTS},    {"K", "srv-\xC4\xF6", SITEDB_OK},
  };
  for (const Case& c : adds) EXPECT_EQ(SiteDbAdd(dir, c.key, c.server.c_str(), 3), c.status) << c.server;
  SiteList list;
  ASSERT_EQ(list.Open(dir), SITEDB_OK);
  EXPECT_EQ(Walked(list, "K"),
            (std::vector<std::string>{cp932, cp1252, cp1252Lower, "Alpha", "srv-\xC4\xF6"}));
  EXPECT_EQ(SiteDbRemove(dir, "K", "ALPHA"), SITEDB_OK) << "found whatever its ASCII case";
  EXPECT_EQ(SiteDbRemove(dir, "K", "SRV-\xE4\xD6"), SITEDB_E_NOSITE) << "a non-ASCII byte is not folded";
  EXPECT_EQ(SiteDbRemove(dir, "K", cp932.c_str()), SITEDB_OK);
  EXPECT_EQ(Walked(list, "K"), (std::vector<std::string>{cp1252, cp1252Lower, "srv-\xC4\xF6"}));
}

// Each FindNext is one indexed query: a walk of 10,000 sites among 13,000 runs along
// the index, not a scan or sort of the table per step.
TEST_F(SitePgStore, TheWalkStepsAlongItsIndex) {
  Raw("INSERT INTO sitedb.sites (site_key, server_name, position) "
      "SELECT 'BIG', convert_to(format('server-%s', lpad(((i * 7919) % 10000)::text, 5, '0')), 'UTF8'), i / 3 "
      "FROM generate_series(0, 9999) i;"
      "INSERT INTO sitedb.sites (site_key, server_name, position) "
      "SELECT 'OTHER', convert_to('o' || i, 'UTF8'), i FROM generate_series(0, 2999) i; ANALYZE sitedb.sites;");
  const std::string plan = Sql(Admin(),
                               "EXPLAIN SELECT id, position, site_key, server_name FROM sitedb.sites "
                               "WHERE site_key = 'BIG' AND (position, server_name) > (10, 'server-00001') "
                               "ORDER BY position, server_name LIMIT 16;");
  EXPECT_NE(plan.find("Index Scan using sites_walk"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  const std::vector<std::string> walked = Walked(list, "BIG");
  ASSERT_EQ(walked.size(), 10000u);
  uint16_t status = 0;
  EXPECT_EQ(walked, Listed(dir_.path(), "BIG", &status));
  EXPECT_EQ(status, SITEDB_OK);
}

// Every kind of failure has its status, none of them "no site" or "not a site database"
// unless it is one; the locator's own faults are the latter.
TEST_F(SitePgStore, FailuresAreToldByKind) {
  const std::string locator = "TELVARO-STORE postgresql 1\n";
  const std::string noSchema = jbq_tests::NewDatabase();
  struct Case {
    const char* label;
    std::string sites;  // what SITES.DST holds
    uint16_t status;
  } cases[] = {
      {"missing_database", locator + Connection("no_such_database") + "\n", SITEDB_E_NOFILE},
      {"unknown_role", locator + Connection(database_, "no_such_role") + "\n", SITEDB_E_ACCESS},
      {"no_server_there", locator + "host=/nonexistent/socket/dir port=5432 dbname=x sslmode=disable\n",
       SITEDB_E_IO},
      {"no_site_table", locator + Connection(noSchema) + "\n", SITEDB_E_NOTDB},
      {"password_in_locator", locator + Connection(database_) + " password=secret\n", SITEDB_E_NOTDB},
      {"no_connection_string", locator, SITEDB_E_NOTDB},
      {"other_version", "TELVARO-STORE postgresql 2\n" + Connection(database_) + "\n", SITEDB_E_NOTDB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteFile(dir.path() + "/" + SITEDB_FILE_NAME, c.sites);
    SiteList list;
    EXPECT_EQ(list.Open(dir.path().c_str()), c.status);
    EXPECT_EQ(list.LastStatus(), c.status);
    uint16_t status = 0;
    Listed(dir.path(), nullptr, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(SiteDbAdd(dir.path().c_str(), "K", "S", -1), c.status);
  }
  // Creating where the table is already, or attaching where there is none.
  TempDir again, attach, joined;
  EXPECT_EQ(SiteDbCreateOnServer(again.path().c_str(), Admin().c_str(), 0), SITEDB_E_EXISTS);
  EXPECT_EQ(SiteDbCreateOnServer(attach.path().c_str(), Connection(noSchema).c_str(), SITEDB_CREATE_ATTACH),
            SITEDB_E_NOTDB);
  ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), "K", "S1", -1), SITEDB_OK);
  ASSERT_EQ(SiteDbCreateOnServer(joined.path().c_str(), Admin().c_str(), SITEDB_CREATE_ATTACH), SITEDB_OK);
  SiteList list;
  ASSERT_EQ(list.Open(joined.path().c_str()), SITEDB_OK);
  EXPECT_EQ(Walked(list, "K"), std::vector<std::string>{"S1"}) << "the second directory sees the same sites";
}

// A connection the server ends during a walk: the next call says I/O (not "no further
// site"), and the walk begun again afterwards connects anew and delivers every site.
TEST_F(SitePgStore, ALostConnectionIsIoAndTheNextWalkConnectsAgain) {
  for (const char* s : {"A", "B", "C"}) ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), "K", s, -1), SITEDB_OK);
  SiteList list;
  ASSERT_EQ(list.Open(dir_.path().c_str()), SITEDB_OK);
  SiteRecord record;
  ASSERT_NE(list.FindFirst("K", &record), 0);
  Raw("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid();");
  EXPECT_EQ(list.FindNext("K", &record), 0);
  EXPECT_EQ(list.LastStatus(), SITEDB_E_IO);
  EXPECT_EQ(Walked(list, "K"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
}

// An operator's role that may only read lists the sites and walks them; it may change
// nothing.
TEST_F(SitePgStore, ARoleThatOnlyReadsListsAndWalks) {
  ASSERT_EQ(SiteDbAdd(dir_.path().c_str(), "K", "S1", -1), SITEDB_OK);
  const std::string role = database_ + "_reader";
  Raw("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA sitedb TO " + role +
      "; GRANT SELECT ON ALL TABLES IN SCHEMA sitedb TO " + role + ";");
  TempDir reader;
  WriteFile(reader.path() + "/" + SITEDB_FILE_NAME,
            "TELVARO-STORE postgresql 1\n" + Connection(database_, role) + "\n");
  uint16_t status = 0;
  EXPECT_EQ(Listed(reader.path(), "K", &status), std::vector<std::string>{"S1"});
  EXPECT_EQ(status, SITEDB_OK);
  {
    SiteList list;
    ASSERT_EQ(list.Open(reader.path().c_str()), SITEDB_OK);
    EXPECT_EQ(Walked(list, "K"), std::vector<std::string>{"S1"});
  }
  EXPECT_EQ(SiteDbAdd(reader.path().c_str(), "K", "S2", -1), SITEDB_E_ACCESS);
  EXPECT_EQ(SiteDbRemove(reader.path().c_str(), "K", "S1"), SITEDB_E_ACCESS);
  Raw("DROP OWNED BY " + role + "; DROP ROLE " + role + ";");
}

}  // namespace

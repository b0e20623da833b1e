// sitedb.cpp: the site database over SQLite — recognising SITES.DST, the SiteList walk
// and the maintenance functions of the tool.
#include "sitedb.h"

#include <sqlite3.h>

#include "sqlite_support.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kApplicationId = 0x53495445;  // "SITE"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxPath = 4096;
constexpr const char* kSetHeader = "PRAGMA application_id = 1397314629; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1397314629 && kSchemaVersion == 1);

constexpr const char* kSchema =
    "CREATE TABLE sites ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " site_key TEXT NOT NULL,"
    " server_name TEXT NOT NULL,"
    " position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 4294967295),"
    " UNIQUE (site_key, server_name));";

using sqlite_support::Exec;
using sqlite_support::HasControlCharacter;
using sqlite_support::Statement;

bool DatabasePath(const char* directory, char* path, size_t size) {
  if (directory == nullptr || *directory == '\0') return false;
  int n = std::snprintf(path, size, "%s/%s", directory, SITEDB_FILE_NAME);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Opens SITES.DST of the directory read-write, never creating it, and checks that it is
// a site database (header numbers and table) before anything could write to it.
uint16_t OpenDatabase(const char* directory, sqlite3** db) {
  *db = nullptr;
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path)) return SITEDB_E_ARG;
  sqlite3* handle = nullptr;
  switch (sqlite_support::OpenExisting(path, kApplicationId, kSchemaVersion, kBusyTimeoutMs, 0, &handle)) {
    case sqlite_support::OpenResult::kOk: break;
    case sqlite_support::OpenResult::kNoFile: return SITEDB_E_NOFILE;
    case sqlite_support::OpenResult::kForeign: return SITEDB_E_NOTDB;
    case sqlite_support::OpenResult::kFailed: return SITEDB_E_FAILED;
  }
  if (!Statement(handle, "SELECT id, site_key, server_name, position FROM sites LIMIT 0;").ok()) {
    sqlite3_close(handle);
    return SITEDB_E_NOTDB;
  }
  *db = handle;
  return SITEDB_OK;
}

void FillRecord(const Statement& s, SiteRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->siteId = static_cast<uint32_t>(s.Int(0));
  record->position = static_cast<uint32_t>(s.Int(1));
  const char* key = s.Text(2);
  const char* server = s.Text(3);
  // The database's own checks keep both within their fields; cut rather than overrun if
  // a file was changed behind the library's back.
  std::strncpy(record->siteKey, key, SITEDB_MAX_SITE_KEY);
  std::strncpy(record->serverName, server, SITEDB_MAX_SERVER_NAME);
}

// Runs fn(db) on the directory's database, opened for this call only.
template <typename Fn>
uint16_t WithDatabase(const char* directory, Fn fn) {
  sqlite3* db = nullptr;
  uint16_t status = OpenDatabase(directory, &db);
  if (status != SITEDB_OK) return status;
  status = fn(db);
  sqlite3_close(db);
  return status;
}

uint16_t InsertSite(sqlite3* db, const char* siteKey, const char* serverName,
                    int64_t position) {
  Statement s(db,
              "INSERT INTO sites (site_key, server_name, position) VALUES (?1, ?2, "
              "CASE WHEN ?3 < 0 THEN (SELECT COALESCE(MAX(position) + 1, 0) FROM sites "
              "WHERE site_key = ?1) ELSE ?3 END);");
  if (!s.ok() || !s.BindText(1, siteKey) || !s.BindText(2, serverName) ||
      !s.BindInt(3, position))
    return SITEDB_E_FAILED;
  int rc = s.Step();
  if (rc == SQLITE_DONE) return SITEDB_OK;
  return sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE ? SITEDB_E_EXISTS
                                                                   : SITEDB_E_FAILED;
}

}  // namespace

// --- SiteList ---------------------------------------------------------------------------

SiteList::SiteList() = default;

SiteList::~SiteList() { Close(); }

uint16_t SiteList::Open(const char* directory) {
  Close();
  return OpenDatabase(directory, &db_);
}

uint16_t SiteList::Close() {
  walking_ = false;
  if (db_ == nullptr) return SITEDB_E_NOTOPEN;
  sqlite3_close(db_);
  db_ = nullptr;
  return SITEDB_OK;
}

uint16_t SiteList::FindFirst(const char* siteKey, SiteRecord* record) {
  walking_ = false;
  return FindAfter(siteKey, true, record);
}

uint16_t SiteList::FindNext(const char* siteKey, SiteRecord* record) {
  if (!walking_ || siteKey == nullptr || std::strcmp(siteKey, walkKey_) != 0) return 0;
  return FindAfter(siteKey, false, record);
}

uint16_t SiteList::FindAfter(const char* siteKey, bool first, SiteRecord* record) {
  if (db_ == nullptr || record == nullptr || !SiteDbValidKey(siteKey)) return 0;
  // A server name that a SiteRecord cannot hold whole (a file changed behind the
  // library's back) is passed over: cut, it would name another server, and as the
  // walk's cursor it would deliver the same site again and again.
  static_assert(SITEDB_MAX_SERVER_NAME == 255);
  Statement s(db_, first ? "SELECT id, position, site_key, server_name FROM sites "
                           "WHERE site_key = ?1 AND length(CAST(server_name AS BLOB)) <= 255 "
                           "ORDER BY position, server_name LIMIT 1;"
                         : "SELECT id, position, site_key, server_name FROM sites "
                           "WHERE site_key = ?1 AND length(CAST(server_name AS BLOB)) <= 255 "
                           "AND (position, server_name) > (?2, ?3) "
                           "ORDER BY position, server_name LIMIT 1;");
  if (!s.ok() || !s.BindText(1, siteKey)) return 0;
  if (!first && (!s.BindInt(2, lastPosition_) || !s.BindText(3, lastServer_))) return 0;
  if (s.Step() != SQLITE_ROW) {
    walking_ = false;
    return 0;
  }
  FillRecord(s, record);
  std::memcpy(walkKey_, record->siteKey, sizeof walkKey_);
  std::memcpy(lastServer_, record->serverName, sizeof lastServer_);
  lastPosition_ = record->position;
  walking_ = true;
  return 1;
}

// --- Maintenance ------------------------------------------------------------------------

bool SiteDbValidKey(const char* siteKey) {
  if (siteKey == nullptr) return false;
  size_t length = std::strlen(siteKey);
  if (length < 1 || length > SITEDB_MAX_SITE_KEY || HasControlCharacter(siteKey)) return false;
  return std::strpbrk(siteKey, " ;#=[]\"") == nullptr;
}

bool SiteDbValidServerName(const char* serverName) {
  if (serverName == nullptr) return false;
  size_t length = std::strlen(serverName);
  return length >= 1 && length <= SITEDB_MAX_SERVER_NAME && !HasControlCharacter(serverName) &&
         std::strchr(serverName, '"') == nullptr;
}

uint16_t SiteDbCreate(const char* directory) {
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path)) return SITEDB_E_ARG;
  sqlite3* db = nullptr;
  switch (sqlite_support::BeginCreate(path, kSchema, kBusyTimeoutMs, &db)) {
    case sqlite_support::CreateResult::kOk: break;
    case sqlite_support::CreateResult::kExists: return SITEDB_E_EXISTS;
    case sqlite_support::CreateResult::kFailed: return SITEDB_E_FAILED;
  }
  if (!sqlite_support::FinishCreate(path, db, kSetHeader, true)) return SITEDB_E_FAILED;
  return SITEDB_OK;
}

uint16_t SiteDbAdd(const char* directory, const char* siteKey, const char* serverName,
                   int64_t position) {
  if (!SiteDbValidKey(siteKey) || !SiteDbValidServerName(serverName) ||
      position < SITEDB_POSITION_AT_END || position > 0xFFFFFFFFll)
    return SITEDB_E_ARG;
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    // Immediate, so that two tools adding at the end cannot read the same last position.
    if (!Exec(db, "BEGIN IMMEDIATE;")) return SITEDB_E_FAILED;
    uint16_t status = InsertSite(db, siteKey, serverName, position);
    if (status == SITEDB_OK && Exec(db, "COMMIT;")) return SITEDB_OK;
    Exec(db, "ROLLBACK;");
    return status == SITEDB_OK ? SITEDB_E_FAILED : status;
  });
}

uint16_t SiteDbRemove(const char* directory, const char* siteKey, const char* serverName) {
  if (!SiteDbValidKey(siteKey) || !SiteDbValidServerName(serverName)) return SITEDB_E_ARG;
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    Statement s(db, "DELETE FROM sites WHERE site_key = ?1 AND server_name = ?2;");
    if (!s.ok() || !s.BindText(1, siteKey) || !s.BindText(2, serverName) ||
        s.Step() != SQLITE_DONE)
      return SITEDB_E_FAILED;
    return sqlite3_changes(db) == 1 ? SITEDB_OK : SITEDB_E_NOSITE;
  });
}

uint16_t SiteDbList(const char* directory, const char* siteKey, SiteVisitor visitor,
                    void* context) {
  if (visitor == nullptr || (siteKey != nullptr && !SiteDbValidKey(siteKey)))
    return SITEDB_E_ARG;
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    Statement s(db,
                "SELECT id, position, site_key, server_name FROM sites "
                "WHERE ?1 IS NULL OR site_key = ?1 ORDER BY site_key, position, server_name;");
    if (!s.ok()) return SITEDB_E_FAILED;
    if (siteKey != nullptr && !s.BindText(1, siteKey)) return SITEDB_E_FAILED;
    for (;;) {
      int rc = s.Step();
      if (rc == SQLITE_DONE) return SITEDB_OK;
      if (rc != SQLITE_ROW) return SITEDB_E_FAILED;
      SiteInfo site{static_cast<uint32_t>(s.Int(0)), static_cast<uint32_t>(s.Int(1)),
                    s.Text(2), s.Text(3)};
      if (visitor(&site, context) != 0) return SITEDB_OK;
    }
  });
}

// sitedb.cpp: the site database over SQLite — recognising SITES.DST, the SiteList walk
// (a keyset walk along the index sites_walk), the statuses and their texts, and the
// maintenance functions of the tool, among them the listing that only reads.
#include "sitedb.h"

#include <sqlite3.h>

#include "sitedb_pg.h"
#include "sqlite_support.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kApplicationId = 0x53495445;  // "SITE"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxPath = 4096;
constexpr const char* kSetHeader = "PRAGMA application_id = 1397314629; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1397314629 && kSchemaVersion == 1);

// The walk's index: the rows of one key in the walk's order, so that each step of the
// walk is one lookup instead of a sort of every site of the key.
#define SITEDB_WALK_INDEX "sites_walk ON sites (site_key, position, server_name)"

constexpr const char* kSchema =
    "CREATE TABLE sites ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " site_key TEXT NOT NULL,"
    " server_name TEXT NOT NULL,"
    " position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 4294967295),"
    " UNIQUE (site_key, server_name));"
    "CREATE INDEX " SITEDB_WALK_INDEX ";";

// What the queries ask of a row: the types, so that the walk's cursor only ever holds an
// integer and a text of at most 255 bytes. The rest of what makes a row deliverable is
// checked on each row (Deliverable); a range on position here would make SQLite scan
// from the key's first position at every step instead of seeking to the cursor.
constexpr const char* kDeliverableRow =
    "typeof(position) = 'integer' "
    "AND typeof(server_name) = 'text' AND length(CAST(server_name AS BLOB)) <= 255 ";
#define SITEDB_COLUMNS "SELECT id, position, site_key, server_name FROM sites "
enum Column { kId, kPosition, kKey, kServer };

using sqlite_support::ClassifyError;
using sqlite_support::ExecChecked;
using sqlite_support::Failure;
using sqlite_support::HasControlCharacter;
using sqlite_support::Statement;

constexpr sqlite_support::StatusWords kStatusWords = {
    .none = SITEDB_OK, .noFile = SITEDB_E_NOFILE, .exists = SITEDB_E_EXISTS,
    .foreign = SITEDB_E_NOTDB, .damaged = SITEDB_E_DAMAGED, .access = SITEDB_E_ACCESS,
    .busy = SITEDB_E_BUSY, .full = SITEDB_E_FULL, .io = SITEDB_E_IO, .failed = SITEDB_E_FAILED};

uint16_t StatusOf(Failure failure) { return sqlite_support::StatusFor(kStatusWords, failure); }

uint16_t StatusOf(sqlite3* db, int rc) { return StatusOf(ClassifyError(db, rc)); }

// A statement that would not prepare: a missing table or column (SQLITE_ERROR) means the
// file is not a site database; anything else is what it is (busy, damaged, ...).
uint16_t PrepareStatus(sqlite3* db, int rc) {
  return rc == SQLITE_ERROR ? SITEDB_E_NOTDB : StatusOf(db, rc);
}

bool DatabasePath(const char* directory, char* path, size_t size) {
  if (directory == nullptr || *directory == '\0') return false;
  int n = std::snprintf(path, size, "%s/%s", directory, SITEDB_FILE_NAME);
  return n > 0 && static_cast<size_t>(n) < size;
}

// A database made before the walk had its index gets it now. Where that cannot be
// written (a read-only file, a lock held elsewhere) the walk still delivers the same
// sites, only with a sort per step, so the failure is not one of the open.
void EnsureWalkIndex(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") != 0) return;
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'sites_walk';");
  if (s.ok() && s.Step() == SQLITE_DONE) ExecChecked(db, "CREATE INDEX IF NOT EXISTS " SITEDB_WALK_INDEX ";");
}

// Opens SITES.DST of the directory read-write, never creating it, and checks that it is
// a site database (header numbers and table) before anything could write to it.
uint16_t OpenDatabase(const char* directory, sqlite3** db) {
  *db = nullptr;
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path)) return SITEDB_E_ARG;
  sqlite3* handle = nullptr;
  uint16_t status = StatusOf(
      sqlite_support::OpenChecked(path, kApplicationId, kSchemaVersion, kBusyTimeoutMs, 0, &handle));
  if (status != SITEDB_OK) return status;
  {
    Statement s(handle, SITEDB_COLUMNS "LIMIT 0;");
    if (!s.ok()) status = PrepareStatus(handle, s.prepareCode());
  }
  if (status != SITEDB_OK) {
    sqlite3_close(handle);
    return status;
  }
  EnsureWalkIndex(handle);
  *db = handle;
  return SITEDB_OK;
}

// Opens SITES.DST of the directory for reading only (sqlite_support::OpenForReading):
// creates no file, writes nothing, and checks the table as OpenDatabase does.
uint16_t OpenDatabaseForReading(const char* directory, sqlite3** db,
                                sqlite_support::ReadView* view) {
  *db = nullptr;
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path)) return SITEDB_E_ARG;
  sqlite3* handle = nullptr;
  uint16_t status = StatusOf(sqlite_support::OpenForReading(path, kApplicationId, kSchemaVersion,
                                                            kBusyTimeoutMs, 0, &handle, view));
  if (status != SITEDB_OK) return status;
  {
    Statement s(handle, SITEDB_COLUMNS "LIMIT 0;");
    if (!s.ok()) status = PrepareStatus(handle, s.prepareCode());
  }
  if (status != SITEDB_OK) {
    sqlite3_close(handle);
    return status;
  }
  *db = handle;
  return SITEDB_OK;
}

// True when the row can be delivered whole and is one of `key` (null: of any valid key):
// what the query did not check already.
bool Deliverable(sqlite3_stmt* row, const char* key) {
  const int64_t id = sqlite3_column_int64(row, kId);
  if (id < 1 || id > 0xFFFFFFFFll) return false;
  const int64_t position = sqlite3_column_int64(row, kPosition);
  if (sqlite3_column_type(row, kPosition) != SQLITE_INTEGER || position < 0 || position > 0xFFFFFFFFll)
    return false;
  if (sqlite3_column_type(row, kKey) != SQLITE_TEXT || sqlite3_column_type(row, kServer) != SQLITE_TEXT)
    return false;
  const char* rowKey = reinterpret_cast<const char*>(sqlite3_column_text(row, kKey));
  const size_t keyBytes = static_cast<size_t>(sqlite3_column_bytes(row, kKey));
  if (rowKey == nullptr || std::strlen(rowKey) != keyBytes) return false;  // a NUL inside
  if (key != nullptr ? std::strcmp(rowKey, key) != 0 : !SiteDbValidKey(rowKey)) return false;
  const char* server = reinterpret_cast<const char*>(sqlite3_column_text(row, kServer));
  const size_t serverBytes = static_cast<size_t>(sqlite3_column_bytes(row, kServer));
  return server != nullptr && std::strlen(server) == serverBytes && SiteDbValidServerName(server);
}

void FillRecord(sqlite3_stmt* row, SiteRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->siteId = static_cast<uint32_t>(sqlite3_column_int64(row, kId));
  record->position = static_cast<uint32_t>(sqlite3_column_int64(row, kPosition));
  // Deliverable has checked that both fit their fields with their terminators.
  std::memcpy(record->siteKey, sqlite3_column_text(row, kKey),
              static_cast<size_t>(sqlite3_column_bytes(row, kKey)));
  std::memcpy(record->serverName, sqlite3_column_text(row, kServer),
              static_cast<size_t>(sqlite3_column_bytes(row, kServer)));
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
  if (!s.ok()) return PrepareStatus(db, s.prepareCode());
  if (!s.BindText(1, siteKey) || !s.BindText(2, serverName) || !s.BindInt(3, position))
    return SITEDB_E_FAILED;
  int rc = s.Step();
  if (rc == SQLITE_DONE) return SITEDB_OK;
  if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE) return SITEDB_E_EXISTS;
  return StatusOf(db, rc);
}

}  // namespace

// --- SiteList ---------------------------------------------------------------------------

SiteList::SiteList() = default;

SiteList::~SiteList() { Close(); }

uint16_t SiteList::Open(const char* directory) {
  Close();
  char path[kMaxPath];
  if (DatabasePath(directory, path, sizeof path) && sitedb_pg::IsLocator(path)) {
    lastStatus_ = sitedb_pg::Open(path, &pg_);
    return lastStatus_;
  }
  sqlite3* db = nullptr;
  uint16_t status = OpenDatabase(directory, &db);
  if (status == SITEDB_OK) {
    static const std::string kWalk = std::string(SITEDB_COLUMNS "WHERE site_key = ?1 AND ") +
                                     kDeliverableRow +
                                     "AND (position, server_name) > (?2, ?3) "
                                     "ORDER BY position, server_name;";
    int rc = sqlite3_prepare_v2(db, kWalk.c_str(), -1, &walkQuery_, nullptr);
    if (rc != SQLITE_OK) {
      status = PrepareStatus(db, rc);
      walkQuery_ = nullptr;
      sqlite3_close(db);
      db = nullptr;
    }
  }
  db_ = db;
  lastStatus_ = status;
  return status;
}

uint16_t SiteList::Close() {
  walk_ = Walk::kNone;
  if (pg_ != nullptr) {
    sitedb_pg::Close(pg_);
    pg_ = nullptr;
    return SITEDB_OK;
  }
  if (db_ == nullptr) return SITEDB_E_NOTOPEN;
  sqlite3_finalize(walkQuery_);
  walkQuery_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  return SITEDB_OK;
}

uint16_t SiteList::FindFirst(const char* siteKey, SiteRecord* record) {
  walk_ = Walk::kNone;
  if (db_ == nullptr && pg_ == nullptr) {
    lastStatus_ = SITEDB_E_NOTOPEN;
    return 0;
  }
  if (record == nullptr || !SiteDbValidKey(siteKey)) {
    lastStatus_ = SITEDB_E_ARG;
    return 0;
  }
  std::memset(walkKey_, 0, sizeof walkKey_);
  std::memcpy(walkKey_, siteKey, std::strlen(siteKey));
  lastPosition_ = -1;  // before every position a row may have
  lastServerLength_ = 0;
  pgCursor_.clear();
  walk_ = Walk::kWalking;
  return Step(record);
}

uint16_t SiteList::FindNext(const char* siteKey, SiteRecord* record) {
  if (db_ == nullptr && pg_ == nullptr) {
    lastStatus_ = SITEDB_E_NOTOPEN;
    return 0;
  }
  if (walk_ == Walk::kNone || record == nullptr || siteKey == nullptr ||
      std::strcmp(siteKey, walkKey_) != 0) {
    lastStatus_ = SITEDB_E_ARG;
    return 0;
  }
  if (walk_ == Walk::kEnded) {
    lastStatus_ = SITEDB_OK;
    return 0;
  }
  return Step(record);
}

// One step of the walk: the first deliverable row after the cursor. Rows passed over
// move the cursor too, so that no later call meets them again; the statement is reset
// before returning, which ends its read transaction.
uint16_t SiteList::Step(SiteRecord* record) {
  if (pg_ != nullptr) {
    uint16_t delivered = 0;
    lastStatus_ = sitedb_pg::Step(pg_, walkKey_, &lastPosition_, &pgCursor_, record, &delivered);
    walk_ = lastStatus_ != SITEDB_OK ? Walk::kNone : delivered != 0 ? Walk::kWalking : Walk::kEnded;
    return delivered;
  }
  sqlite3_stmt* q = walkQuery_;
  sqlite3_reset(q);
  if (sqlite3_bind_text(q, 1, walkKey_, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_int64(q, 2, lastPosition_) != SQLITE_OK ||
      // The statement gets its own copy of the cursor's name: the loop below overwrites
      // the buffer while the statement still runs.
      sqlite3_bind_text(q, 3, lastServer_, static_cast<int>(lastServerLength_),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    walk_ = Walk::kNone;
    lastStatus_ = SITEDB_E_FAILED;
    return 0;
  }
  uint16_t delivered = 0;
  for (;;) {
    const int rc = sqlite3_step(q);
    if (rc == SQLITE_DONE) {
      walk_ = Walk::kEnded;
      lastStatus_ = SITEDB_OK;
      break;
    }
    if (rc != SQLITE_ROW) {
      walk_ = Walk::kNone;
      lastStatus_ = StatusOf(db_, rc);
      break;
    }
    const size_t serverBytes = static_cast<size_t>(sqlite3_column_bytes(q, kServer));
    const void* server = sqlite3_column_text(q, kServer);
    if (server == nullptr || serverBytes > sizeof lastServer_) {  // the query keeps this out
      walk_ = Walk::kNone;
      lastStatus_ = SITEDB_E_FAILED;
      break;
    }
    if (Deliverable(q, walkKey_)) {
      FillRecord(q, record);
      lastStatus_ = SITEDB_OK;
      delivered = 1;
    }
    lastPosition_ = sqlite3_column_int64(q, kPosition);
    std::memcpy(lastServer_, server, serverBytes);
    lastServerLength_ = serverBytes;
    if (delivered) break;
  }
  sqlite3_reset(q);
  return delivered;
}

// --- Statuses ---------------------------------------------------------------------------

const char* SiteDbStatusText(uint16_t status) {
  switch (status) {
    case SITEDB_OK: return "success";
    case SITEDB_E_NOFILE: return "no site database (SITES.DST) in the directory";
    case SITEDB_E_NOTDB: return "SITES.DST is not a site database";
    case SITEDB_E_NOSITE: return "no such site";
    case SITEDB_E_ARG: return "a bad site key, server name, position or argument";
    case SITEDB_E_EXISTS: return "already there";
    case SITEDB_E_NOTOPEN: return "the site list is not open";
    case SITEDB_E_ACCESS: return "permission denied";
    case SITEDB_E_BUSY: return "locked by another program for longer than 5 seconds";
    case SITEDB_E_IO: return "input/output error";
    case SITEDB_E_FULL: return "no room left (disk full or file size limit)";
    case SITEDB_E_DAMAGED: return "the site database is damaged";
    case SITEDB_E_FAILED: return "the site database operation failed";
    default: return "unknown status";
  }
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
  uint16_t status = StatusOf(sqlite_support::BeginCreateChecked(path, kSchema, kBusyTimeoutMs, &db));
  if (status != SITEDB_OK) return status;
  return StatusOf(sqlite_support::FinishCreateChecked(path, db, kSetHeader, true));
}

uint16_t SiteDbCreateOnServer(const char* directory, const char* connection, uint32_t flags) {
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path) || (flags & ~SITEDB_CREATE_ATTACH) != 0) return SITEDB_E_ARG;
  return sitedb_pg::Create(path, connection, (flags & SITEDB_CREATE_ATTACH) != 0);
}

namespace {

// The path of SITES.DST when it is a locator (empty otherwise): the calls then go to
// the server's store.
std::string LocatorPath(const char* directory) {
  char path[kMaxPath];
  if (!DatabasePath(directory, path, sizeof path) || !sitedb_pg::IsLocator(path)) return std::string();
  return path;
}

}  // namespace

uint16_t SiteDbAdd(const char* directory, const char* siteKey, const char* serverName,
                   int64_t position) {
  if (!SiteDbValidKey(siteKey) || !SiteDbValidServerName(serverName) ||
      position < SITEDB_POSITION_AT_END || position > 0xFFFFFFFFll)
    return SITEDB_E_ARG;
  const std::string locator = LocatorPath(directory);
  if (!locator.empty()) return sitedb_pg::Add(locator.c_str(), siteKey, serverName, position);
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    // Immediate, so that two tools adding at the end cannot read the same last position.
    uint16_t status = StatusOf(ExecChecked(db, "BEGIN IMMEDIATE;"));
    if (status != SITEDB_OK) return status;
    status = InsertSite(db, siteKey, serverName, position);
    if (status == SITEDB_OK) status = StatusOf(ExecChecked(db, "COMMIT;"));
    if (status != SITEDB_OK) ExecChecked(db, "ROLLBACK;");
    return status;
  });
}

uint16_t SiteDbRemove(const char* directory, const char* siteKey, const char* serverName) {
  if (!SiteDbValidKey(siteKey) || !SiteDbValidServerName(serverName)) return SITEDB_E_ARG;
  const std::string locator = LocatorPath(directory);
  if (!locator.empty()) return sitedb_pg::Remove(locator.c_str(), siteKey, serverName);
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    Statement s(db, "DELETE FROM sites WHERE site_key = ?1 AND server_name = ?2;");
    if (!s.ok()) return PrepareStatus(db, s.prepareCode());
    if (!s.BindText(1, siteKey) || !s.BindText(2, serverName)) return SITEDB_E_FAILED;
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return StatusOf(db, rc);
    return sqlite3_changes(db) == 1 ? SITEDB_OK : SITEDB_E_NOSITE;
  });
}

namespace {

// The listing of SiteDbList on an open connection.
uint16_t ListOn(sqlite3* db, const char* siteKey, SiteVisitor visitor, void* context) {
  static const std::string kList = std::string(SITEDB_COLUMNS "WHERE (?1 IS NULL OR site_key = ?1) AND ") +
                                   kDeliverableRow + "ORDER BY site_key, position, server_name;";
  Statement s(db, kList.c_str());
  if (!s.ok()) return PrepareStatus(db, s.prepareCode());
  if (siteKey != nullptr && !s.BindText(1, siteKey)) return SITEDB_E_FAILED;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return SITEDB_OK;
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
    if (!Deliverable(s.get(), siteKey)) continue;
    SiteInfo site{static_cast<uint32_t>(s.Int(kId)), static_cast<uint32_t>(s.Int(kPosition)),
                  s.Text(kKey), s.Text(kServer)};
    if (visitor(&site, context) != 0) return SITEDB_OK;
  }
}

// Sites gathered by a read, handed to the caller's visitor once the read is known to
// have seen one state of the database. A site that cannot be kept (no memory) stops
// the read and fails it.
struct SiteRows {
  struct Row {
    SiteInfo info;
    std::string key, server;
  };
  std::vector<Row> rows;
  bool failed = false;

  static int Keep(const SiteInfo* site, void* context) {
    auto* self = static_cast<SiteRows*>(context);
    try {
      self->rows.push_back({*site, site->siteKey, site->serverName});
    } catch (const std::bad_alloc&) {
      self->failed = true;
      return 1;
    }
    return 0;
  }
  void Deliver(SiteVisitor visitor, void* context) {
    for (Row& row : rows) {
      row.info.siteKey = row.key.c_str();
      row.info.serverName = row.server.c_str();
      if (visitor(&row.info, context) != 0) return;
    }
  }
};

}  // namespace

uint16_t SiteDbList(const char* directory, const char* siteKey, SiteVisitor visitor,
                    void* context) {
  if (visitor == nullptr || (siteKey != nullptr && !SiteDbValidKey(siteKey)))
    return SITEDB_E_ARG;
  const std::string locator = LocatorPath(directory);
  if (!locator.empty()) return sitedb_pg::List(locator.c_str(), siteKey, visitor, context);
  return WithDatabase(directory, [&](sqlite3* db) -> uint16_t {
    return ListOn(db, siteKey, visitor, context);
  });
}

uint16_t SiteDbListReadOnly(const char* directory, const char* siteKey, SiteVisitor visitor,
                            void* context) {
  if (visitor == nullptr || (siteKey != nullptr && !SiteDbValidKey(siteKey)))
    return SITEDB_E_ARG;
  const std::string locator = LocatorPath(directory);
  if (!locator.empty()) return sitedb_pg::List(locator.c_str(), siteKey, visitor, context);
  // Each try reads on a connection of its own, closed before the view is asked whether
  // the files changed meanwhile.
  sqlite3* db = nullptr;
  sqlite_support::ReadView view;
  SiteRows sites;
  const uint16_t status = sqlite_support::ReadRepeated(
      view, SITEDB_OK, SITEDB_E_BUSY,
      [&] { return OpenDatabaseForReading(directory, &db, &view); },
      [&] {
        sites = SiteRows();
        const uint16_t listed = ListOn(db, siteKey, SiteRows::Keep, &sites);
        sqlite3_close(db);
        db = nullptr;
        return listed;
      },
      [](uint16_t listed) { return listed != SITEDB_OK; });
  if (status != SITEDB_OK) return status;
  if (sites.failed) return SITEDB_E_FAILED;
  sites.Deliver(visitor, context);
  return SITEDB_OK;
}

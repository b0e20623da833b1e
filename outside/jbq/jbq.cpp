// jbq.cpp: the queue library over SQLite — opening and recognising JBDB.DST, the list of
// live QueueStates, the job and log operations, and the calls made for the job named by
// the environment.
#include "jbq.h"

#include <sqlite3.h>

#include "sqlite_support.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace {

constexpr int kApplicationId = 0x4A424442;  // "JBDB"
constexpr int kSchemaVersion = 1;
// Pragmas take no bound parameters; the values are the two constants above.
constexpr const char* kSetHeader = "PRAGMA application_id = 1245856834; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1245856834 && kSchemaVersion == 1);
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxPath = 4096;

constexpr const char* kSchema =
    "CREATE TABLE queue ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " name TEXT NOT NULL,"
    " retention_days INTEGER NOT NULL CHECK (retention_days BETWEEN 0 AND 65535));"
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 4294967295),"
    " server TEXT NOT NULL,"
    " command TEXT NOT NULL,"
    " state INTEGER NOT NULL CHECK (state BETWEEN 0 AND 3),"
    " return_code INTEGER);"
    "CREATE TABLE exec_log ("
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " text BLOB NOT NULL,"
    " logged_at TEXT NOT NULL,"
    " PRIMARY KEY (job_id, seq));";

// --- The live states --------------------------------------------------------------------

std::mutex liveMutex;
QueueState* liveHead = nullptr;

void AddLive(QueueState* state) {
  std::lock_guard<std::mutex> lock(liveMutex);
  state->nextLive = liveHead;
  liveHead = state;
}

// Unlinks the state; false when it was not on the list.
bool RemoveLive(QueueState* state) {
  std::lock_guard<std::mutex> lock(liveMutex);
  for (QueueState** link = &liveHead; *link != nullptr; link = &(*link)->nextLive) {
    if (*link == state) {
      *link = state->nextLive;
      return true;
    }
  }
  return false;
}

QueueState* FindLive(JBQHANDLE handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(liveMutex);
  for (QueueState* s = liveHead; s != nullptr; s = s->nextLive)
    if (reinterpret_cast<JBQHANDLE>(s) == handle && s->magic == JBQ_STATE_MAGIC) return s;
  return nullptr;
}

using sqlite_support::Exec;
using sqlite_support::HasControlCharacter;
using sqlite_support::QueryInt;
using sqlite_support::Statement;

// --- Validation -------------------------------------------------------------------------

bool ValidQueueName(const char* name) {
  if (name == nullptr) return false;
  size_t length = std::strlen(name);
  return length >= 1 && length <= JBQ_MAX_QUEUE_NAME && !HasControlCharacter(name);
}

bool ValidServer(const char* server) {
  if (server == nullptr) return false;
  size_t length = std::strlen(server);
  return length >= 1 && length <= JBQ_MAX_SERVER_NAME && !HasControlCharacter(server) &&
         std::strchr(server, '"') == nullptr;
}

// --- Opening ----------------------------------------------------------------------------

// Sets the connection up for sharing with other processes. Runs only after the file
// was recognised, since these pragmas would write a header into an empty file.
bool Configure(sqlite3* db) {
  return sqlite3_busy_timeout(db, kBusyTimeoutMs) == SQLITE_OK &&
         Exec(db, "PRAGMA foreign_keys = ON;");
}

// Opens an existing file read-write, never creating it. *db is null on failure.
uint16_t OpenExisting(const char* path, sqlite3** db) {
  *db = nullptr;
  if (path == nullptr || *path == '\0') return JBQ_E_ARG;
  sqlite3* handle = nullptr;
  switch (sqlite_support::OpenExisting(path, kApplicationId, kSchemaVersion, kBusyTimeoutMs,
                                       SQLITE_OPEN_FULLMUTEX, &handle)) {
    case sqlite_support::OpenResult::kOk: break;
    case sqlite_support::OpenResult::kNoFile: return JBQ_E_NOFILE;
    case sqlite_support::OpenResult::kForeign: return JBQ_E_NOTDB;
    case sqlite_support::OpenResult::kFailed: return JBQ_E_FAILED;
  }
  if (!Configure(handle)) {
    sqlite3_close(handle);
    return JBQ_E_FAILED;
  }
  *db = handle;
  return JBQ_OK;
}

// Reads the queue row into the state; a row that the fields cannot hold is refused.
uint16_t LoadQueue(QueueState* state) {
  Statement s(state->db, "SELECT name, retention_days FROM queue WHERE id = 1;");
  if (!s.ok()) return JBQ_E_NOTDB;
  if (s.Step() != SQLITE_ROW) return JBQ_E_NOTDB;
  const char* name = s.Text(0);
  int64_t retention = s.Int(1);
  if (!ValidQueueName(name) || retention < 0 || retention > 0xFFFF) return JBQ_E_NOTDB;
  std::memcpy(state->queueName, name, std::strlen(name) + 1);
  state->cacheRetention = static_cast<uint16_t>(retention);
  return JBQ_OK;
}

void FreeState(QueueState* state) {
  sqlite3_stmt* findJob = state->findJob;
  sqlite3* db = state->db;
  sqlite3_finalize(findJob);
  sqlite3_close(db);
  state->magic = 0;
  delete state;
}

// --- Jobs -------------------------------------------------------------------------------

bool JobExists(sqlite3* db, uint32_t jobId, uint16_t* status) {
  Statement s(db, "SELECT 1 FROM jobs WHERE id = ?1;");
  if (!s.ok() || !s.BindInt(1, jobId)) {
    *status = JBQ_E_FAILED;
    return false;
  }
  int rc = s.Step();
  *status = rc == SQLITE_ROW ? JBQ_OK : rc == SQLITE_DONE ? JBQ_E_NOJOB : JBQ_E_FAILED;
  return rc == SQLITE_ROW;
}

// Runs an UPDATE of one job with up to two bound integers; JBQ_E_NOJOB when it changed
// no row.
uint16_t UpdateJob(JBQHANDLE handle, const char* sql, uint32_t jobId, int64_t value) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  Statement s(state->db, sql);
  if (!s.ok() || !s.BindInt(1, jobId) || !s.BindInt(2, value)) return JBQ_E_FAILED;
  if (s.Step() != SQLITE_DONE) return JBQ_E_FAILED;
  return sqlite3_changes(state->db) == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

void FillJob(const Statement& s, JBQJobInfo* job) {
  job->id = static_cast<uint32_t>(s.Int(0));
  job->server = s.Text(1);
  job->command = s.Text(2);
  job->state = static_cast<uint16_t>(s.Int(3));
  job->hasReturnCode = s.IsNull(4) ? 0 : 1;
  job->returnCode = s.IsNull(4) ? 0 : static_cast<uint32_t>(s.Int(4));
}

uint16_t VisitJobs(Statement& s, JBQJobVisitor visitor, void* context, bool* any) {
  *any = false;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return JBQ_E_FAILED;
    *any = true;
    JBQJobInfo job{};
    FillJob(s, &job);
    if (visitor(&job, context) != 0) return JBQ_OK;
  }
}

// Appends one log entry. The sequence number is read and written inside one immediate
// transaction, so concurrent writers (the job program and its agent) cannot take the
// same number.
uint16_t AppendLog(sqlite3* db, uint32_t jobId, uint32_t kind, const char* text) {
  if (!Exec(db, "BEGIN IMMEDIATE;")) return JBQ_E_FAILED;
  uint16_t status = JBQ_OK;
  if (JobExists(db, jobId, &status)) {
    Statement s(db,
                "INSERT INTO exec_log (job_id, seq, kind, text, logged_at) "
                "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM exec_log WHERE job_id = ?1;");
    if (!s.ok() || !s.BindInt(1, jobId) || !s.BindInt(2, kind) ||
        !s.BindBlob(3, text, std::strlen(text)) || s.Step() != SQLITE_DONE)
      status = JBQ_E_FAILED;
  }
  if (status == JBQ_OK && Exec(db, "COMMIT;")) return JBQ_OK;
  Exec(db, "ROLLBACK;");
  return status == JBQ_OK ? JBQ_E_FAILED : status;
}

// Opens the database of the job named by the environment, for one call.
uint16_t OpenCurrentJob(JBQHANDLE* handle, uint32_t* jobId) {
  char path[kMaxPath];
  uint16_t status = JBQCurrentJob(jobId, path, sizeof path);
  if (status != JBQ_OK) return status;
  return JBQOpenQueueEx(path, handle, JBQ_OPEN_MODE);
}

bool ParseJobId(const char* text, uint32_t* jobId) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *jobId = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// --- The contract -----------------------------------------------------------------------

uint16_t JBQOpenQueueEx(const char* databasePath, JBQHANDLE* handle, uint16_t mode) {
  if (handle == nullptr) return JBQ_E_ARG;
  *handle = 0;
  if (mode != JBQ_OPEN_MODE) return JBQ_E_ARG;
  sqlite3* db = nullptr;
  uint16_t status = OpenExisting(databasePath, &db);
  if (status != JBQ_OK) return status;

  QueueState* state = new (std::nothrow) QueueState{};
  if (state == nullptr) {
    sqlite3_close(db);
    return JBQ_E_FAILED;
  }
  state->db = db;
  state->mode = mode;
  sqlite3_stmt* findJob = nullptr;
  status = LoadQueue(state);
  if (status == JBQ_OK &&
      sqlite3_prepare_v2(db, "SELECT 1 FROM jobs WHERE id = ?1;", -1, &findJob, nullptr) !=
          SQLITE_OK)
    status = JBQ_E_NOTDB;
  state->findJob = findJob;
  if (status != JBQ_OK) {
    FreeState(state);
    return status;
  }
  state->magic = JBQ_STATE_MAGIC;
  AddLive(state);
  *handle = reinterpret_cast<JBQHANDLE>(state);
  return JBQ_OK;
}

void JBQCloseQueue(JBQHANDLE handle) {
  QueueState* state = FindLive(handle);
  if (state == nullptr || !RemoveLive(state)) return;
  FreeState(state);
}

uint16_t JBQLookupJob(JBQHANDLE handle, uint32_t jobId, uint32_t* found) {
  if (found == nullptr) return JBQ_E_ARG;
  *found = 0;
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  // The one prepared statement of the handle is bound, stepped and reset as a whole
  // under the connection's mutex, so that two threads asking at once cannot mix their
  // job ids.
  sqlite3_mutex* mutex = sqlite3_db_mutex(state->db);
  sqlite3_mutex_enter(mutex);
  sqlite3_stmt* findJob = state->findJob;
  sqlite3_reset(findJob);
  uint16_t status = JBQ_OK;
  if (sqlite3_bind_int64(findJob, 1, jobId) != SQLITE_OK) {
    status = JBQ_E_FAILED;
  } else {
    int rc = sqlite3_step(findJob);
    if (rc == SQLITE_ROW) {
      *found = 1;
    } else if (rc != SQLITE_DONE) {
      // A damaged page, an I/O error or a lock held too long: the job may well be
      // there, so this is no answer at all.
      status = JBQ_E_FAILED;
    }
  }
  sqlite3_reset(findJob);
  sqlite3_mutex_leave(mutex);
  return status;
}

uint32_t JBQFindJob(JBQHANDLE handle, uint32_t jobId, uint32_t /*reserved*/) {
  uint32_t found = 0;
  return JBQLookupJob(handle, jobId, &found) == JBQ_OK ? found : 0;
}

QueueState* JBQStateFromHandle(JBQHANDLE handle) { return FindLive(handle); }

uint16_t JBQSetExecuteReturnCode(uint32_t code) {
  JBQHANDLE handle = 0;
  uint32_t jobId = 0;
  uint16_t status = OpenCurrentJob(&handle, &jobId);
  if (status != JBQ_OK) return status;
  status = JBQSetJobReturnCode(handle, jobId, code);
  JBQCloseQueue(handle);
  return status;
}

// --- Setting up and maintaining ---------------------------------------------------------

uint16_t JBQCreateDatabase(const char* databasePath, const char* queueName,
                           uint32_t retentionDays) {
  if (databasePath == nullptr || *databasePath == '\0' || !ValidQueueName(queueName) ||
      retentionDays > 0xFFFF)
    return JBQ_E_ARG;
  sqlite3* db = nullptr;
  switch (sqlite_support::BeginCreate(databasePath, kSchema, kBusyTimeoutMs, &db)) {
    case sqlite_support::CreateResult::kOk: break;
    case sqlite_support::CreateResult::kExists: return JBQ_E_EXISTS;
    case sqlite_support::CreateResult::kFailed: return JBQ_E_FAILED;
  }
  bool ok;
  {
    Statement s(db, "INSERT INTO queue (id, name, retention_days) VALUES (1, ?1, ?2);");
    ok = s.ok() && s.BindText(1, queueName) && s.BindInt(2, retentionDays) &&
         s.Step() == SQLITE_DONE;
  }  // finalized before the commit
  if (!sqlite_support::FinishCreate(databasePath, db, kSetHeader, ok)) return JBQ_E_FAILED;
  return JBQ_OK;
}

uint16_t JBQAddJob(JBQHANDLE handle, const char* server, const char* command,
                   uint32_t* jobId) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidServer(server) || command == nullptr || *command == '\0' || jobId == nullptr)
    return JBQ_E_ARG;
  Statement s(state->db,
              "INSERT INTO jobs (server, command, state) VALUES (?1, ?2, 0) RETURNING id;");
  if (!s.ok() || !s.BindText(1, server) || !s.BindText(2, command)) return JBQ_E_FAILED;
  if (s.Step() != SQLITE_ROW) return JBQ_E_FAILED;
  *jobId = static_cast<uint32_t>(s.Int(0));
  return s.Step() == SQLITE_DONE ? JBQ_OK : JBQ_E_FAILED;
}

uint16_t JBQRemoveJob(JBQHANDLE handle, uint32_t jobId) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  Statement s(state->db, "DELETE FROM jobs WHERE id = ?1;");
  if (!s.ok() || !s.BindInt(1, jobId) || s.Step() != SQLITE_DONE) return JBQ_E_FAILED;
  return sqlite3_changes(state->db) == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

uint16_t JBQGetJob(JBQHANDLE handle, uint32_t jobId, JBQJobVisitor visitor, void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  Statement s(state->db,
              "SELECT id, server, command, state, return_code FROM jobs WHERE id = ?1;");
  if (!s.ok() || !s.BindInt(1, jobId)) return JBQ_E_FAILED;
  bool any = false;
  uint16_t status = VisitJobs(s, visitor, context, &any);
  return status == JBQ_OK && !any ? JBQ_E_NOJOB : status;
}

uint16_t JBQListJobs(JBQHANDLE handle, const char* server, JBQJobVisitor visitor,
                     void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  Statement s(state->db,
              "SELECT id, server, command, state, return_code FROM jobs "
              "WHERE ?1 IS NULL OR server = ?1 ORDER BY id;");
  if (!s.ok()) return JBQ_E_FAILED;
  if (server != nullptr && !s.BindText(1, server)) return JBQ_E_FAILED;
  bool any = false;
  return VisitJobs(s, visitor, context, &any);
}

uint16_t JBQSetJobState(JBQHANDLE handle, uint32_t jobId, uint16_t state) {
  if (state > JBQ_STATE_FAILED) return JBQ_E_ARG;
  return UpdateJob(handle, "UPDATE jobs SET state = ?2 WHERE id = ?1;", jobId, state);
}

uint16_t JBQSetJobReturnCode(JBQHANDLE handle, uint32_t jobId, uint32_t code) {
  return UpdateJob(handle, "UPDATE jobs SET return_code = ?2 WHERE id = ?1;", jobId, code);
}

uint16_t JBQAddLogEntry(JBQHANDLE handle, uint32_t jobId, uint32_t kind, const char* text) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (text == nullptr) return JBQ_E_ARG;
  return AppendLog(state->db, jobId, kind, text);
}

uint16_t JBQReadLog(JBQHANDLE handle, uint32_t jobId, JBQLogVisitor visitor, void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  uint16_t status = JBQ_OK;
  if (!JobExists(state->db, jobId, &status)) return status;
  Statement s(state->db,
              "SELECT seq, kind, text, logged_at FROM exec_log WHERE job_id = ?1 "
              "ORDER BY seq;");
  if (!s.ok() || !s.BindInt(1, jobId)) return JBQ_E_FAILED;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return JBQ_E_FAILED;
    JBQLogEntry entry{};
    entry.jobId = jobId;
    entry.sequence = static_cast<uint32_t>(s.Int(0));
    entry.kind = static_cast<uint32_t>(s.Int(1));
    entry.text = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 2));
    entry.textLength = static_cast<size_t>(sqlite3_column_bytes(s.get(), 2));
    if (entry.text == nullptr) entry.text = reinterpret_cast<const unsigned char*>("");
    entry.loggedAt = s.Text(3);
    if (visitor(&entry, context) != 0) return JBQ_OK;
  }
}

// --- The job of the calling process -----------------------------------------------------

uint16_t JBQCurrentJob(uint32_t* jobId, char* databasePath, size_t databasePathSize) {
  if (jobId == nullptr || databasePath == nullptr || databasePathSize == 0) return JBQ_E_ARG;
  const char* id = std::getenv(JBQ_ENV_JOB_ID);
  const char* path = std::getenv(JBQ_ENV_JOB_DB);
  if (!ParseJobId(id, jobId) || path == nullptr || *path == '\0') return JBQ_E_NOENV;
  size_t length = std::strlen(path);
  if (length >= databasePathSize) return JBQ_E_NOENV;
  std::memcpy(databasePath, path, length + 1);
  return JBQ_OK;
}

uint16_t JBQAddExecuteLog(uint32_t kind, const char* text) {
  if (text == nullptr) return JBQ_E_ARG;
  JBQHANDLE handle = 0;
  uint32_t jobId = 0;
  uint16_t status = OpenCurrentJob(&handle, &jobId);
  if (status != JBQ_OK) return status;
  status = JBQAddLogEntry(handle, jobId, kind, text);
  JBQCloseQueue(handle);
  return status;
}

// jbq.cpp: the queue library over SQLite — opening and recognising JBDB.DST (read-write,
// or for reading only with reads that come from one state of the database), the list of
// live QueueStates, the wait for a locked database, the statuses of failures, the job and
// log operations, and the calls made for the job named by the environment.
#include "jbq.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jbq_internal.h"
#include "jbq_pg.h"
#include "sqlite_support.h"

// How a handle opened for reading only reads (see jbq.h): the connection's view of the
// files, and the mutex that makes each read call one whole read, since a call may have
// to open the connection again.
struct JBQReader {
  std::mutex mutex;
  std::string path;
  sqlite_support::ReadView view;
};

namespace jbq {
namespace {

constexpr int kApplicationId = 0x4A424442;  // "JBDB"
constexpr int kSchemaVersion = 1;
// Pragmas take no bound parameters; the values are the two constants above.
constexpr const char* kSetHeader = "PRAGMA application_id = 1245856834; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1245856834 && kSchemaVersion == 1);
constexpr size_t kMaxPath = 4096;
// The longest pause between two tries for a locked database.
constexpr uint32_t kMaxPauseMs = 20;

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
    " return_code INTEGER,"
    " added_at TEXT,"
    " started_at TEXT,"
    " ended_at TEXT);"
    "CREATE TABLE exec_log ("
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " text BLOB NOT NULL,"
    " logged_at TEXT NOT NULL,"
    " PRIMARY KEY (job_id, seq));";

using sqlite_support::Failure;
using sqlite_support::HasControlCharacter;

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

// --- Waiting for a locked database ------------------------------------------------------

std::atomic<uint32_t> busyTimeoutMs{JBQ_DEFAULT_BUSY_TIMEOUT_MS};

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// SQLite calls this each time it finds the database locked; count is 0 at the first
// try of each wait. With FULLMUTEX connections it runs on the thread that waits, so the
// start of the wait is kept per thread.
int BusyHandler(void* /*unused*/, int count) {
  thread_local uint64_t waitStart = 0;
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ MonotonicMs()));
  const uint64_t now = MonotonicMs();
  if (count == 0) waitStart = now;
  const uint64_t timeout = busyTimeoutMs.load(std::memory_order_relaxed);
  const uint64_t waited = now - waitStart;
  if (waited >= timeout) return 0;
  // 1, 2, 4, 8, 16, then 20 ms at most, each drawn at random below its bound.
  const uint32_t bound = count < 5 ? (1u << count) : kMaxPauseMs;
  uint64_t pauseMs = 1 + random() % (bound < kMaxPauseMs ? bound : kMaxPauseMs);
  if (pauseMs > timeout - waited) pauseMs = timeout - waited;
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  return 1;
}

// --- Validation -------------------------------------------------------------------------

bool ValidQueueName(const char* name) {
  if (name == nullptr) return false;
  size_t length = std::strlen(name);
  return length >= 1 && length <= JBQ_MAX_QUEUE_NAME && !HasControlCharacter(name);
}

// --- Opening ----------------------------------------------------------------------------

// jbq_gather_ids(id, list): an aggregate that appends each id to the std::vector<uint32_t>
// bound as `list` (a pointer of the type kJobIdsPointerType, which SQL text cannot
// forge). Ids outside what a cache item can name are passed over; the schema refuses
// them anyway. It may be used in the library's own statements only, never in the
// database's schema (views, triggers).
constexpr const char kJobIdsPointerType[] = "jbq_job_ids";

void GatherJobIdsStep(sqlite3_context* context, int, sqlite3_value** values) {
  auto* ids = static_cast<std::vector<uint32_t>*>(sqlite3_value_pointer(values[1], kJobIdsPointerType));
  if (ids == nullptr) {
    sqlite3_result_error(context, "jbq_gather_ids: no id list", -1);
    return;
  }
  const int64_t id = sqlite3_value_int64(values[0]);
  if (id < 1 || id > 0xFFFFFFFFll) return;
  try {
    ids->push_back(static_cast<uint32_t>(id));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void GatherJobIdsFinal(sqlite3_context* context) { sqlite3_result_null(context); }

// The library's own SQL functions on a new connection.
bool AddFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "jbq_gather_ids", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    nullptr, GatherJobIdsStep, GatherJobIdsFinal, nullptr) == SQLITE_OK;
}

// Opens an existing JBDB.DST read-write (reading only when write-protected), never
// creating it, set up for sharing with other processes. *db is null on failure.
uint16_t OpenDatabase(const char* path, sqlite3** db) {
  *db = nullptr;
  if (path == nullptr || *path == '\0') return JBQ_E_ARG;
  sqlite3* handle = nullptr;
  const Failure failure = sqlite_support::OpenChecked(
      path, kApplicationId, kSchemaVersion, static_cast<int>(busyTimeoutMs.load()),
      SQLITE_OPEN_FULLMUTEX, &handle);
  if (failure != Failure::kNone) return StatusOf(failure);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_handler(handle, BusyHandler, nullptr);
  const int rc = sqlite3_exec(handle, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const uint16_t status = StatusOf(handle, rc);
    sqlite3_close(handle);
    return status;
  }
  if (!AddFunctions(handle)) {
    sqlite3_close(handle);
    return JBQ_E_FAILED;
  }
  *db = handle;
  return JBQ_OK;
}

// Opens an existing JBDB.DST for reading only (sqlite_support::OpenForReading): creates
// no file and writes nothing. *db is null on failure.
uint16_t OpenDatabaseForReading(const char* path, sqlite3** db, sqlite_support::ReadView* view) {
  *db = nullptr;
  sqlite3* handle = nullptr;
  const Failure failure = sqlite_support::OpenForReading(
      path, kApplicationId, kSchemaVersion, static_cast<int>(busyTimeoutMs.load()),
      SQLITE_OPEN_FULLMUTEX, &handle, view);
  if (failure != Failure::kNone) return StatusOf(failure);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_handler(handle, BusyHandler, nullptr);
  if (!AddFunctions(handle)) {
    sqlite3_close(handle);
    return JBQ_E_FAILED;
  }
  *db = handle;
  return JBQ_OK;
}

// Reads the queue row into the state; a row that the fields cannot hold is refused.
uint16_t LoadQueue(QueueState* state) {
  Statement s(state->db, "SELECT name, retention_days FROM queue WHERE id = 1;");
  // SQLITE_ERROR at preparing: the table is not there, so this is no queue database.
  if (!s.ok()) return s.prepareCode() == SQLITE_ERROR ? JBQ_E_NOTDB : PrepareStatus(state->db, s);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return JBQ_E_NOTDB;
  if (rc != SQLITE_ROW) return StatusOf(state->db, rc);
  const char* name = s.Text(0);
  int64_t retention = s.Int(1);
  if (!ValidQueueName(name) || retention < 0 || retention > 0xFFFF) return JBQ_E_NOTDB;
  std::memcpy(state->queueName, name, std::strlen(name) + 1);
  state->cacheRetention = static_cast<uint16_t>(retention);
  return JBQ_OK;
}

// Prepares the statement JBQFindJob runs; JBQ_E_NOTDB when there is no jobs table.
uint16_t PrepareFindJob(sqlite3* db, sqlite3_stmt** findJob) {
  *findJob = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM jobs WHERE id = ?1;", -1, findJob, nullptr);
  if (rc == SQLITE_OK) return JBQ_OK;
  *findJob = nullptr;
  return rc == SQLITE_ERROR ? JBQ_E_NOTDB : StatusOf(db, rc);
}

void Disconnect(QueueState* state) {
  sqlite3_finalize(state->findJob);
  sqlite3_close(state->db);
  state->findJob = nullptr;
  state->db = nullptr;
}

void FreeState(QueueState* state) {
  Disconnect(state);
  pg::Close(state->pg);
  state->pg = nullptr;
  delete state->reader;
  state->reader = nullptr;
  state->magic = 0;
  delete state;
}

// Mode 1: the connection, the queue row and the lookup statement.
uint16_t OpenReadWrite(const char* path, QueueState* state) {
  uint16_t status = OpenDatabase(path, &state->db);
  if (status == JBQ_OK) status = LoadQueue(state);
  if (status == JBQ_OK) status = PrepareFindJob(state->db, &state->findJob);
  return status;
}

// A connection for reading, with its lookup statement, put in place of the state's
// (which stays when the new one cannot be made).
uint16_t ConnectForReading(QueueState* state) {
  sqlite3* db = nullptr;
  sqlite_support::ReadView view;
  uint16_t status = OpenDatabaseForReading(state->reader->path.c_str(), &db, &view);
  if (status != JBQ_OK) return status;
  sqlite3_stmt* findJob = nullptr;
  status = PrepareFindJob(db, &findJob);
  if (status != JBQ_OK) {
    sqlite3_close(db);
    return status;
  }
  Disconnect(state);
  state->db = db;
  state->findJob = findJob;
  state->reader->view = view;
  return JBQ_OK;
}

// Mode 2: as mode 1, on a connection for reading; the queue row read again when the
// files changed while it was read.
uint16_t OpenReadOnly(const char* path, QueueState* state) {
  try {
    state->reader = new JBQReader;
    state->reader->path = path;
  } catch (const std::bad_alloc&) {
    return JBQ_E_FAILED;
  }
  for (int attempt = 0; attempt < sqlite_support::kReadTries; ++attempt) {
    const uint16_t status = ConnectForReading(state);
    if (status != JBQ_OK) return status;
    const uint16_t loaded = LoadQueue(state);
    if (!state->reader->view.Stale()) return loaded;
    Disconnect(state);
  }
  return JBQ_E_BUSY;
}

// A failure of a read, as against an answer (a job that is not there is an answer).
bool ReadFailed(uint16_t status) { return status != JBQ_OK && status != JBQ_E_NOJOB; }

// Runs read() on a handle opened for reading only so that what it read comes from one
// state of the database: on a fresh connection when the files changed since the last
// one was made, and again when they changed while it read (see jbq.h). read() starts
// afresh each time (it clears what an earlier try gathered) and uses state->db.
template <class Read>
uint16_t ReadOnce(QueueState* state, Read&& read) {
  JBQReader* reader = state->reader;
  std::lock_guard<std::mutex> lock(reader->mutex);
  return sqlite_support::ReadRepeated(
      reader->view, JBQ_OK, JBQ_E_BUSY,
      [&] { return reader->view.Stale() ? ConnectForReading(state) : JBQ_OK; }, read, ReadFailed);
}

// Jobs and log entries gathered by a read, handed to the caller's visitor afterwards.
// A row that cannot be kept (no memory) stops the read and fails it.
struct JobRows {
  // A text that may be missing (null).
  struct Text {
    bool present = false;
    std::string value;
    explicit Text(const char* text) : present(text != nullptr), value(text != nullptr ? text : "") {}
    const char* get() const { return present ? value.c_str() : nullptr; }
  };
  struct Row {
    JBQJobInfo info;
    std::string server, command;
    Text addedAt, startedAt, endedAt, claimedAt, agentHost;
  };
  std::vector<Row> rows;
  bool failed = false;

  void Clear() {
    rows.clear();
    failed = false;
  }
  static int Keep(const JBQJobInfo* job, void* context) {
    auto* self = static_cast<JobRows*>(context);
    try {
      self->rows.push_back({*job, job->server, job->command, Text(job->addedAt), Text(job->startedAt),
                            Text(job->endedAt), Text(job->claimedAt), Text(job->agentHost)});
    } catch (const std::bad_alloc&) {
      self->failed = true;
      return 1;
    }
    return 0;
  }
  void Deliver(JBQJobVisitor visitor, void* context) {
    for (Row& row : rows) {
      row.info.server = row.server.c_str();
      row.info.command = row.command.c_str();
      row.info.addedAt = row.addedAt.get();
      row.info.startedAt = row.startedAt.get();
      row.info.endedAt = row.endedAt.get();
      row.info.claimedAt = row.claimedAt.get();
      row.info.agentHost = row.agentHost.get();
      if (visitor(&row.info, context) != 0) return;
    }
  }
};

struct LogRows {
  struct Row {
    JBQLogEntry entry;
    std::string text, loggedAt;
  };
  std::vector<Row> rows;
  bool failed = false;

  void Clear() {
    rows.clear();
    failed = false;
  }
  static int Keep(const JBQLogEntry* entry, void* context) {
    auto* self = static_cast<LogRows*>(context);
    try {
      self->rows.push_back(
          {*entry, std::string(reinterpret_cast<const char*>(entry->text), entry->textLength),
           entry->loggedAt});
    } catch (const std::bad_alloc&) {
      self->failed = true;
      return 1;
    }
    return 0;
  }
  void Deliver(JBQLogVisitor visitor, void* context) {
    for (Row& row : rows) {
      row.entry.text = reinterpret_cast<const unsigned char*>(row.text.data());
      row.entry.loggedAt = row.loggedAt.c_str();
      if (visitor(&row.entry, context) != 0) return;
    }
  }
};

// --- Jobs -------------------------------------------------------------------------------

// Runs an UPDATE of one job with one bound integer besides the id; JBQ_E_NOJOB when it
// changed no row.
uint16_t UpdateJob(JBQHANDLE handle, const char* sql, uint32_t jobId, int64_t value) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (state->pg != nullptr)
    return std::strstr(sql, "SET state") != nullptr
               ? pg::SetJobState(state->pg, jobId, static_cast<uint16_t>(value))
               : pg::SetJobReturnCode(state->pg, jobId, static_cast<uint32_t>(value));
  Statement s(state->db, sql);
  if (!s.ok()) return PrepareStatus(state->db, s);
  if (!s.BindInt(1, jobId) || !s.BindInt(2, value)) return JBQ_E_FAILED;
  const uint16_t status = StepDone(state->db, s);
  if (status != JBQ_OK) return status;
  return sqlite3_changes(state->db) == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

// A text column, null when the row holds none.
const char* TextOrNull(const Statement& s, int column) { return s.IsNull(column) ? nullptr : s.Text(column); }

void FillJob(const Statement& s, JBQJobInfo* job) {
  job->id = static_cast<uint32_t>(s.Int(0));
  job->server = s.Text(1);
  job->command = s.Text(2);
  job->state = static_cast<uint16_t>(s.Int(3));
  job->hasReturnCode = s.IsNull(4) ? 0 : 1;
  job->returnCode = s.IsNull(4) ? 0 : static_cast<uint32_t>(s.Int(4));
  job->addedAt = TextOrNull(s, 5);
  job->startedAt = TextOrNull(s, 6);
  job->endedAt = TextOrNull(s, 7);
  job->claimedAt = TextOrNull(s, 8);
  job->agentHost = TextOrNull(s, 9);
  const int64_t pid = s.IsNull(10) ? 0 : s.Int(10);
  job->agentPid = pid > 0 && pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
}

// The query of jobs with their history, for a database of any age: the history columns
// and the claims table are read where they are there, else read as NULL.
std::string JobQuery(sqlite3* db, const char* rest) {
  std::string sql = "SELECT j.id, j.server, j.command, j.state, j.return_code, ";
  sql += HasColumn(db, "jobs", "ended_at") ? "j.added_at, j.started_at, j.ended_at, " : "NULL, NULL, NULL, ";
  sql += HasColumn(db, "claims", "job_id")
             ? "c.claimed_at, c.host, c.pid FROM jobs j LEFT JOIN claims c ON c.job_id = j.id "
             : "NULL, NULL, NULL FROM jobs j ";
  return sql + rest;
}

uint16_t VisitJobs(sqlite3* db, Statement& s, JBQJobVisitor visitor, void* context, bool* any) {
  *any = false;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
    *any = true;
    JBQJobInfo job{};
    FillJob(s, &job);
    if (visitor(&job, context) != 0) return JBQ_OK;
  }
}

uint16_t AppendLog(sqlite3* db, uint32_t jobId, uint32_t kind, const char* text) {
  return InWriteTransaction(db, [&] {
    uint16_t status = CheckJobExists(db, jobId);
    if (status == JBQ_OK) status = AppendLogEntry(db, jobId, kind, text, std::strlen(text));
    return status;
  });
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

// --- The job of the calling process -----------------------------------------------------

// The one connection of the process to the database of its job, kept from the first
// call on; the mutex makes every call one whole transaction, whatever the threads.
// Closed when the process ends or the library is unloaded.
struct JobConnection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::string path;
  ~JobConnection() { sqlite3_close(db); }
};

JobConnection& TheJobConnection() {
  static JobConnection connection;
  return connection;
}

// Runs write(db, jobId) for the job named by the environment, on the process's one
// connection. A connection that failed for another reason than its arguments is opened
// again at the next call (the file may have been replaced or repaired meanwhile).
// A locator in place of the file hands the job to serverWrite(path, jobId), which keeps
// the process's connection to that store.
template <class Write, class ServerWrite>
uint16_t ForCurrentJob(uint32_t* jobId, Write&& write, ServerWrite&& serverWrite) {
  char path[kMaxPath];
  uint16_t status = JBQCurrentJob(jobId, path, sizeof path);
  if (status != JBQ_OK) return status;
  if (pg::IsLocator(path)) return serverWrite(path, *jobId);
  JobConnection& connection = TheJobConnection();
  std::lock_guard<std::mutex> lock(connection.mutex);
  if (connection.db == nullptr || connection.path != path) {
    sqlite3_close(connection.db);
    connection.db = nullptr;
    connection.path.clear();
    status = OpenDatabase(path, &connection.db);
    if (status != JBQ_OK) return status;
    connection.path = path;
  }
  status = write(connection.db, *jobId);
  if (status != JBQ_OK && status != JBQ_E_NOJOB && status != JBQ_E_ARG) {
    sqlite3_close(connection.db);
    connection.db = nullptr;
    connection.path.clear();
  }
  return status;
}

// JBQLookupJob on the state's connection.
uint16_t LookupOn(QueueState* state, uint32_t jobId, uint32_t* found) {
  *found = 0;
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
      status = StatusOf(state->db, rc);
    }
  }
  sqlite3_reset(findJob);
  sqlite3_mutex_leave(mutex);
  return status;
}

uint16_t GetJobOn(sqlite3* db, uint32_t jobId, JBQJobVisitor visitor, void* context) {
  const std::string sql = JobQuery(db, "WHERE j.id = ?1;");
  Statement s(db, sql.c_str());
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId)) return JBQ_E_FAILED;
  bool any = false;
  uint16_t status = VisitJobs(db, s, visitor, context, &any);
  return status == JBQ_OK && !any ? JBQ_E_NOJOB : status;
}

uint16_t ListJobsOn(sqlite3* db, const char* server, JBQJobVisitor visitor, void* context) {
  const std::string sql = JobQuery(db, "WHERE ?1 IS NULL OR j.server = ?1 COLLATE NOCASE ORDER BY j.id;");
  Statement s(db, sql.c_str());
  if (!s.ok()) return PrepareStatus(db, s);
  if (server != nullptr && !s.BindText(1, server)) return JBQ_E_FAILED;
  bool any = false;
  return VisitJobs(db, s, visitor, context, &any);
}

uint16_t ReadLogOn(sqlite3* db, uint32_t jobId, JBQLogVisitor visitor, void* context) {
  uint16_t status = CheckJobExists(db, jobId);
  if (status != JBQ_OK) return status;
  Statement s(db,
              "SELECT seq, kind, text, logged_at FROM exec_log WHERE job_id = ?1 "
              "ORDER BY seq;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId)) return JBQ_E_FAILED;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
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

// --- The kept output of a job ----------------------------------------------------------

// True when the database has the table of kept output (a database made before it has
// none until a job's output is first saved).
uint16_t HasOutputTable(sqlite3* db, bool* has) {
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'job_output';");
  if (!s.ok()) return PrepareStatus(db, s);
  const int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return StatusOf(db, rc);
  *has = rc == SQLITE_ROW;
  return JBQ_OK;
}

uint16_t ReadOutputOn(sqlite3* db, uint32_t jobId, JBQOutputVisitor visitor, void* context) {
  uint16_t status = CheckJobExists(db, jobId);
  if (status != JBQ_OK) return status;
  bool has = false;
  status = HasOutputTable(db, &has);
  if (status != JBQ_OK || !has) return status;
  Statement s(db, "SELECT stream, data, written FROM job_output WHERE job_id = ?1 ORDER BY stream;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId)) return JBQ_E_FAILED;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
    JBQJobOutput output{};
    output.jobId = jobId;
    output.stream = static_cast<uint16_t>(s.Int(0));
    output.data = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 1));
    output.length = static_cast<size_t>(sqlite3_column_bytes(s.get(), 1));
    if (output.data == nullptr) output.data = reinterpret_cast<const unsigned char*>("");
    output.written = static_cast<uint64_t>(s.Int(2));
    if (visitor(&output, context) != 0) return JBQ_OK;
  }
}

struct OutputRows {
  struct Row {
    JBQJobOutput output;
    std::string data;
  };
  std::vector<Row> rows;
  bool failed = false;

  void Clear() {
    rows.clear();
    failed = false;
  }
  static int Keep(const JBQJobOutput* output, void* context) {
    auto* self = static_cast<OutputRows*>(context);
    try {
      self->rows.push_back({*output, std::string(reinterpret_cast<const char*>(output->data), output->length)});
    } catch (const std::bad_alloc&) {
      self->failed = true;
      return 1;
    }
    return 0;
  }
  void Deliver(JBQOutputVisitor visitor, void* context) {
    for (Row& row : rows) {
      row.output.data = reinterpret_cast<const unsigned char*>(row.data.data());
      if (visitor(&row.output, context) != 0) return;
    }
  }
};

// --- What a prune relies on: the present job ids, the check of the job table -----------

// Reads every job id through the table's own b-tree, never through an index, so that the
// set answers from the same b-tree as the lookups by id. A read that fails leaves the
// ids gathered so far; the caller drops them.
// How many ids the jobs' ids span (the largest less the smallest, plus one; 0 for no
// job): two lookups at the ends of the table's b-tree, an upper bound of the count.
uint16_t JobIdSpanOn(sqlite3* db, uint64_t* span) {
  *span = 0;
  // Each bound in a query of its own: SQLite reads a lone min() or max() of the key from
  // one end of the table, but scans every row for the two together.
  Statement s(db, "SELECT (SELECT min(id) FROM jobs), (SELECT max(id) FROM jobs);");
  if (!s.ok()) return PrepareStatus(db, s);
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return StatusOf(db, rc);
  if (!s.IsNull(0) && !s.IsNull(1) && s.Int(1) >= s.Int(0))
    *span = uint64_t(s.Int(1) - s.Int(0)) + 1;
  return JBQ_OK;
}

// The ids of the job table, read from the table itself (never an index): gathered by the
// aggregate jbq_gather_ids into the vector bound as ?1, so that the read of 100,000 ids
// is one step of the statement rather than one per job.
uint16_t ReadJobIdsOn(sqlite3* db, std::vector<uint32_t>* ids) {
  ids->clear();
  Statement s(db, "SELECT jbq_gather_ids(id, ?1) FROM jobs NOT INDEXED;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (sqlite3_bind_pointer(s.get(), 1, ids, kJobIdsPointerType, nullptr) != SQLITE_OK) return JBQ_E_FAILED;
  int rc = s.Step();
  if (rc == SQLITE_ROW) rc = s.Step();
  if (rc != SQLITE_DONE) {
    ids->clear();
    return StatusOf(db, rc);
  }
  return JBQ_OK;
}

// Appends one line of the check's report to the finding: lines joined with "; ", the
// first three kept and the rest counted.
struct Finding {
  std::string text;
  unsigned lines = 0;
  void Add(const char* line, size_t length) {
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\n')) --length;
    if (length == 0) return;
    if (++lines > 3) return;
    if (!text.empty()) text += "; ";
    text.append(line, length);
  }
  // One row of the report, which may hold several lines; SQLite's heading of the
  // database ("*** in database main ***") says nothing here.
  void AddRow(const char* row) {
    for (const char* p = row; *p != '\0';) {
      const char* end = std::strchr(p, '\n');
      const size_t length = end != nullptr ? size_t(end - p) : std::strlen(p);
      if (!(length >= 3 && std::strncmp(p, "***", 3) == 0)) Add(p, length);
      p += length;
      if (*p == '\n') ++p;
    }
  }
  std::string Whole() const {
    if (lines <= 3) return text;
    return text + " (and " + std::to_string(lines - 3) + " more)";
  }
};

// PRAGMA quick_check(jobs) and what it reported. A check that cannot even start because
// of damage (a damaged schema page) is a finding too.
uint16_t QuickCheckJobTable(sqlite3* db, std::string* finding) {
  Statement s(db, "PRAGMA quick_check(jobs);");
  if (!s.ok()) {
    const int rc = s.prepareCode();
    if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB) {
      *finding = sqlite3_errmsg(db);
      return JBQ_E_DAMAGED;
    }
    return PrepareStatus(db, s);
  }
  Finding report;
  bool sound = false;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if ((rc & 0xFF) != SQLITE_CORRUPT) return StatusOf(db, rc);
      const std::string message = sqlite3_errmsg(db);
      report.Add(message.data(), message.size());
      break;
    }
    const char* row = s.Text(0);
    if (report.lines == 0 && std::strcmp(row, "ok") == 0) {
      sound = true;
      continue;
    }
    sound = false;
    report.AddRow(row);
  }
  if (sound && report.lines == 0) return JBQ_OK;
  *finding = report.lines != 0 ? report.Whole() : std::string("the check reported nothing");
  return JBQ_E_DAMAGED;
}

// The check of the job table on the connection (see jbq.h for what it covers).
uint16_t CheckJobTableOn(sqlite3* db, std::string* finding) {
  finding->clear();
  // The CHECK constraints (the ranges of id and state) are left out of the check, which
  // saves a sixth of its time: a value out of its range does not change which row a
  // lookup finds. The connection enforces them again before this returns; should that
  // fail, the check fails too, and the caller deletes nothing on it.
  struct ValueChecksLeftOut {
    sqlite3* db;
    bool left = sqlite3_exec(db, "PRAGMA ignore_check_constraints = 1;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // True once the constraints hold again (tried again at the end of the scope).
    bool Restore() {
      if (left)
        left = sqlite3_exec(db, "PRAGMA ignore_check_constraints = 0;", nullptr, nullptr, nullptr) != SQLITE_OK;
      return !left;
    }
    ~ValueChecksLeftOut() { Restore(); }
  } valueChecks{db};
  const uint16_t status = QuickCheckJobTable(db, finding);
  return valueChecks.Restore() ? status : JBQ_E_FAILED;
}


}  // namespace
}  // namespace jbq

// The ids of the present jobs, as JBQReadJobIds read them: a bitmap over the range they
// span where they lie close together (as never-reused ids do), else a sorted array.
struct JBQJobIds {
  uint32_t first = 0;                // the smallest id (bitmap: bit 0)
  std::vector<uint64_t> bits;        // bitmap form, or empty
  std::vector<uint32_t> sorted;      // array form, or empty
  size_t count = 0;
};

namespace jbq {
namespace {

// A lookup by id costs about as much as reading 30 ids in the set's one pass (3.5 us
// against 0.12 us per id, measured at 100,000 jobs): past 32 ids per id asked about,
// the lookups alone are cheaper.
constexpr uint64_t kJobIdsPerLookup = 32;

// A bitmap costs one bit per id of the range; it is taken while the range is at
// most 64 times the count (no more than twice the array's four bytes per id).
void MakeJobIds(std::vector<uint32_t>& ids, JBQJobIds* set) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  set->count = ids.size();
  if (ids.empty()) return;
  const uint64_t span = uint64_t(ids.back()) - ids.front() + 1;
  if (span <= 64 * uint64_t(ids.size())) {
    set->first = ids.front();
    set->bits.assign(size_t((span + 63) / 64), 0);
    for (uint32_t id : ids) {
      const uint64_t at = uint64_t(id) - set->first;
      set->bits[size_t(at / 64)] |= uint64_t(1) << (at % 64);
    }
  } else {
    set->sorted.swap(ids);
  }
}

}  // namespace

// --- Shared by the library's files ------------------------------------------------------

QueueState* FindLive(JBQHANDLE handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(liveMutex);
  for (QueueState* s = liveHead; s != nullptr; s = s->nextLive)
    if (reinterpret_cast<JBQHANDLE>(s) == handle && s->magic == JBQ_STATE_MAGIC) return s;
  return nullptr;
}

bool ValidOutputs(const JBQJobOutput* outputs, size_t count) {
  if ((outputs == nullptr && count != 0) || count > 2) return false;
  for (size_t i = 0; i < count; ++i) {
    const JBQJobOutput& o = outputs[i];
    if ((o.stream != JBQ_STREAM_OUTPUT && o.stream != JBQ_STREAM_ERROR) || o.length > JBQ_OUTPUT_KEPT ||
        o.length > o.written || (o.data == nullptr && o.length != 0))
      return false;
  }
  return count != 2 || outputs[0].stream != outputs[1].stream;
}

uint16_t SaveOutputUnderClaim(sqlite3* db, uint32_t jobId, const char* token, const JBQJobOutput* outputs,
                              size_t count) {
  {
    Statement claimed(db,
                      "SELECT 1 FROM jobs WHERE id = ?1 AND state = 1 AND EXISTS "
                      "(SELECT 1 FROM claims WHERE job_id = ?1 AND token = ?2);");
    if (!claimed.ok()) return PrepareStatus(db, claimed);
    if (!claimed.BindInt(1, jobId) || !claimed.BindText(2, token)) return JBQ_E_FAILED;
    const int rc = claimed.Step();
    if (rc == SQLITE_DONE) {
      const uint16_t exists = CheckJobExists(db, jobId);
      return exists == JBQ_OK ? JBQ_E_CLAIM : exists;
    }
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
  }
  if (count == 0) return JBQ_OK;
  const int rc = sqlite3_exec(db, kOutputSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return StatusOf(db, rc);
  for (size_t i = 0; i < count; ++i) {
    const JBQJobOutput& o = outputs[i];
    Statement put(db, "INSERT OR REPLACE INTO job_output (job_id, stream, data, written) VALUES (?1, ?2, ?3, ?4);");
    if (!put.ok()) return PrepareStatus(db, put);
    if (!put.BindInt(1, jobId) || !put.BindInt(2, o.stream) ||
        !put.BindBlob(3, o.length != 0 ? static_cast<const void*>(o.data) : "", o.length) ||
        !put.BindInt(4, static_cast<int64_t>(o.written)))
      return JBQ_E_FAILED;
    const uint16_t status = StepDone(db, put);
    if (status != JBQ_OK) return status;
  }
  return JBQ_OK;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  const std::string sql = std::string("SELECT ") + column + " FROM " + table + " LIMIT 0;";
  Statement probe(db, sql.c_str());
  return probe.ok();
}

uint16_t EnsureHistoryColumns(sqlite3* db) {
  if (HasColumn(db, "jobs", "ended_at")) return JBQ_OK;
  const int rc = sqlite3_exec(db,
                              "ALTER TABLE jobs ADD COLUMN added_at TEXT;"
                              "ALTER TABLE jobs ADD COLUMN started_at TEXT;"
                              "ALTER TABLE jobs ADD COLUMN ended_at TEXT;",
                              nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? JBQ_OK : StatusOf(db, rc);
}

// A full disk reaches SQLite as either: a write cut short (SQLITE_FULL) or refused (an
// I/O error, often without the system's reason), so the two are one status. A damaged
// database is no status of its own to the queue's callers.
constexpr sqlite_support::StatusWords kStatusWords = {
    .none = JBQ_OK, .noFile = JBQ_E_NOFILE, .exists = JBQ_E_EXISTS, .foreign = JBQ_E_NOTDB,
    .damaged = JBQ_E_FAILED, .access = JBQ_E_ACCESS, .busy = JBQ_E_BUSY, .full = JBQ_E_IO,
    .io = JBQ_E_IO, .failed = JBQ_E_FAILED};

uint16_t StatusOf(Failure failure) { return sqlite_support::StatusFor(kStatusWords, failure); }

uint16_t StatusOf(sqlite3* db, int rc) {
  const uint16_t status = StatusOf(sqlite_support::ClassifyError(db, rc));
  return status == JBQ_OK ? JBQ_E_FAILED : status;  // called for failures only
}

uint16_t StepDone(sqlite3* db, Statement& s) {
  const int rc = s.Step();
  return rc == SQLITE_DONE ? JBQ_OK : StatusOf(db, rc);
}

uint16_t CheckJobExists(sqlite3* db, uint32_t jobId) {
  Statement s(db, "SELECT 1 FROM jobs WHERE id = ?1;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId)) return JBQ_E_FAILED;
  const int rc = s.Step();
  return rc == SQLITE_ROW ? JBQ_OK : rc == SQLITE_DONE ? JBQ_E_NOJOB : StatusOf(db, rc);
}

uint16_t AppendLogEntry(sqlite3* db, uint32_t jobId, uint32_t kind, const void* text,
                        size_t length) {
  Statement s(db,
              "INSERT INTO exec_log (job_id, seq, kind, text, logged_at) "
              "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, "
              "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM exec_log WHERE job_id = ?1;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId) || !s.BindInt(2, kind) || !s.BindBlob(3, length ? text : "", length))
    return JBQ_E_FAILED;
  return StepDone(db, s);
}

bool ValidServer(const char* server) {
  if (server == nullptr) return false;
  size_t length = std::strlen(server);
  return length >= 1 && length <= JBQ_MAX_SERVER_NAME && !HasControlCharacter(server) &&
         std::strchr(server, '"') == nullptr;
}

}  // namespace jbq

using namespace jbq;

// --- The contract -----------------------------------------------------------------------

uint16_t JBQOpenQueueEx(const char* databasePath, JBQHANDLE* handle, uint16_t mode) {
  if (handle == nullptr) return JBQ_E_ARG;
  *handle = 0;
  if (mode != JBQ_OPEN_MODE && mode != JBQ_OPEN_MODE_READ) return JBQ_E_ARG;
  if (databasePath == nullptr || *databasePath == '\0') return JBQ_E_ARG;
  QueueState* state = new (std::nothrow) QueueState{};
  if (state == nullptr) return JBQ_E_FAILED;
  state->mode = mode;
  const uint16_t status = pg::IsLocator(databasePath)   ? pg::Open(databasePath, mode, state)
                          : mode == JBQ_OPEN_MODE_READ ? OpenReadOnly(databasePath, state)
                                                       : OpenReadWrite(databasePath, state);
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
  if (state->pg != nullptr) return pg::Lookup(state->pg, jobId, found);
  if (state->reader != nullptr)
    return ReadOnce(state, [&] { return LookupOn(state, jobId, found); });
  return LookupOn(state, jobId, found);
}

uint32_t JBQFindJob(JBQHANDLE handle, uint32_t jobId, uint32_t /*reserved*/) {
  uint32_t found = 0;
  return JBQLookupJob(handle, jobId, &found) == JBQ_OK ? found : 0;
}

QueueState* JBQStateFromHandle(JBQHANDLE handle) { return FindLive(handle); }

uint16_t DIST_STDCALL JBQSetExecuteReturnCode(uint32_t code) {
  uint32_t jobId = 0;
  const uint16_t status = ForCurrentJob(&jobId, [code](sqlite3* db, uint32_t id) {
    Statement s(db, "UPDATE jobs SET return_code = ?2 WHERE id = ?1;");
    if (!s.ok()) return PrepareStatus(db, s);
    if (!s.BindInt(1, id) || !s.BindInt(2, code)) return JBQ_E_FAILED;
    const uint16_t result = StepDone(db, s);
    if (result != JBQ_OK) return result;
    return sqlite3_changes(db) == 1 ? JBQ_OK : JBQ_E_NOJOB;
  }, [code](const char* path, uint32_t id) { return pg::SetCurrentJobReturnCode(path, id, code); });
  if (status != JBQ_OK) {
    // The bridge drops the result: standard error is the job program's only witness.
    if (jobId != 0)
      std::fprintf(stderr, "JBQ32: return code %u of job %u not stored: %s\n", code, jobId,
                   JBQStatusText(status));
    else
      std::fprintf(stderr, "JBQ32: return code %u not stored: %s\n", code, JBQStatusText(status));
  }
  return status;
}

const char* JBQStatusText(uint16_t status) {
  switch (status) {
    case JBQ_OK: return "success";
    case JBQ_E_NOFILE: return "the database file or its directory does not exist";
    case JBQ_E_NOTDB: return "not a distribution database";
    case JBQ_E_NOJOB: return "no such job";
    case JBQ_E_ARG: return "invalid argument";
    case JBQ_E_NOENV: return "the environment names no job (TELVARO_JOB_ID, TELVARO_JOB_DB)";
    case JBQ_E_EXISTS: return "the file already exists";
    case JBQ_E_HANDLE: return "no open queue";
    case JBQ_E_ACCESS: return "permission denied";
    case JBQ_E_BUSY: return "the database is locked by another program";
    case JBQ_E_IO: return "a read or write failed (disk full, file size limit or I/O error)";
    case JBQ_E_CLAIM: return "the job is not running under this agent's claim";
    case JBQ_E_DAMAGED: return "the job table of the database is damaged";
    case JBQ_E_LOCATOR:
      return "the store locator JBDB.DST cannot be used (another format, no connection string, a "
             "connection string libpq refuses, or a password in it)";
    case JBQ_E_FAILED: return "the database failed (damaged, or an unexpected SQLite error)";
    default: return "unknown status";
  }
}

uint32_t jbq::BusyTimeoutMs() { return busyTimeoutMs.load(std::memory_order_relaxed); }

void JBQSetBusyTimeout(uint32_t milliseconds) {
  busyTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

// --- What the prune of a job cache relies on -------------------------------------------

uint16_t JBQReadJobIds(JBQHANDLE handle, uint32_t asks, JBQJobIds** ids) {
  if (ids == nullptr) return JBQ_E_ARG;
  *ids = nullptr;
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  std::vector<uint32_t> read;
  bool worthIt = true;
  auto readIds = [&]() -> uint16_t {
    if (state->pg != nullptr) {
      uint32_t* got = nullptr;
      size_t count = 0;
      const uint16_t result = pg::ReadJobIds(state->pg, asks, &worthIt, &got, &count);
      try {
        if (result == JBQ_OK && got != nullptr) read.assign(got, got + count);
      } catch (const std::bad_alloc&) {
        delete[] got;
        return JBQ_E_FAILED;
      }
      delete[] got;
      return result;
    }
    if (asks != 0) {
      uint64_t span = 0;
      const uint16_t spanned = JobIdSpanOn(state->db, &span);
      if (spanned != JBQ_OK) return spanned;
      worthIt = span <= kJobIdsPerLookup * uint64_t(asks);
      if (!worthIt) return JBQ_OK;
    }
    return ReadJobIdsOn(state->db, &read);
  };
  const uint16_t status = state->reader != nullptr ? ReadOnce(state, readIds) : readIds();
  if (status != JBQ_OK || !worthIt) return status;
  JBQJobIds* set = new (std::nothrow) JBQJobIds;
  if (set == nullptr) return JBQ_E_FAILED;
  try {
    MakeJobIds(read, set);
  } catch (const std::bad_alloc&) {
    delete set;
    return JBQ_E_FAILED;
  }
  *ids = set;
  return JBQ_OK;
}

int JBQHasJobId(const JBQJobIds* ids, uint32_t jobId) {
  if (ids == nullptr || ids->count == 0) return 0;
  if (!ids->bits.empty()) {
    if (jobId < ids->first) return 0;
    const uint64_t at = uint64_t(jobId) - ids->first;
    if (at / 64 >= ids->bits.size()) return 0;
    return (ids->bits[size_t(at / 64)] >> (at % 64)) & 1 ? 1 : 0;
  }
  return std::binary_search(ids->sorted.begin(), ids->sorted.end(), jobId) ? 1 : 0;
}

size_t JBQJobIdCount(const JBQJobIds* ids) { return ids != nullptr ? ids->count : 0; }

void JBQFreeJobIds(JBQJobIds* ids) { delete ids; }

uint16_t JBQCheckJobTable(JBQHANDLE handle, char* finding, size_t findingSize) {
  if (finding != nullptr && findingSize != 0) finding[0] = '\0';
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  std::string said;
  uint16_t status = JBQ_OK;
  try {
    status = state->pg != nullptr       ? pg::CheckJobTable(state->pg)
             : state->reader != nullptr ? ReadOnce(state, [&] { return CheckJobTableOn(state->db, &said); })
                 : CheckJobTableOn(state->db, &said);
  } catch (const std::bad_alloc&) {
    return JBQ_E_FAILED;
  }
  if (status == JBQ_E_DAMAGED && finding != nullptr && findingSize != 0) {
    // Cut to fit; the report is SQLite's ASCII text.
    const size_t length = std::min(said.size(), findingSize - 1);
    std::memcpy(finding, said.data(), length);
    finding[length] = '\0';
  }
  return status;
}

// --- Setting up and maintaining ---------------------------------------------------------

uint16_t JBQCreateDatabase(const char* databasePath, const char* queueName,
                           uint32_t retentionDays) {
  if (databasePath == nullptr || *databasePath == '\0' || !ValidQueueName(queueName) ||
      retentionDays > 0xFFFF)
    return JBQ_E_ARG;
  const std::string schema = std::string(kSchema) + kClaimsSchema + kOutputSchema + kJobIndexes;
  sqlite3* db = nullptr;
  Failure failure = sqlite_support::BeginCreateChecked(
      databasePath, schema.c_str(), static_cast<int>(busyTimeoutMs.load()), &db);
  if (failure != Failure::kNone) return StatusOf(failure);
  bool ok;
  {
    Statement s(db, "INSERT INTO queue (id, name, retention_days) VALUES (1, ?1, ?2);");
    ok = s.ok() && s.BindText(1, queueName) && s.BindInt(2, retentionDays) &&
         s.Step() == SQLITE_DONE;
    if (!ok) failure = sqlite_support::ClassifyError(db, sqlite3_errcode(db));
  }  // finalized before the commit
  const Failure finish = sqlite_support::FinishCreateChecked(databasePath, db, kSetHeader, ok);
  if (!ok) return failure == Failure::kNone ? JBQ_E_FAILED : StatusOf(failure);
  return StatusOf(finish);
}

uint16_t JBQCreateStoreDatabase(const char* locatorPath, const char* connection, const char* queueName,
                                uint32_t retentionDays, uint32_t flags) {
  if (locatorPath == nullptr || *locatorPath == '\0' || !ValidQueueName(queueName) || retentionDays > 0xFFFF ||
      (flags & ~JBQ_CREATE_ATTACH) != 0)
    return JBQ_E_ARG;
  return pg::Create(locatorPath, connection, queueName, retentionDays, flags);
}

int JBQIsValidServerName(const char* server) { return ValidServer(server) ? 1 : 0; }

int JBQIsValidQueueName(const char* name) { return ValidQueueName(name) ? 1 : 0; }

// A command is one line of a command line: a control character would forge a row of
// every listing, or reach an operator's terminal as an escape sequence.
int JBQIsValidJobCommand(const char* command) {
  if (command == nullptr) return 0;
  bool blank = true;
  for (const char* p = command; *p != '\0'; ++p)
    if (*p != ' ') blank = false;
  return !blank && !HasControlCharacter(command) ? 1 : 0;
}

uint16_t JBQAddJob(JBQHANDLE handle, const char* server, const char* command,
                   uint32_t* jobId) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidServer(server) || !JBQIsValidJobCommand(command) || jobId == nullptr) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::AddJob(state->pg, server, command, jobId);
  sqlite3* db = state->db;
  uint32_t added = 0;
  const uint16_t status = InWriteTransaction(db, [&]() -> uint16_t {
    const uint16_t ensured = EnsureHistoryColumns(db);
    if (ensured != JBQ_OK) return ensured;
    Statement s(db,
                "INSERT INTO jobs (server, command, state, added_at) "
                "VALUES (?1, ?2, 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) RETURNING id;");
    if (!s.ok()) return PrepareStatus(db, s);
    if (!s.BindText(1, server) || !s.BindText(2, command)) return JBQ_E_FAILED;
    int rc = s.Step();
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
    added = static_cast<uint32_t>(s.Int(0));
    return StepDone(db, s);
  });
  if (status == JBQ_OK) *jobId = added;
  return status;
}

uint16_t JBQRemoveJob(JBQHANDLE handle, uint32_t jobId) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (state->pg != nullptr) return pg::RemoveJob(state->pg, jobId);
  Statement s(state->db, "DELETE FROM jobs WHERE id = ?1;");
  if (!s.ok()) return PrepareStatus(state->db, s);
  if (!s.BindInt(1, jobId)) return JBQ_E_FAILED;
  const uint16_t status = StepDone(state->db, s);
  if (status != JBQ_OK) return status;
  return sqlite3_changes(state->db) == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

uint16_t JBQPurgeJobs(JBQHANDLE handle, const char* endedBefore, uint32_t states, uint32_t* count) {
  if (count != nullptr) *count = 0;
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  constexpr uint32_t kEnded = (1u << JBQ_STATE_DONE) | (1u << JBQ_STATE_FAILED);
  if (endedBefore == nullptr || *endedBefore == '\0' || states == 0 || (states & ~kEnded) != 0) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::PurgeJobs(state->pg, endedBefore, states, count);
  sqlite3* db = state->db;
  uint32_t purged = 0;
  const uint16_t status = InWriteTransaction(db, [&]() -> uint16_t {
    const uint16_t ensured = EnsureHistoryColumns(db);
    if (ensured != JBQ_OK) return ensured;
    // Only ended jobs whose end is known; the log, the claim and the kept output go
    // with each row (ON DELETE CASCADE).
    Statement s(db,
                "DELETE FROM jobs WHERE ended_at IS NOT NULL AND ended_at < ?1 AND "
                "((?2 & 4) != 0 AND state = 2 OR (?2 & 8) != 0 AND state = 3);");
    if (!s.ok()) return PrepareStatus(db, s);
    if (!s.BindText(1, endedBefore) || !s.BindInt(2, states)) return JBQ_E_FAILED;
    const uint16_t result = StepDone(db, s);
    if (result == JBQ_OK) purged = static_cast<uint32_t>(sqlite3_changes(db));
    return result;
  });
  if (status == JBQ_OK && count != nullptr) *count = purged;
  return status;
}

uint16_t JBQGetJob(JBQHANDLE handle, uint32_t jobId, JBQJobVisitor visitor, void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::GetJob(state->pg, jobId, visitor, context);
  if (state->reader == nullptr) return GetJobOn(state->db, jobId, visitor, context);
  JobRows rows;
  const uint16_t status = ReadOnce(state, [&] {
    rows.Clear();
    return GetJobOn(state->db, jobId, JobRows::Keep, &rows);
  });
  if (status != JBQ_OK) return status;
  if (rows.failed) return JBQ_E_FAILED;
  rows.Deliver(visitor, context);
  return JBQ_OK;
}

uint16_t JBQListJobs(JBQHANDLE handle, const char* server, JBQJobVisitor visitor,
                     void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::ListJobs(state->pg, server, visitor, context);
  if (state->reader == nullptr) return ListJobsOn(state->db, server, visitor, context);
  JobRows rows;
  const uint16_t status = ReadOnce(state, [&] {
    rows.Clear();
    return ListJobsOn(state->db, server, JobRows::Keep, &rows);
  });
  if (status != JBQ_OK) return status;
  if (rows.failed) return JBQ_E_FAILED;
  rows.Deliver(visitor, context);
  return JBQ_OK;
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
  if (state->pg != nullptr) return pg::AddLogEntry(state->pg, jobId, kind, text);
  return AppendLog(state->db, jobId, kind, text);
}

uint16_t JBQReadLog(JBQHANDLE handle, uint32_t jobId, JBQLogVisitor visitor, void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::ReadLog(state->pg, jobId, visitor, context);
  if (state->reader == nullptr) return ReadLogOn(state->db, jobId, visitor, context);
  LogRows rows;
  const uint16_t status = ReadOnce(state, [&] {
    rows.Clear();
    return ReadLogOn(state->db, jobId, LogRows::Keep, &rows);
  });
  if (status != JBQ_OK) return status;
  if (rows.failed) return JBQ_E_FAILED;
  rows.Deliver(visitor, context);
  return JBQ_OK;
}

uint16_t JBQSaveJobOutput(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                          const JBQJobOutput* outputs, size_t count) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (self == nullptr || self->token[0] == '\0' || std::memchr(self->token, '\0', sizeof self->token) == nullptr ||
      !ValidOutputs(outputs, count))
    return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::SaveJobOutput(state->pg, jobId, self->token, outputs, count);
  sqlite3* db = state->db;
  return InWriteTransaction(db, [&]() -> uint16_t {
    const int rc = sqlite3_exec(db, kClaimsSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return StatusOf(db, rc);
    return SaveOutputUnderClaim(db, jobId, self->token, outputs, count);
  });
}

uint16_t JBQReadJobOutput(JBQHANDLE handle, uint32_t jobId, JBQOutputVisitor visitor, void* context) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (visitor == nullptr) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::ReadJobOutput(state->pg, jobId, visitor, context);
  if (state->reader == nullptr) return ReadOutputOn(state->db, jobId, visitor, context);
  OutputRows rows;
  const uint16_t status = ReadOnce(state, [&] {
    rows.Clear();
    return ReadOutputOn(state->db, jobId, OutputRows::Keep, &rows);
  });
  if (status != JBQ_OK) return status;
  if (rows.failed) return JBQ_E_FAILED;
  rows.Deliver(visitor, context);
  return JBQ_OK;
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
  uint32_t jobId = 0;
  return ForCurrentJob(
      &jobId, [kind, text](sqlite3* db, uint32_t id) { return AppendLog(db, id, kind, text); },
      [kind, text](const char* path, uint32_t id) { return pg::AddCurrentJobLog(path, id, kind, text); });
}

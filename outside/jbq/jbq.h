// jbq.h: the queue library JBQ32 — the distribution database JBDB.DST, its queue, its
// jobs and their execution logs. Built twice from the same source: the static library
// `jbq` (launcher, agent, tools) and the loadable JBQ32.DLL (job programs, through
// TELVAROLOG32).
//
// JBDB.DST
// --------
// An SQLite database in WAL mode (the launcher reads while agents and job programs
// write). It is recognised by two header values, both checked on every open:
//   PRAGMA application_id = 0x4A424442 ("JBDB")
//   PRAGMA user_version   = 1           (the schema below)
// A file without them (or not an SQLite file at all) is refused; nothing is ever
// created by an open.
//
//   queue     (id INTEGER PRIMARY KEY CHECK (id = 1),   -- exactly one row
//              name TEXT NOT NULL,                      -- 1..50 characters
//              retention_days INTEGER NOT NULL)         -- 0..65535
//   jobs      (id INTEGER PRIMARY KEY AUTOINCREMENT,    -- 1..4294967295, never reused
//              server TEXT NOT NULL,                    -- 1..255 characters
//              command TEXT NOT NULL,                   -- at least 1 character
//              state INTEGER NOT NULL,                  -- JBQ_STATE_*
//              return_code INTEGER)                     -- NULL until set
//   exec_log  (job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
//              seq INTEGER NOT NULL,                    -- 1, 2, ... per job
//              kind INTEGER NOT NULL,                   -- as the job program gave it
//              text BLOB NOT NULL,                      -- the bytes, unchanged
//              logged_at TEXT NOT NULL,                 -- UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ"
//              PRIMARY KEY (job_id, seq))
//
// Decisions
// - Job ids are never reused (AUTOINCREMENT): a cache item that names a removed job must
//   not come to match a later one. A job exists, for JBQFindJob, as long as its row is
//   there, whatever its state; removing a job removes its log.
// - States: 0 pending (added, not yet taken by an agent), 1 running, 2 done (the job
//   program ended and its result was recorded), 3 failed (it could not be started or
//   ended abnormally).
// - cacheRetention is the queue's retention in days; queueName is the queue's name.
//   Both are read once, when the queue opens.
// - Open mode 1 (read-write, the only mode) is what every caller uses; other modes are
//   refused with JBQ_E_ARG.
// - A handle is the address of the QueueState. The library keeps a list of its live
//   states, so JBQStateFromHandle answers null for 0, for a closed handle and for any
//   address it did not hand out, without reading through it. (A closed handle's address
//   may be handed out again by a later open.)
// - The job a job program runs for is named by its environment: TELVARO_JOB_ID (decimal
//   id) and TELVARO_JOB_DB (full path of JBDB.DST). The agent sets both.
// - Return codes are stored as given (the 32-bit argument, unsigned); the bridge hands
//   over a 16-bit code.
// - Texts are 8-bit text passed through byte for byte; nothing is converted.
//
// Statuses: 0 success; the JBQ_E_* values below; 0xFFFF for a database failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(JBQ_BUILDING_DLL)
#define JBQ_API __attribute__((visibility("default")))
#else
#define JBQ_API
#endif

struct sqlite3;
struct sqlite3_stmt;

typedef uintptr_t JBQHANDLE;

// Environment of a job program: which job it runs for and where its database is.
inline constexpr const char* JBQ_ENV_JOB_ID = "TELVARO_JOB_ID";
inline constexpr const char* JBQ_ENV_JOB_DB = "TELVARO_JOB_DB";

inline constexpr uint16_t JBQ_OK = 0;
inline constexpr uint16_t JBQ_E_NOFILE = 2;      // the database file does not exist
inline constexpr uint16_t JBQ_E_NOTDB = 3;       // not a JBDB.DST (not SQLite, no schema)
inline constexpr uint16_t JBQ_E_NOJOB = 4;       // no job with that id
inline constexpr uint16_t JBQ_E_ARG = 5;         // an argument out of range or missing
inline constexpr uint16_t JBQ_E_NOENV = 6;       // the environment names no job
inline constexpr uint16_t JBQ_E_EXISTS = 7;      // create: the file is already there
inline constexpr uint16_t JBQ_E_HANDLE = 8;      // no open queue behind the handle
inline constexpr uint16_t JBQ_E_FAILED = 0xFFFF; // SQLite reported an error

inline constexpr uint16_t JBQ_STATE_PENDING = 0;
inline constexpr uint16_t JBQ_STATE_RUNNING = 1;
inline constexpr uint16_t JBQ_STATE_DONE = 2;
inline constexpr uint16_t JBQ_STATE_FAILED = 3;

inline constexpr size_t JBQ_MAX_QUEUE_NAME = 50;  // characters, as in a cache item
inline constexpr size_t JBQ_MAX_SERVER_NAME = 255;
inline constexpr uint32_t JBQ_OPEN_MODE = 1;

inline constexpr uint32_t JBQ_STATE_MAGIC = 0x5153424Au;  // "JBSQ"

#pragma pack(push, 1)
// The record of an open queue. Callers read queueName and cacheRetention and write
// cacheFlags; everything else is the library's. cacheRetention sits at an odd offset:
// read it by value, never through a uint16_t reference or pointer.
struct QueueState {
  uint32_t magic;             // JBQ_STATE_MAGIC while open
  uint32_t mode;              // the open mode
  QueueState* nextLive;       // the library's list of open states
  sqlite3* db;
  sqlite3_stmt* findJob;      // prepared once per open; JBQFindJob runs it
  unsigned char privateArea[5572 - 8 - 3 * sizeof(void*)];
  char queueName[JBQ_MAX_QUEUE_NAME + 1];  // NUL-terminated
  unsigned char reserved1[5837 - 5572 - (JBQ_MAX_QUEUE_NAME + 1)];
  uint16_t cacheRetention;    // days
  unsigned char reserved2[5872 - 5839];
  uint32_t cacheFlags;        // bit 0: items match across queues (set by the caller)
  unsigned char reserved3[32];
};
#pragma pack(pop)

static_assert(offsetof(QueueState, queueName) == 5572);
static_assert(offsetof(QueueState, cacheRetention) == 5837);
static_assert(offsetof(QueueState, cacheFlags) == 5872);

// One job, as listed or shown. The texts stay valid only during the callback / until the
// next call on the same handle.
struct JBQJobInfo {
  uint32_t id;
  uint16_t state;
  uint16_t hasReturnCode;     // 0: no return code recorded yet
  uint32_t returnCode;
  const char* server;
  const char* command;
};

struct JBQLogEntry {
  uint32_t jobId;
  uint32_t sequence;
  uint32_t kind;
  const unsigned char* text;  // not NUL-terminated; textLength bytes
  size_t textLength;
  const char* loggedAt;
};

// Visitors return 0 to go on, anything else to stop (the list call then returns 0).
typedef int (*JBQJobVisitor)(const JBQJobInfo* job, void* context);
typedef int (*JBQLogVisitor)(const JBQLogEntry* entry, void* context);

extern "C" {

// --- What the launcher and the bridge rely on -----------------------------------------

// Opens an existing JBDB.DST. On success *handle is the QueueState's address; on failure
// it is 0.
JBQ_API uint16_t JBQOpenQueueEx(const char* databasePath, JBQHANDLE* handle, uint16_t mode);
// Closes the queue; 0 and unknown handles are ignored.
JBQ_API void JBQCloseQueue(JBQHANDLE handle);
// Non-zero when a job with this id is in the queue; 0 when not, or on any failure.
JBQ_API uint32_t JBQFindJob(JBQHANDLE handle, uint32_t jobId, uint32_t reserved);
// The same question with an answer that tells failure from absence: JBQ_OK with *found
// 1 (the job is there) or 0 (it is not); JBQ_E_HANDLE for no open queue, JBQ_E_FAILED
// when the query itself failed (a damaged database, an I/O error, a lock held past the
// busy timeout), *found then 0 and meaning nothing.
JBQ_API uint16_t JBQLookupJob(JBQHANDLE handle, uint32_t jobId, uint32_t* found);
// The QueueState of an open handle; null for 0, a closed or an unknown handle.
JBQ_API QueueState* JBQStateFromHandle(JBQHANDLE handle);
// Records the return code of the job named by the environment. Callers on the original
// platform ignore the result; it is the status of the write.
JBQ_API uint16_t JBQSetExecuteReturnCode(uint32_t code);

// --- Setting up and maintaining the database (tool, agent) -----------------------------

// Creates a new JBDB.DST with its queue. Refuses a path that already exists.
JBQ_API uint16_t JBQCreateDatabase(const char* databasePath, const char* queueName,
                                   uint32_t retentionDays);
// Adds a pending job; *jobId receives its id.
JBQ_API uint16_t JBQAddJob(JBQHANDLE handle, const char* server, const char* command,
                           uint32_t* jobId);
// Removes a job and its log.
JBQ_API uint16_t JBQRemoveJob(JBQHANDLE handle, uint32_t jobId);
// Calls the visitor for one job (JBQ_E_NOJOB if there is none).
JBQ_API uint16_t JBQGetJob(JBQHANDLE handle, uint32_t jobId, JBQJobVisitor visitor,
                           void* context);
// Calls the visitor for every job in id order; server null lists all, else that server's.
JBQ_API uint16_t JBQListJobs(JBQHANDLE handle, const char* server, JBQJobVisitor visitor,
                             void* context);
JBQ_API uint16_t JBQSetJobState(JBQHANDLE handle, uint32_t jobId, uint16_t state);
JBQ_API uint16_t JBQSetJobReturnCode(JBQHANDLE handle, uint32_t jobId, uint32_t code);
// Appends an entry to a job's execution log.
JBQ_API uint16_t JBQAddLogEntry(JBQHANDLE handle, uint32_t jobId, uint32_t kind,
                                const char* text);
// Calls the visitor for a job's log entries in sequence order.
JBQ_API uint16_t JBQReadLog(JBQHANDLE handle, uint32_t jobId, JBQLogVisitor visitor,
                            void* context);

// --- The job of the calling process -------------------------------------------------

// Reads TELVARO_JOB_ID and TELVARO_JOB_DB. JBQ_E_NOENV when either is missing, the id
// is not a decimal number in 1..4294967295, or the path does not fit databasePathSize.
JBQ_API uint16_t JBQCurrentJob(uint32_t* jobId, char* databasePath, size_t databasePathSize);
// Appends an entry to the execution log of the job named by the environment.
JBQ_API uint16_t JBQAddExecuteLog(uint32_t kind, const char* text);

}  // extern "C"

// jbq.h: the queue library JBQ32 — the distribution database JBDB.DST, its queue, its
// jobs and their execution logs, and the claims by which server agents take jobs. Built
// twice from the same sources: the static library `jbq` (launcher, agent, tools) and
// the loadable JBQ32.DLL (job programs, through TELVAROLOG32).
//
// JBDB.DST
// --------
// An SQLite database in WAL mode (the launcher reads while agents and job programs
// write), or a locator of a queue kept on a PostgreSQL server (see "Stores" below). It is recognised by two header values, both checked on every open:
//   PRAGMA application_id = 0x4A424442 ("JBDB")
//   PRAGMA user_version   = 1           (the schema below)
// A file without them (or not an SQLite file at all) is refused; nothing is ever
// created by an open, and an open writes nothing.
//
//   queue     (id INTEGER PRIMARY KEY CHECK (id = 1),   -- exactly one row
//              name TEXT NOT NULL,                      -- 1..50 characters
//              retention_days INTEGER NOT NULL)         -- 0..65535
//   jobs      (id INTEGER PRIMARY KEY AUTOINCREMENT,    -- 1..4294967295, never reused
//              server TEXT NOT NULL,                    -- 1..255 characters
//              command TEXT NOT NULL,                   -- at least 1 character
//              state INTEGER NOT NULL,                  -- JBQ_STATE_*
//              return_code INTEGER,                     -- NULL until set
//              added_at TEXT, started_at TEXT,          -- the job's history (see "Job
//              ended_at TEXT)                           --   history" below), NULL: unknown
//   exec_log  (job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
//              seq INTEGER NOT NULL,                    -- 1, 2, ... per job
//              kind INTEGER NOT NULL,                   -- as the job program gave it
//              text BLOB NOT NULL,                      -- the bytes, unchanged
//              logged_at TEXT NOT NULL,                 -- UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ"
//              PRIMARY KEY (job_id, seq))
//   claims    (job_id INTEGER PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
//              host TEXT NOT NULL, boot_id TEXT NOT NULL, pid INTEGER NOT NULL,
//              start_time INTEGER NOT NULL, token TEXT NOT NULL,
//              claimed_at TEXT NOT NULL,                -- the agent that took the job
//              machine_id TEXT)                         -- NULL in claims made before it
//   job_output (job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
//              stream INTEGER NOT NULL,                 -- JBQ_STREAM_OUTPUT or _ERROR
//              data BLOB NOT NULL,                      -- the last bytes the job wrote
//              written INTEGER NOT NULL,                -- how many it wrote in all
//              PRIMARY KEY (job_id, stream))            -- the output an agent kept
// The claims table came after the first databases were made (user_version 1 has no
// such table). It is not a new schema version: every agent operation creates it if it
// is missing, inside its own write transaction, so a JBDB.DST made before keeps opening
// everywhere (also read-only) and gains the table with the first claim.
//
//   jobs_pending  INDEX ON jobs (server COLLATE NOCASE, id) WHERE state = 0
//   jobs_running  INDEX ON jobs (server COLLATE NOCASE, id) WHERE state = 1
// Two partial indexes of the jobs not yet ended: the claim finds a server's oldest
// pending job, and the recovery its running jobs, without reading the history of ended
// jobs (measured: claim and completion 10 ms a job with 100,000 ended jobs without
// them, 0.6 ms with them, as with 100). Like the claims table they came after the first
// databases: JBQCreateDatabase makes them, and so does every claim and every search for
// the jobs of agents that are gone (in its own write transaction) where they are
// missing; an open still writes nothing, and a read-only open reads a database without
// them. The prune's reads need neither: the set of ids and the lookups go through the
// job table's own b-tree.
// Job history. The jobs table's added_at, started_at and ended_at (UTC text as
// logged_at) came after the first databases, as nullable columns (SQLite refuses a
// non-constant default on ADD COLUMN): JBQCreateDatabase makes them, and the first
// write that records one of them (JBQAddJob, an agent's completion, failure or
// recovery) adds all three, in its own write transaction, to a table made before. An
// open adds nothing (it writes nothing, so a busy or write-protected database never
// fails an open for this; the next write tries again), a read of a database without
// them reads them as null ("unknown" for the operator), and rows that other programs
// insert without them stay valid. Which agent ran a job, and when it claimed it, is
// its claim's (host, pid, claimed_at).
//
// The job_output table came later still, in the same way: JBQCreateDatabase makes it,
// the first JBQSaveJobOutput makes it (in its own write transaction) in a database
// made before, and a read of a database without it (read-only opens included) finds no
// output. It is a table of its own, outside jobs, so that the output (up to 128 KiB a
// job) never weighs on the job table's rows, its scans or its check.
//
// Decisions
// - Job ids are never reused (AUTOINCREMENT): a cache item that names a removed job must
//   not come to match a later one. A job exists, for JBQFindJob, as long as its row is
//   there, whatever its state; removing a job removes its log and its claim.
// - States: 0 pending (added, not yet taken by an agent), 1 running (claimed by an
//   agent), 2 done (the job program ran and ended; its return code is recorded), 3
//   failed (it could not be started, or its agent went away while it ran).
// - cacheRetention is the queue's retention in days; queueName is the queue's name.
//   Both are read once, when the queue opens.
// - Open modes: 1 (JBQ_OPEN_MODE, read-write) is what the launcher, the agents and the
//   bridge use; a file the caller may read but not write still opens, and each write
//   then gives JBQ_E_ACCESS. 2 (JBQ_OPEN_MODE_READ) reads only, for callers that never
//   write (the operator's listings): it creates no file beside JBDB.DST and writes
//   nothing, so it also reads a database that nobody has open in a directory the caller
//   may not write, where SQLite's own read-only open refuses (it would have to make the
//   -wal and -shm files). How it reads, and what it costs, is told in sqlite_support.h:
//   with no -wal beside it the file is read without SQLite's locks, its identity, size
//   and times compared after each read, and a read that saw them change is repeated on
//   a new connection (up to 5 times, then JBQ_E_BUSY). The read calls of such a handle
//   (JBQLookupJob, JBQFindJob, JBQGetJob, JBQListJobs, JBQReadLog) therefore gather
//   their rows before the first visitor call: every row a visitor gets comes from one
//   state of the database. Every write on it gives JBQ_E_ACCESS. Other modes are
//   refused with JBQ_E_ARG.
// - A handle is the address of the QueueState. The library keeps a list of its live
//   states, so JBQStateFromHandle answers null for 0, for a closed handle and for any
//   address it did not hand out, without reading through it. (A closed handle's address
//   may be handed out again by a later open.) A handle is used by one thread at a time;
//   only JBQLookupJob and JBQFindJob may be called on one handle from several threads.
// - The job a job program runs for is named by its environment: TELVARO_JOB_ID (decimal
//   id) and TELVARO_JOB_DB (full path of JBDB.DST). The agent sets both.
// - Return codes are stored as given (the 32-bit argument, unsigned); the bridge hands
//   over a 16-bit code.
// - Texts are 8-bit text passed through byte for byte; nothing is converted.
//
// Failures are told as what they are, never as "not a distribution database" (which
// could lead an operator to recreate a good database): JBQ_E_NOTDB only for a file that
// is no JBDB.DST; JBQ_E_ACCESS for a permission problem (no read permission; a
// write-protected file or directory: a read-write open makes the -wal and -shm files
// beside a WAL database even to read it); JBQ_E_BUSY for a lock held by another program
// for longer than the busy timeout (for a handle that reads only, also a database that
// kept changing under five reads in a row);
// JBQ_E_IO for a read or write that the system refused (a full disk, a file size limit,
// an I/O error); JBQ_E_FAILED for a damaged database or any other failure of SQLite.
// JBQStatusText gives a short English text for each status.
//
// Waiting for a lock. Agents, job programs and the launcher write one database at once.
// A call that finds the database locked tries again and again, with short pauses that
// grow to at most 20 ms and are drawn at random (so that no writer keeps losing to the
// same others), until the busy timeout has passed since it began to wait: 30 s unless
// JBQSetBusyTimeout says otherwise. Only then does it give up with JBQ_E_BUSY. (SQLite's
// own busy timeout sleeps ever longer, up to 100 ms, and a writer among many could lose
// every round for the whole timeout.)
//
// The calls for the job of the calling process (JBQSetExecuteReturnCode,
// JBQAddExecuteLog) keep one connection for the whole process (one in JBQ32.DLL, one in
// JBDIST32.DLL, which carries this library inside), opened at the first call and opened
// again only when TELVARO_JOB_DB names another file or a call failed on it; a
// process-wide mutex makes each call one transaction, whatever the number of threads.
// (A connection per call made every entry pay for an open and a close, and the close
// checkpoints.) JBQSetExecuteReturnCode reports a failure on standard error ("JBQ32:
// return code N of job J not stored: <status text>"), since the bridge that calls it
// drops its result; JBQAddExecuteLog does not (DL_AddExecuteLog, its caller, does).
//
// Agents and their claims
// - An agent identity (JBQAgentIdentity, made by JBQMakeAgentIdentity) names one agent
//   process: its host name, the machine's id (/etc/machine-id, else the boot id; the
//   test-only JBQ_TEST_MACHINE_ID overrides it), the machine's boot id, its pid, the
//   time its process started (in clock ticks after boot, as /proc/<pid>/stat gives it)
//   and a random 128-bit token. On Windows the same parts are the computer name, the
//   MachineGuid, the boot counter (or the moment of the boot where the system keeps no
//   counter), the process id and its creation time. One process has one identity. The machine id is there
//   because host names repeat: two servers cloned from one image that share a database
//   directory would otherwise judge each other's live agents gone. The claims table's
//   machine_id column (nullable) came with it: the first claim or recovery on a
//   database whose claims table lacks it adds it (ALTER TABLE, in that operation's
//   write transaction); a claim without it is judged by the host name, as before.
// - JBQClaimNextJob takes the oldest pending job of a server (server names compared
//   without regard to ASCII letter case, as computer names are on the original
//   platform: "srv1" is "SRV1") in one BEGIN IMMEDIATE transaction: pending becomes
//   running, the return code is cleared and the claim records the identity. Two agents
//   for one server therefore never take the same job.
// - The outcome is recorded only under the claim that took the job (the token must
//   match): JBQCompleteJob makes it done and keeps the return code the job program set
//   while it ran (through TELVAROLOG32), else records the given exit code;
//   JBQFailJob makes it failed and appends the reason to the job's log, in one
//   transaction. A job whose claim is no longer the caller's gives JBQ_E_CLAIM.
// - JBQFailOrphanedJobs marks failed the running jobs of a server whose agent is gone,
//   each with a log entry saying why; they are not run again, since they may have run
//   in part. An agent is gone (JBQAgentState) when its claim was made on this machine
//   (the same machine id; for a claim recorded without one, the same host name) under
//   another boot id, when its pid is not alive (or a zombie), when the pid is alive but
//   started at another time (the pid was reused), or when it names the calling process
//   under another token. A claim made on another machine cannot be judged here and is
//   left alone, and so is one whose process /proc hides from the caller (another user's,
//   under hidepid): it counts as alive. A running job without any claim (set running by hand) is failed too:
//   nothing would ever finish it.
// - Entries the library writes itself carry the kind JBQ_LOG_KIND_AGENT (256), outside
//   the 8-bit kinds that job programs give.
//
// Stores
// ------
// JBDB.DST is either the SQLite database told above or a locator: a small text file
// naming a queue kept on a PostgreSQL server, for several distribution servers (each with
// its own launcher, site key and job cache) working on one queue. An open reads the
// file's first bytes and takes the locator's store when they are "TELVARO-STORE ";
// every call then behaves as told here, with the guarantees kept by the server. A
// locator holds exactly two lines (LF or CRLF):
//   TELVARO-STORE postgresql 1
//   host=/run/postgresql dbname=telvaro user=telvaro sslmode=prefer
// The first names the format and its version; the second is a libpq connection string
// (key=value pairs or a postgresql:// URI), with sslmode, gssencmode, keepalives and
// the rest as libpq reads them. It must name no password: passwords stay in libpq's own
// files (the password file ~/.pgpass or PGPASSFILE, the service file pg_service.conf
// with `service=NAME`). A locator of another format or version, without a connection
// string, with one libpq cannot read, or with a password gives JBQ_E_LOCATOR, and the
// server is not asked. JBQCreateStoreDatabase writes a locator and makes (or, with
// JBQ_CREATE_ATTACH, joins) the queue's schema.
//
// libpq is loaded (dlopen of libpq.so.5; LIBPQ.DLL on Windows) only when a locator is
// opened: a program that opens SQLite files only, such as a job program loading JBQ32,
// never maps libpq or its libraries. No libpq: JBQ_E_FAILED.
//
// On the server, in schema jbdb: store (application id and version, as the SQLite
// header's), queue, jobs, exec_log, claims, job_output, as above, with these choices:
// - Job ids come from a sequence 1..4294967295 without cycle: a number handed out is
//   never handed out again, also when its transaction rolled back or its job was
//   removed.
// - Server names, commands, the queue's name, log texts, host names and output are
//   bytea: 8-bit text of any code page (CP932, CP1252, UTF-8) goes in and comes out byte
//   for byte, whatever the database's encoding. jobs.server_folded (a generated column,
//   jbdb.fold) is the name with the ASCII letters A-Z lowered and every other byte as it
//   is: claims and listings compare it, as the SQLite store compares with NOCASE.
// - A claim is one statement: the oldest pending job of the server, taken FOR UPDATE
//   SKIP LOCKED, set running and its claim written; claimers neither wait for one
//   another nor take a job twice. Completion and failure count only under the claim's
//   token, as above.
// - A log entry's sequence number comes from the job's own counter (jobs.log_seq),
//   raised by the same transaction that writes the entry: the row lock orders
//   concurrent writers of one job, where MAX(seq) + 1 lets two read one maximum.
// - A handle opened with JBQ_OPEN_MODE_READ runs every read call as one REPEATABLE READ
//   READ ONLY transaction (one state of the queue per call), on a session that is read
//   only by default; its writes give JBQ_E_ACCESS without asking the server. A role with
//   SELECT privileges only opens in either mode; its writes give JBQ_E_ACCESS.
// - Each handle has one connection, and a mutex that makes each call one exchange on it
//   (JBQLookupJob and JBQFindJob from several threads). The calls for the job of the
//   calling process keep one connection per process: the copy inside JBDIST32.DLL
//   hands them to JBQ32.DLL's when that library is loaded in the process too.
// - A call that waits for a lock held by another session waits the busy timeout
//   (lock_timeout), then gives JBQ_E_BUSY.
// - JBQCheckJobTable: the server keeps its pages and indexes consistent and reports a
//   damaged page as an error of the query that reads it; the check is that the table
//   answers (JBQ_OK, or the failure's status).
// Statuses of the server's failures, never JBQ_E_NOTDB, which is kept for a database
// without the queue's schema: a refused password or role, a missing pg_hba entry:
// JBQ_E_ACCESS; a missing database: JBQ_E_NOFILE; no server at the address (no socket,
// refused, a name that does not resolve, a timeout), a connection lost during a call,
// the server going down, a full disk: JBQ_E_IO (the next call connects again); a lock,
// statement timeout, serialization failure or deadlock, a server starting, stopping or
// out of connection slots: JBQ_E_BUSY; no privilege, a read-only transaction:
// JBQ_E_ACCESS; anything else: JBQ_E_FAILED.
//
// Statuses: 0 success; the JBQ_E_* values below; 0xFFFF for a database failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32_export.h"

#if defined(JBQ_BUILDING_DLL)
#define JBQ_API DIST_EXPORT
#else
#define JBQ_API
#endif

struct sqlite3;
struct sqlite3_stmt;
struct JBQReader;  // the library's: how a handle opened for reading reads
struct JBQJobIds;  // the library's: the ids of the jobs present (JBQReadJobIds)
struct JBQPgStore; // the library's: a queue kept on a PostgreSQL server

typedef uintptr_t JBQHANDLE;

// The file name of the distribution database in the database directory.
inline constexpr const char* JBQ_FILE_NAME = "JBDB.DST";

// Environment of a job program: which job it runs for and where its database is.
inline constexpr const char* JBQ_ENV_JOB_ID = "TELVARO_JOB_ID";
inline constexpr const char* JBQ_ENV_JOB_DB = "TELVARO_JOB_DB";

inline constexpr uint16_t JBQ_OK = 0;
inline constexpr uint16_t JBQ_E_NOFILE = 2;      // the database file (or its directory) is missing
inline constexpr uint16_t JBQ_E_NOTDB = 3;       // not a JBDB.DST (not SQLite, no schema)
inline constexpr uint16_t JBQ_E_NOJOB = 4;       // no job with that id
inline constexpr uint16_t JBQ_E_ARG = 5;         // an argument out of range or missing
inline constexpr uint16_t JBQ_E_NOENV = 6;       // the environment names no job
inline constexpr uint16_t JBQ_E_EXISTS = 7;      // create: the file is already there
inline constexpr uint16_t JBQ_E_HANDLE = 8;      // no open queue behind the handle
inline constexpr uint16_t JBQ_E_ACCESS = 9;      // permission denied (file or directory)
inline constexpr uint16_t JBQ_E_BUSY = 10;       // locked by another program past the timeout
inline constexpr uint16_t JBQ_E_IO = 11;         // a read or write refused: disk full, I/O error
inline constexpr uint16_t JBQ_E_CLAIM = 12;      // the job is not running under this claim
inline constexpr uint16_t JBQ_E_DAMAGED = 13;    // the check of the job table found damage
inline constexpr uint16_t JBQ_E_LOCATOR = 14;    // a store locator that cannot be used (see above)
inline constexpr uint16_t JBQ_E_FAILED = 0xFFFF; // damaged, or another failure of SQLite

inline constexpr uint16_t JBQ_STATE_PENDING = 0;
inline constexpr uint16_t JBQ_STATE_RUNNING = 1;
inline constexpr uint16_t JBQ_STATE_DONE = 2;
inline constexpr uint16_t JBQ_STATE_FAILED = 3;

inline constexpr size_t JBQ_MAX_QUEUE_NAME = 50;  // characters, as in a cache item
inline constexpr size_t JBQ_MAX_SERVER_NAME = 255;
inline constexpr uint32_t JBQ_OPEN_MODE = 1;       // read-write
inline constexpr uint32_t JBQ_OPEN_MODE_READ = 2;  // reading only (see the top comment)

inline constexpr uint32_t JBQ_STATE_MAGIC = 0x5153424Au;  // "JBSQ"

// The kind of the log entries that the library writes itself (an agent's reasons).
inline constexpr uint32_t JBQ_LOG_KIND_AGENT = 0x100;
// How long a call waits for a locked database before JBQ_E_BUSY, unless set.
inline constexpr uint32_t JBQ_DEFAULT_BUSY_TIMEOUT_MS = 30000;

// What JBQAgentState tells of the agent that made a claim.
inline constexpr uint16_t JBQ_AGENT_ALIVE = 0;
inline constexpr uint16_t JBQ_AGENT_GONE = 1;
inline constexpr uint16_t JBQ_AGENT_UNKNOWN = 2;  // claimed on another machine: cannot tell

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
  JBQReader* reader;          // mode 2 only, else null
  JBQPgStore* pg;             // a queue on a PostgreSQL server (db then null), else null
  unsigned char privateArea[5572 - 8 - 5 * sizeof(void*)];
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
  // The job's history (see "Job history" above): UTC times "YYYY-MM-DDTHH:MM:SS.SSSZ",
  // each null when it is not known (not yet, or in a row from before it was recorded).
  const char* addedAt;        // JBQAddJob
  const char* claimedAt;      // the claim of the agent that took it
  const char* startedAt;      // its program started
  const char* endedAt;        // its program ended (or the agent was found gone)
  const char* agentHost;      // the host name of the agent that took it, null if none
  uint32_t agentPid;          // that agent's pid, 0 if none
};

struct JBQLogEntry {
  uint32_t jobId;
  uint32_t sequence;
  uint32_t kind;
  const unsigned char* text;  // not NUL-terminated; textLength bytes
  size_t textLength;
  const char* loggedAt;
};

// The kept output of one job on one stream (JBQSaveJobOutput, JBQReadJobOutput).
inline constexpr uint16_t JBQ_STREAM_OUTPUT = 1;  // standard output
inline constexpr uint16_t JBQ_STREAM_ERROR = 2;   // standard error
inline constexpr size_t JBQ_OUTPUT_KEPT = 65536;   // the most bytes kept of a stream
struct JBQJobOutput {
  uint32_t jobId;
  uint16_t stream;            // JBQ_STREAM_*
  const unsigned char* data;  // the last `length` bytes the job wrote on the stream
  size_t length;              // at most JBQ_OUTPUT_KEPT
  uint64_t written;           // how many bytes it wrote in all: more than length when cut
};

// One agent process (see the top comment). Texts are NUL-terminated.
struct JBQAgentIdentity {
  uint32_t pid;
  uint64_t startTime;         // when the process started: clock ticks after boot on
                              // Linux, its creation time (100 ns since 1601) on Windows
  char bootId[40];            // names this boot: /proc/sys/kernel/random/boot_id (36
                              // characters) on Linux, the boot counter or moment on Windows
  char token[33];             // 32 hexadecimal digits, random
  char host[256];             // the host name (the computer name on Windows)
  char machineId[40];         // /etc/machine-id (Windows: the MachineGuid), else the boot
                              // id (see the top comment)
};

// For tests only, never for production: a process whose environment sets this variable
// (to a non-empty text of at most 39 characters) gets it as the machine id of its
// identities (JBQMakeAgentIdentity), so that one test machine plays two.
inline constexpr const char* JBQ_TEST_MACHINE_ID = "JBQ_TEST_MACHINE_ID";

// Visitors return 0 to go on, anything else to stop (the list call then returns 0).
typedef int (*JBQJobVisitor)(const JBQJobInfo* job, void* context);
typedef int (*JBQLogVisitor)(const JBQLogEntry* entry, void* context);
typedef int (*JBQOutputVisitor)(const JBQJobOutput* output, void* context);

extern "C" {

// --- What the launcher and the bridge rely on -----------------------------------------

// Opens an existing JBDB.DST in mode 1 (read-write) or 2 (reading only). On success
// *handle is the QueueState's address; on failure it is 0.
JBQ_API uint16_t JBQOpenQueueEx(const char* databasePath, JBQHANDLE* handle, uint16_t mode);
// Closes the queue; 0 and unknown handles are ignored.
JBQ_API void JBQCloseQueue(JBQHANDLE handle);
// Non-zero when a job with this id is in the queue; 0 when not, or on any failure.
JBQ_API uint32_t JBQFindJob(JBQHANDLE handle, uint32_t jobId, uint32_t reserved);
// The same question with an answer that tells failure from absence: JBQ_OK with *found
// 1 (the job is there) or 0 (it is not); JBQ_E_HANDLE for no open queue; when the query
// itself failed, the failure's status (JBQ_E_FAILED for a damaged database, JBQ_E_IO,
// JBQ_E_BUSY for a lock held past the busy timeout), *found then 0 and meaning nothing.
JBQ_API uint16_t JBQLookupJob(JBQHANDLE handle, uint32_t jobId, uint32_t* found);
// The QueueState of an open handle; null for 0, a closed or an unknown handle.
JBQ_API QueueState* JBQStateFromHandle(JBQHANDLE handle);
// Records the return code of the job named by the environment. Callers on the original
// platform ignore the result; it is the status of the write, and a failure is also
// reported on standard error. The bridge calls it through a WINAPI pointer by the
// name "_JBQSetExecuteReturnCode@4": __stdcall on Windows (DIST_STDCALL), exported
// there under that decorated name (JBQ32.def).
JBQ_API uint16_t DIST_STDCALL JBQSetExecuteReturnCode(uint32_t code);

// A short English text for a status (also for unknown ones); static storage.
JBQ_API const char* JBQStatusText(uint16_t status);
// How long every call of this process waits for a locked database before it gives up
// with JBQ_E_BUSY (0 = do not wait). Takes effect at once, also for open handles.
JBQ_API void JBQSetBusyTimeout(uint32_t milliseconds);
// Test-only, never for product code: the hook is called inside JBQClaimNextJob after it
// has read which job it takes and before it takes it (in the same write transaction),
// so that a test can make another claim come exactly there. Null removes it.
JBQ_API void JBQTestSetClaimHook(void (*hook)(void* context), void* context);

// --- What the prune of a job cache relies on -------------------------------------------
//
// A prune asks, for every cached item of the queue, whether its job is still there, and
// deletes the item when it is not. One JBQLookupJob per item made nearly all of a
// prune's time; instead the prune reads the ids of the present jobs once
// (JBQReadJobIds), takes an id found there as present, and asks JBQLookupJob about each
// id that is not there, so that every "absent" is confirmed by a lookup of its own. Job
// ids are never reused, so an id in the set is a job that was there when the set was
// read: the answers are the lookups' answers, except that a job removed while the prune
// runs may be seen as present until the next prune. Both reads go through the job
// table's own b-tree (the set read is NOT INDEXED, the lookup is by rowid), so no index
// of the table, whatever indexes a schema adds, changes an answer.
//
// A lookup on a damaged b-tree can answer "no row" without any error: a page that no
// longer holds what its parent says it holds is not seen as damaged by a query that does
// not need it to be consistent. So before anything is deleted because a job is gone, the
// caller asks JBQCheckJobTable whether the job table can be trusted for that answer.
// The check is SQLite's PRAGMA quick_check(jobs): it walks the b-trees of the jobs table
// and of every index on it (and nothing else of the database: the other tables, their
// large rows and the free list are left out, so its cost grows with the jobs alone). It
// checks each page's format and cells, the order of the keys against their parents'
// bounds, pages and overflow chains used twice, and each row's NOT NULL constraints and
// column types; it does not compare index contents with the table (the answers come
// from the table's b-tree alone), and it leaves out the CHECK constraints on the values
// of id and state (a value out of its range does not hide a row from a lookup; leaving
// them out saves a sixth of the check; the connection enforces them again afterwards). integrity_check(jobs) would add that
// comparison, for nothing the answers depend on: on a table with one index it costs
// about four times as much.

// Reads the ids of every job in the queue into *ids (free it with JBQFreeJobIds).
// JBQ_OK, or the failure's status with *ids null (a damaged table may also fail here).
// `asks` is how many ids the caller may ask about at most (0: not known). A lookup costs
// about as much as reading 30 ids, so where the jobs' ids span more than 32 times that
// many, one lookup per id is the cheaper way: JBQ_OK with *ids null, and JBQHasJobId
// then answers 0 for every id (the caller asks JBQLookupJob about each, as it must for
// every id the set does not hold).
JBQ_API uint16_t JBQReadJobIds(JBQHANDLE handle, uint32_t asks, JBQJobIds** ids);
// Whether the id was read into the set: 1, else 0 (also for a null set).
JBQ_API int JBQHasJobId(const JBQJobIds* ids, uint32_t jobId);
// How many ids the set holds.
JBQ_API size_t JBQJobIdCount(const JBQJobIds* ids);
JBQ_API void JBQFreeJobIds(JBQJobIds* ids);
// Checks the job table and its indexes (see above): JBQ_OK when sound; JBQ_E_DAMAGED
// when the check found damage, what it said then in `finding` (one line, cut to fit,
// NUL-terminated); another status when the check could not be made (JBQ_E_BUSY,
// JBQ_E_IO, JBQ_E_HANDLE, ...), `finding` then empty. `finding` may be null.
JBQ_API uint16_t JBQCheckJobTable(JBQHANDLE handle, char* finding, size_t findingSize);

// --- Setting up and maintaining the database (tool, agent) -----------------------------

// Creates a new JBDB.DST with its queue. Refuses a path that already exists.
JBQ_API uint16_t JBQCreateDatabase(const char* databasePath, const char* queueName,
                                   uint32_t retentionDays);
// Writes a locator at locatorPath (which must not exist: JBQ_E_EXISTS) for a queue on
// the PostgreSQL server that `connection` names (see "Stores"), after making the
// queue's schema in that database in one transaction (JBQ_E_EXISTS when it holds one).
// With JBQ_CREATE_ATTACH in flags it joins the queue a database holds (JBQ_E_NOTDB when
// there is none); queueName and retentionDays are then those of the queue found, and
// the arguments only checked.
inline constexpr uint32_t JBQ_CREATE_ATTACH = 1;
JBQ_API uint16_t JBQCreateStoreDatabase(const char* locatorPath, const char* connection, const char* queueName,
                                        uint32_t retentionDays, uint32_t flags);
// Non-zero when the jobs table takes the server name: 1..255 characters, no control
// character and no '"' (a server name reaches command lines between quotes).
JBQ_API int JBQIsValidServerName(const char* server);
// 1 for a queue name of 1..50 characters without control characters.
JBQ_API int JBQIsValidQueueName(const char* name);
// 1 for a job command that is not empty or only blanks and holds no control character
// (JBQAddJob refuses any other with JBQ_E_ARG).
JBQ_API int JBQIsValidJobCommand(const char* command);
// Adds a pending job; *jobId receives its id.
JBQ_API uint16_t JBQAddJob(JBQHANDLE handle, const char* server, const char* command,
                           uint32_t* jobId);
// Removes a job and its log.
JBQ_API uint16_t JBQRemoveJob(JBQHANDLE handle, uint32_t jobId);
// Removes the ended jobs (states: a mask of 1 << JBQ_STATE_DONE and 1 << JBQ_STATE_FAILED)
// whose end (ended_at) is before `endedBefore` (a time as the queue writes them), with
// their logs, claims and kept output, in one transaction; *count (optional) receives
// how many. A pending or running job, and a job whose end is not recorded, is never
// removed. JBQ_E_ARG for an empty mask or another state in it.
JBQ_API uint16_t JBQPurgeJobs(JBQHANDLE handle, const char* endedBefore, uint32_t states, uint32_t* count);
// Calls the visitor for one job (JBQ_E_NOJOB if there is none).
JBQ_API uint16_t JBQGetJob(JBQHANDLE handle, uint32_t jobId, JBQJobVisitor visitor,
                           void* context);
// Calls the visitor for every job in id order; server null lists all, else that server's
// (letter case ignored, as for claims).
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

// --- What the server agent needs (see "Agents and their claims" above) -------------------

// The identity of the calling process, with a fresh random token. JBQ_E_FAILED when
// the process's start time, the boot id, the host name or random bytes cannot be read.
JBQ_API uint16_t JBQMakeAgentIdentity(JBQAgentIdentity* self);
// Whether the agent of a claim is alive, judged from the calling agent `self`:
// JBQ_AGENT_ALIVE, JBQ_AGENT_GONE or JBQ_AGENT_UNKNOWN (claimed on another machine). Null
// arguments give JBQ_AGENT_UNKNOWN. When gone and `why` is given, *why is a short
// English reason (static storage).
JBQ_API uint16_t JBQAgentState(const JBQAgentIdentity* claim, const JBQAgentIdentity* self,
                               const char** why);
// Claims the oldest pending job of the server for the agent: JBQ_OK with *jobId;
// JBQ_E_NOJOB when the server has no pending job.
JBQ_API uint16_t JBQClaimNextJob(JBQHANDLE handle, const char* server,
                                 const JBQAgentIdentity* self, uint32_t* jobId);
// The job program ended with exitCode: done, with the return code the job set while it
// ran, else exitCode. JBQ_E_CLAIM when the job is not running under this claim.
JBQ_API uint16_t JBQCompleteJob(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                                uint32_t exitCode);
// The job could not be run: failed, with `reason` appended to its log (kind
// JBQ_LOG_KIND_AGENT). JBQ_E_CLAIM when the job is not running under this claim.
JBQ_API uint16_t JBQFailJob(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                            const char* reason);
// What an agent tells of one run of a job program, recorded with its end by
// JBQCompleteJobRun / JBQFailJobRun in the same transaction: when the program started
// and ended (UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ"; null: the start unknown, the end the
// moment of the call) and what it wrote (as JBQSaveJobOutput takes it; none: nothing
// is kept). JBQCompleteJob and JBQFailJob are these calls without a run.
struct JBQJobRun {
  const char* startedAt;
  const char* endedAt;
  const JBQJobOutput* outputs;
  size_t outputCount;
};
JBQ_API uint16_t JBQCompleteJobRun(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                                   uint32_t exitCode, const JBQJobRun* run);
JBQ_API uint16_t JBQFailJobRun(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                               const char* reason, const JBQJobRun* run);
// Agents on other machines (a queue on a PostgreSQL server; see "Stores"). Each claim
// registers the claiming agent on the server (its identity, and the server's time as
// its heartbeat) and takes, once per session, a session advisory lock keyed by its
// token, which the server lets go when the session ends however the process ended
// (kill -9, a crash, a cut connection). An agent calls JBQHeartbeat at least every
// JBQ_HEARTBEAT_INTERVAL_MS while it waits for its job program (nothing on SQLite).
// A claim made on another machine, which JBQAgentState cannot judge, is judged gone by
// JBQFailOrphanedJobs when its agent's lock is free and its heartbeat is older than the
// grace, or when its heartbeat is older than the hard limit whatever the lock; only the
// server's clock counts. Neither alone would do: a live agent whose connection was cut
// has lost its lock until its next call, and a frozen one (SIGSTOP) keeps its session
// and its lock. Sessions over TCP keep keepalives on (idle 30 s, 3 probes 10 s apart)
// unless the connection string sets keepalives* itself. Advisory locks live in a server session: a pooling
// proxy in transaction mode, which hands one session to many clients, is not supported.
inline constexpr uint32_t JBQ_HEARTBEAT_INTERVAL_MS = 30000;
inline constexpr uint32_t JBQ_AGENT_GRACE_MS = 90000;
inline constexpr uint32_t JBQ_AGENT_HARD_LIMIT_MS = 30 * 60 * 1000;
// For tests only, never for production: a process whose environment sets this variable
// to a number of milliseconds from 1 to JBQ_HEARTBEAT_INTERVAL_MS beats that often.
inline constexpr const char* JBQ_TEST_HEARTBEAT_MS = "JBQ_TEST_HEARTBEAT_MS";
// How often an agent of this process renews its heartbeat: JBQ_HEARTBEAT_INTERVAL_MS
// unless the test-only variable above says otherwise.
JBQ_API uint32_t JBQHeartbeatIntervalMs(void);
// Renews the agent's heartbeat (and its registration and lock, after a lost connection).
// JBQ_OK without a write on an SQLite file.
JBQ_API uint16_t JBQHeartbeat(JBQHANDLE handle, const JBQAgentIdentity* self);
// The grace and the hard limit this process judges other machines' claims by (the
// defaults above; for tests and for operators with other needs).
JBQ_API void JBQSetAgentLimits(uint32_t graceMs, uint32_t hardLimitMs);
// Marks failed every running job of the server whose agent is gone, with a log entry
// each saying why; *count (optional) receives how many.
JBQ_API uint16_t JBQFailOrphanedJobs(JBQHANDLE handle, const char* server,
                                     const JBQAgentIdentity* self, uint32_t* count);

// Keeps what a job wrote (one entry per stream, at most one of each, `jobId` of the
// entries not read), replacing what was kept before for those streams, in one write
// transaction that makes the table when the database has none. The job must be running
// under the caller's claim (JBQ_E_CLAIM when not). JBQ_E_ARG for an unknown stream, a
// length over JBQ_OUTPUT_KEPT or over `written`.
JBQ_API uint16_t JBQSaveJobOutput(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                                  const JBQJobOutput* outputs, size_t count);
// Calls the visitor for each stream of the job that has kept output, standard output
// first. JBQ_E_NOJOB when there is no such job; JBQ_OK without a call when nothing was
// kept (also for a database that has no job_output table).
JBQ_API uint16_t JBQReadJobOutput(JBQHANDLE handle, uint32_t jobId, JBQOutputVisitor visitor,
                                  void* context);

// --- The job of the calling process -------------------------------------------------

// Reads TELVARO_JOB_ID and TELVARO_JOB_DB. JBQ_E_NOENV when either is missing, the id
// is not a decimal number in 1..4294967295, or the path does not fit databasePathSize.
JBQ_API uint16_t JBQCurrentJob(uint32_t* jobId, char* databasePath, size_t databasePathSize);
// Appends an entry to the execution log of the job named by the environment.
JBQ_API uint16_t JBQAddExecuteLog(uint32_t kind, const char* text);

}  // extern "C"

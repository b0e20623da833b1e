// jbq_internal.h: what the source files of the queue library share and no caller may
// use: the live states, the statuses of SQLite failures, write transactions with the
// library's wait for a locked database, and the one way a log entry is appended.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "jbq.h"
#include "sqlite_support.h"

namespace jbq {

using sqlite_support::Statement;

// The open state behind a handle; null for 0, closed and unknown handles.
QueueState* FindLive(JBQHANDLE handle);

// The status for a failure: what an operator must do about it, never "not a database"
// for a permission, lock or disk problem.
uint16_t StatusOf(sqlite_support::Failure failure);
// The status of a failed call on db that returned rc (call before anything else on db).
uint16_t StatusOf(sqlite3* db, int rc);
// The status of a statement that did not prepare.
inline uint16_t PrepareStatus(sqlite3* db, const Statement& s) { return StatusOf(db, s.prepareCode()); }
// Steps a statement that returns no row: JBQ_OK when it ran to the end.
uint16_t StepDone(sqlite3* db, Statement& s);

// Runs body() between BEGIN IMMEDIATE and COMMIT; rolls back unless it returns JBQ_OK.
// A locked database is waited for by the library's busy handler (see jbq.h).
template <class Body>
uint16_t InWriteTransaction(sqlite3* db, Body&& body) {
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return StatusOf(db, rc);
  uint16_t status = body();
  if (status == JBQ_OK) {
    rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return JBQ_OK;
    status = StatusOf(db, rc);
  }
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return status;
}

// JBQ_OK when the job is there, JBQ_E_NOJOB when not, else the failure.
uint16_t CheckJobExists(sqlite3* db, uint32_t jobId);
// Appends one entry inside the caller's write transaction; the job must exist. The
// sequence number is read and written in that transaction, so concurrent writers never
// take the same number.
uint16_t AppendLogEntry(sqlite3* db, uint32_t jobId, uint32_t kind, const void* text,
                        size_t length);

// The claims table (see jbq.h): part of every new database, and created by the agent
// operations in databases made before it existed.
inline constexpr const char* kClaimsSchema =
    "CREATE TABLE IF NOT EXISTS claims ("
    " job_id INTEGER PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,"
    " host TEXT NOT NULL,"
    " boot_id TEXT NOT NULL,"
    " pid INTEGER NOT NULL,"
    " start_time INTEGER NOT NULL,"
    " token TEXT NOT NULL,"
    " claimed_at TEXT NOT NULL,"
    " machine_id TEXT);";

// The table of the jobs' kept output (see jbq.h): part of every new database, and
// created by the first JBQSaveJobOutput in a database made before it existed.
inline constexpr const char* kOutputSchema =
    "CREATE TABLE IF NOT EXISTS job_output ("
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " stream INTEGER NOT NULL CHECK (stream IN (1, 2)),"
    " data BLOB NOT NULL,"
    " written INTEGER NOT NULL CHECK (written >= length(data)),"
    " PRIMARY KEY (job_id, stream));";

// The indexes of the jobs a cycle looks for: the pending jobs of a server in id order
// (the claim) and its running ones (the search for jobs of agents that are gone). Both
// are partial, so they hold the jobs that are not yet ended and nothing of the history:
// the claim costs the same with 100 or 100,000 ended jobs. Part of every new database,
// and created by the agent operations in databases made before them.
inline constexpr const char* kJobIndexes =
    "CREATE INDEX IF NOT EXISTS jobs_pending ON jobs (server COLLATE NOCASE, id) WHERE state = 0;"
    "CREATE INDEX IF NOT EXISTS jobs_running ON jobs (server COLLATE NOCASE, id) WHERE state = 1;";

// True when the outputs are ones JBQSaveJobOutput takes (see jbq.h).
bool ValidOutputs(const JBQJobOutput* outputs, size_t count);
// Keeps a job's output inside the caller's write transaction, when the job is running
// under the claim with this token (JBQ_E_CLAIM when not); makes the table if missing.
uint16_t SaveOutputUnderClaim(sqlite3* db, uint32_t jobId, const char* token, const JBQJobOutput* outputs,
                              size_t count);
// Whether a table has a column (false also when the table is missing).
bool HasColumn(sqlite3* db, const char* table, const char* column);
// The history columns of the jobs table (added_at, started_at, ended_at; see jbq.h),
// added inside the caller's write transaction to a table made before them.
uint16_t EnsureHistoryColumns(sqlite3* db);

// A server name the jobs table takes: 1..255 characters, no control character, no '"'.
bool ValidServer(const char* server);

}  // namespace jbq

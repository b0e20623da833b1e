// jbq_pg.h: the queue kept on a PostgreSQL server, behind the same calls as the SQLite
// file (see "Stores" in jbq.h). The calls of jbq.cpp and jbq_claim.cpp hand a handle
// whose state holds a JBQPgStore to the functions below, after their own checks of the
// handle and the arguments.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "jbq.h"
#include "pq.h"

namespace jbq {

// What the store takes from the rest of the library (jbq.cpp, jbq_claim.cpp).
// How long a call waits for a lock before JBQ_E_BUSY (JBQSetBusyTimeout).
uint32_t BusyTimeoutMs();
// The grace and the hard limit by which the claims of agents on other machines are
// judged (JBQSetAgentLimits).
void AgentLimits(uint32_t* graceMs, uint32_t* hardLimitMs);

}  // namespace jbq

namespace jbq::pg {

// Whether the file at path begins with the locator's first line (reads at most its
// first bytes; false for a file that cannot be read: the SQLite open then tells why).
bool IsLocator(const char* path);

// Opens the queue the locator names into state (state->pg set on success).
uint16_t Open(const char* path, uint32_t mode, QueueState* state);
void Close(JBQPgStore* store);

uint16_t Lookup(JBQPgStore* store, uint32_t jobId, uint32_t* found);
// The ids of the present jobs; *worthIt false (and no ids) when lookups alone are
// cheaper for `asks` questions.
uint16_t ReadJobIds(JBQPgStore* store, uint32_t asks, bool* worthIt, uint32_t** ids, size_t* count);
uint16_t CheckJobTable(JBQPgStore* store);

uint16_t AddJob(JBQPgStore* store, const char* server, const char* command, uint32_t* jobId);
uint16_t RemoveJob(JBQPgStore* store, uint32_t jobId);
uint16_t PurgeJobs(JBQPgStore* store, const char* endedBefore, uint32_t states, uint32_t* count);
uint16_t GetJob(JBQPgStore* store, uint32_t jobId, JBQJobVisitor visitor, void* context);
uint16_t ListJobs(JBQPgStore* store, const char* server, JBQJobVisitor visitor, void* context);
uint16_t SetJobState(JBQPgStore* store, uint32_t jobId, uint16_t state);
uint16_t SetJobReturnCode(JBQPgStore* store, uint32_t jobId, uint32_t code);
uint16_t AddLogEntry(JBQPgStore* store, uint32_t jobId, uint32_t kind, const char* text);
uint16_t ReadLog(JBQPgStore* store, uint32_t jobId, JBQLogVisitor visitor, void* context);
uint16_t SaveJobOutput(JBQPgStore* store, uint32_t jobId, const char* token, const JBQJobOutput* outputs,
                       size_t count);
uint16_t ReadJobOutput(JBQPgStore* store, uint32_t jobId, JBQOutputVisitor visitor, void* context);

uint16_t ClaimNextJob(JBQPgStore* store, const char* server, const JBQAgentIdentity* self, uint32_t* jobId);
// Ends a job under the caller's claim: done (with the code the job set, else `code`)
// or failed (with `reason` appended to its log).
uint16_t FinishJob(JBQPgStore* store, uint32_t jobId, const JBQAgentIdentity* self, uint16_t state,
                   uint32_t code, const char* reason, const JBQJobRun* run);
// The running jobs of the server whose agents are gone are failed; `judge` tells of
// one claim whether its agent is gone (JBQAgentState's answer, the reason in *why).
typedef uint16_t (*ClaimJudge)(const JBQAgentIdentity* claim, const JBQAgentIdentity* self, const char** why);
uint16_t FailOrphanedJobs(JBQPgStore* store, const char* server, const JBQAgentIdentity* self,
                          ClaimJudge judge, uint32_t* count);

// Registers the agent (its row, its session lock) or renews its heartbeat.
uint16_t Heartbeat(JBQPgStore* store, const JBQAgentIdentity* self);

// The calls for the job of the calling process, on the process's one connection to
// the store that the locator at path names.
uint16_t SetCurrentJobReturnCode(const char* path, uint32_t jobId, uint32_t code);
uint16_t AddCurrentJobLog(const char* path, uint32_t jobId, uint32_t kind, const char* text);

// Writes a locator at path for the connection string and makes the queue's schema in
// that database (JBQCreateStoreDatabase).
uint16_t Create(const char* path, const char* connection, const char* queueName, uint32_t retentionDays,
                uint32_t flags);

// What the site library's store (SITES.DST as a locator) shares with this one: the
// locator's format, the connection string's check and the statuses of failures, each
// as a JBQ_* status.
// Reads the connection string of the locator at path and checks it as Open does.
uint16_t ReadStoreLocator(const char* path, std::string* connection);
// Writes a locator of the connection string at path, where no file is yet.
uint16_t WriteLocator(const char* path, const char* connection);
// The status of a connection that could not be made, and of a statement that failed.
uint16_t ConnectionFailure(const pq::Api* api, PGconn* conn);
uint16_t StatementFailure(const pq::Api* api, PGconn* conn, const PGresult* result);

// The SQL that makes the function <schema>.fold(bytea): the bytes with the ASCII letters
// lowered and every other byte as it is, the key of comparisons of server names.
#define JBQ_PG_FOLD_FUNCTION(schema)                                                                          \
  "CREATE FUNCTION " schema ".fold(b bytea) RETURNS bytea LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$" \
  " DECLARE r bytea := b; c int;"                                                                              \
  " BEGIN"                                                                                                     \
  "  FOR i IN 0 .. length(b) - 1 LOOP"                                                                         \
  "   c := get_byte(b, i);"                                                                                    \
  "   IF c BETWEEN 65 AND 90 THEN r := set_byte(r, i, c + 32); END IF;"                                        \
  "  END LOOP;"                                                                                                \
  "  RETURN r;"                                                                                                \
  " END $$;"

}  // namespace jbq::pg

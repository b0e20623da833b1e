// jbq_pg.cpp: the queue library's PostgreSQL store — the locator, the connection and
// the statuses of its failures, the schema, and every queue call as one statement or
// one transaction on the server. What it keeps and why is told in jbq.h ("Stores").
#include "jbq_pg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "pq.h"

// One connection to the server and what the store read at open. The mutex makes each
// call one whole exchange on the connection, whatever the threads (JBQLookupJob and
// JBQFindJob may be called from several at once).
struct JBQPgStore {
  std::mutex mutex;
  const pq::Api* api = nullptr;
  PGconn* conn = nullptr;
  uint32_t mode = JBQ_OPEN_MODE;
  uint32_t lockTimeoutMs = 0;  // the lock_timeout set on the connection
  bool lockTimeoutSet = false;
  std::string registered;      // the token of the agent whose session lock this connection holds
};

namespace jbq::pg {
namespace {

constexpr const char kLocatorLine[] = "TELVARO-STORE postgresql 1";
constexpr const char kLocatorPrefix[] = "TELVARO-STORE ";
constexpr size_t kMaxLocator = 8192;
constexpr int kApplicationId = 0x4A424442;  // "JBDB", as the SQLite file's header
constexpr int kSchemaVersion = 1;

// The whole schema, made in one transaction. Names and commands are bytea, so that any
// 8-bit text goes in and comes out byte for byte whatever the database's encoding;
// server_folded is the name with ASCII letters lowered (other bytes as they are), the
// key of every comparison of server names. Times are text in the SQLite store's form,
// compared byte by byte (COLLATE "C").
constexpr const char* kSchema =
    "CREATE SCHEMA jbdb;"
    JBQ_PG_FOLD_FUNCTION("jbdb")
    "CREATE FUNCTION jbdb.now_text() RETURNS text LANGUAGE sql VOLATILE AS $$"
    " SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') $$;"
    "CREATE TABLE jbdb.store (id int PRIMARY KEY CHECK (id = 1), application_id int NOT NULL,"
    " version int NOT NULL);"
    "CREATE TABLE jbdb.queue (id int PRIMARY KEY CHECK (id = 1), name bytea NOT NULL,"
    " retention_days int NOT NULL CHECK (retention_days BETWEEN 0 AND 65535));"
    "CREATE SEQUENCE jbdb.job_ids AS bigint MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;"
    "CREATE TABLE jbdb.jobs ("
    " id bigint PRIMARY KEY DEFAULT nextval('jbdb.job_ids') CHECK (id BETWEEN 1 AND 4294967295),"
    " server bytea NOT NULL,"
    " server_folded bytea GENERATED ALWAYS AS (jbdb.fold(server)) STORED,"
    " command bytea NOT NULL,"
    " state smallint NOT NULL CHECK (state BETWEEN 0 AND 3),"
    " return_code bigint,"
    " added_at text COLLATE \"C\", started_at text COLLATE \"C\", ended_at text COLLATE \"C\","
    " log_seq int NOT NULL DEFAULT 0);"
    "ALTER SEQUENCE jbdb.job_ids OWNED BY jbdb.jobs.id;"
    "CREATE INDEX jobs_pending ON jbdb.jobs (server_folded, id) WHERE state = 0;"
    "CREATE INDEX jobs_running ON jbdb.jobs (server_folded, id) WHERE state = 1;"
    "CREATE TABLE jbdb.exec_log ("
    " job_id bigint NOT NULL REFERENCES jbdb.jobs(id) ON DELETE CASCADE,"
    " seq int NOT NULL, kind bigint NOT NULL, text bytea NOT NULL,"
    " logged_at text COLLATE \"C\" NOT NULL, PRIMARY KEY (job_id, seq));"
    "CREATE TABLE jbdb.claims ("
    " job_id bigint PRIMARY KEY REFERENCES jbdb.jobs(id) ON DELETE CASCADE,"
    " host bytea NOT NULL, boot_id text NOT NULL, pid bigint NOT NULL, start_time bigint NOT NULL,"
    " token text NOT NULL, claimed_at text COLLATE \"C\" NOT NULL, machine_id text);"
    "CREATE TABLE jbdb.job_output ("
    " job_id bigint NOT NULL REFERENCES jbdb.jobs(id) ON DELETE CASCADE,"
    " stream int NOT NULL CHECK (stream IN (1, 2)), data bytea NOT NULL,"
    " written bigint NOT NULL CHECK (written >= length(data)), PRIMARY KEY (job_id, stream));"
    // The agents that claimed jobs, for the agents of other machines to judge: each
    // holds a session advisory lock (key: its token's hash) for as long as its session
    // lasts, and its heartbeat is the server's time of its last sign of life.
    "CREATE TABLE jbdb.agents ("
    " token text PRIMARY KEY, machine_id text NOT NULL, host bytea NOT NULL, boot_id text NOT NULL,"
    " pid bigint NOT NULL, start_time bigint NOT NULL, registered timestamptz NOT NULL,"
    " heartbeat timestamptz NOT NULL);";

// --- Parameters and results ---------------------------------------------------------

using pq::Bytes;
using pq::Int;
using pq::Null;
using pq::Param;
using pq::Result;
using pq::Text;

// --- Statuses -------------------------------------------------------------------------

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Lowered(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The status of a connection that could not be made. libpq gives no SQLSTATE for it,
// only the server's or its own message: a refused password or role is a permission
// problem, a missing database a missing file, a server that is starting, stopping or
// full a lock to wait out; whatever else kept the connection from being made (no
// server at the address, no socket, a name that does not resolve, a timeout) is I/O.
// None of them is ever "not a database".
uint16_t ConnectStatus(const pq::Api* api, PGconn* conn) {
  const std::string said = Lowered(api->errorMessage(conn));
  if (api->connectionNeedsPassword(conn) != 0 || Contains(said, "password") ||
      Contains(said, "authentication failed") || Contains(said, "no pg_hba.conf entry") ||
      (Contains(said, "role \"") && Contains(said, "does not exist")) || Contains(said, "permission denied"))
    return JBQ_E_ACCESS;
  if (Contains(said, "database \"") && Contains(said, "does not exist")) return JBQ_E_NOFILE;
  if (Contains(said, "the database system is starting up") || Contains(said, "the database system is shutting down") ||
      Contains(said, "too many clients") || Contains(said, "remaining connection slots"))
    return JBQ_E_BUSY;
  return JBQ_E_IO;
}

// The status of a statement that failed, from its SQLSTATE.
uint16_t ResultStatus(const pq::Api* api, PGconn* conn, const PGresult* r) {
  if (api->status(conn) != CONNECTION_OK) return JBQ_E_IO;  // the connection is lost
  const char* state = r != nullptr ? api->resultErrorField(r, pq::kDiagSqlState) : nullptr;
  if (state == nullptr) return JBQ_E_IO;
  const std::string code = state;
  // A statement or lock timeout, a serialization failure, a deadlock: what waiting
  // longer or trying again may cure.
  if (code == "57014" || code == "55P03" || code == "40001" || code == "40P01") return JBQ_E_BUSY;
  if (code == "42501" || code == "25006") return JBQ_E_ACCESS;  // no privilege; a read-only transaction
  // Connection failures, the server going down, resources such as disk or memory.
  if (code.compare(0, 2, "08") == 0 || code.compare(0, 3, "57P") == 0 || code.compare(0, 2, "53") == 0 ||
      code.compare(0, 2, "58") == 0)
    return JBQ_E_IO;
  return JBQ_E_FAILED;
}

// --- The connection -------------------------------------------------------------------

uint16_t SetLockTimeout(JBQPgStore* store);

// Runs one statement; JBQ_OK with the result in *out when it succeeded (rows or none).
uint16_t Run(JBQPgStore* store, const char* sql, const std::vector<Param>& params, Result** out) {
  const pq::Api* api = store->api;
  PGresult* r = pq::ExecParams(api, store->conn, sql, params);
  const ExecStatusType s = r != nullptr ? api->resultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
    *out = new Result(api, r);
    return JBQ_OK;
  }
  const uint16_t status = ResultStatus(api, store->conn, r);
  if (r != nullptr) api->clear(r);
  *out = nullptr;
  return status;
}

// A statement whose rows the caller reads through `result`.
struct Statement {
  Result* result = nullptr;
  ~Statement() { delete result; }
};

uint16_t Exec(JBQPgStore* store, const char* sql, const std::vector<Param>& params, Statement* s) {
  delete s->result;
  s->result = nullptr;
  return Run(store, sql, params, &s->result);
}

// Statements without parameters, possibly several (PQexec; PQexecParams takes one).
uint16_t ExecPlain(JBQPgStore* store, const char* sql) {
  const pq::Api* api = store->api;
  PGresult* r = api->exec(store->conn, sql);
  const ExecStatusType s = r != nullptr ? api->resultStatus(r) : PGRES_FATAL_ERROR;
  const uint16_t status =
      s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK ? JBQ_OK : ResultStatus(api, store->conn, r);
  if (r != nullptr) api->clear(r);
  return status;
}

uint16_t SetLockTimeout(JBQPgStore* store) {
  // A call waits for a row or table lock as long as the library's busy timeout, then
  // gives up (55P03, JBQ_E_BUSY). lock_timeout 0 is no limit on the server, so "do not
  // wait" is the shortest wait it takes.
  const uint32_t wanted = std::max<uint32_t>(BusyTimeoutMs(), 1);
  if (store->lockTimeoutSet && store->lockTimeoutMs == wanted) return JBQ_OK;
  const std::string sql = "SET lock_timeout = " + std::to_string(wanted) + ";";
  const uint16_t status = ExecPlain(store, sql.c_str());
  if (status == JBQ_OK) {
    store->lockTimeoutMs = wanted;
    store->lockTimeoutSet = true;
  }
  return status;
}

// Ready for a call: a connection lost before is made again (the call that found it lost
// gave JBQ_E_IO), and the lock timeout follows JBQSetBusyTimeout.
uint16_t Ready(JBQPgStore* store) {
  const pq::Api* api = store->api;
  if (api->status(store->conn) != CONNECTION_OK) {
    pq::ReserveStandardDescriptors();
    api->reset(store->conn);
    if (api->status(store->conn) != CONNECTION_OK) return ConnectStatus(api, store->conn);
    store->lockTimeoutSet = false;
    store->registered.clear();  // the session lock went with the session
    const uint16_t status =
        ExecPlain(store, store->mode == JBQ_OPEN_MODE_READ
                             ? "SET default_transaction_read_only = on; SET bytea_output = hex;"
                             : "SET bytea_output = hex;");
    if (status != JBQ_OK) return status;
  }
  return SetLockTimeout(store);
}

// Runs body() in one transaction (REPEATABLE READ for a read, so that a call's reads see
// one state of the queue); rolled back unless it gives JBQ_OK.
template <class Body>
uint16_t InTransaction(JBQPgStore* store, bool write, Body&& body) {
  uint16_t status = ExecPlain(store, write ? "BEGIN;" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;");
  if (status != JBQ_OK) return status;
  status = body();
  if (status == JBQ_OK) {
    status = ExecPlain(store, "COMMIT;");
    if (status == JBQ_OK) return JBQ_OK;
  }
  if (store->api->status(store->conn) == CONNECTION_OK &&
      store->api->transactionStatus(store->conn) != PQTRANS_IDLE)
    ExecPlain(store, "ROLLBACK;");
  return status;
}

// A call on the store: under its mutex, on a ready connection.
template <class Body>
uint16_t Call(JBQPgStore* store, Body&& body) {
  std::lock_guard<std::mutex> lock(store->mutex);
  const uint16_t status = Ready(store);
  if (status != JBQ_OK) return status;
  return body();
}

// A write call: refused on a handle that reads only, one transaction otherwise.
template <class Body>
uint16_t WriteCall(JBQPgStore* store, Body&& body) {
  if (store->mode == JBQ_OPEN_MODE_READ) return JBQ_E_ACCESS;
  return Call(store, [&] { return InTransaction(store, true, body); });
}

template <class Body>
uint16_t ReadCall(JBQPgStore* store, Body&& body) {
  return Call(store, [&] { return InTransaction(store, false, body); });
}

// --- The locator ------------------------------------------------------------------------

// Reads the locator: its second line is the connection string. JBQ_E_LOCATOR for a
// locator of another format or version, one without a connection string, or one that
// holds a password (passwords belong in libpq's own files: the password file and the
// service file, never in a file every program of the server reads).
uint16_t ReadLocator(const char* path, std::string* connection) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return JBQ_E_NOFILE;
  std::string text(kMaxLocator + 1, '\0');
  const size_t length = std::fread(&text[0], 1, text.size(), file);
  std::fclose(file);
  text.resize(length);
  if (length > kMaxLocator) return JBQ_E_LOCATOR;
  const size_t first = text.find('\n');
  if (first == std::string::npos) return JBQ_E_LOCATOR;
  std::string line = text.substr(0, first);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kLocatorLine) return JBQ_E_LOCATOR;
  size_t end = text.find('\n', first + 1);
  if (end == std::string::npos) end = text.size();
  *connection = text.substr(first + 1, end - first - 1);
  if (!connection->empty() && connection->back() == '\r') connection->pop_back();
  if (connection->find_first_not_of(" \t") == std::string::npos) return JBQ_E_LOCATOR;
  return JBQ_OK;
}

// JBQ_OK for a connection string libpq reads and that names no password.
uint16_t CheckConnection(const pq::Api* api, const std::string& connection) {
  char* error = nullptr;
  PQconninfoOption* options = api->conninfoParse(connection.c_str(), &error);
  if (error != nullptr) api->freemem(error);
  if (options == nullptr) return JBQ_E_LOCATOR;
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') password = true;
  api->conninfoFree(options);
  return password ? JBQ_E_LOCATOR : JBQ_OK;
}

// Connects as the connection string says; the store then waits for locks as the
// library's busy timeout says and reads bytea in the hex form.
uint16_t Connect(const std::string& connection, uint32_t mode, JBQPgStore** out) {
  *out = nullptr;
  const pq::Api* api = pq::Load(nullptr);
  if (api == nullptr) return JBQ_E_FAILED;
  uint16_t status = CheckConnection(api, connection);
  if (status != JBQ_OK) return status;
  JBQPgStore* store = new (std::nothrow) JBQPgStore;
  if (store == nullptr) return JBQ_E_FAILED;
  store->api = api;
  store->mode = mode;
  // TCP keepalives, so that the server sees a session whose machine went away within
  // about a minute (idle 30 s, then 3 probes 10 s apart), and the agent a dead server;
  // what the connection string says wins (libpq takes a keyword's last value). A URI
  // takes no prefix: it gets libpq's defaults unless it says otherwise.
  const bool uri = connection.rfind("postgresql://", 0) == 0 || connection.rfind("postgres://", 0) == 0;
  const std::string withKeepalives =
      uri ? connection : "keepalives=1 keepalives_idle=30 keepalives_interval=10 keepalives_count=3 " + connection;
  store->conn = pq::Connect(api, withKeepalives.c_str());
  if (store->conn == nullptr) {
    delete store;
    return JBQ_E_FAILED;
  }
  if (api->status(store->conn) != CONNECTION_OK) {
    status = ConnectStatus(api, store->conn);
    Close(store);
    return status;
  }
  status = ExecPlain(store, mode == JBQ_OPEN_MODE_READ
                                ? "SET default_transaction_read_only = on; SET bytea_output = hex;"
                                : "SET bytea_output = hex;");
  if (status == JBQ_OK) status = SetLockTimeout(store);
  if (status != JBQ_OK) {
    Close(store);
    return status;
  }
  *out = store;
  return JBQ_OK;
}

// Reads the queue's record: JBQ_E_NOTDB when the database holds no queue of this
// library (no schema, or another application's or version's).
uint16_t LoadQueue(JBQPgStore* store, QueueState* state) {
  return ReadCall(store, [&]() -> uint16_t {
    Statement s;
    uint16_t status = Exec(store,
                           "SELECT s.application_id, s.version, q.name, q.retention_days "
                           "FROM jbdb.store s, jbdb.queue q WHERE s.id = 1 AND q.id = 1;",
                           {}, &s);
    if (status != JBQ_OK) return status;
    if (s.result->Rows() != 1 || s.result->Int(0, 0) != kApplicationId || s.result->Int(0, 1) != kSchemaVersion)
      return JBQ_E_NOTDB;
    if (state != nullptr) {
      const std::string name = s.result->Bytes(0, 2);
      std::snprintf(state->queueName, sizeof state->queueName, "%s", name.c_str());
      state->cacheRetention = static_cast<uint16_t>(s.result->Int(0, 3));
    }
    return JBQ_OK;
  });
}

// Whether the database holds the queue's tables, asked of the catalog (a query of a
// missing table would only say FAILED).
uint16_t HasSchema(JBQPgStore* store, bool* has) {
  return ReadCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t status = Exec(store, "SELECT to_regclass('jbdb.store') IS NOT NULL AND "
                                        "to_regclass('jbdb.queue') IS NOT NULL;", {}, &s);
    if (status != JBQ_OK) return status;
    *has = s.result->Rows() == 1 && std::strcmp(s.result->Value(0, 0), "t") == 0;
    return JBQ_OK;
  });
}

// --- Rows -----------------------------------------------------------------------------

// The rows of a job query, kept as strings, delivered after the store's mutex is let go
// (a visitor may call the library again).
struct JobRow {
  JBQJobInfo info{};
  std::string server, command, addedAt, claimedAt, startedAt, endedAt, host;
  bool has[5] = {};
};

constexpr const char* kJobColumns =
    "SELECT j.id, j.server, j.command, j.state, j.return_code, j.added_at, j.started_at, j.ended_at,"
    " c.claimed_at, c.host, c.pid FROM jbdb.jobs j LEFT JOIN jbdb.claims c ON c.job_id = j.id ";

void ReadJobRows(const Result& r, std::vector<JobRow>* rows) {
  rows->resize(static_cast<size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    JobRow& row = (*rows)[size_t(i)];
    row.info.id = static_cast<uint32_t>(r.Int(i, 0));
    row.server = r.Bytes(i, 1);
    row.command = r.Bytes(i, 2);
    row.info.state = static_cast<uint16_t>(r.Int(i, 3));
    row.info.hasReturnCode = r.IsNull(i, 4) ? 0 : 1;
    row.info.returnCode = r.IsNull(i, 4) ? 0 : static_cast<uint32_t>(r.Int(i, 4));
    std::string* texts[] = {&row.addedAt, &row.startedAt, &row.endedAt, &row.claimedAt};
    for (int k = 0; k < 4; ++k) {
      row.has[k] = !r.IsNull(i, 5 + k);
      if (row.has[k]) *texts[k] = r.Value(i, 5 + k);
    }
    row.has[4] = !r.IsNull(i, 9);
    if (row.has[4]) row.host = r.Bytes(i, 9);
    const int64_t pid = r.IsNull(i, 10) ? 0 : r.Int(i, 10);
    row.info.agentPid = pid > 0 && pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
  }
}

void DeliverJobs(std::vector<JobRow>& rows, JBQJobVisitor visitor, void* context) {
  for (JobRow& row : rows) {
    row.info.server = row.server.c_str();
    row.info.command = row.command.c_str();
    row.info.addedAt = row.has[0] ? row.addedAt.c_str() : nullptr;
    row.info.startedAt = row.has[1] ? row.startedAt.c_str() : nullptr;
    row.info.endedAt = row.has[2] ? row.endedAt.c_str() : nullptr;
    row.info.claimedAt = row.has[3] ? row.claimedAt.c_str() : nullptr;
    row.info.agentHost = row.has[4] ? row.host.c_str() : nullptr;
    if (visitor(&row.info, context) != 0) return;
  }
}

uint16_t JobExists(JBQPgStore* store, uint32_t jobId) {
  Statement s;
  const uint16_t status = Exec(store, "SELECT 1 FROM jbdb.jobs WHERE id = $1;", {Int(jobId)}, &s);
  if (status != JBQ_OK) return status;
  return s.result->Rows() == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

// Appends one log entry inside the caller's transaction. The job's own counter gives
// the sequence number: the update locks the job's row until the transaction ends, so
// concurrent writers to one job take their numbers one after the other (MAX(seq) + 1
// would let two of them read the same maximum).
uint16_t AppendLog(JBQPgStore* store, uint32_t jobId, uint32_t kind, const void* text, size_t length) {
  Statement s;
  const uint16_t status =
      Exec(store,
           "WITH n AS (UPDATE jbdb.jobs SET log_seq = log_seq + 1 WHERE id = $1 RETURNING log_seq) "
           "INSERT INTO jbdb.exec_log (job_id, seq, kind, text, logged_at) "
           "SELECT $1, log_seq, $2, $3, jbdb.now_text() FROM n RETURNING seq;",
           {Int(jobId), Int(kind), Bytes(text, length)}, &s);
  if (status != JBQ_OK) return status;
  return s.result->Rows() == 1 ? JBQ_OK : JBQ_E_NOJOB;
}

// Registers the agent inside the caller's transaction, or renews its heartbeat: its row
// with the server's time, and (once per session) its session advisory lock, which the
// server lets go only when the session ends, however the process ended.
uint16_t Register(JBQPgStore* store, const JBQAgentIdentity* self) {
  Statement s;
  uint16_t status = Exec(store,
                         "INSERT INTO jbdb.agents (token, machine_id, host, boot_id, pid, start_time, registered,"
                         " heartbeat) VALUES ($1, $2, $3, $4, $5, $6, clock_timestamp(), clock_timestamp()) "
                         "ON CONFLICT (token) DO UPDATE SET heartbeat = clock_timestamp();",
                         {Text(self->token), Text(self->machineId), Bytes(self->host), Text(self->bootId),
                          Int(self->pid), Int(static_cast<int64_t>(self->startTime))},
                         &s);
  if (status != JBQ_OK || store->registered == self->token) return status;
  // Not waited for: when another session of this agent (another handle of its
  // process) holds it, the agent holds it already.
  status = Exec(store, "SELECT pg_try_advisory_lock(hashtextextended($1, 0));", {Text(self->token)}, &s);
  if (status == JBQ_OK && std::strcmp(s.result->Value(0, 0), "t") == 0) store->registered = self->token;
  return status;
}

uint16_t SaveOutput(JBQPgStore* store, uint32_t jobId, const char* token, const JBQJobOutput* outputs,
                    size_t count) {
  Statement s;
  uint16_t status = Exec(store,
                         "SELECT 1 FROM jbdb.jobs j JOIN jbdb.claims c ON c.job_id = j.id "
                         "WHERE j.id = $1 AND j.state = 1 AND c.token = $2 FOR UPDATE OF j;",
                         {Int(jobId), Text(token)}, &s);
  if (status != JBQ_OK) return status;
  if (s.result->Rows() != 1) {
    status = JobExists(store, jobId);
    return status == JBQ_OK ? JBQ_E_CLAIM : status;
  }
  for (size_t i = 0; i < count; ++i) {
    const JBQJobOutput& o = outputs[i];
    status = Exec(store,
                  "INSERT INTO jbdb.job_output (job_id, stream, data, written) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (job_id, stream) DO UPDATE SET data = EXCLUDED.data, written = EXCLUDED.written;",
                  {Int(jobId), Int(o.stream), Bytes(o.data, o.length), Int(static_cast<int64_t>(o.written))}, &s);
    if (status != JBQ_OK) return status;
  }
  return JBQ_OK;
}

// --- The process's connection for the job it runs ------------------------------------

struct JobStore {
  std::mutex mutex;
  JBQPgStore* store = nullptr;
  std::string path;
  ~JobStore() {
    if (store != nullptr) Close(store);
  }
};

JobStore& TheJobStore() {
  static JobStore job;
  return job;
}

// Runs write() for the job on the process's one connection to the store of path; a
// connection that failed is made again at the next call.
template <class Write>
uint16_t ForJob(const char* path, Write&& write) {
  JobStore& job = TheJobStore();
  std::lock_guard<std::mutex> lock(job.mutex);
  if (job.store == nullptr || job.path != path) {
    if (job.store != nullptr) Close(job.store);
    job.store = nullptr;
    job.path.clear();
    std::string connection;
    uint16_t status = ReadLocator(path, &connection);
    if (status == JBQ_OK) status = Connect(connection, JBQ_OPEN_MODE, &job.store);
    if (status == JBQ_OK) status = LoadQueue(job.store, nullptr);
    if (status != JBQ_OK) {
      if (job.store != nullptr) Close(job.store);
      job.store = nullptr;
      return status;
    }
    job.path = path;
  }
  const uint16_t status = WriteCall(job.store, [&] { return write(job.store); });
  if (status != JBQ_OK && status != JBQ_E_NOJOB && status != JBQ_E_ARG) {
    Close(job.store);
    job.store = nullptr;
    job.path.clear();
  }
  return status;
}

}  // namespace

// --- The store's calls ------------------------------------------------------------------

// The first bytes are read through SQLite's own file layer, not with fopen: the file may
// be an SQLite database this process holds open, and on POSIX systems closing any other
// descriptor of a file drops every lock the process holds on it (SQLite's layer keeps
// such a descriptor open until its own connection lets go of its locks).
bool IsLocator(const char* path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || path == nullptr) return false;
  sqlite3_file* file = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(vfs->szOsFile)));
  if (file == nullptr) return false;
  int flags = 0;
  bool locator = false;
  if (vfs->xOpen(vfs, path, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) == SQLITE_OK) {
    char head[sizeof kLocatorPrefix - 1];
    locator = file->pMethods->xRead(file, head, sizeof head, 0) == SQLITE_OK &&
              std::memcmp(head, kLocatorPrefix, sizeof head) == 0;
  }
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  std::free(file);
  return locator;
}

uint16_t Open(const char* path, uint32_t mode, QueueState* state) {
  std::string connection;
  uint16_t status = ReadLocator(path, &connection);
  if (status != JBQ_OK) return status;
  JBQPgStore* store = nullptr;
  status = Connect(connection, mode, &store);
  if (status != JBQ_OK) return status;
  bool has = false;
  status = HasSchema(store, &has);
  if (status == JBQ_OK && !has) status = JBQ_E_NOTDB;
  if (status == JBQ_OK) status = LoadQueue(store, state);
  if (status != JBQ_OK) {
    Close(store);
    return status;
  }
  state->pg = store;
  return JBQ_OK;
}

void Close(JBQPgStore* store) {
  if (store == nullptr) return;
  if (store->conn != nullptr) store->api->finish(store->conn);
  delete store;
}

uint16_t Lookup(JBQPgStore* store, uint32_t jobId, uint32_t* found) {
  *found = 0;
  return Call(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t status = Exec(store, "SELECT 1 FROM jbdb.jobs WHERE id = $1;", {Int(jobId)}, &s);
    if (status == JBQ_OK) *found = s.result->Rows() == 1 ? 1 : 0;
    return status;
  });
}

uint16_t ReadJobIds(JBQPgStore* store, uint32_t asks, bool* worthIt, uint32_t** ids, size_t* count) {
  *worthIt = true;
  *ids = nullptr;
  *count = 0;
  // A lookup is a round trip to the server (about 70 us on one machine), reading an id
  // in the set's one pass well under a microsecond: the set pays off unless the ids
  // span more than a thousand times the questions.
  constexpr uint64_t kIdsPerLookup = 1000;
  return ReadCall(store, [&]() -> uint16_t {
    Statement s;
    uint16_t status;
    if (asks != 0) {
      status = Exec(store, "SELECT COALESCE(max(id) - min(id) + 1, 0) FROM jbdb.jobs;", {}, &s);
      if (status != JBQ_OK) return status;
      *worthIt = uint64_t(s.result->Int(0, 0)) <= kIdsPerLookup * uint64_t(asks);
      if (!*worthIt) return JBQ_OK;
    }
    status = Exec(store, "SELECT id FROM jbdb.jobs;", {}, &s);
    if (status != JBQ_OK) return status;
    const int rows = s.result->Rows();
    uint32_t* read = new (std::nothrow) uint32_t[size_t(rows) + 1];
    if (read == nullptr) return JBQ_E_FAILED;
    for (int i = 0; i < rows; ++i) read[i] = static_cast<uint32_t>(s.result->Int(i, 0));
    *ids = read;
    *count = size_t(rows);
    return JBQ_OK;
  });
}

uint16_t CheckJobTable(JBQPgStore* store) {
  // The server keeps its tables' pages and indexes consistent itself and reports a
  // damaged page as an error of the query that reads it, never as a missing row; what
  // is left to check here is that the table answers.
  return ReadCall(store, [&] { return ExecPlain(store, "SELECT count(*) FROM jbdb.jobs;"); });
}

uint16_t AddJob(JBQPgStore* store, const char* server, const char* command, uint32_t* jobId) {
  uint32_t added = 0;
  const uint16_t status = WriteCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t result = Exec(store,
                                 "INSERT INTO jbdb.jobs (server, command, state, added_at) "
                                 "VALUES ($1, $2, 0, jbdb.now_text()) RETURNING id;",
                                 {Bytes(server), Bytes(command)}, &s);
    if (result == JBQ_OK) added = static_cast<uint32_t>(s.result->Int(0, 0));
    return result;
  });
  if (status == JBQ_OK) *jobId = added;
  return status;
}

uint16_t RemoveJob(JBQPgStore* store, uint32_t jobId) {
  return WriteCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t status = Exec(store, "DELETE FROM jbdb.jobs WHERE id = $1;", {Int(jobId)}, &s);
    if (status != JBQ_OK) return status;
    return s.result->Changed() == 1 ? JBQ_OK : JBQ_E_NOJOB;
  });
}

uint16_t PurgeJobs(JBQPgStore* store, const char* endedBefore, uint32_t states, uint32_t* count) {
  uint32_t purged = 0;
  const uint16_t status = WriteCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t result = Exec(store,
                                 "DELETE FROM jbdb.jobs WHERE ended_at IS NOT NULL AND ended_at < $1 AND "
                                 "(($2::int & 4) <> 0 AND state = 2 OR ($2::int & 8) <> 0 AND state = 3);",
                                 {Text(endedBefore), Int(states)}, &s);
    if (result == JBQ_OK) purged = static_cast<uint32_t>(s.result->Changed());
    return result;
  });
  if (status == JBQ_OK && count != nullptr) *count = purged;
  return status;
}

uint16_t GetJob(JBQPgStore* store, uint32_t jobId, JBQJobVisitor visitor, void* context) {
  std::vector<JobRow> rows;
  const uint16_t status = ReadCall(store, [&]() -> uint16_t {
    Statement s;
    const std::string sql = std::string(kJobColumns) + "WHERE j.id = $1;";
    const uint16_t result = Exec(store, sql.c_str(), {Int(jobId)}, &s);
    if (result != JBQ_OK) return result;
    ReadJobRows(*s.result, &rows);
    return rows.empty() ? JBQ_E_NOJOB : JBQ_OK;
  });
  if (status == JBQ_OK) DeliverJobs(rows, visitor, context);
  return status;
}

uint16_t ListJobs(JBQPgStore* store, const char* server, JBQJobVisitor visitor, void* context) {
  std::vector<JobRow> rows;
  const uint16_t status = ReadCall(store, [&]() -> uint16_t {
    Statement s;
    const std::string sql = std::string(kJobColumns) +
                            "WHERE $1::bytea IS NULL OR j.server_folded = jbdb.fold($1::bytea) ORDER BY j.id;";
    const uint16_t result = Exec(store, sql.c_str(), {Bytes(server)}, &s);
    if (result == JBQ_OK) ReadJobRows(*s.result, &rows);
    return result;
  });
  if (status == JBQ_OK) DeliverJobs(rows, visitor, context);
  return status;
}

uint16_t SetJobState(JBQPgStore* store, uint32_t jobId, uint16_t state) {
  return WriteCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t status =
        Exec(store, "UPDATE jbdb.jobs SET state = $2 WHERE id = $1;", {Int(jobId), Int(state)}, &s);
    if (status != JBQ_OK) return status;
    return s.result->Changed() == 1 ? JBQ_OK : JBQ_E_NOJOB;
  });
}

uint16_t SetJobReturnCode(JBQPgStore* store, uint32_t jobId, uint32_t code) {
  return WriteCall(store, [&]() -> uint16_t {
    Statement s;
    const uint16_t status =
        Exec(store, "UPDATE jbdb.jobs SET return_code = $2 WHERE id = $1;", {Int(jobId), Int(code)}, &s);
    if (status != JBQ_OK) return status;
    return s.result->Changed() == 1 ? JBQ_OK : JBQ_E_NOJOB;
  });
}

uint16_t AddLogEntry(JBQPgStore* store, uint32_t jobId, uint32_t kind, const char* text) {
  return WriteCall(store, [&] { return AppendLog(store, jobId, kind, text, std::strlen(text)); });
}

uint16_t ReadLog(JBQPgStore* store, uint32_t jobId, JBQLogVisitor visitor, void* context) {
  struct Row {
    JBQLogEntry entry;
    std::string text, loggedAt;
  };
  std::vector<Row> rows;
  const uint16_t status = ReadCall(store, [&]() -> uint16_t {
    uint16_t result = JobExists(store, jobId);
    if (result != JBQ_OK) return result;
    Statement s;
    result = Exec(store, "SELECT seq, kind, text, logged_at FROM jbdb.exec_log WHERE job_id = $1 ORDER BY seq;",
                  {Int(jobId)}, &s);
    if (result != JBQ_OK) return result;
    for (int i = 0; i < s.result->Rows(); ++i) {
      Row row{};
      row.entry.jobId = jobId;
      row.entry.sequence = static_cast<uint32_t>(s.result->Int(i, 0));
      row.entry.kind = static_cast<uint32_t>(s.result->Int(i, 1));
      row.text = s.result->Bytes(i, 2);
      row.loggedAt = s.result->Value(i, 3);
      rows.push_back(std::move(row));
    }
    return JBQ_OK;
  });
  if (status != JBQ_OK) return status;
  for (Row& row : rows) {
    row.entry.text = reinterpret_cast<const unsigned char*>(row.text.data());
    row.entry.textLength = row.text.size();
    row.entry.loggedAt = row.loggedAt.c_str();
    if (visitor(&row.entry, context) != 0) break;
  }
  return JBQ_OK;
}

uint16_t SaveJobOutput(JBQPgStore* store, uint32_t jobId, const char* token, const JBQJobOutput* outputs,
                       size_t count) {
  return WriteCall(store, [&] { return SaveOutput(store, jobId, token, outputs, count); });
}

uint16_t ReadJobOutput(JBQPgStore* store, uint32_t jobId, JBQOutputVisitor visitor, void* context) {
  struct Row {
    JBQJobOutput output;
    std::string data;
  };
  std::vector<Row> rows;
  const uint16_t status = ReadCall(store, [&]() -> uint16_t {
    uint16_t result = JobExists(store, jobId);
    if (result != JBQ_OK) return result;
    Statement s;
    result = Exec(store, "SELECT stream, data, written FROM jbdb.job_output WHERE job_id = $1 ORDER BY stream;",
                  {Int(jobId)}, &s);
    if (result != JBQ_OK) return result;
    for (int i = 0; i < s.result->Rows(); ++i) {
      Row row{};
      row.output.jobId = jobId;
      row.output.stream = static_cast<uint16_t>(s.result->Int(i, 0));
      row.data = s.result->Bytes(i, 1);
      row.output.written = static_cast<uint64_t>(s.result->Int(i, 2));
      rows.push_back(std::move(row));
    }
    return JBQ_OK;
  });
  if (status != JBQ_OK) return status;
  for (Row& row : rows) {
    row.output.data = reinterpret_cast<const unsigned char*>(row.data.data());
    row.output.length = row.data.size();
    if (visitor(&row.output, context) != 0) break;
  }
  return JBQ_OK;
}

uint16_t ClaimNextJob(JBQPgStore* store, const char* server, const JBQAgentIdentity* self, uint32_t* jobId) {
  uint32_t claimed = 0;
  // One statement: the oldest pending job of the server that no other claimer has
  // locked at this moment (SKIP LOCKED: claimers never wait for each other and never
  // take one job twice), set running, and its claim recorded.
  const uint16_t status = WriteCall(store, [&]() -> uint16_t {
    Statement s;
    uint16_t result = Register(store, self);
    if (result != JBQ_OK) return result;
    result = Exec(
        store,
        "WITH next AS (SELECT id FROM jbdb.jobs WHERE state = 0 AND server_folded = jbdb.fold($1::bytea) "
        "  ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED),"
        " taken AS (UPDATE jbdb.jobs j SET state = 1, return_code = NULL FROM next WHERE j.id = next.id "
        "  RETURNING j.id) "
        "INSERT INTO jbdb.claims (job_id, host, boot_id, pid, start_time, token, claimed_at, machine_id) "
        "SELECT id, $2, $3, $4, $5, $6, jbdb.now_text(), $7 FROM taken "
        "ON CONFLICT (job_id) DO UPDATE SET host = EXCLUDED.host, boot_id = EXCLUDED.boot_id, pid = EXCLUDED.pid,"
        " start_time = EXCLUDED.start_time, token = EXCLUDED.token, claimed_at = EXCLUDED.claimed_at,"
        " machine_id = EXCLUDED.machine_id RETURNING job_id;",
        {Bytes(server), Bytes(self->host), Text(self->bootId), Int(self->pid),
         Int(static_cast<int64_t>(self->startTime)), Text(self->token), Text(self->machineId)},
        &s);
    if (result != JBQ_OK) return result;
    if (s.result->Rows() != 1) return JBQ_E_NOJOB;
    claimed = static_cast<uint32_t>(s.result->Int(0, 0));
    return JBQ_OK;
  });
  if (status == JBQ_OK) *jobId = claimed;
  return status;
}

uint16_t FinishJob(JBQPgStore* store, uint32_t jobId, const JBQAgentIdentity* self, uint16_t state,
                   uint32_t code, const char* reason, const JBQJobRun* run) {
  return WriteCall(store, [&]() -> uint16_t {
    uint16_t status;
    if (run != nullptr && run->outputCount != 0) {
      status = SaveOutput(store, jobId, self->token, run->outputs, run->outputCount);
      if (status != JBQ_OK) return status;
    }
    Statement s;
    status = Exec(store,
                  "UPDATE jbdb.jobs SET state = $2::smallint, return_code = CASE WHEN $2::smallint = 2 "
                  "THEN COALESCE(return_code, $3::bigint) ELSE return_code END, "
                  "started_at = COALESCE($5::text, started_at), ended_at = COALESCE($6::text, jbdb.now_text()) "
                  "WHERE id = $1 AND state = 1 AND EXISTS "
                  "(SELECT 1 FROM jbdb.claims WHERE job_id = $1 AND token = $4::text);",
                  {Int(jobId), Int(state), Int(code), Text(self->token),
                   run != nullptr ? Text(run->startedAt) : Null(), run != nullptr ? Text(run->endedAt) : Null()},
                  &s);
    if (status != JBQ_OK) return status;
    if (s.result->Changed() != 1) {
      status = JobExists(store, jobId);
      return status == JBQ_OK ? JBQ_E_CLAIM : status;
    }
    if (reason != nullptr) return AppendLog(store, jobId, JBQ_LOG_KIND_AGENT, reason, std::strlen(reason));
    return JBQ_OK;
  });
}

// Whether the agent of a claim made on another machine is gone, judged by the server
// alone (its clock, its sessions): *why empty when not, else the reason. Gone when its
// session lock is free and its heartbeat is older than the grace, or its heartbeat is
// older than the hard limit whatever the lock. Neither alone: a live agent whose
// connection was cut has lost its lock for a moment (it takes it again at its next
// call), and a frozen one keeps its session and lock but sends no heartbeat. A lock
// that is free is taken for the rest of this transaction, so that the agent cannot
// take it again between this look and the marking.
uint16_t JudgeOnServer(JBQPgStore* store, const char* token, std::string* why) {
  why->clear();
  uint32_t graceMs = 0, hardMs = 0;
  AgentLimits(&graceMs, &hardMs);
  Statement s;
  const uint16_t status =
      Exec(store,
           "SELECT a.token IS NOT NULL, floor(extract(epoch FROM clock_timestamp() - a.heartbeat) * 1000)::bigint,"
           " pg_try_advisory_xact_lock(hashtextextended($1, 0)) "
           "FROM (SELECT 1) one LEFT JOIN jbdb.agents a ON a.token = $1;",
           {Text(token)}, &s);
  if (status != JBQ_OK) return status;
  const bool known = std::strcmp(s.result->Value(0, 0), "t") == 0;
  const int64_t ageMs = known ? s.result->Int(0, 1) : INT64_MAX;
  const bool lockFree = std::strcmp(s.result->Value(0, 2), "t") == 0;
  const std::string age = known ? std::to_string(ageMs / 1000) + " s" : "ever";
  if (ageMs > int64_t(hardMs)) {
    *why = "the agent on another machine sent no heartbeat for " + age + ", past the hard limit of " +
           std::to_string(hardMs / 1000) + " s";
  } else if (lockFree && ageMs > int64_t(graceMs)) {
    *why = "the agent on another machine holds no session on the server and sent no heartbeat for " + age +
           " (grace " + std::to_string(graceMs / 1000) + " s)";
  }
  return JBQ_OK;
}

uint16_t FailOrphanedJobs(JBQPgStore* store, const char* server, const JBQAgentIdentity* self, ClaimJudge judge,
                          uint32_t* count) {
  uint32_t failed = 0;
  // Judged and marked in one transaction, the running jobs' rows locked while judged,
  // so that two agents that recover at once mark and explain each job once.
  const uint16_t status = WriteCall(store, [&]() -> uint16_t {
    failed = 0;
    Statement s;
    uint16_t result = Exec(store,
                           "SELECT j.id, c.job_id IS NOT NULL, c.host, c.boot_id, c.pid, c.start_time, c.token,"
                           " c.machine_id FROM jbdb.jobs j LEFT JOIN jbdb.claims c ON c.job_id = j.id "
                           "WHERE j.state = 1 AND j.server_folded = jbdb.fold($1::bytea) ORDER BY j.id "
                           "FOR UPDATE OF j;",
                           {Bytes(server)}, &s);
    if (result != JBQ_OK) return result;
    const Result& r = *s.result;
    std::vector<std::pair<uint32_t, std::string>> orphans;
    for (int i = 0; i < r.Rows(); ++i) {
      const uint32_t id = static_cast<uint32_t>(r.Int(i, 0));
      if (std::strcmp(r.Value(i, 1), "t") != 0) {
        orphans.emplace_back(id,
                             "job failed: it was left running without an agent's claim; it may have run "
                             "in part and is not run again");
        continue;
      }
      JBQAgentIdentity claim{};
      std::snprintf(claim.host, sizeof claim.host, "%s", r.Bytes(i, 2).c_str());
      std::snprintf(claim.bootId, sizeof claim.bootId, "%s", r.Value(i, 3));
      const int64_t pid = r.Int(i, 4);
      claim.pid = pid > 0 && pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
      claim.startTime = static_cast<uint64_t>(r.Int(i, 5));
      std::snprintf(claim.token, sizeof claim.token, "%s", r.Value(i, 6));
      std::snprintf(claim.machineId, sizeof claim.machineId, "%s", r.IsNull(i, 7) ? "" : r.Value(i, 7));
      const char* why = nullptr;
      std::string whyText;
      const uint16_t judged = judge(&claim, self, &why);
      if (judged == JBQ_AGENT_UNKNOWN) {
        result = JudgeOnServer(store, claim.token, &whyText);
        if (result != JBQ_OK) return result;
        if (whyText.empty()) continue;
        why = whyText.c_str();
      } else if (judged != JBQ_AGENT_GONE) {
        continue;
      }
      char pidText[16];
      std::snprintf(pidText, sizeof pidText, "%u", claim.pid);
      orphans.emplace_back(id, std::string("job failed: its agent (pid ") + pidText + " on " + claim.host +
                                   ") is gone: " + why + "; the job may have run in part and is not run again");
    }
    for (const auto& orphan : orphans) {
      result = Exec(store, "UPDATE jbdb.jobs SET state = 3, ended_at = jbdb.now_text() WHERE id = $1 AND state = 1;",
                    {Int(orphan.first)}, &s);
      if (result == JBQ_OK)
        result = AppendLog(store, orphan.first, JBQ_LOG_KIND_AGENT, orphan.second.data(), orphan.second.size());
      if (result != JBQ_OK) return result;
      ++failed;
    }
    return JBQ_OK;
  });
  if (status == JBQ_OK && count != nullptr) *count = failed;
  return status;
}

uint16_t Heartbeat(JBQPgStore* store, const JBQAgentIdentity* self) {
  return WriteCall(store, [&] { return Register(store, self); });
}

// The calls for the job of the calling process in a job program: JBDIST32.DLL carries a
// copy of this library, and where JBQ32.DLL is loaded beside it (the bridge loads both)
// the copy hands these calls to JBQ32.DLL's, so that the process holds one connection
// to the server, not two. (On an SQLite file each keeps its own, as before.)
#ifndef JBQ_BUILDING_DLL
template <class F>
F SharedJobCall(const char* name) {
  return reinterpret_cast<F>(pq::FindLoadedFunction("JBQ32.DLL", name));
}
#endif

uint16_t SetCurrentJobReturnCode(const char* path, uint32_t jobId, uint32_t code) {
#ifndef JBQ_BUILDING_DLL
  if (auto shared = SharedJobCall<uint16_t (*)(uint32_t)>("JBQSetExecuteReturnCode")) {
    (void)path;
    (void)jobId;
    return shared(code);
  }
#endif
  return ForJob(path, [&](JBQPgStore* store) -> uint16_t {
    Statement s;
    const uint16_t status =
        Exec(store, "UPDATE jbdb.jobs SET return_code = $2 WHERE id = $1;", {Int(jobId), Int(code)}, &s);
    if (status != JBQ_OK) return status;
    return s.result->Changed() == 1 ? JBQ_OK : JBQ_E_NOJOB;
  });
}

uint16_t AddCurrentJobLog(const char* path, uint32_t jobId, uint32_t kind, const char* text) {
#ifndef JBQ_BUILDING_DLL
  if (auto shared = SharedJobCall<uint16_t (*)(uint32_t, const char*)>("JBQAddExecuteLog")) return shared(kind, text);
#endif
  return ForJob(path, [&](JBQPgStore* store) { return AppendLog(store, jobId, kind, text, std::strlen(text)); });
}

uint16_t Create(const char* path, const char* connection, const char* queueName, uint32_t retentionDays,
                uint32_t flags) {
  if (connection == nullptr || *connection == '\0' || std::strchr(connection, '\n') != nullptr ||
      std::strchr(connection, '\r') != nullptr)
    return JBQ_E_ARG;
  if (FILE* existing = std::fopen(path, "rb")) {
    std::fclose(existing);
    return JBQ_E_EXISTS;
  }
  JBQPgStore* store = nullptr;
  uint16_t status = Connect(connection, JBQ_OPEN_MODE, &store);
  if (status != JBQ_OK) return status;
  bool has = false;
  status = HasSchema(store, &has);
  if (status == JBQ_OK) {
    if ((flags & JBQ_CREATE_ATTACH) != 0) {
      // Joining a queue made before: it must be one of this library's.
      status = has ? LoadQueue(store, nullptr) : JBQ_E_NOTDB;
    } else if (has) {
      status = JBQ_E_EXISTS;
    } else {
      status = WriteCall(store, [&]() -> uint16_t {
        uint16_t result = ExecPlain(store, kSchema);
        if (result != JBQ_OK) return result;
        Statement s;
        result = Exec(store, "INSERT INTO jbdb.store (id, application_id, version) VALUES (1, $1, $2);",
                      {Int(kApplicationId), Int(kSchemaVersion)}, &s);
        if (result != JBQ_OK) return result;
        return Exec(store, "INSERT INTO jbdb.queue (id, name, retention_days) VALUES (1, $1, $2);",
                    {Bytes(queueName), Int(retentionDays)}, &s);
      });
    }
  }
  Close(store);
  if (status != JBQ_OK) return status;
  // The locator last (two creates at once: one wins).
  return WriteLocator(path, connection);
}

// --- What the site library's store shares -----------------------------------------------

uint16_t ReadStoreLocator(const char* path, std::string* connection) {
  uint16_t status = ReadLocator(path, connection);
  if (status != JBQ_OK) return status;
  const pq::Api* api = pq::Load(nullptr);
  if (api == nullptr) return JBQ_E_FAILED;
  return CheckConnection(api, *connection);
}

uint16_t WriteLocator(const char* path, const char* connection) {
  // Made only where no file is.
#ifdef _WIN32
  if (FILE* existing = std::fopen(path, "rb")) {
    std::fclose(existing);
    return JBQ_E_EXISTS;
  }
  FILE* file = std::fopen(path, "wb");
#else
  FILE* file = std::fopen(path, "wbx");
#endif
  if (file == nullptr) return errno == EEXIST ? JBQ_E_EXISTS : errno == EACCES ? JBQ_E_ACCESS : JBQ_E_NOFILE;
  const std::string text = std::string(kLocatorLine) + "\n" + connection + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(path);
    return JBQ_E_IO;
  }
  return JBQ_OK;
}

uint16_t ConnectionFailure(const pq::Api* api, PGconn* conn) { return ConnectStatus(api, conn); }

uint16_t StatementFailure(const pq::Api* api, PGconn* conn, const PGresult* result) {
  return ResultStatus(api, conn, result);
}

}  // namespace jbq::pg

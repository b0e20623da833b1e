// pq.h: libpq's C API as this project reaches it — through a table of function pointers
// filled the first time a PostgreSQL store is opened, so that a program that never
// opens one (a job program loading JBQ32) never loads libpq or its libraries.
//
// The declarations below are those of libpq's public interface (libpq-fe.h, PostgreSQL
// 15), reduced to what the stores use; the enumerations keep libpq's values, which a
// test compares with the installed header.
#pragma once

#include <stddef.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef unsigned int Oid;

typedef enum { CONNECTION_OK, CONNECTION_BAD } ConnStatusType;
typedef enum {
  PGRES_EMPTY_QUERY = 0,
  PGRES_COMMAND_OK,
  PGRES_TUPLES_OK,
  PGRES_COPY_OUT,
  PGRES_COPY_IN,
  PGRES_BAD_RESPONSE,
  PGRES_NONFATAL_ERROR,
  PGRES_FATAL_ERROR
} ExecStatusType;
typedef enum { PQTRANS_IDLE, PQTRANS_ACTIVE, PQTRANS_INTRANS, PQTRANS_INERROR, PQTRANS_UNKNOWN } PGTransactionStatusType;

typedef void (*PQnoticeProcessor)(void* arg, const char* message);

typedef struct _PQconninfoOption {
  char* keyword;
  char* envvar;
  char* compiled;
  char* val;
  char* label;
  char* dispchar;
  int dispsize;
} PQconninfoOption;
}

namespace pq {

// The field code of a result's SQLSTATE (PG_DIAG_SQLSTATE).
inline constexpr int kDiagSqlState = 'C';

struct Api {
  PGconn* (*connectdb)(const char* conninfo);
  ConnStatusType (*status)(const PGconn* conn);
  char* (*errorMessage)(const PGconn* conn);
  void (*finish)(PGconn* conn);
  void (*reset)(PGconn* conn);
  int (*connectionNeedsPassword)(const PGconn* conn);
  int (*connectionUsedPassword)(const PGconn* conn);
  PGTransactionStatusType (*transactionStatus)(const PGconn* conn);
  PGresult* (*exec)(PGconn* conn, const char* query);
  PGresult* (*execParams)(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                          const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                          int resultFormat);
  ExecStatusType (*resultStatus)(const PGresult* res);
  char* (*resultErrorMessage)(const PGresult* res);
  char* (*resultErrorField)(const PGresult* res, int fieldcode);
  int (*ntuples)(const PGresult* res);
  int (*nfields)(const PGresult* res);
  char* (*getvalue)(const PGresult* res, int tup, int field);
  int (*getlength)(const PGresult* res, int tup, int field);
  int (*getisnull)(const PGresult* res, int tup, int field);
  char* (*cmdTuples)(PGresult* res);
  void (*clear)(PGresult* res);
  PQconninfoOption* (*conninfoParse)(const char* conninfo, char** errmsg);
  void (*conninfoFree)(PQconninfoOption* options);
  void (*freemem)(void* ptr);
  int (*backendPID)(const PGconn* conn);
  PQnoticeProcessor (*setNoticeProcessor)(PGconn* conn, PQnoticeProcessor proc, void* arg);
};

// The table, loading libpq at the first call (once per process; later calls cost a
// look at a flag). Null when libpq cannot be loaded or lacks a function, with the
// reason in *why (one line).
const Api* Load(std::string* why);

// Whether libpq has been loaded into this process (by Load).
bool Loaded();

// Called before each connection is made: a closed standard input, output or error
// (an agent started without standard output) would otherwise be the number the new
// socket gets, and the program's next line on it would break the connection. Each of
// them that is closed is opened on the null device. (SQLite keeps its files off these
// numbers itself; libpq does not.)
void ReserveStandardDescriptors();

// A new connection (libpq's connectdb; null only when libpq is out of memory), made after
// ReserveStandardDescriptors, whose server notices and warnings are dropped: libpq would
// print them on the program's standard error ("NOTICE: ... already exists, skipping" at
// each schema check, "WARNING: terminating connection ..." when the server goes down),
// where the launcher's and the agent's lines are read by operators and service
// managers. What a failure means reaches the caller through the statuses.
PGconn* Connect(const Api* api, const char* conninfo);

// --- Statements, as both stores run them --------------------------------------------

// One parameter of a statement: text, or bytes sent as binary (bytea); null: SQL NULL.
struct Param {
  std::string storage;
  bool isNull = true;
  int binary = 0;
};
Param Null();
Param Text(const char* text);  // null text: SQL NULL
Param Int(int64_t value);
Param Bytes(const void* data, size_t length);
Param Bytes(const char* text);  // null text: SQL NULL
Param Bytes(const std::string& bytes);

// One statement with its parameters (PQexecParams, the results in the text form); the
// result as libpq gives it (null when libpq is out of memory).
PGresult* ExecParams(const Api* api, PGconn* conn, const char* sql, const std::vector<Param>& params);

// A bytea value in the hex form ("\x4142") as its bytes; other text as it is.
std::string BytesOfHex(const char* hex);

// A result, cleared when it goes (or when another takes its place).
class Result {
 public:
  explicit Result(const Api* api, PGresult* r = nullptr) : api_(api), r_(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { Reset(nullptr); }
  void Reset(PGresult* r) {
    if (r_ != nullptr) api_->clear(r_);
    r_ = r;
  }
  PGresult* get() const { return r_; }
  int Rows() const { return api_->ntuples(r_); }
  bool IsNull(int row, int column) const { return api_->getisnull(r_, row, column) != 0; }
  const char* Value(int row, int column) const { return api_->getvalue(r_, row, column); }
  int64_t Int(int row, int column) const;
  // A bytea column in the hex form ("\x4142") as its bytes.
  std::string Bytes(int row, int column) const { return BytesOfHex(Value(row, column)); }
  uint64_t Changed() const;

 private:
  const Api* api_;
  PGresult* r_;
};

// A function of a library that this process has loaded already (by its file name, as
// the loader knows it); null when the library is not loaded or has no such function.
// The library is not loaded by this call, nor kept loaded.
void* FindLoadedFunction(const char* library, const char* name);

}  // namespace pq

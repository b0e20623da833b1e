// pq.h: libpq's C API as this project reaches it — through a table of function pointers
// filled the first time a PostgreSQL store is opened, so that a program that never
// opens one (a job program loading JBQ32) never loads libpq or its libraries.
//
// The declarations below are those of libpq's public interface (libpq-fe.h, PostgreSQL
// 15), reduced to what the stores use; the enumerations keep libpq's values, which a
// test compares with the installed header.
#pragma once

#include <stddef.h>

#include <string>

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

// A function of a library that this process has loaded already (by its file name, as
// the loader knows it); null when the library is not loaded or has no such function.
// The library is not loaded by this call, nor kept loaded.
void* FindLoadedFunction(const char* library, const char* name);

}  // namespace pq

// sqlite_support.h: what the libraries that keep their data in SQLite files (the queue
// database JBDB.DST and the site database) share: a prepared statement that is
// finalized on every path, one-shot execution and queries, and opening a file that
// must already exist and carry the expected header numbers, creating a new one; and the
// check that keeps
// control characters out of stored names.
//
// Opening never creates a file and reads the header before anything could write to
// the file: the pragmas that set up a connection for sharing (journal mode, foreign
// keys) would write a header into an empty file and turn it into a database.
#pragma once

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sqlite_support {

// A prepared statement, finalized on every path so that no read transaction outlives
// the call that made it (a kept snapshot would hide other processes' writes).
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  bool BindInt(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
  bool BindText(int index, const char* text) {
    return sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool BindBlob(int index, const void* data, size_t size) {
    return sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int Step() { return sqlite3_step(stmt_); }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  const char* Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL that takes no parameters (schema, pragmas with constant values, BEGIN/COMMIT).
inline bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs a statement that yields one integer; false when it yields none.
inline bool QueryInt(sqlite3* db, const char* sql, int64_t* value) {
  Statement s(db, sql);
  if (!s.ok() || s.Step() != SQLITE_ROW) return false;
  *value = s.Int(0);
  return true;
}

// True when the text holds a control character; names stored in the databases (queue,
// server and site names) are refused with one, since they reach command lines and
// operators' screens.
inline bool HasControlCharacter(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

enum class OpenResult { kOk, kNoFile, kFailed, kForeign };

// Opens an existing file read-write and checks its application id and schema version.
// *db is the connection on kOk and null otherwise.
inline OpenResult OpenExisting(const char* path, int32_t applicationId, int32_t schemaVersion,
                               int busyTimeoutMs, int extraFlags, sqlite3** db) {
  *db = nullptr;
  struct stat st;
  if (::stat(path, &st) != 0) return errno == ENOENT ? OpenResult::kNoFile : OpenResult::kFailed;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE | extraFlags, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return OpenResult::kFailed;
  }
  // Reading the header waits for writers too, so the busy timeout comes first; it only
  // touches the connection, not the file.
  sqlite3_busy_timeout(handle, busyTimeoutMs);
  int64_t id = 0, version = 0;
  if (!QueryInt(handle, "PRAGMA application_id;", &id) || !QueryInt(handle, "PRAGMA user_version;", &version) ||
      id != applicationId || version != schemaVersion) {
    sqlite3_close(handle);
    return OpenResult::kForeign;
  }
  *db = handle;
  return OpenResult::kOk;
}

// Removes a database file and the journal files SQLite may have left beside it.
inline void RemoveDatabase(const char* path) {
  std::remove(path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::remove((std::string(path) + suffix).c_str());
}

enum class CreateResult { kOk, kExists, kFailed };

// Creates a new database file in WAL mode and opens its first transaction with the
// schema in it; on kOk the caller adds its first rows and calls FinishCreate. The file
// is made with O_EXCL first, so that a file that appears meanwhile is never taken over
// (SQLite then sees an empty file, which it treats as a new database).
inline CreateResult BeginCreate(const char* path, const char* schema, int busyTimeoutMs, sqlite3** db) {
  *db = nullptr;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
  ::close(fd);
  sqlite3* handle = nullptr;
  bool ok = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(handle, busyTimeoutMs) == SQLITE_OK &&
            Exec(handle, "PRAGMA journal_mode = WAL;") && Exec(handle, "BEGIN IMMEDIATE;") &&
            Exec(handle, schema);
  if (!ok) {
    sqlite3_close(handle);
    RemoveDatabase(path);
    return CreateResult::kFailed;
  }
  *db = handle;
  return CreateResult::kOk;
}

// Ends a creation: with `ok`, writes the header numbers and commits; closes the
// connection either way, and leaves nothing half made behind when anything failed.
inline bool FinishCreate(const char* path, sqlite3* db, const char* setHeader, bool ok) {
  ok = ok && Exec(db, setHeader) && Exec(db, "COMMIT;");
  sqlite3_close(db);
  if (!ok) RemoveDatabase(path);
  return ok;
}

}  // namespace sqlite_support

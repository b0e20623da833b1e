// sqlite_support.h: what the libraries that keep their data in SQLite files (the queue
// database JBDB.DST and the site database) share: a prepared statement that is
// finalized on every path, one-shot execution and queries, opening a file that must
// already exist and carry the expected header numbers, creating a new one, the check
// that keeps control characters out of stored names, and the recognition of what a
// failure is, so that both libraries tell an operator the same thing for the same cause.
//
// Opening never creates a file and reads the header before anything could write to
// the file: the pragmas that set up a connection for sharing (journal mode, foreign
// keys) would write a header into an empty file and turn it into a database.
//
// Failures are sorted by what an operator has to do about them, never lumped into "not
// a database": a file that is no database of ours (kForeign) or is damaged (kDamaged)
// must not be confused with a permission problem (kAccess: no read permission, a
// read-only file or directory where SQLite would have to write), a lock held longer
// than the busy timeout (kBusy), a full disk or a file size limit (kFull) or another
// error of the operating system (kIo). Recreating a database is the answer to the first
// two only.
//
// Reading only (OpenForReading) creates no file beside the database and writes nothing.
// SQLite reads a WAL database through its write-ahead log ("-wal") and the log's index
// ("-shm"); a connection that finds them missing makes them, and a read-only connection
// leaves them behind when it closes, owned by whoever read. Where they cannot be made
// (a write-protected directory) SQLite refuses to read at all. So the files found beside
// the database decide how it is read:
// - -wal and -shm both there (a program has the database open, or left them): SQLite's
//   own read-only open. It takes part in the locking and reads what writers committed;
//   where it may not write the index it works from a private copy of it.
// - no -wal, or an empty one: every committed transaction is in the database file. It
//   is opened immutable (SQLite then reads the file alone, without locks or change
//   detection), which holds only while nobody writes. The identity, size and times of
//   the three files are noted before the open and compared after every read
//   (ReadView::Stale): a writer that starts meanwhile creates -wal, and once its
//   changes reach the database file, the file's modification time moves. A read that
//   saw the files change is no answer: the connection is opened again (through the
//   writer's -wal and -shm, if it is still there) and the read repeated. Not seen is
//   a writer that starts, writes and folds its log back into the file all within one
//   tick of the file system's clock after the last change before the read.
// - a -wal holding transactions but no -shm (a program crashed and its index was
//   removed): only SQLite's recovery reads it, and it builds the index as a new -shm.
//   Where the directory may be written SQLite's read-only open does that (the one case
//   in which reading leaves a file behind); where not, kAccess.
// Writers that set SQLITE_FCNTL_PERSIST_WAL would keep -wal and -shm after their last
// close, so that readers always took the first way; none of ours does.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace sqlite_support {

// A prepared statement, finalized on every path so that no read transaction outlives
// the call that made it (a kept snapshot would hide other processes' writes).
class Statement {
 public:
  Statement(sqlite3* db, const char* sql)
      : prepareCode_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {
    if (prepareCode_ != SQLITE_OK) stmt_ = nullptr;  // SQLite has set it so already
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLite's result code of the preparation (SQLITE_OK when ok()).
  int prepareCode() const { return prepareCode_; }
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
  // The bytes of a text or blob column (a text may hold a NUL before its end).
  int Bytes(int column) const { return sqlite3_column_bytes(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  const char* Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepareCode_ = SQLITE_OK;
};

// True when the text holds a control character; names stored in the databases (queue,
// server and site names) are refused with one, since they reach command lines and
// operators' screens.
inline bool HasControlCharacter(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

// --- What a failure is ---------------------------------------------------------------

enum class Failure {
  kNone,     // no failure
  kNoFile,   // the file (or a directory on its path) is not there
  kExists,   // creating: the file is already there
  kForeign,  // not a database of the caller's kind (not SQLite, other header numbers)
  kDamaged,  // SQLite found the file damaged
  kAccess,   // permission denied: reading the file, or writing it or its directory
  kBusy,     // another connection held a lock for longer than the busy timeout
  kFull,     // no room: the disk is full or a file size limit was reached
  kIo,       // another error of the operating system while reading or writing
  kFailed,   // anything else (out of memory, a statement SQLite refused)
};

// --- What the platform tells (sqlite_support_linux.cpp, sqlite_support_win32.cpp) ------

// What an error of the operating system means: an errno value on Linux, a GetLastError
// value on Windows (what sqlite3_system_errno gives on each).
Failure ClassifySystemError(int error);

// kNone when the path names a regular file (or a link to one); kForeign when it names
// something else (a directory, a device); else why it could not be looked at.
Failure CheckRegularFile(const char* path);

// True when something is at the path.
bool FileExists(const char* path);

// Creates the path as a new empty file, never taking over one that is there (kExists).
Failure CreateNewFile(const char* path);

// True when a write beside `path` could fail for want of room: the file system has less
// than 64 KiB left for this process, or (where the platform has a file size limit for
// processes) one of the database's files is within 64 KiB of it.
bool NoRoomFor(const char* path);

// What the result code `rc` of a call on `db` means. The extended code and the error
// number of the operating system are read from the connection, so call this before any
// other call on it. kNone for SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
inline Failure ClassifyError(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return Failure::kNone;
  int code = rc;
  if (db != nullptr && (rc & 0xFF) == rc && (sqlite3_extended_errcode(db) & 0xFF) == rc)
    code = sqlite3_extended_errcode(db);
  const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  switch (code & 0xFF) {
    case SQLITE_NOTADB: return Failure::kForeign;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT: return Failure::kDamaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Failure::kBusy;
    case SQLITE_PERM:
    case SQLITE_AUTH: return Failure::kAccess;
    // A read-only file or directory; "moved" is a file renamed or deleted while open.
    case SQLITE_READONLY: return code == SQLITE_READONLY_DBMOVED ? Failure::kIo : Failure::kAccess;
    case SQLITE_FULL: return Failure::kFull;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      const Failure bySystem = ClassifySystemError(error);
      if (bySystem != Failure::kFailed && bySystem != Failure::kExists) return bySystem;
      // No error number: SQLite does not pass on why a short write failed (a full disk
      // or the file size limit). Where there is no room left, that is the reason.
      if ((code & 0xFF) == SQLITE_IOERR && db != nullptr &&
          NoRoomFor(sqlite3_db_filename(db, "main")))
        return Failure::kFull;
      return Failure::kIo;
    }
    default: return Failure::kFailed;
  }
}

// The status words a library gives for each kind of failure: each library keeps its own
// numbers (and may give two kinds one word), the sorting of failures stays here.
struct StatusWords {
  uint16_t none, noFile, exists, foreign, damaged, access, busy, full, io, failed;
};

inline uint16_t StatusFor(const StatusWords& words, Failure failure) {
  switch (failure) {
    case Failure::kNone: return words.none;
    case Failure::kNoFile: return words.noFile;
    case Failure::kExists: return words.exists;
    case Failure::kForeign: return words.foreign;
    case Failure::kDamaged: return words.damaged;
    case Failure::kAccess: return words.access;
    case Failure::kBusy: return words.busy;
    case Failure::kFull: return words.full;
    case Failure::kIo: return words.io;
    case Failure::kFailed: return words.failed;
  }
  return words.failed;
}

// Runs SQL that takes no parameters, telling what went wrong.
inline Failure ExecChecked(sqlite3* db, const char* sql) {
  return ClassifyError(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// --- Opening ---------------------------------------------------------------------------

// Reads the application id and schema version of an open connection: kNone when they
// are the expected ones, kForeign when not, else what reading them failed with.
inline Failure CheckHeader(sqlite3* handle, int32_t applicationId, int32_t schemaVersion) {
  int64_t values[2] = {0, 0};
  const char* const queries[2] = {"PRAGMA application_id;", "PRAGMA user_version;"};
  for (int i = 0; i < 2; ++i) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, queries[i], -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) values[i] = sqlite3_column_int64(stmt, 0);
    const Failure failure = rc == SQLITE_ROW ? Failure::kNone
                            : rc == SQLITE_DONE ? Failure::kForeign
                                                : ClassifyError(handle, rc);
    sqlite3_finalize(stmt);
    if (failure != Failure::kNone) return failure;
  }
  return values[0] == applicationId && values[1] == schemaVersion ? Failure::kNone
                                                                  : Failure::kForeign;
}

// Opens an existing file read-write (SQLite falls back to reading only when the file is
// write-protected) and checks its application id and schema version. *db is the
// connection on kNone and null otherwise. A path that is not a regular file is
// kForeign; header numbers of another kind are kForeign; everything else is classified.
inline Failure OpenChecked(const char* path, int32_t applicationId, int32_t schemaVersion,
                           int busyTimeoutMs, int extraFlags, sqlite3** db) {
  *db = nullptr;
  const Failure file = CheckRegularFile(path);
  if (file != Failure::kNone) return file;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE | extraFlags, nullptr);
  if (rc != SQLITE_OK) {
    const Failure failure = handle != nullptr ? ClassifyError(handle, rc) : Failure::kFailed;
    sqlite3_close(handle);
    return failure;
  }
  // Reading the header waits for writers too, so the busy timeout comes first; it only
  // touches the connection, not the file.
  sqlite3_busy_timeout(handle, busyTimeoutMs);
  const Failure failure = CheckHeader(handle, applicationId, schemaVersion);
  if (failure != Failure::kNone) {
    sqlite3_close(handle);
    return failure;
  }
  *db = handle;
  return Failure::kNone;
}

// --- Opening for reading only (see the top comment) ------------------------------------

// How many times a read is repeated when the files changed under it, and an open when
// the files beside the database came or went while it was made; past that, kBusy.
inline constexpr int kReadTries = 5;

// What a file is at one moment: which file (device and file number on Linux, volume
// serial and file index on Windows), how long, when last changed (its data, and its
// metadata or status), in nanoseconds of the platform's clock.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path);

// The database file and the two files SQLite keeps beside it in WAL mode.
struct FilesSeen {
  FileStamp database, wal, shm;
  bool operator==(const FilesSeen&) const = default;
};

inline FilesSeen SeeFiles(const std::string& path) {
  return {StampOf(path), StampOf(path + "-wal"), StampOf(path + "-shm")};
}

// How a reading connection reads, and what the files were before it was opened.
class ReadView {
 public:
  ReadView() = default;
  ReadView(std::string path, bool immutable, FilesSeen seen)
      : path_(std::move(path)), immutable_(immutable), seen_(seen) {}
  // True when the connection reads the database file alone, without SQLite's locks.
  bool immutable() const { return immutable_; }
  // True when the connection is to be opened again before it reads: an immutable one
  // whose files are no longer as they were before it was opened (what it read since may
  // mix two states of the database); one through SQLite's locks whose -wal or -shm went
  // away (the program that made them closed, and SQLite would try to make new ones).
  bool Stale() const {
    const FilesSeen now = SeeFiles(path_);
    if (immutable_) return now != seen_;
    return !SameFile(seen_.wal, now.wal) || !SameFile(seen_.shm, now.shm);
  }

 private:
  static bool SameFile(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode;
  }

  std::string path_;
  bool immutable_ = false;
  FilesSeen seen_;
};

// A "file:" URI of the path that opens it immutable: every byte outside the unreserved
// characters and '/' percent-encoded, so that '?', '#' and '%' in a name stay a name.
inline std::string ImmutableUri(const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

// True when this process may create files in the directory that holds `path`.
bool DirectoryWritable(const std::string& path);

// Opens an existing file for reading only, in the way the files beside it call for (see
// the top comment), and checks its header numbers as OpenChecked does. *db is the
// connection and *view how it reads on kNone; *db is null otherwise. kBusy when the
// files kept changing through kReadTries tries.
inline Failure OpenForReading(const char* path, int32_t applicationId, int32_t schemaVersion,
                              int busyTimeoutMs, int extraFlags, sqlite3** db, ReadView* view) {
  *db = nullptr;
  *view = ReadView();
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const Failure file = CheckRegularFile(path);
    if (file != Failure::kNone) return file;
    const FilesSeen seen = SeeFiles(path);
    // Committed transactions may wait in a -wal that is not empty; only SQLite's own
    // reading finds them. An empty -wal with its -shm is a connection that is open.
    const bool walHoldsData = seen.wal.exists && seen.wal.size > 0;
    const bool immutable = !walHoldsData && !(seen.wal.exists && seen.shm.exists);
    if (walHoldsData && !seen.shm.exists && !DirectoryWritable(path)) return Failure::kAccess;
    sqlite3* handle = nullptr;
    const std::string name = immutable ? ImmutableUri(path) : std::string(path);
    const int flags = SQLITE_OPEN_READONLY | extraFlags | (immutable ? SQLITE_OPEN_URI : 0);
    const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    Failure failure = rc == SQLITE_OK ? Failure::kNone
                      : handle != nullptr ? ClassifyError(handle, rc)
                                          : Failure::kFailed;
    if (failure == Failure::kNone) {
      sqlite3_busy_timeout(handle, busyTimeoutMs);
      failure = CheckHeader(handle, applicationId, schemaVersion);
    }
    const ReadView opened(path, immutable, seen);
    // What an immutable connection read while the files changed means nothing (a page
    // half written reads as damage); a -wal or -shm that went away while SQLite's own
    // open looked for it makes it try to create one: either way, look again.
    const bool again = opened.Stale();
    if (failure == Failure::kNone && !again) {
      *db = handle;
      *view = opened;
      return Failure::kNone;
    }
    sqlite3_close(handle);
    if (again) continue;
    // The database file is there: what SQLite could not open is a file beside it.
    if (failure == Failure::kNoFile && FileExists(path)) return Failure::kAccess;
    return failure;
  }
  return Failure::kBusy;
}

// True when what a read gave through `view` is no answer and the read is to be made
// again: the files changed while it read and it read without SQLite's locks (the rows
// may mix two states of the database), or it read through them and failed (the
// writer's -wal or -shm went away under it). Through the locks a read that worked is
// an answer whatever happened after it.
inline bool ReadAgain(const ReadView& view, bool readFailed) {
  return view.Stale() && (view.immutable() || readFailed);
}

// Makes one read through a connection for reading only until it comes from one state of
// the database (ReadAgain), at most kReadTries times, then `busy`. Each try calls
// connect() first, which makes the connection ready (opens it, or opens it again when
// its view is stale) and whose status other than `ok` ends the read with it; then
// read(), which starts afresh (it drops what an earlier try gathered) and whose status
// failed() tells a failure from an answer. `view` is the connection's view as connect()
// leaves it.
template <class Status, class Connect, class Read, class Failed>
Status ReadRepeated(const ReadView& view, Status ok, Status busy, Connect&& connect, Read&& read,
                    Failed&& failed) {
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const Status connected = connect();
    if (connected != ok) return connected;
    const Status status = read();
    if (!ReadAgain(view, failed(status))) return status;
  }
  return busy;
}

// Removes a database file and the journal files SQLite may have left beside it.
inline void RemoveDatabase(const char* path) {
  std::remove(path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::remove((std::string(path) + suffix).c_str());
}

// --- Creating --------------------------------------------------------------------------

// Creates a new database file in WAL mode and opens its first transaction with the
// schema in it; on kNone the caller adds its first rows and calls FinishCreateChecked.
// The file is made as a new one first (CreateNewFile), so that a file that appears
// meanwhile is never taken over (SQLite then sees an empty file, which it treats as a
// new database); kExists when it is there. Nothing is left behind on a failure.
inline Failure BeginCreateChecked(const char* path, const char* schema, int busyTimeoutMs,
                                  sqlite3** db) {
  *db = nullptr;
  const Failure made = CreateNewFile(path);
  if (made != Failure::kNone) return made;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr);
  Failure failure = handle != nullptr ? ClassifyError(handle, rc) : Failure::kFailed;
  if (failure == Failure::kNone) {
    sqlite3_busy_timeout(handle, busyTimeoutMs);
    for (const char* sql : {"PRAGMA journal_mode = WAL;", "BEGIN IMMEDIATE;", schema}) {
      failure = ExecChecked(handle, sql);
      if (failure != Failure::kNone) break;
    }
  }
  if (failure != Failure::kNone) {
    sqlite3_close(handle);
    RemoveDatabase(path);
    return failure;
  }
  *db = handle;
  return Failure::kNone;
}

// Ends a creation: with `ok`, writes the header numbers and commits; closes the
// connection either way, and leaves nothing half made behind when anything failed.
// kFailed when `ok` was false on entry (the caller knows why).
inline Failure FinishCreateChecked(const char* path, sqlite3* db, const char* setHeader, bool ok) {
  Failure failure = ok ? ExecChecked(db, setHeader) : Failure::kFailed;
  if (failure == Failure::kNone) failure = ExecChecked(db, "COMMIT;");
  sqlite3_close(db);
  if (failure != Failure::kNone) RemoveDatabase(path);
  return failure;
}

}  // namespace sqlite_support

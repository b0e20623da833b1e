// sitedb_lock_holder.cpp: another program holding a lock on a site database, for the
// tests of what the library reports when a lock outlasts its busy timeout.
//
//   sitedb_lock_holder <database file> exclusive   no other connection may read or write
//   sitedb_lock_holder <database file> write       an open write transaction: others read
//   sitedb_lock_holder <database file> commit      no lock: a site HOLDER of key HOLDER
//                                                  committed, the connection kept open (so
//                                                  the site is in the write-ahead log only)
//
// Prints "held" on standard output once the lock is taken, keeps it until standard input
// ends, then exits 0 (the lock goes with the process). Exit 1 when the lock cannot be
// taken.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool exclusive = std::strcmp(argv[2], "exclusive") == 0;
  const bool commit = std::strcmp(argv[2], "commit") == 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  // Exclusive locking mode set before the first read keeps the database file locked
  // for this connection alone, also in WAL mode; a write transaction only keeps other
  // writers out.
  const char* sql = exclusive ? "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                "SELECT count(*) FROM sites;"
                    : commit  ? "INSERT INTO sites (site_key, server_name, position) "
                                "VALUES ('HOLDER', 'HOLDER', 0);"
                              : "BEGIN IMMEDIATE; "
                                "INSERT INTO sites (site_key, server_name, position) "
                                "VALUES ('HOLDER', 'HOLDER', 0);";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sitedb_lock_holder: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  if (!commit) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

// jbq_store_bench.h: a PostgreSQL server of a benchmark's own, started and stopped with
// the tests' script (tests/pg/pg_test_server.sh), and new databases on it; or the
// server BENCH_PG_ADMIN names (a connection string of a role that may create databases).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "pq.h"

namespace bench_pg {

// Runs statements on a connection; false (with the server's message on stderr) when
// they fail.
inline bool Sql(const std::string& connection, const std::string& sql) {
  const pq::Api* api = pq::Load(nullptr);
  if (api == nullptr) return false;
  PGconn* conn = api->connectdb(connection.c_str());
  bool ok = api->status(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = api->exec(conn, sql.c_str());
    ok = api->resultStatus(r) == PGRES_COMMAND_OK || api->resultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "bench: %s", api->resultErrorMessage(r));
    api->clear(r);
  } else {
    std::fprintf(stderr, "bench: %s", api->errorMessage(conn));
  }
  api->finish(conn);
  return ok;
}

class Server {
 public:
  explicit Server(const std::string& stem)
      : state_((std::filesystem::temp_directory_path() / (stem + "." + std::to_string(::getpid()) + ".state"))
                   .string()),
        stem_(stem) {
    const char* given = std::getenv("BENCH_PG_ADMIN");
    own_ = given == nullptr;
    if (!own_) {
      admin_ = given;
      return;
    }
    if (std::system(("CI=true " + Script() + " start " + state_ + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "%s: no PostgreSQL server could be started\n", stem.c_str());
      return;
    }
    FILE* f = std::fopen(state_.c_str(), "r");
    char line[4096];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "admin=", 6) == 0) admin_.assign(line + 6, std::strcspn(line + 6, "\n"));
    if (f != nullptr) std::fclose(f);
  }
  ~Server() {
    if (own_) std::system((Script() + " stop " + state_ + " >/dev/null").c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool ok() const { return !admin_.empty(); }
  const std::string& admin() const { return admin_; }
  // The admin's connection string with dbname put in.
  std::string WithDatabase(const std::string& name) const {
    std::string c = admin_;
    const size_t at = c.find("dbname=");
    if (at != std::string::npos) {
      const size_t end = c.find(' ', at);
      c.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return c + " dbname=" + name;
  }
  // A new empty database; the connection string of it. Exits when it cannot be made.
  std::string NewDatabase() {
    const std::string name = stem_ + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made_);
    if (!Sql(admin_, "CREATE DATABASE " + name + ";")) std::exit(1);
    return WithDatabase(name);
  }

 private:
  static std::string Script() { return DIST_SOURCE_DIR "/tests/pg/pg_test_server.sh"; }
  std::string state_, stem_, admin_;
  bool own_ = true;
  int made_ = 0;
};

}  // namespace bench_pg

// jbq_store.h: the store a test of the queue library runs on. The suite runs once on
// SQLite files and once on the test run's PostgreSQL server (JBQ_TEST_STORE=postgresql,
// set by ctest for the second run): CreateQueue makes the queue on the store of the run,
// so that one test checks both. On the server each queue gets a database of its own,
// cloned from the run's template.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "jbq.h"
#include "pq.h"

namespace jbq_tests {

inline bool OnServer() {
  const char* store = std::getenv("JBQ_TEST_STORE");
  return store != nullptr && std::strcmp(store, "postgresql") == 0;
}

// The test run's server, as pg_test_server.sh wrote it (the build's state file, or the
// file JBQ_TEST_PG_STATE names).
struct PgServer {
  std::string missing;  // why there is no server; empty when there is one
  std::string dir;      // the socket directory
  std::string admin;    // the superuser's connection string
};

inline const PgServer& Server() {
  static const PgServer server = [] {
    PgServer s;
    const char* path = std::getenv("JBQ_TEST_PG_STATE");
#ifdef DIST_PG_TEST_STATE
    if (path == nullptr) path = DIST_PG_TEST_STATE;
#endif
    std::map<std::string, std::string> values;
    if (path != nullptr) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find('=');
        if (at != std::string::npos) values[line.substr(0, at)] = line.substr(at + 1);
      }
    }
    if (path == nullptr) s.missing = "no state file of the run's server";
    else if (values.empty()) s.missing = std::string("the run's server fixture wrote no ") + path;
    else if (!values["skip"].empty()) s.missing = values["skip"];
    else if (values["admin"].empty()) s.missing = std::string("no server described in ") + path;
    s.dir = values["dir"];
    s.admin = values["admin"];
    return s;
  }();
  return server;
}

// Skips the test when the run has no server, and fails it when CI=true.
#define JBQ_REQUIRE_SERVER()                                                              \
  do {                                                                                    \
    if (!::jbq_tests::Server().missing.empty()) {                                         \
      const char* ci = std::getenv("CI");                                                 \
      if (ci != nullptr && std::strcmp(ci, "true") == 0)                                  \
        FAIL() << "no PostgreSQL test server: " << ::jbq_tests::Server().missing;         \
      GTEST_SKIP() << "no PostgreSQL test server: " << ::jbq_tests::Server().missing;     \
    }                                                                                     \
  } while (0)

// Runs statements on a connection of the server (the admin's unless told); the rows of
// the last one come back joined, "a|b" per row, rows separated by '\n'. Empty on
// failure, with the message in *error when given.
inline std::string Sql(const std::string& connection, const std::string& sql, std::string* error = nullptr) {
  const pq::Api* api = pq::Load(error);
  if (api == nullptr) return "";
  PGconn* conn = api->connectdb(connection.c_str());
  std::string out;
  if (api->status(conn) != CONNECTION_OK) {
    if (error != nullptr) *error = api->errorMessage(conn);
    api->finish(conn);
    return "";
  }
  PGresult* r = api->exec(conn, sql.c_str());
  const ExecStatusType s = api->resultStatus(r);
  if (s == PGRES_TUPLES_OK) {
    for (int i = 0; i < api->ntuples(r); ++i) {
      if (i != 0) out += '\n';
      for (int c = 0; c < api->nfields(r); ++c) {
        if (c != 0) out += '|';
        out += api->getvalue(r, i, c);
      }
    }
  } else if (s != PGRES_COMMAND_OK && error != nullptr) {
    *error = api->resultErrorMessage(r);
  }
  api->clear(r);
  api->finish(conn);
  return out;
}

// A session of the test's own on the server, for what the library must meet: a lock
// held while the library waits.
class Session {
 public:
  explicit Session(const std::string& connection) : api_(pq::Load(nullptr)) {
    conn_ = api_->connectdb(connection.c_str());
  }
  ~Session() { api_->finish(conn_); }
  bool Ok() const { return api_->status(conn_) == CONNECTION_OK; }
  bool Run(const char* sql) {
    PGresult* r = api_->exec(conn_, sql);
    const bool ok = api_->resultStatus(r) == PGRES_COMMAND_OK || api_->resultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) said_ = api_->resultErrorMessage(r);
    api_->clear(r);
    return ok;
  }
  const std::string& said() const { return said_; }

 private:
  const pq::Api* api_;
  PGconn* conn_;
  std::string said_;
};

// The connection string of a database of the server: the admin's with dbname and user
// put in.
inline std::string Connection(const std::string& database, const std::string& user = "jbqadmin") {
  return "host=" + Server().dir + " port=5432 user=" + user + " dbname=" + database + " sslmode=disable";
}

// A new empty database on the server, cloned from the template; its name.
inline std::string NewDatabase() {
  static std::atomic<unsigned> counter{0};
  const std::string name = "jbq_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  std::string error;
  Sql(Server().admin, "CREATE DATABASE " + name + " TEMPLATE jbq_template;", &error);
  EXPECT_EQ(error, "") << "database " << name << " not made";
  return name;
}

// The connection string a locator holds (its second line).
inline std::string LocatorConnection(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

// Makes the queue at path on the run's store: the SQLite file, or a locator and a new
// database on the server.
inline uint16_t CreateQueue(const std::string& path, const char* name, uint32_t retentionDays) {
  if (!OnServer()) return JBQCreateDatabase(path.c_str(), name, retentionDays);
  if (!Server().missing.empty()) return JBQ_E_FAILED;
  return JBQCreateStoreDatabase(path.c_str(), Connection(NewDatabase()).c_str(), name, retentionDays, 0);
}

}  // namespace jbq_tests

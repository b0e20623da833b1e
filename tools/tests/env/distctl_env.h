// distctl_env.h: what the tests of distctl's environment commands share — running the
// built distctl with every settings source pinned, and snapshots of an environment's
// files and rows for the before/after comparisons of refused commands.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jbq_store.h"
#include "test_support.h"

namespace distctl_test {

namespace fs = std::filesystem;
using Output = test_support::ProgramResult;

// The test's own environment without any TELVARO_* variable (any letter case), with the
// per-user and machine-wide files pinned to paths in `pinDir` that do not exist (unless a
// test writes them), so that nothing installed on the machine changes an outcome; then
// `extra` ("NAME=value") added.
inline test_support::Environment PinnedEnvironment(const std::string& pinDir,
                                                   const std::vector<std::string>& extra = {}) {
  test_support::Environment env;
  for (const std::string& entry : test_support::CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    if (name.rfind("TELVARO_", 0) != 0) env.push_back(entry);
  }
  env.push_back("TELVARO_USER_SETTINGS=" + pinDir + "/user.ini");
  env.push_back("TELVARO_MACHINE_SETTINGS=" + pinDir + "/machine.ini");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline const std::string kDistctl = DIST_BIN_DIR "/distctl";

// Runs distctl with the arguments in the pinned environment plus `extra`.
inline Output Distctl(const std::string& pinDir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{kDistctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::RunProgram(argv, PinnedEnvironment(pinDir, extra));
}

// Every row of every table of an SQLite file, as text. The connection only reads, but is
// opened read-write: as the last one to close it then takes the write-ahead log and the
// shared-memory file away, as the tools' connections do, where a read-only one would
// leave them behind and change what a later reader finds.
inline std::string DumpServerDatabase(const std::string& locator);
inline bool IsLocator(const std::string& path) {
  return test_support::ReadFile(path).rfind("TELVARO-STORE ", 0) == 0;
}
inline std::string DumpDatabase(const std::string& path) {
  if (!fs::exists(path)) return "(none)\n";
  if (IsLocator(path)) return DumpServerDatabase(path);
  sqlite3* db = nullptr;
  std::string dump;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "(unreadable)\n";
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
      [](void* c, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(c)->push_back(v[0]);
        return 0;
      },
      &tables, nullptr);
  for (const std::string& t : tables) {
    dump += "[" + t + "]\n";
    sqlite3_exec(
        db, ("SELECT * FROM \"" + t + "\"").c_str(),
        [](void* c, int n, char** v, char**) {
          auto* d = static_cast<std::string*>(c);
          for (int i = 0; i < n; ++i) *d += std::string(v[i] ? v[i] : "NULL") + "|";
          *d += "\n";
          return 0;
        },
        &dump, nullptr);
  }
  sqlite3_close(db);
  return dump;
}

// Every row of every table of the stores' schemas in the database a locator names, as
// text, each table's rows in order.
inline std::string DumpServerDatabase(const std::string& locator) {
  const std::string connection = jbq_tests::LocatorConnection(locator);
  std::string error;
  const std::string tables = jbq_tests::Sql(connection,
                                            "SELECT table_schema || '.' || table_name FROM information_schema.tables "
                                            "WHERE table_schema IN ('jbdb', 'sitedb') ORDER BY 1;",
                                            &error);
  if (!error.empty() || tables.empty()) return "(unreadable: " + error + ")\n";
  std::string dump;
  size_t at = 0;
  while (at <= tables.size()) {
    size_t end = tables.find('\n', at);
    if (end == std::string::npos) end = tables.size();
    const std::string table = tables.substr(at, end - at);
    dump += "[" + table + "]\n" + jbq_tests::Sql(connection, "SELECT t::text FROM " + table + " t ORDER BY 1;") + "\n";
    at = end + 1;
  }
  return dump;
}

// Runs one statement on an SQLite file behind the libraries' back (rows no tool would
// write); fails the test when SQLite refuses it.
inline void RawSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Runs one statement behind the libraries' back on the store of the run: `sqlite` on an
// SQLite file, `server` on the database a locator names; fails the test when the store
// refuses it.
inline void StoreSql(const std::string& path, const std::string& sqlite, const std::string& server) {
  if (!IsLocator(path)) {
    RawSql(path, sqlite);
    return;
  }
  std::string error;
  jbq_tests::Sql(jbq_tests::LocatorConnection(path), server, &error);
  EXPECT_EQ(error, "") << server;
}

// What an environment holds: its files' names, the settings bytes and the databases' rows.
inline std::string Snapshot(const std::string& dir) {
  std::string snap;
  std::vector<std::string> names;
  // SQLite's shared-memory and log files come and go with connections (this test's own
  // read-only ones included); what they hold is compared through the rows below.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) snap += n + "\n";
  snap += test_support::ReadFile(dir + "/TELVARO.INI");
  snap += DumpDatabase(dir + "/db/JBDB.DST");
  snap += DumpDatabase(dir + "/db/SITES.DST");
  return snap;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The fields of a line of a listing: the text between runs of two or more blanks.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = line.find_first_not_of(' ');
  while (pos != std::string::npos && pos < line.size()) {
    size_t end = line.find("  ", pos);
    fields.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = line.find_first_not_of(' ', end);
  }
  return fields;
}

// The fields of the first line of a listing whose first field is `first`; empty if none.
inline std::vector<std::string> Row(const std::string& listing, const std::string& first) {
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> fields = Fields(line);
    if (!fields.empty() && fields[0] == first) return fields;
  }
  return {};
}

inline std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  return joined;
}

// A fresh environment (site key EAST, queue Main, 14 days) in a temporary directory;
// commands run against it through --settings, or through TELVARO_SETTINGS with RunEnv.
class EnvironmentTest : public ::testing::Test {
 protected:
  // The environment's queue is on the run's store: an SQLite file, or in the suite's
  // run on the PostgreSQL server a database of its own there (--store).
  void SetUp() override {
    std::vector<std::string> args{"env", "create", env_, "--site-key", "EAST", "--queue", "Main", "--retention", "14"};
    if (jbq_tests::OnServer()) {
      JBQ_REQUIRE_SERVER();
      args.push_back("--store");
      args.push_back("postgresql:" + jbq_tests::Connection(jbq_tests::NewDatabase()));
    }
    Output r = Distctl(pin_, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // A command run against the fixture's environment: --settings goes first.
  Output Run(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), {"--settings", settings_});
    return Distctl(pin_, args, extra);
  }
  // The same through TELVARO_SETTINGS.
  Output RunEnv(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = extra;
    env.push_back("TELVARO_SETTINGS=" + settings_);
    return Distctl(pin_, args, env);
  }

  test_support::TempDir dir_;
  std::string pin_ = dir_ / "pinned";
  std::string env_ = dir_ / "env";
  std::string settings_ = env_ + "/TELVARO.INI";
  std::string db_ = env_ + "/db/JBDB.DST";
  std::string sites_ = env_ + "/db/SITES.DST";
};

}  // namespace distctl_test

// bench_stores: the queue's two stores side by side. Claim throughput of 1, 4, 16 or
// as many as 64 agents (separate processes, each claiming and completing until no job is left),
// with one server each and with one server for all, on an SQLite file and on a
// PostgreSQL server; then the prune's lookups for N cache items (half of their jobs
// gone) on each: the set of present ids read once, every "absent" confirmed by a lookup.
//
//   bench_stores [JOBS] [ITEMS]   (defaults 4000, 100000)
//
// The server is one of the bench's own, started and stopped with the tests' script
// (tests/pg/pg_test_server.sh); BENCH_PG_ADMIN (a connection string of a superuser)
// names another where it may create databases.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jbq.h"
#include "jbq_store_bench.h"
#include "pq.h"

namespace {

// The bench's server, made in main().
bench_pg::Server* pgServer = nullptr;
using bench_pg::Sql;

// A queue with `jobs` pending jobs over `servers` servers ("S0", "S1", ...), filled in
// one statement or transaction by the store itself.
void MakeQueue(const std::string& path, bool server, int jobs, int servers) {
  std::filesystem::remove(path);
  if (server) {
    const std::string connection = pgServer->NewDatabase();
    if (JBQCreateStoreDatabase(path.c_str(), connection.c_str(), "Q", 30, 0) != JBQ_OK) std::exit(1);
    if (!Sql(connection, "INSERT INTO jbdb.jobs (server, command, state) SELECT convert_to('S' || (i % " +
                                     std::to_string(servers) + "), 'SQL_ASCII'), 'true', 0 FROM generate_series(0, " +
                                     std::to_string(jobs - 1) + ") i ORDER BY i;"))
      std::exit(1);
    return;
  }
  if (JBQCreateDatabase(path.c_str(), "Q", 30) != JBQ_OK) std::exit(1);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs (server, command, state) VALUES (?1, 'true', 0)", -1, &s, nullptr);
  for (int i = 0; i < jobs; ++i) {
    const std::string name = "S" + std::to_string(i % servers);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Jobs claimed and completed per second by `agents` processes; agent i claims the jobs of
// server S<i % servers>.
double ClaimRate(const std::string& path, int agents, int servers, int jobs) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < agents; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      JBQHANDLE h = 0;
      JBQAgentIdentity self;
      if (JBQMakeAgentIdentity(&self) != JBQ_OK || JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE) != JBQ_OK) _exit(3);
      const std::string server = "S" + std::to_string(i % servers);
      uint32_t id = 0;
      int claimed = 0;
      for (;;) {
        const uint16_t status = JBQClaimNextJob(h, server.c_str(), &self, &id);
        if (status == JBQ_E_NOJOB) break;
        if (status != JBQ_OK || JBQCompleteJob(h, id, &self, 0) != JBQ_OK) _exit(4);
        ++claimed;
      }
      JBQCloseQueue(h);
      _exit(0);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "bench_stores: an agent failed\n");
    std::exit(1);
  }
  return jobs / seconds;
}

// The prune's questions for `items` cache items whose jobs are ids 1..items, of which the
// odd ones were removed: milliseconds for the set and the lookups of every "absent".
double PruneMs(const std::string& path, bool server, int items) {
  MakeQueue(path, server, items, 1);
  JBQHANDLE h = 0;
  if (JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE) != JBQ_OK) std::exit(1);
  if (server) {
    std::string conn;
    {
      FILE* f = std::fopen(path.c_str(), "r");
      char line[4096];
      std::fgets(line, sizeof line, f);
      std::fgets(line, sizeof line, f);
      std::fclose(f);
      conn = line;
      conn.pop_back();
    }
    if (!Sql(conn, "DELETE FROM jbdb.jobs WHERE id % 2 = 1;")) std::exit(1);
  } else {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM jobs WHERE id % 2 = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const auto start = std::chrono::steady_clock::now();
  JBQJobIds* ids = nullptr;
  if (JBQReadJobIds(h, static_cast<uint32_t>(items), &ids) != JBQ_OK) std::exit(1);
  int present = 0;
  for (int id = 1; id <= items; ++id) {
    uint32_t found = JBQHasJobId(ids, static_cast<uint32_t>(id));
    if (found == 0 && JBQLookupJob(h, static_cast<uint32_t>(id), &found) != JBQ_OK) std::exit(1);
    present += found != 0;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  JBQFreeJobIds(ids);
  JBQCloseQueue(h);
  if (present != items / 2) {
    std::fprintf(stderr, "bench_stores: %d of %d present\n", present, items / 2);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int items = argc > 2 ? std::atoi(argv[2]) : 100000;
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_stores." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  bench_pg::Server own("bench_stores");
  if (!own.ok()) return 1;
  pgServer = &own;
  const std::string path = dir + "/JBDB.DST";
  for (int agents : {1, 4, 16, 64}) {
    for (bool shared : {false, true}) {
      const int servers = shared ? 1 : agents;
      double rate[2];
      for (int server = 0; server < 2; ++server) {
        MakeQueue(path, server == 1, jobs, servers);
        rate[server] = ClaimRate(path, agents, servers, jobs);
      }
      std::printf("RESULT\tbench_stores/claim/%d_agents_%s (jobs/s)\t%.0f\t%.0f\t%.2f\tPostgreSQL against SQLite\n",
                  agents, shared ? "one_server" : "a_server_each", rate[1], rate[0], rate[1] / rate[0]);
      std::fflush(stdout);
    }
  }
  const double sqliteMs = PruneMs(path, false, items);
  const double serverMs = PruneMs(path, true, items);
  std::printf("RESULT\tbench_stores/prune/%d_items (ms)\t%.0f\t%.0f\t%.2f\tPostgreSQL against SQLite\n", items,
              serverMs, sqliteMs, serverMs / sqliteMs);
  std::filesystem::remove_all(dir);
  return 0;
}

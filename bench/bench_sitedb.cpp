// Site database benchmark: the launcher's walk of a key's sites (FindFirst, then
// FindNext until none) over 1,000 and 10,000 sites, against one ordered SELECT that
// steps through the same rows on a connection of its own. Both are timed in the same
// loop; the ratio says what the walk's one-step-per-call form costs over a plain scan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sitedb.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A directory beside the build (the disk real databases would be on), removed at exit.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::current_path() / "bench-sitedb-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    static std::string made = tmpl;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made;
  }();
  return dir;
}

// A site database of its own for each size: `sites` sites of key BENCH (three to a
// position, names out of order) and as many of another key around them.
std::string Database(int sites) {
  const std::string dir = WorkDir() + "/" + std::to_string(sites);
  if (std::filesystem::exists(dir + "/" + SITEDB_FILE_NAME)) return dir;
  std::filesystem::create_directory(dir);
  if (SiteDbCreate(dir.c_str()) != SITEDB_OK) std::abort();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/" + SITEDB_FILE_NAME).c_str(), &db) != SQLITE_OK) std::abort();
  for (const char* key : {"BENCH", "OTHER"}) {
    const std::string n = std::to_string(sites);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + n +
        ") INSERT INTO sites (site_key, server_name, position) SELECT '" + key +
        "', printf('server-%06d.example.org', (i * 7919) % " + n + "), i / 3 FROM n;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_close(db);
  return dir;
}

int WalkSites(SiteList& list) {
  SiteRecord record;
  int n = 0;
  for (uint16_t found = list.FindFirst("BENCH", &record); found != 0;
       found = list.FindNext("BENCH", &record)) {
    benchmark::DoNotOptimize(record);
    ++n;
  }
  if (list.LastStatus() != SITEDB_OK) std::abort();
  return n;
}

// The peer: the rows of the key in the walk's order, in one statement.
int SelectSites(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, position, site_key, server_name FROM sites WHERE site_key = "
                         "'BENCH' ORDER BY position, server_name;",
                         -1, &s, nullptr) != SQLITE_OK)
    std::abort();
  int n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(s, 3));
    ++n;
  }
  sqlite3_finalize(s);
  return n;
}

void BM_WalkVsOrderedSelect(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const std::string dir = Database(sites);
  SiteList list;
  if (list.Open(dir.c_str()) != SITEDB_OK) std::abort();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/" + SITEDB_FILE_NAME).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK)
    std::abort();
  double walk = 0, select = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    if (SelectSites(db) != sites) std::abort();
    select += Seconds(t);
    t = Clock::now();
    if (WalkSites(list) != sites) std::abort();
    const double s = Seconds(t);
    walk += s;
    state.SetIterationTime(s);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * sites);
  state.counters["walk_vs_select"] = walk / select;
  state.counters["select_ms"] = select * 1e3 / double(state.iterations());
}
BENCHMARK(BM_WalkVsOrderedSelect)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

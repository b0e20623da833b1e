// Distribution library benchmarks: execution log entries per second through
// DL_AddExecuteLog, against plain SQLite doing the same insert in the same run.
//   - One writer: DL_AddExecuteLog against one prepared INSERT on a connection of its
//     own (same schema, WAL, same durability), timed in the same loop.
//   - The contended load of a busy job: four job programs of eight threads each writing
//     one job's log at once, against the same programs written the plain way (a
//     connection per thread, SQLite's own busy timeout of 5 s). Both report entries per
//     second and the entries lost (calls that failed); the library must lose none.
// The job programs are this program started again with --child, so every writer is a
// process of its own, as job programs are.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jbdist.h"
#include "jbq.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

constexpr const char* kInsert =
    "INSERT INTO exec_log (job_id, seq, kind, text, logged_at) "
    "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
    "FROM exec_log WHERE job_id = ?1;";

// A directory beside the build (the disk real databases live on, not a tmpfs), removed
// at exit.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::current_path() / "bench-jbdist-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    static std::string made = tmpl;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made;
  }();
  return dir;
}

// A fresh JBDB.DST with one job; returns its path.
std::string MakeDatabase(const std::string& name) {
  const std::string path = WorkDir() + "/" + name;
  std::filesystem::remove(path);
  if (JBQCreateDatabase(path.c_str(), "Q", 7) != JBQ_OK) std::abort();
  JBQHANDLE h = 0;
  uint32_t id = 0;
  if (JBQOpenQueueEx(path.c_str(), &h, 1) != JBQ_OK || JBQAddJob(h, "S", "c", &id) != JBQ_OK ||
      id != 1)
    std::abort();
  JBQCloseQueue(h);
  return path;
}

// The plain way: a connection of the thread's own, SQLite's busy timeout, one immediate
// transaction per entry. False when the entry was not stored.
bool PlainInsert(sqlite3* db, sqlite3_stmt* insert, const std::string& text) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_reset(insert);
  sqlite3_bind_int64(insert, 1, 1);
  sqlite3_bind_int64(insert, 2, 1);
  sqlite3_bind_blob(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(insert) == SQLITE_DONE &&
                  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return ok;
}

sqlite3* PlainOpen(const std::string& path, sqlite3_stmt** insert) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_prepare_v2(db, kInsert, -1, insert, nullptr) != SQLITE_OK) std::abort();
  return db;
}

// --- The job programs -------------------------------------------------------------------

// bench_jbdist --child library|plain <threads> <entries>: writes threads x entries log
// entries to job 1 of $TELVARO_JOB_DB and exits with the number lost (at most 255).
int ChildMain(const std::string& way, int threads, int entries) {
  std::atomic<int> lost{0};
  std::vector<std::thread> workers;
  const char* path = std::getenv(JBQ_ENV_JOB_DB);
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      sqlite3_stmt* insert = nullptr;
      sqlite3* db = way == "plain" ? PlainOpen(path, &insert) : nullptr;
      for (int n = 0; n < entries; ++n) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(n);
        const bool stored = db != nullptr ? PlainInsert(db, insert, text)
                                          : DL_AddExecuteLog(1, text.c_str()) == 0;
        if (!stored) ++lost;
      }
      sqlite3_finalize(insert);
      sqlite3_close(db);
    });
  for (std::thread& w : workers) w.join();
  return lost.load() > 255 ? 255 : lost.load();
}

// Starts `processes` job programs at once, waits for all; the entries they lost.
int RunJobPrograms(const std::string& way, const std::string& database, int processes,
                   int threads, int entries) {
  setenv(JBQ_ENV_JOB_ID, "1", 1);
  setenv(JBQ_ENV_JOB_DB, database.c_str(), 1);
  std::vector<pid_t> children;
  const std::string t = std::to_string(threads), e = std::to_string(entries);
  for (int p = 0; p < processes; ++p) {
    const char* argv[] = {"/proc/self/exe", "--child", way.c_str(), t.c_str(), e.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      std::abort();
    children.push_back(pid);
  }
  int lost = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) std::abort();
    lost += WEXITSTATUS(status);
  }
  return lost;
}

int64_t CountEntries(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM exec_log", -1, &s, nullptr);
  const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// --- Benchmarks -------------------------------------------------------------------------

// One iteration is one DL_AddExecuteLog and one plain insert into a database of its own.
void BM_OneWriterVsPlainInsert(benchmark::State& state) {
  const std::string library = MakeDatabase("one-library.dst");
  const std::string plain = MakeDatabase("one-plain.dst");
  setenv(JBQ_ENV_JOB_ID, "1", 1);
  setenv(JBQ_ENV_JOB_DB, library.c_str(), 1);
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = PlainOpen(plain, &insert);
  double tLibrary = 0, tPlain = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    if (DL_AddExecuteLog(1, "an entry of a typical length for a job program") != 0) std::abort();
    const double s = Seconds(t);
    tLibrary += s;
    state.SetIterationTime(s);
    t = Clock::now();
    if (!PlainInsert(db, insert, "an entry of a typical length for a job program")) std::abort();
    tPlain += Seconds(t);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["entries_per_s"] = n / tLibrary;
  state.counters["plain_entries_per_s"] = n / tPlain;
  state.counters["library_vs_plain_time"] = tLibrary / tPlain;
}
BENCHMARK(BM_OneWriterVsPlainInsert)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The busy job: processes x threads writers, `entries` each, through the library and
// the plain way, one after the other in the same iteration.
void BM_ContendedJobVsPlain(benchmark::State& state) {
  const int processes = 4, threads = 8, entries = static_cast<int>(state.range(0));
  const int total = processes * threads * entries;
  double tLibrary = 0, tPlain = 0;
  int64_t lostLibrary = 0, lostPlain = 0;
  for (auto _ : state) {
    const std::string library = MakeDatabase("busy-library.dst");
    const std::string plain = MakeDatabase("busy-plain.dst");
    Clock::time_point t = Clock::now();
    const int lost = RunJobPrograms("library", library, processes, threads, entries);
    const double s = Seconds(t);
    tLibrary += s;
    state.SetIterationTime(s);
    lostLibrary += lost;
    // Every call that reported success stored its entry.
    if (CountEntries(library) + lost != total) std::abort();
    t = Clock::now();
    lostPlain += RunJobPrograms("plain", plain, processes, threads, entries);
    tPlain += Seconds(t);
  }
  const double n = static_cast<double>(state.iterations()) * total;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["entries_per_s"] = n / tLibrary;
  state.counters["plain_entries_per_s"] = n / tPlain;
  state.counters["library_vs_plain_time"] = tLibrary / tPlain;
  state.counters["lost"] = static_cast<double>(lostLibrary);
  state.counters["plain_lost"] = static_cast<double>(lostPlain);
}
BENCHMARK(BM_ContendedJobVsPlain)
    ->Arg(250)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return ChildMain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

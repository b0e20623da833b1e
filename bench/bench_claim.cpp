// bench_claim: the queue's claim as its history grows. A JBDB.DST holds H ended jobs
// (done, with a claim each, as agents leave them) and 1,000 pending ones of one server;
// one agent claims and completes the pending ones. Printed: claims per second (claim and
// completion, each its own transaction) with 100,000 ended jobs, its peer the same with
// 100, and the ratio; the goal is at most 1.5 (the claim must not scan the history).
//
//   bench_claim [HISTORY]   (default 100000)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jbq.h"

namespace {

// A database with `history` ended jobs spread over 50 servers and `pending` jobs of
// server S050 (no ended job is its), filled in one transaction through SQLite itself.
std::string MakeDatabase(const std::string& dir, int history, int pending) {
  const std::string path = dir + "/JBDB.DST";
  std::filesystem::remove(path);
  if (JBQCreateDatabase(path.c_str(), "Q", 30) != JBQ_OK) std::exit(1);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* job = nullptr;
  sqlite3_stmt* claim = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs (server, command, state, return_code) VALUES (?1, 'true', ?2, 0)", -1,
                     &job, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO claims (job_id, host, boot_id, pid, start_time, token, claimed_at) "
                     "VALUES (?1, 'host', 'boot', 1, 1, 'token', '2026-01-01T00:00:00.000Z')",
                     -1, &claim, nullptr);
  char server[16];
  for (int i = 0; i < history + pending; ++i) {
    const bool ended = i < history;
    std::snprintf(server, sizeof server, "S%03d", ended ? i % 50 : 50);
    sqlite3_bind_text(job, 1, server, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(job, 2, ended ? JBQ_STATE_DONE : JBQ_STATE_PENDING);
    sqlite3_step(job);
    sqlite3_reset(job);
    if (ended) {
      sqlite3_bind_int64(claim, 1, sqlite3_last_insert_rowid(db));
      sqlite3_step(claim);
      sqlite3_reset(claim);
    }
  }
  sqlite3_finalize(job);
  sqlite3_finalize(claim);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// Claims and completes every pending job; claims per second.
double ClaimsPerSecond(const std::string& path, int pending) {
  JBQHANDLE h = 0;
  if (JBQOpenQueueEx(path.c_str(), &h, JBQ_OPEN_MODE) != JBQ_OK) std::exit(1);
  JBQAgentIdentity self;
  JBQMakeAgentIdentity(&self);
  const auto start = std::chrono::steady_clock::now();
  int claimed = 0;
  uint32_t id = 0;
  while (JBQClaimNextJob(h, "S050", &self, &id) == JBQ_OK) {
    JBQCompleteJob(h, id, &self, 0);
    ++claimed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  JBQCloseQueue(h);
  if (claimed != pending) {
    std::fprintf(stderr, "bench_claim: %d of %d jobs claimed\n", claimed, pending);
    std::exit(1);
  }
  return claimed / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int history = argc > 1 ? std::atoi(argv[1]) : 100000;
  constexpr int kPending = 1000;
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_claim." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const double small = ClaimsPerSecond(MakeDatabase(dir, 100, kPending), kPending);
  const double large = ClaimsPerSecond(MakeDatabase(dir, history, kPending), kPending);
  std::filesystem::remove_all(dir);
  std::printf("claims/s with 100 ended jobs: %.0f; with %d: %.0f\n", small, history, large);
  // Figures as time per claim, so that the ratio reads as the other rows' (lower is better).
  std::printf("RESULT\tbench_claim/claim+complete/%d_ended (ms per job)\t%.3f\t%.3f\t%.2f\t<= 1.5 (x 100 ended)\n",
              history, 1000.0 / large, 1000.0 / small, small / large);
  return 0;
}

// bench_agent: the server agent's own cost per job. One agent (JBAGENT32.EXE, as the
// launcher starts it) runs 200 pending jobs "true" of its server: each claimed, run with
// its output captured, its item appended and synced, its end recorded. Its peer is the
// bare cost of the job programs: "true" started 200 times one after the other with
// posix_spawn. Both are measured with 100 and with 100,000 ended jobs in the queue's
// history (the goal: the agent with 100,000 within 1.5x of the agent with 100, so that a
// long history costs the claims nothing). Medians of 5 rounds, alternated.
//
//   bench_agent
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_env.h"
#include "jbq.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobs = 200;
constexpr int kRounds = 5;

// Ended jobs of other servers (done, each with its claim) and the pending jobs of SRV,
// written through SQLite in one transaction, as bench_claim does.
void FillQueue(const std::string& database, int history) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) std::exit(1);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* job = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs (server, command, state, return_code) VALUES (?1, 'true', ?2, 0)", -1,
                     &job, nullptr);
  char server[16];
  for (int i = 0; i < history + kJobs; ++i) {
    const bool ended = i < history;
    std::snprintf(server, sizeof server, ended ? "S%03d" : "SRV", i % 50);
    sqlite3_bind_text(job, 1, server, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(job, 2, ended ? JBQ_STATE_DONE : JBQ_STATE_PENDING);
    if (sqlite3_step(job) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(job);
  }
  sqlite3_finalize(job);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(1);
  sqlite3_close(db);
}

double AgentSeconds(const bench::Environment& env) {
  const bench::Child child = bench::Start(
      {bench::kBinDir + "/JBAGENT32.EXE", "/SERVERAGENT", "/SERVERNAME:SRV", "/TERMINATE"},
      bench::ProgramEnvironment(env, env.dir + "/rt"), "/dev/null", env.dir + "/out");
  const bench::Finished f = bench::Wait(child);
  if (f.exitCode != 0) {
    std::fprintf(stderr, "bench_agent: the agent exited with %d (see %s/out)\n", f.exitCode, env.dir.c_str());
    std::exit(1);
  }
  if (bench::CountJobs(env, "done") < kJobs) {
    std::fprintf(stderr, "bench_agent: the agent left jobs undone\n");
    std::exit(1);
  }
  return f.wallSeconds;
}

double SpawnSeconds() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::WorkDir work("bench-agent");
  std::vector<double> shortHistory, longHistory, spawned;
  for (int r = 0; r < kRounds; ++r) {
    const bench::Environment a = bench::MakeEnvironment(work.path() + "/short" + std::to_string(r), "BENCH");
    const bench::Environment b = bench::MakeEnvironment(work.path() + "/long" + std::to_string(r), "BENCH");
    FillQueue(a.database, 100);
    FillQueue(b.database, 100000);
    if (r % 2 == 0) {
      shortHistory.push_back(AgentSeconds(a));
      longHistory.push_back(AgentSeconds(b));
    } else {
      longHistory.push_back(AgentSeconds(b));
      shortHistory.push_back(AgentSeconds(a));
    }
    spawned.push_back(SpawnSeconds());
    std::printf("  round %d: agent %.3f s with 100 ended jobs, %.3f s with 100,000; posix_spawn alone %.3f s\n", r + 1,
                shortHistory.back(), longHistory.back(), spawned.back());
  }
  const double s = Median(shortHistory), l = Median(longHistory), p = Median(spawned);
  std::printf("  per job: agent %.2f ms (100 ended), %.2f ms (100,000 ended); the job program alone %.2f ms\n",
              1000 * s / kJobs, 1000 * l / kJobs, 1000 * p / kJobs);
  auto ms = [](double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", 1000 * seconds / kJobs);
    return std::string(text);
  };
  bench::PrintResult("agent, one job (claim, run true, item synced, end recorded), 100,000 ended jobs vs 100",
                     ms(l), ms(s), l / s, "<= 1.5");
  bench::PrintResult("agent, one job with 100 ended jobs vs posix_spawn of true alone", ms(s), ms(p), s / p, "-");
  return 0;
}

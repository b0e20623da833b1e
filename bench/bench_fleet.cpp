// bench_fleet: the launcher's one-shot cycle as a fleet would run it. First one launcher
// over 200 sites (a job each, at most 20 agents at once) on each store: an SQLite file
// against a queue and site table on a PostgreSQL server. Then the fleet: four launchers
// of 200 sites each (4 environments, 4 site keys, 4 local data directories) one-shot at
// the same time on one server's queue, against one launcher over all 800 sites on that
// server. Each scenario is run `repeat` times and its median wall time compared.
//
//   bench_fleet [--sites N] [--repeat R]      (defaults 200, 3)
//
// The server is one of the bench's own, started and stopped with the tests' script
// (tests/pg/pg_test_server.sh).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "jbq_store_bench.h"

namespace {

using bench::Environment;

std::vector<std::string> Servers(const std::string& key, int count) {
  std::vector<std::string> servers;
  for (int i = 0; i < count; ++i) servers.push_back(key + "-" + std::to_string(i));
  return servers;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The launchers of the environments one-shot at the same time; the wall time until the
// last has ended. Every job must be done afterwards, or the figure is not one.
double RunLaunchers(const std::vector<Environment>& envs, int jobsEach) {
  std::vector<bench::Child> children;
  const auto start = bench::Clock::now();
  for (const Environment& env : envs)
    children.push_back(bench::Start({bench::kBinDir + "/launcher"}, bench::ProgramEnvironment(env, env.dir + "/rt"),
                                    "/dev/null", env.dir + "/launcher.out"));
  for (const bench::Child& child : children) {
    const bench::Finished f = bench::Wait(child);
    if (f.exitCode != 0) {
      std::fprintf(stderr, "bench_fleet: a launcher ended with %d\n", f.exitCode);
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  // The environments share one queue: every job of it must be done.
  const int done = bench::CountJobs(envs.front(), "done");
  if (done != jobsEach * int(envs.size())) {
    std::fprintf(stderr, "bench_fleet: %d of %d jobs done\n", done, jobsEach * int(envs.size()));
    std::exit(1);
  }
  return seconds;
}

// `launchers` environments on one new queue (the store's: SQLite when connection is
// empty, which takes one launcher only), `sites` sites with a job each per launcher.
std::vector<Environment> MakeFleet(const std::string& dir, const std::string& connection, int launchers, int sites) {
  std::vector<Environment> envs;
  for (int i = 0; i < launchers; ++i) {
    const std::string key = "K" + std::to_string(i + 1);
    std::vector<std::string> extra;
    if (!connection.empty()) extra = {"--store", "postgresql:" + connection};
    if (i > 0) extra.push_back("--attach");
    Environment env = bench::MakeEnvironment(dir + "/" + key, key, extra);
    bench::SetIniValue(env.settings, "Agents", "TERMINATE", "1");
    bench::SetIniValue(env.settings, "Agents", "MAXSERVERAGENTS", "20");
    bench::AddSitesWithJobs(env, key, Servers(key, sites), "true");
    envs.push_back(env);
  }
  return envs;
}

}  // namespace

int main(int argc, char** argv) {
  int sites = 200, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sites") == 0) sites = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  bench_pg::Server server("bench_fleet");
  if (!server.ok()) return 1;
  bench::WorkDir work("bench_fleet");
  int made = 0;
  const auto fresh = [&] { return work.path() + "/run" + std::to_string(++made); };

  // One launcher over `sites` sites on each store.
  std::vector<double> sqlite, postgres;
  for (int r = 0; r < repeat; ++r) {
    sqlite.push_back(RunLaunchers(MakeFleet(fresh(), "", 1, sites), sites));
    postgres.push_back(RunLaunchers(MakeFleet(fresh(), server.NewDatabase(), 1, sites), sites));
  }
  bench::PrintResult("bench_fleet/oneshot_" + std::to_string(sites) + "_sites (s, PostgreSQL vs SQLite)",
                     std::to_string(Median(postgres)), std::to_string(Median(sqlite)),
                     Median(postgres) / Median(sqlite), "-");

  // Four launchers x `sites` on one server's queue against one launcher over 4 x `sites`.
  std::vector<double> fleet, single;
  for (int r = 0; r < repeat; ++r) {
    fleet.push_back(RunLaunchers(MakeFleet(fresh(), server.NewDatabase(), 4, sites), sites));
    single.push_back(RunLaunchers(MakeFleet(fresh(), server.NewDatabase(), 1, 4 * sites), 4 * sites));
  }
  bench::PrintResult("bench_fleet/4_launchers_x_" + std::to_string(sites) + "_sites (s, vs 1 launcher over " +
                         std::to_string(4 * sites) + ")",
                     std::to_string(Median(fleet)), std::to_string(Median(single)), Median(fleet) / Median(single),
                     "-");
  return 0;
}

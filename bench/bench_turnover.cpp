// bench_turnover: agent turnover of the launcher against its peers. 200 and 500 sites,
// at most 20 agents at once, one job per site: the launcher one-shot ("TERMINATE")
// against `xargs -P 20` and GNU `parallel -j 20` (where installed) starting the same
// JBAGENT32.EXE for the same servers, each on a copy of the same environment. Run once
// with jobs of 0.1 s ("sleep 0.1") and once with jobs that end at once ("true"), each
// scenario repeated with the order of the three runs rotated; the medians are compared,
// and the job-time floor (what the jobs alone take at 20 at once) is printed beside them.
//
// Where the time goes: while the launcher runs, its thread's current system call is
// sampled every millisecond from /proc/<pid>/syscall (sleeping in the 10 ms polls, on
// disk syncs of the merges, file and directory work, starting agents, in user code),
// and the moments of the first and the last agent are taken, so that the start-up,
// the walk and the end (the wait for the last agent, the final pass) are told apart.
// The peers do no cache work at all: they leave their secondaries unmerged.
//
//   bench_turnover [--sites N] [--agents M] [--repeat R]
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"

namespace {

using bench::Clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// What the launcher's thread was doing, by the system call it was in.
const char* Activity(long call) {
  switch (call) {
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return "sleeping (10 ms polls)";
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_sync_file_range:
      return "syncing to disk (merges)";
    case SYS_clone:
    case SYS_clone3:
    case SYS_vfork:
    case SYS_execve:
    case SYS_wait4:
    case SYS_waitid:
      return "starting and reaping agents";
    case SYS_openat:
    case SYS_close:
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_getdents64:
    case SYS_newfstatat:
    case SYS_fstat:
    case SYS_lseek:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rename:
    case SYS_renameat2:
    case SYS_flock:
    case SYS_fcntl:
      return "file and directory work";
    case SYS_poll:
    case SYS_ppoll:
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
    case SYS_pselect6:
      return "waiting for messages";
    default:
      return "other system calls";
  }
}

struct Profile {
  std::map<std::string, int> samples;
  int total = 0;
  double firstAgent = -1;  // seconds after the start
  double lastAgent = -1;
};

// Samples the launcher until it has ended.
void Sample(pid_t pid, Clock::time_point start, const std::atomic<bool>& done, Profile* profile) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  while (!done.load()) {
    std::istringstream in(bench::ReadSmallFile(path));
    std::string first;
    if (in >> first) {
      const char* what = first == "running" ? "on or waiting for a CPU (merges, scans)"
                         : first == "-1"     ? "other system calls"
                                             : Activity(std::atol(first.c_str()));
      ++profile->samples[what];
      ++profile->total;
    }
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    if (!bench::LiveChildren(pid, "JBAGENT32.EXE").empty()) {
      if (profile->firstAgent < 0) profile->firstAgent = at;
      profile->lastAgent = at;
    }
    usleep(1000);
  }
}

struct Run {
  double wall = 0;
  double ownCpu = 0;
  double childrenCpu = 0;
  Profile profile;
};

// Runs a program to its end, sampled as above. Both runs are sampled alike, so that
// the sampler's own load falls on both.
Run RunSampled(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& input, const std::string& output) {
  Run run;
  std::atomic<bool> done{false};
  const bench::Child child = bench::Start(argv, environment, input, output);
  std::thread sampler(Sample, child.pid, child.started, std::cref(done), &run.profile);
  const bench::Finished f = bench::Wait(child);
  done = true;
  sampler.join();
  if (f.exitCode != 0) {
    std::fprintf(stderr, "bench_turnover: %s exited with %d (see %s)\n", argv[0].c_str(), f.exitCode, output.c_str());
    std::exit(1);
  }
  run.wall = f.wallSeconds;
  run.ownCpu = f.ownCpuSeconds;
  run.childrenCpu = f.childrenCpuSeconds;
  return run;
}

Run RunLauncher(const bench::Environment& env, unsigned agents) {
  std::vector<std::string> environment = bench::ProgramEnvironment(env, env.dir + "/rt");
  environment.push_back("TELVARO_AGENTS_TERMINATE=1");
  // Pinned in the environment as well as written in the file: the figure must not
  // depend on whether the file's value reaches the slot table.
  environment.push_back("TELVARO_AGENTS_MAXSERVERAGENTS=" + std::to_string(agents));
  return RunSampled({bench::kBinDir + "/launcher"}, environment, "/dev/null", env.dir + "/out");
}

Run RunXargs(const bench::Environment& env, unsigned agents, const std::string& serverList) {
  return RunSampled({"/usr/bin/xargs", "-P", std::to_string(agents), "-I", "{}", bench::kBinDir + "/JBAGENT32.EXE",
                     "/SERVERAGENT", "/SERVERNAME:{}", "/TERMINATE"},
                    bench::ProgramEnvironment(env, env.dir + "/rt"), serverList, env.dir + "/out");
}

// GNU parallel, the second peer, where it is installed (./setup.sh bench installs it).
constexpr const char* kParallel = "/usr/bin/parallel";
bool HaveParallel() { return access(kParallel, X_OK) == 0; }

Run RunParallel(const bench::Environment& env, unsigned agents, const std::string& serverList) {
  return RunSampled({kParallel, "--will-cite", "-j", std::to_string(agents), bench::kBinDir + "/JBAGENT32.EXE",
                     "/SERVERAGENT", "/SERVERNAME:{}", "/TERMINATE"},
                    bench::ProgramEnvironment(env, env.dir + "/rt"), serverList, env.dir + "/out");
}

void Check(const bench::Environment& env, int sites, int cacheFiles, const char* who) {
  const int done = bench::CountJobs(env, "done");
  const int files = bench::CountCacheFiles(env);
  if (done != sites || files != cacheFiles) {
    std::fprintf(stderr, "bench_turnover: %s left %d of %d jobs done and %d cache files (expected %d)\n", who, done,
                 sites, files, cacheFiles);
    std::exit(1);
  }
}

void Scenario(const std::string& title, const std::string& command, double jobSeconds, int sites, unsigned agents,
              int repeat, const std::string& goal) {
  bench::WorkDir work("bench-turnover");
  std::vector<std::string> servers;
  std::string list;
  for (int i = 1; i <= sites; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "SRV%04d", i);
    servers.push_back(name);
    list += std::string(name) + "\n";
  }
  const std::string serverList = work.path() + "/servers";
  std::ofstream(serverList) << list;
  const bench::Environment model = bench::MakeEnvironment(work.path() + "/model", "BENCH");
  bench::AddSitesWithJobs(model, "BENCH", servers, command);

  std::printf("\n%s: %d sites, %u agents at once, job \"%s\"\n", title.c_str(), sites, agents, command.c_str());
  const bool parallel = HaveParallel();
  if (!parallel) std::printf("  (GNU parallel is not installed: %s; only xargs is the peer)\n", kParallel);
  std::vector<double> launcherWalls, xargsWalls, parallelWalls;
  std::vector<Run> launcherRuns, xargsRuns;
  for (int r = 0; r < repeat; ++r) {
    const bench::Environment l = bench::MakeEnvironment(work.path() + "/launcher" + std::to_string(r), "BENCH");
    const bench::Environment x = bench::MakeEnvironment(work.path() + "/xargs" + std::to_string(r), "BENCH");
    const bench::Environment g = bench::MakeEnvironment(work.path() + "/parallel" + std::to_string(r), "BENCH");
    bench::SetIniValue(l.settings, "Agents", "MAXSERVERAGENTS", std::to_string(agents));
    bench::CopyDatabases(model, l);
    bench::CopyDatabases(model, x);
    bench::CopyDatabases(model, g);
    // The order of the three rotates from round to round, so that none always runs on
    // the warmest or the coldest machine.
    Run launcher, xargs, gnu;
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: launcher = RunLauncher(l, agents); break;
        case 1: xargs = RunXargs(x, agents, serverList); break;
        default:
          if (parallel) gnu = RunParallel(g, agents, serverList);
          break;
      }
    }
    Check(l, sites, 1, "the launcher");
    Check(x, sites, sites, "xargs");
    if (parallel) Check(g, sites, sites, "GNU parallel");
    std::printf("  run %d: launcher %.3f s (own CPU %.2f s), xargs -P %u %.3f s (agents' CPU %.2f s)", r + 1,
                launcher.wall, launcher.ownCpu, agents, xargs.wall, xargs.childrenCpu);
    if (parallel) std::printf(", parallel -j %u %.3f s", agents, gnu.wall);
    std::printf("\n");
    launcherWalls.push_back(launcher.wall);
    xargsWalls.push_back(xargs.wall);
    if (parallel) parallelWalls.push_back(gnu.wall);
    launcherRuns.push_back(launcher);
    xargsRuns.push_back(xargs);
  }
  const double l = Median(launcherWalls), x = Median(xargsWalls);
  const double floor = jobSeconds * ((sites + agents - 1) / agents);
  std::printf("  median: launcher %.3f s, xargs %.3f s, ratio %.3f", l, x, l / x);
  if (parallel) {
    const double g = Median(parallelWalls);
    std::printf(", GNU parallel %.3f s, ratio %.3f", g, l / g);
  }
  std::printf("; the jobs alone take %.2f s\n", floor);

  // Where the launcher's time went, in the run closest to the median.
  const Run* typical = &launcherRuns[0];
  for (const Run& run : launcherRuns)
    if (std::abs(run.wall - l) < std::abs(typical->wall - l)) typical = &run;
  const Profile& p = typical->profile;
  std::printf("  where the launcher's %.3f s went (%d samples of its thread):\n", typical->wall, p.total);
  std::printf("    start-up to the first agent   %.3f s\n", p.firstAgent);
  std::printf("    first agent to the last one   %.3f s\n", p.lastAgent - p.firstAgent);
  std::printf("    last agent to the exit        %.3f s (the end of WaitAll, the final pass)\n",
              typical->wall - p.lastAgent);
  std::vector<std::pair<int, std::string>> shares;
  for (const auto& [what, n] : p.samples) shares.emplace_back(n, what);
  std::sort(shares.rbegin(), shares.rend());
  for (const auto& [n, what] : shares)
    std::printf("    %-42s %5.1f%%  %.3f s\n", what.c_str(), 100.0 * n / std::max(p.total, 1),
                typical->wall * n / std::max(p.total, 1));
  std::printf("    own CPU time %.3f s\n", typical->ownCpu);
  const Profile& peer = xargsRuns[static_cast<size_t>(typical - launcherRuns.data())].profile;
  std::printf("  xargs in the same run: first agent after %.3f s, last agent %.3f s later\n", peer.firstAgent,
              peer.lastAgent - peer.firstAgent);

  bench::PrintResult(title + ", vs xargs -P", Format("%.3f s", l), Format("%.3f s", x), l / x, goal);
  if (parallel) {
    const double g = Median(parallelWalls);
    bench::PrintResult(title + ", vs GNU parallel -j", Format("%.3f s", l), Format("%.3f s", g), l / g,
                       goal == "-" ? "-" : "<= 1.0");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {200, 500};
  int repeat = 3;
  unsigned agents = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 < argc && option == "--sites") {
      sizes = {std::atoi(argv[++i])};
    } else if (i + 1 < argc && option == "--agents") {
      agents = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (i + 1 < argc && option == "--repeat") {
      repeat = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_turnover [--sites N] [--agents M] [--repeat R]\n");
      return option == "--help" || option == "-h" ? 0 : 2;
    }
  }
  if (sizes[0] < 1 || agents < 1 || repeat < 1) {
    std::fprintf(stderr, "bench_turnover: --sites, --agents and --repeat take numbers from 1\n");
    return 2;
  }
  for (const int sites : sizes) {
    Scenario("agent turnover, " + std::to_string(sites) + " sites, 0.1 s jobs", "sleep 0.1", 0.1, sites, agents,
             repeat, "<= 1.05");
    Scenario("agent turnover, " + std::to_string(sites) + " sites, jobs that end at once", "true", 0.0, sites,
             agents, repeat, "-");
  }
  return 0;
}

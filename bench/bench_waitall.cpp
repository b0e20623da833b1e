// bench_waitall: the CPU cost of the launcher while the cycle's WaitAll waits for one
// agent whose job sleeps. The launcher runs one-shot over one site with the job
// "sleep 12"; once the job runs, the launcher's CPU time (all its threads, from
// /proc/<pid>/task/*/schedstat) is taken over a 10 s window. Its peer, measured over
// the same window, is the least a 10 ms poller can cost: a thread of this program
// that sleeps 10 ms and asks whether the agent still runs, in a loop (its own thread
// CPU clock). The goal is below 0.5% of one core.
//
//   bench_waitall [--seconds S]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_env.h"

namespace {

using bench::Clock;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long VoluntarySwitches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return 0;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double window = 10;
  if (argc == 3 && std::string(argv[1]) == "--seconds") {
    window = std::atof(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_waitall [--seconds S]\n");
    return 2;
  }
  if (window < 1 || window > 600) {
    std::fprintf(stderr, "bench_waitall: --seconds takes 1 to 600\n");
    return 2;
  }
  bench::WorkDir work("bench-waitall");
  const bench::Environment env = bench::MakeEnvironment(work.path() + "/env", "BENCH");
  const std::string sleepFor = std::to_string(static_cast<int>(window) + 2);
  bench::AddSitesWithJobs(env, "BENCH", {"SLEEPER"}, "sleep " + sleepFor);

  std::vector<std::string> environment = bench::ProgramEnvironment(env, env.dir + "/rt");
  environment.push_back("TELVARO_AGENTS_TERMINATE=1");
  const bench::Child launcher =
      bench::Start({bench::kBinDir + "/launcher"}, environment, "/dev/null", env.dir + "/out");

  // The agent and its sleeping job are there: the walk is over, WaitAll waits.
  pid_t agent = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const auto agents = bench::LiveChildren(launcher.pid, "JBAGENT32.EXE");
    if (agents.size() == 1 && bench::LiveChildren(agents[0], "sleep").size() == 1) {
      agent = agents[0];
      break;
    }
    usleep(1000);
  }
  if (agent < 0) {
    std::fprintf(stderr, "bench_waitall: the agent's job did not start (see %s/out)\n", env.dir.c_str());
    kill(launcher.pid, SIGKILL);
    bench::Wait(launcher);
    return 1;
  }

  std::atomic<bool> stop{false};
  double peerCpu = 0;
  std::thread peer([&] {
    const double start = ThreadCpuSeconds();
    while (!stop.load()) {
      timespec tenMs{0, 10000000};
      nanosleep(&tenMs, nullptr);
      kill(agent, 0);
    }
    peerCpu = ThreadCpuSeconds() - start;
  });
  const auto t0 = Clock::now();
  const double c0 = bench::CpuSeconds(launcher.pid);
  const long s0 = VoluntarySwitches(launcher.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double c1 = bench::CpuSeconds(launcher.pid);
  const long s1 = VoluntarySwitches(launcher.pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  peer.join();
  const bool stillWaiting = bench::LiveChildren(launcher.pid, "JBAGENT32.EXE").size() == 1;

  const bench::Finished f = bench::Wait(launcher);
  if (f.exitCode != 0 || !stillWaiting || bench::CountJobs(env, "done") != 1) {
    std::fprintf(stderr, "bench_waitall: the run did not go as planned (exit %d, agent still running %d; see %s/out)\n",
                 f.exitCode, stillWaiting, env.dir.c_str());
    return 1;
  }
  const double launcherShare = 100 * (c1 - c0) / wall;
  const double peerShare = 100 * peerCpu / wall;
  std::printf("WaitAll for one sleeping agent, %.1f s window:\n", wall);
  std::printf("  launcher: %.4f s CPU = %.3f%% of one core, %.0f wake-ups per second\n", c1 - c0, launcherShare,
              static_cast<double>(s1 - s0) / wall);
  std::printf("  peer (bare 10 ms poll loop): %.4f s CPU = %.3f%% of one core\n", peerCpu, peerShare);
  bench::PrintResult("WaitAll CPU, one sleeping agent (launcher vs bare 10 ms poll)",
                     Format("%.3f%% core", launcherShare), Format("%.3f%% core", peerShare),
                     peerShare > 0 ? launcherShare / peerShare : 0, "< 0.5% core");
  return 0;
}

// bench_env.h: what the process benchmarks (agent turnover, WaitAll's CPU cost) share:
// a real environment made with distctl and filled through the site and queue
// libraries, the built programs started as child processes with every settings source
// pinned, their wall and CPU time, and the result line that bench/run_all.sh collects.
//
// Decisions:
// - Environments live in a directory beside the build (the disk the cache files would
//   be on, not a tmpfs), removed at the end.
// - A child's own CPU time is read from /proc/<pid>/stat while it is a zombie (waitid
//   with WNOWAIT), before it is reaped: wait4's figures would add in its children.
// - Each benchmark ends with one line per figure, for the table of run_all.sh:
//     RESULT<TAB>benchmark<TAB>figure<TAB>peer figure<TAB>ratio<TAB>goal
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

extern const std::string kBinDir;  // the built launcher, agent, distctl and DLLs

// A directory of its own under the current directory, removed with its contents.
class WorkDir {
 public:
  explicit WorkDir(const std::string& stem);
  ~WorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Environment {
  std::string dir;
  std::string settings;  // <dir>/TELVARO.INI
  std::string database;  // <dir>/db/JBDB.DST
  std::string local;     // <dir>/local
};

// distctl env create <dir> --site-key <key> --agents-dir <bin>. Aborts on failure: a
// benchmark on a half-made environment would measure nothing.
// `extra` goes after those (as --store postgresql:... [--attach]).
Environment MakeEnvironment(const std::string& dir, const std::string& siteKey,
                            const std::vector<std::string>& extra = {});
void SetIniValue(const std::string& file, const std::string& section, const std::string& name,
                 const std::string& value);
// The servers, as sites of the key in this order, each with one pending job `command`.
void AddSitesWithJobs(const Environment& env, const std::string& siteKey, const std::vector<std::string>& servers,
                      const std::string& command);
// Copies the databases of `from` over those of `to` (made alike), as a copy of one
// environment that differs only in where it lies.
void CopyDatabases(const Environment& from, const Environment& to);
// How many jobs of the environment are in the state ("done", "pending", ...).
int CountJobs(const Environment& env, const std::string& state);
// The files of the local data directory whose names match "DISTDATA.*".
int CountCacheFiles(const Environment& env);

// The exact environment of a program working on `env`.
std::vector<std::string> ProgramEnvironment(const Environment& env, const std::string& runtimeDir);

struct Child {
  pid_t pid = -1;
  Clock::time_point started;
};
// Starts argv[0] with exactly `environment`, standard input from `input` (a file, or
// /dev/null), standard output and error to `output`.
Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& input, const std::string& output);

struct Finished {
  int exitCode = -1;
  double wallSeconds = 0;
  double ownCpuSeconds = 0;       // the process itself (user + system)
  double childrenCpuSeconds = 0;  // its children it waited for (the agents, their jobs)
};
Finished Wait(const Child& child);

// CPU time the process has used so far (all its threads), from /proc/<pid>/task/*/schedstat,
// in seconds with nanosecond resolution.
double CpuSeconds(pid_t pid);

// A small file (of /proc) read with read(2); empty when it cannot be read, as when the
// process went meanwhile.
std::string ReadSmallFile(const std::string& path);

// The children of a process that are running (not zombies) and have this name.
std::vector<pid_t> LiveChildren(pid_t pid, const std::string& name);

void PrintResult(const std::string& benchmark, const std::string& figure, const std::string& peer,
                 double ratio, const std::string& goal);

}  // namespace bench

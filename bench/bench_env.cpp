// bench_env.cpp: environments, child processes and their times for the process
// benchmarks (bench_env.h).
#include "bench_env.h"

#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "jbq.h"
#include "sitedb.h"

namespace bench {

namespace fs = std::filesystem;

const std::string kBinDir = DIST_BIN_DIR;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Fields after the ")" of /proc/<pid>/stat; field 3 (the state) is index 0.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

int RunQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  const Child child = Start(argv, environment, "/dev/null", "/dev/null");
  return Wait(child).exitCode;
}

}  // namespace

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

WorkDir::WorkDir(const std::string& stem) {
  std::string pattern = (fs::current_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a directory like " + pattern);
  path_ = pattern;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Environment MakeEnvironment(const std::string& dir, const std::string& siteKey,
                            const std::vector<std::string>& extra) {
  Environment env{dir, dir + "/TELVARO.INI", dir + "/db/JBDB.DST", dir + "/local"};
  std::vector<std::string> argv{kBinDir + "/distctl", "env", "create", dir, "--site-key", siteKey, "--agents-dir", kBinDir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const int made = RunQuiet(argv, ProgramEnvironment(env, dir + "/rt"));
  if (made != 0) Fail("distctl env create " + dir + " failed");
  return env;
}

void SetIniValue(const std::string& file, const std::string& section, const std::string& name,
                 const std::string& value) {
  std::istringstream in(ReadSmallFile(file));
  std::string out, line, current;
  bool done = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') current = line.substr(1, line.find(']') - 1);
    if (!done && current == section && line.rfind(name + "=", 0) == 0) {
      line = name + "=" + value;
      done = true;
    }
    out += line + "\n";
  }
  if (!done) Fail(file + " has no " + section + "/" + name);
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    Fail("cannot write " + file);
}

void AddSitesWithJobs(const Environment& env, const std::string& siteKey, const std::vector<std::string>& servers,
                      const std::string& command) {
  const std::string dbDir = env.dir + "/db";
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(env.database.c_str(), &queue, 1) != JBQ_OK) Fail("cannot open " + env.database);
  for (const std::string& server : servers) {
    if (SiteDbAdd(dbDir.c_str(), siteKey.c_str(), server.c_str(), SITEDB_POSITION_AT_END) != SITEDB_OK)
      Fail("cannot add site " + server);
    uint32_t id = 0;
    if (JBQAddJob(queue, server.c_str(), command.c_str(), &id) != JBQ_OK) Fail("cannot add a job for " + server);
  }
  JBQCloseQueue(queue);
}

void CopyDatabases(const Environment& from, const Environment& to) {
  for (const char* name : {"JBDB.DST", "SITES.DST"}) {
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(to.dir + "/db/" + name + suffix, ec);
      if (fs::exists(from.dir + "/db/" + name + suffix)) Fail(std::string(name) + suffix + " left open");
    }
    fs::copy_file(from.dir + "/db/" + name, to.dir + "/db/" + name, fs::copy_options::overwrite_existing);
  }
}

int CountJobs(const Environment& env, const std::string& state) {
  static const char* const kStates[] = {"pending", "running", "done", "failed"};
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(env.database.c_str(), &queue, 1) != JBQ_OK) Fail("cannot open " + env.database);
  struct Count {
    std::string state;
    int n = 0;
  } count{state};
  JBQListJobs(
      queue, nullptr,
      [](const JBQJobInfo* job, void* context) {
        auto* c = static_cast<Count*>(context);
        if (job->state < 4 && c->state == kStates[job->state]) ++c->n;
        return 0;
      },
      &count);
  JBQCloseQueue(queue);
  return count.n;
}

int CountCacheFiles(const Environment& env) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(env.local))
    if (strncasecmp(entry.path().filename().c_str(), "DISTDATA.", 9) == 0) ++n;
  return n;
}

std::vector<std::string> ProgramEnvironment(const Environment& env, const std::string& runtimeDir) {
  // Beside the environment, not in it: distctl env create wants a directory of its own.
  fs::create_directories(env.dir + ".home");
  std::string empty = env.dir + ".empty.ini";
  if (!fs::exists(empty)) std::fclose(std::fopen(empty.c_str(), "w"));
  return {"PATH=/usr/bin:/bin",
          "HOME=" + env.dir + ".home",
          "TELVARO_SETTINGS=" + env.settings,
          "TELVARO_USER_SETTINGS=" + empty,
          "TELVARO_MACHINE_SETTINGS=" + empty,
          "W32_RUNTIME_DIR=" + runtimeDir};
}

Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& input, const std::string& output) {
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> argp, envp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child child;
  child.started = Clock::now();
  if (posix_spawn(&child.pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0)
    Fail("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

Finished Wait(const Child& child) {
  Finished f;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0) Fail("waitid");
  f.wallSeconds = std::chrono::duration<double>(Clock::now() - child.started).count();
  // utime, stime, cutime, cstime: fields 14 to 17, indexes 11 to 14 here.
  const std::vector<std::string> fields = StatFields(child.pid);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (fields.size() > 14) {
    f.ownCpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    f.childrenCpuSeconds = (std::stod(fields[13]) + std::stod(fields[14])) / tick;
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

double CpuSeconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return total;
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const std::string schedstat = ReadSmallFile(tasks + "/" + entry->d_name + "/schedstat");
    total += std::strtod(schedstat.c_str(), nullptr) / 1e9;
  }
  closedir(dir);
  return total;
}

std::vector<pid_t> LiveChildren(pid_t pid, const std::string& name) {
  std::vector<pid_t> live;
  std::istringstream in(
      ReadSmallFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; in >> child;) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(child) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) == name && stat[close + 2] != 'Z') live.push_back(child);
  }
  return live;
}

void PrintResult(const std::string& benchmark, const std::string& figure, const std::string& peer,
                 double ratio, const std::string& goal) {
  std::printf("RESULT\t%s\t%s\t%s\t%.3f\t%s\n", benchmark.c_str(), figure.c_str(), peer.c_str(), ratio,
              goal.c_str());
  std::fflush(stdout);
}

}  // namespace bench

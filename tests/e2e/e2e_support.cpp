// e2e_support.cpp: the launcher process, the environment fixture, the queue seen
// through distctl, the cache files and the job records of e2e_support.h.
#include "e2e_support.h"
#include "jbq_store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

namespace e2e {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WriteFile;

const std::string kLauncher = std::string(DIST_BIN_DIR) + "/launcher";
const std::string kDistctl = std::string(DIST_BIN_DIR) + "/distctl";
const std::string kAgent = std::string(DIST_BIN_DIR) + "/JBAGENT32.EXE";
const std::string kJobProgram = std::string(DIST_TEST_DIR) + "/e2e_job";
const std::string kShutdownNotice =
    "Software Distribution Server Agent Launcher: Shutdown in progress.  Waiting for all the Server Agent processes "
    "to complete...\n";
const std::string kNoSitesNotice = "launcher: site key SITE01 has no sites in SITES.DST; no agent is started\n";

namespace {

// A small file of /proc, read with read(2): a process may go while it is read, and
// that is no error here, only an empty answer.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The children of a process, as the kernel lists them (zombies included).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// The name and the state letter of a process, from /proc/<pid>/stat.
bool ProcessStat(pid_t pid, std::string* name, char* state) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  *name = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

void Descendants(pid_t pid, std::vector<pid_t>* all) {
  for (pid_t child : Children(pid)) {
    all->push_back(child);
    Descendants(child, all);
  }
}

}  // namespace

// --- LauncherProcess --------------------------------------------------------------------

LauncherProcess::LauncherProcess(const Environment& environment, const LaunchOptions& options)
    : options_(options) {
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kLauncher;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int closed[2] = {-1, -1};
  if (options.closedOutput && pipe2(closed, O_CLOEXEC) == 0) {
    ::close(closed[0]);
    posix_spawn_file_actions_adddup2(&actions, closed[1], 1);
    posix_spawn_file_actions_adddup2(&actions, closed[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, options.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) != 0) pid_ = -1;
  if (closed[1] >= 0) ::close(closed[1]);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

LauncherProcess::~LauncherProcess() {
  if (pid_ <= 0 || Poll()) return;
  // A test that failed half-way: nothing of it may run on. The agents and their job
  // programs are in process groups of their own, so they are killed one by one.
  std::vector<pid_t> all;
  Descendants(pid_, &all);
  kill(pid_, SIGKILL);
  for (pid_t p : all) kill(p, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

std::optional<int> LauncherProcess::Poll() {
  if (exitCode_ || pid_ <= 0) return exitCode_;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_)
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode_;
}

std::optional<int> LauncherProcess::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!Poll() && Clock::now() < deadline) usleep(2000);
  return Poll();
}

std::string LauncherProcess::Errors() const { return ReadFile(options_.errFile); }
std::string LauncherProcess::Messages() const {
  return test_support::WithoutLines(test_support::WithoutLines(Errors(), test_support::kCycleLinePrefix),
                                    "launcher: waiting for ");
}
std::string LauncherProcess::Output() const { return ReadFile(options_.outFile); }

std::vector<pid_t> LauncherProcess::LiveAgents() const {
  std::vector<pid_t> live;
  if (pid_ <= 0 || exitCode_) return live;
  for (pid_t child : Children(pid_)) {
    std::string name;
    char state = 0;
    if (ProcessStat(child, &name, &state) && name == "JBAGENT32.EXE" && state != 'Z' && state != 'X') {
      live.push_back(child);
    }
  }
  return live;
}

// --- Waiting and looking ------------------------------------------------------------------

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    usleep(2000);
  }
  return true;
}

bool HasWindow(const std::string& runtimeDir, pid_t pid) {
  std::error_code ec;
  const std::string prefix = "wnd-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(runtimeDir, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

// --- Job records ----------------------------------------------------------------------------

std::vector<JobRecord> ReadJobRecords(const std::string& file) {
  std::vector<JobRecord> records;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    JobRecord r;
    long long ns = 0;
    fields >> r.event >> r.job >> r.pid;
    if (r.event == "start") fields >> r.parent;
    fields >> ns;
    if (!fields) {
      ADD_FAILURE() << "a job record that does not read: " << line;
      continue;
    }
    r.at = Clock::time_point(std::chrono::nanoseconds(ns));
    records.push_back(r);
  }
  return records;
}

int MostAtOnce(const std::vector<JobRecord>& records) {
  // Ends before starts at the same instant: a job that ended as another began did not
  // run beside it.
  std::vector<std::pair<Clock::time_point, int>> events;
  for (const JobRecord& r : records) events.emplace_back(r.at, r.event == "start" ? 1 : -1);
  std::sort(events.begin(), events.end());
  int running = 0, most = 0;
  for (const auto& [at, step] : events) most = std::max(most, running += step);
  return most;
}

std::optional<JobRecord> FindRecord(const std::vector<JobRecord>& records, const std::string& event,
                                    uint32_t job) {
  for (const JobRecord& r : records)
    if (r.event == event && r.job == job) return r;
  return std::nullopt;
}

// --- Cache files ------------------------------------------------------------------------------

bool ReadCacheItems(const std::string& path, std::vector<CacheItem>* items, std::string* error) {
  items->clear();
  RECFILE file = 0;
  uint16_t status = RecFileOpenReadOnly(&file, path.c_str(), kCacheTypeTag);
  if (status != RECFILE_OK) {
    *error = "cannot open " + path + ": " + RecFileStatusText(status);
    return false;
  }
  uint16_t kind = 0;
  while ((status = RecFileReadCmdID(file, &kind, nullptr, nullptr)) == RECFILE_OK) {
    if (kind == kCacheItemKind) {
      CacheItem item{};
      uint16_t room = kCacheItemSize;
      status = RecFileReadItem(file, &kind, nullptr, nullptr, &room, &item);
      if (status != RECFILE_OK) break;
      items->push_back(item);
    } else if ((status = RecFileSkipNext(file)) != RECFILE_OK) {
      break;
    }
  }
  RecFileClose(file);
  if (status != RECFILE_END) {
    *error = path + " does not read whole: " + RecFileStatusText(status);
    return false;
  }
  return true;
}

bool WriteSecondary(const std::string& dir, const std::string& name, const std::vector<CacheItem>& items) {
  const std::string temporary = dir + "/.e2e-" + name;
  RECFILE file = 0;
  if (RecFileCreateEx(&file, 0, temporary.c_str(), kCacheTypeTag, 0, 0, 0) != RECFILE_OK) return false;
  bool ok = true;
  for (const CacheItem& item : items) {
    ok = ok && RecFileAddItem(file, kCacheItemKind, 0, 0, kCacheItemSize, &item) == RECFILE_OK;
    ok = ok && RecFileAddItem(file, kItemMarkKind, 0, 0, 0, nullptr) == RECFILE_OK;
  }
  ok = RecFileClose(file) == RECFILE_OK && ok;
  std::error_code ec;
  if (ok) fs::rename(temporary, dir + "/" + name, ec);
  return ok && !ec;
}

CacheItem MakeItem(const std::string& queueName, uint32_t jobId, uint8_t identifierByte) {
  CacheItem item{};
  queueName.copy(item.name, sizeof item.name - 1);
  item.jobId = jobId;
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  item.date = {static_cast<uint8_t>(local.tm_mon + 1), static_cast<uint8_t>(local.tm_mday),
               static_cast<uint8_t>(local.tm_year)};
  item.time = {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
               static_cast<uint8_t>(std::min(local.tm_sec, 59))};
  std::fill(std::begin(item.identifier), std::end(item.identifier), identifierByte);
  return item;
}

std::vector<std::string> CacheFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 9 && strncasecmp(name.c_str(), "DISTDATA.", 9) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --- Settings -----------------------------------------------------------------------------------

bool SetIniValue(const std::string& file, const std::string& section, const std::string& name,
                 const std::string& value) {
  std::istringstream in(ReadFile(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto keyOf = [](const std::string& line) {
    const size_t eq = line.find('=');
    std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
    key.erase(key.find_last_not_of(" \t") + 1);
    return key;
  };
  bool inSection = false, done = false;
  size_t sectionEnd = lines.size();
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '[') {
      if (inSection) {
        sectionEnd = i;
        break;
      }
      inSection = strcasecmp(line.c_str(), ("[" + section + "]").c_str()) == 0;
      continue;
    }
    if (inSection && strcasecmp(keyOf(line).c_str(), name.c_str()) == 0) {
      lines[i] = name + "=" + value;
      done = true;
    }
  }
  if (!done) {
    if (!inSection && sectionEnd == lines.size()) {
      lines.push_back("[" + section + "]");
      sectionEnd = lines.size();
    }
    lines.insert(lines.begin() + static_cast<long>(sectionEnd), name + "=" + value);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string temporary = file + ".e2e-new";
  if (!WriteFile(temporary, text)) return false;
  std::error_code ec;
  fs::rename(temporary, file, ec);
  return !ec;
}

std::string JobCommand(const std::string& options) { return "\"" + kJobProgram + "\" " + options; }

// --- The fixture ----------------------------------------------------------------------------------

void E2ETest::SetUp() {
  ASSERT_TRUE(dir_.ok());
  ASSERT_TRUE(WriteFile(dir_ / "user.ini", ""));
  ASSERT_TRUE(WriteFile(dir_ / "machine.ini", ""));
  fs::create_directories(dir_ / "home");
  env_ = dir_ / "env";
  settings_ = env_ + "/TELVARO.INI";
  ASSERT_NO_FATAL_FAILURE(MakeEnvironment(env_, "SITE01"));
  ASSERT_TRUE(fs::exists(settings_));
}

Environment E2ETest::BaseEnvironment(const std::string& runtimeDir, const std::string& settings) const {
  Environment env = {"PATH=/usr/bin:/bin",
                     "HOME=" + (dir_ / "home"),
                     "TELVARO_USER_SETTINGS=" + (dir_ / "user.ini"),
                     "TELVARO_MACHINE_SETTINGS=" + (dir_ / "machine.ini"),
                     "W32_RUNTIME_DIR=" + runtimeDir};
  if (!settings.empty()) env.push_back("TELVARO_SETTINGS=" + settings);
  for (const std::string& e : test_support::SanitizerEnvironment()) env.push_back(e);
  return env;
}

Environment E2ETest::FastEnvironment(const std::string& runtimeDir, unsigned divisor) const {
  Environment env = LauncherEnvironment(runtimeDir);
  env.push_back("W32_TEST_TIMER_DIVISOR=" + std::to_string(divisor));
  return env;
}

// On the run's store: in the suite's run on the PostgreSQL server, the environment's
// queue is a database of its own there.
void E2ETest::MakeEnvironment(const std::string& dir, const std::string& siteKey) {
  std::vector<std::string> args{kDistctl, "env", "create", dir, "--site-key", siteKey, "--agents-dir", DIST_BIN_DIR};
  if (jbq_tests::OnServer()) {
    JBQ_REQUIRE_SERVER();
    args.push_back("--store");
    args.push_back("postgresql:" + jbq_tests::Connection(jbq_tests::NewDatabase()));
  }
  auto made = test_support::RunProgram(args, BaseEnvironment(dir_ / "rt-distctl", ""));
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

test_support::ProgramResult E2ETest::Distctl(const std::vector<std::string>& args, const std::string& settings,
                                             const Environment& extra) const {
  std::vector<std::string> argv = {kDistctl};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment env = BaseEnvironment(dir_ / "rt-distctl", settings.empty() ? settings_ : settings);
  env.insert(env.end(), extra.begin(), extra.end());
  return test_support::RunProgram(argv, env);
}

void E2ETest::AddSite(const std::string& server, const std::string& siteKey, const std::string& settings) {
  auto added = Distctl({"site", "add", server, "--site-key", siteKey}, settings);
  ASSERT_EQ(added.exitCode, 0) << added.err;
}

uint32_t E2ETest::AddJob(const std::string& server, const std::string& command, const std::string& settings) {
  auto added = Distctl({"job", "add", server, command}, settings);
  EXPECT_EQ(added.exitCode, 0) << added.err;
  const unsigned long id = std::strtoul(added.out.c_str(), nullptr, 10);
  EXPECT_NE(id, 0u) << "distctl job add printed: " << added.out;
  return static_cast<uint32_t>(id);
}

std::vector<Job> E2ETest::Jobs(const std::string& settings) const {
  auto listed = Distctl({"job", "list", "--json"}, settings);
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  static const std::regex row(
      R"re("id": (\d+), "state": "(\w+)", "return_code": (null|-?\d+), "server": "((?:[^"\\]|\\.)*)")re");
  std::vector<Job> jobs;
  for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), row), end; it != end; ++it) {
    Job job;
    job.id = static_cast<uint32_t>(std::stoul((*it)[1]));
    job.state = (*it)[2];
    if ((*it)[3] != "null") job.returnCode = std::stol((*it)[3]);
    job.server = (*it)[4];
    jobs.push_back(job);
  }
  return jobs;
}

std::optional<Job> E2ETest::FindJob(uint32_t id, const std::string& settings) const {
  for (const Job& job : Jobs(settings))
    if (job.id == id) return job;
  return std::nullopt;
}

std::string E2ETest::JobState(uint32_t id, const std::string& settings) const {
  const std::optional<Job> job = FindJob(id, settings);
  return job ? job->state : "(no such job)";
}

std::string E2ETest::JobShow(uint32_t id, const std::string& settings) const {
  auto shown = Distctl({"job", "show", std::to_string(id)}, settings);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  return shown.out;
}

void E2ETest::SetSetting(const std::string& section, const std::string& name, const std::string& value) {
  ASSERT_TRUE(SetIniValue(settings_, section, name, value)) << settings_;
}

std::vector<CacheItem> E2ETest::PrimaryItems() const {
  std::vector<CacheItem> items;
  std::string error;
  EXPECT_TRUE(ReadCacheItems(PrimaryPath(), &items, &error)) << error;
  return items;
}

}  // namespace e2e

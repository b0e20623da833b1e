// launcher_start_e2e_test.cpp: the built launcher as a process, on an environment made
// with distctl: exactly one of many launchers started at once runs, a second launcher
// on the same environment is refused whatever its runtime directory, a configuration
// without a database directory is refused with nothing created, SIGTERM while idle
// ends the run in order, and the command line is answered without starting anything.
//
// Every settings source is pinned: the settings file of the test, a per-user and a
// machine file of the test (empty), no TELVARO_ variable but those, and a Win32 runtime
// directory of the test, so that files under /etc or $HOME never change an outcome.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Environment;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

const std::string kLauncher = std::string(DIST_BIN_DIR) + "/launcher";
const std::string kDistctl = std::string(DIST_BIN_DIR) + "/distctl";
const std::string kAlreadyRunning =
    "Software Distribution Server Agent Launcher: Software Distribution Server Agent Launcher is already running!\n";
const std::string kNoConfiguration =
    "Software Distribution Server Agent Launcher: Unable to obtain configuration information.\n";
const std::string kShutdownNotice =
    "Software Distribution Server Agent Launcher: Shutdown in progress.  Waiting for all the Server Agent processes "
    "to complete...\n";

// A launcher process whose standard error goes to a file.
class LauncherProcess {
 public:
  LauncherProcess(const Environment& environment, const std::string& errorFile) : errorFile_(errorFile) {
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kLauncher;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LauncherProcess() {
    if (pid_ > 0 && !exitCode_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal when a signal ended it).
  std::optional<int> Poll() {
    if (exitCode_ || pid_ <= 0) return exitCode_;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
  }
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!Poll() && Clock::now() < deadline) usleep(2000);
    return Poll();
  }
  std::string Errors() const { return ReadFile(errorFile_); }

 private:
  std::string errorFile_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    usleep(2000);
  }
  return true;
}

// True when a live window of the process is registered in the runtime directory.
bool HasWindow(const std::string& runtimeDir, pid_t pid) {
  std::error_code ec;
  const std::string prefix = "wnd-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(runtimeDir, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

// Every path below dir, for a before/after comparison.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    env_ = dir_ / "env";
    ASSERT_TRUE(WriteFile(dir_ / "user.ini", ""));
    ASSERT_TRUE(WriteFile(dir_ / "machine.ini", ""));
    fs::create_directories(dir_ / "home");
    auto made = test_support::RunProgram({kDistctl, "env", "create", env_, "--site-key", "SITE01"},
                                         BaseEnvironment(dir_ / "rt-distctl", ""));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    settings_ = env_ + "/TELVARO.INI";
    ASSERT_TRUE(fs::exists(settings_));
  }

  // The exact environment of a launcher of this test.
  Environment BaseEnvironment(const std::string& runtimeDir, const std::string& settings) const {
    Environment env = {"PATH=/usr/bin:/bin",
                       "HOME=" + (dir_ / "home"),
                       "TELVARO_USER_SETTINGS=" + (dir_ / "user.ini"),
                       "TELVARO_MACHINE_SETTINGS=" + (dir_ / "machine.ini"),
                       "W32_RUNTIME_DIR=" + runtimeDir};
    if (!settings.empty()) env.push_back("TELVARO_SETTINGS=" + settings);
    for (const std::string& e : test_support::SanitizerEnvironment()) env.push_back(e);
    return env;
  }
  Environment LauncherEnvironment(const std::string& runtimeDir) const {
    return BaseEnvironment(runtimeDir, settings_);
  }

  TempDir dir_;
  std::string env_;
  std::string settings_;
};

TEST_F(LauncherE2E, OfTwentyLaunchersStartedAtOnceExactlyOneRuns) {
  const std::string runtimeDir = dir_ / "rt";
  const Environment env = LauncherEnvironment(runtimeDir);
  std::vector<std::unique_ptr<LauncherProcess>> launchers;
  for (int i = 0; i < 20; ++i)
    launchers.push_back(std::make_unique<LauncherProcess>(env, dir_ / ("err" + std::to_string(i))));
  for (auto& l : launchers) ASSERT_GT(l->pid(), 0);

  // Nineteen are refused and end; one keeps running.
  auto refused = [&] {
    int ended = 0;
    for (auto& l : launchers) ended += l->Poll() ? 1 : 0;
    return ended;
  };
  ASSERT_TRUE(WaitUntil([&] { return refused() == 19; }, std::chrono::seconds(60))) << refused() << " ended";
  LauncherProcess* running = nullptr;
  for (auto& l : launchers) {
    if (!l->Poll()) {
      running = l.get();
      continue;
    }
    EXPECT_EQ(*l->Poll(), 0);
    EXPECT_EQ(l->Errors(), kAlreadyRunning);
  }
  ASSERT_NE(running, nullptr);
  // The one that runs is the one whose window is there, and it stays.
  ASSERT_TRUE(WaitUntil([&] { return HasWindow(runtimeDir, running->pid()); }, std::chrono::seconds(30)));
  EXPECT_FALSE(running->WaitFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(running->Errors().find("already running"), std::string::npos);

  kill(running->pid(), SIGTERM);
  EXPECT_EQ(running->WaitFor(std::chrono::seconds(30)), std::optional<int>(0));
}

TEST_F(LauncherE2E, ASecondLauncherOnTheSameEnvironmentIsRefusedWhateverItsRuntimeDirectory) {
  LauncherProcess first(LauncherEnvironment(dir_ / "rt-service"), dir_ / "err-first");
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasWindow(dir_ / "rt-service", first.pid()); }, std::chrono::seconds(30)));

  // Another runtime directory: the window and the named lock are not seen from there.
  auto second = test_support::RunProgram({kLauncher}, LauncherEnvironment(dir_ / "rt-operator"));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, kAlreadyRunning);
  // The first one runs on, undisturbed.
  EXPECT_FALSE(first.Poll());

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.WaitFor(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(first.Errors(), kShutdownNotice);
}

TEST_F(LauncherE2E, ASettingsFileWithoutADatabaseDirectoryGivesMessage1004AndCreatesNothing) {
  const std::string settings = dir_ / "nodb.ini";
  const std::string local = dir_ / "nodb-local";
  ASSERT_TRUE(WriteFile(settings,
                        "[Agents]\nTERMINATE=1\n"
                        "[Directories]\nLocalDataDir=" + local + "\n"
                        "[Distribution]\nSiteKey=SITE01\nAgentsDir=" + (dir_ / "agents") + "\n"));
  const std::set<std::string> before = Tree(dir_.path());
  auto run = test_support::RunProgram({kLauncher}, BaseEnvironment(dir_ / "rt", settings));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, kNoConfiguration);
  EXPECT_EQ(run.out, "");
  // Nothing was made: no local data directory, no lock, no cache. Only the runtime
  // directory of the single-instance test exists now.
  std::set<std::string> after = Tree(dir_.path());
  for (auto it = after.begin(); it != after.end();)
    it = it->rfind(dir_ / "rt", 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(LauncherE2E, SigtermWhileIdleEndsTheRunInOrderWithinASecond) {
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), dir_ / "err");
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasWindow(dir_ / "rt", launcher.pid()); }, std::chrono::seconds(30)));
  // The environment has no site: the first cycle ends at once and the launcher waits
  // for its next tick. The lock of the environment is held meanwhile.
  ASSERT_TRUE(fs::exists(env_ + "/local/LAUNCHER.LCK"));
  const auto start = Clock::now();
  kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.WaitFor(std::chrono::seconds(30)), std::optional<int>(0));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), 1000) << "ms from SIGTERM to the end";
  EXPECT_EQ(launcher.Errors(), kShutdownNotice);
  // The final pass made the primary cache.
  EXPECT_TRUE(fs::exists(env_ + "/local/DISTDATA.DAT"));
  EXPECT_FALSE(HasWindow(dir_ / "rt", launcher.pid()));
}

TEST_F(LauncherE2E, TheCommandLineIsAnsweredWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outStart;
    std::string errStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: launcher [--help | --version]\n", ""},
      {{"-h"}, 0, "usage: launcher [--help | --version]\n", ""},
      {{"--version"}, 0, "launcher " DIST_VERSION "\n", ""},
      {{"--settings"}, 2, "", "launcher: unexpected argument \"--settings\"; usage: launcher [--help | --version]\n"},
      {{"--help", "more"}, 2, "", "launcher: unexpected argument \"more\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = test_support::RunProgram(argv, LauncherEnvironment(dir_ / "rt"));
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart);
    if (c.outStart.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart);
    if (c.errStart.empty()) {
      EXPECT_EQ(run.err, "");
    }
    // Nothing started: no lock taken, no environment touched.
    EXPECT_FALSE(fs::exists(dir_ / "rt"));
    EXPECT_FALSE(fs::exists(env_ + "/local/LAUNCHER.LCK"));
  }
}

}  // namespace

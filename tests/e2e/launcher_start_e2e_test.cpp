// launcher_start_e2e_test.cpp: the built launcher as a process, on an environment made
// with distctl: exactly one of many launchers started at once runs, a second launcher
// on the same environment is refused whatever its runtime directory, a bad settings
// file (no database directory, a line that is no setting) is refused with nothing
// created, SIGTERM while idle ends the run in order, and the command line is answered
// without starting anything.
//
// Every settings source is pinned by the fixture of e2e_support.h, so that files under
// /etc or $HOME never change an outcome.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::HasWindow;
using e2e::kDistctl;
using e2e::kLauncher;
using e2e::kShutdownNotice;
using e2e::LauncherProcess;
using e2e::Tree;
using e2e::WaitUntil;
using test_support::Environment;
using test_support::WriteFile;

const std::string kAlreadyRunning =
    "Software Distribution Server Agent Launcher: Software Distribution Server Agent Launcher is already running!\n";
const std::string kNoConfiguration =
    "Software Distribution Server Agent Launcher: Unable to obtain configuration information.\n";

// A launcher whose standard error goes to a file.
e2e::LaunchOptions ErrorsTo(const std::string& file) { return {.errFile = file}; }

using LauncherE2E = e2e::E2ETest;

TEST_F(LauncherE2E, OfTwentyLaunchersStartedAtOnceExactlyOneRuns) {
  const std::string runtimeDir = dir_ / "rt";
  const Environment env = LauncherEnvironment(runtimeDir);
  std::vector<std::unique_ptr<LauncherProcess>> launchers;
  for (int i = 0; i < 20; ++i)
    launchers.push_back(std::make_unique<LauncherProcess>(env, ErrorsTo(dir_ / ("err" + std::to_string(i)))));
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
    EXPECT_EQ(l->Errors().substr(0, kAlreadyRunning.size()), kAlreadyRunning);
  }
  ASSERT_NE(running, nullptr);
  // Each refused one named the running one, or (when it came before that one's window)
  // said that it is still starting.
  const std::string named = "launcher: already running as pid " + std::to_string(running->pid()) + " for this user\n";
  const std::string starting = "launcher: already running for this user (still starting)\n";
  for (auto& l : launchers) {
    if (l.get() == running) continue;
    const std::string tail = l->Errors().substr(std::min(kAlreadyRunning.size(), l->Errors().size()));
    EXPECT_TRUE(tail == named || tail == starting) << l->Errors();
  }
  // The one that runs is the one whose window is there, and it stays.
  ASSERT_TRUE(WaitUntil([&] { return HasWindow(runtimeDir, running->pid()); }, std::chrono::seconds(30)));
  EXPECT_FALSE(running->WaitFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(running->Errors().find("already running"), std::string::npos);

  kill(running->pid(), SIGTERM);
  EXPECT_EQ(running->WaitFor(std::chrono::seconds(30)), std::optional<int>(0));
}

TEST_F(LauncherE2E, ASecondLauncherOnTheSameEnvironmentIsRefusedWhateverItsRuntimeDirectory) {
  LauncherProcess first(LauncherEnvironment(dir_ / "rt-service"), ErrorsTo(dir_ / "err-first"));
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasWindow(dir_ / "rt-service", first.pid()); }, std::chrono::seconds(30)));

  // Another runtime directory: the window and the named lock are not seen from there.
  auto second = test_support::RunProgram({kLauncher}, LauncherEnvironment(dir_ / "rt-operator"));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, kAlreadyRunning + "launcher: already running as pid " + std::to_string(first.pid()) +
                            " on this environment (" + LocalDir() + ")\n");
  // The first one runs on, undisturbed.
  EXPECT_FALSE(first.Poll());

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.WaitFor(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(first.Messages(), e2e::kNoSitesNotice + kShutdownNotice);
}

TEST_F(LauncherE2E, ABadSettingsFileGivesMessage1004AndCreatesNothing) {
  const std::string local = dir_ / "bad-local";
  const std::string directories = "[Directories]\nDatabaseDir=" + env_ + "/db\nLocalDataDir=" + local + "\n";
  const std::string distribution = "[Distribution]\nSiteKey=SITE01\nAgentsDir=" + (dir_ / "agents") + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string errStart;  // what the configuration library says first, if anything
    std::string cause;     // the launcher's line after the message, if any
  };
  const Case cases[] = {
      {"no database directory", "[Agents]\nTERMINATE=1\n[Directories]\nLocalDataDir=" + local + "\n" + distribution,
       "", "launcher: Directories.DatabaseDir is missing: no source gives it (settings file " + (dir_ / "bad.ini") +
       " has no such value)\n"},
      {"a line that is no setting", "[Agents]\nTERMINATE=1\nthis is not a setting\n" + directories + distribution,
       "conf: cannot read the settings, nothing changed: " + (dir_ / "bad.ini") + ": line 3 ", ""},
  };
  // Every path but the runtime directory of the single-instance test.
  auto treeOutsideRuntime = [&] {
    std::set<std::string> paths = Tree(dir_.path());
    for (auto it = paths.begin(); it != paths.end();)
      it = it->rfind(dir_ / "rt", 0) == 0 ? paths.erase(it) : std::next(it);
    return paths;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings = dir_ / "bad.ini";
    ASSERT_TRUE(WriteFile(settings, c.text));
    const std::set<std::string> before = treeOutsideRuntime();
    auto run = test_support::RunProgram({kLauncher}, BaseEnvironment(dir_ / "rt", settings));
    EXPECT_EQ(run.exitCode, 78);  // EX_CONFIG
    // The library's line naming the file and line, if any, then message 1004, then the
    // launcher's line of its cause, if any.
    const size_t lines = std::count(run.err.begin(), run.err.end(), '\n');
    EXPECT_EQ(lines, 2u) << run.err;
    EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart);
    const std::string lastLines = c.errStart.empty() ? run.err : run.err.substr(run.err.find('\n') + 1);
    EXPECT_EQ(lastLines, kNoConfiguration + c.cause);
    EXPECT_EQ(run.out, "");
    // Nothing was made: no local data directory, no lock, no cache.
    EXPECT_EQ(treeOutsideRuntime(), before);
    EXPECT_FALSE(fs::exists(local));
  }
}

TEST_F(LauncherE2E, SigtermWhileIdleEndsTheRunInOrderWithinASecond) {
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), ErrorsTo(dir_ / "err"));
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
  EXPECT_EQ(launcher.Messages(), e2e::kNoSitesNotice + kShutdownNotice);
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

namespace {

// Every program answers --version with the project's version and --help with its usage,
// and starts nothing for either.
TEST_F(LauncherE2E, EveryProgramAnswersVersionAndHelp) {
  const struct {
    std::string program;
    std::string name;
  } programs[] = {
      {kLauncher, "launcher"},
      {e2e::kAgent, "JBAGENT32.EXE"},
      {e2e::kDistctl, "distctl"},
      {std::string(DIST_BIN_DIR) + "/samplejob", "samplejob"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    auto version = test_support::RunProgram({p.program, "--version"}, LauncherEnvironment(dir_ / "rt"));
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, p.name + " " DIST_VERSION "\n");
    auto help = test_support::RunProgram({p.program, "--help"}, LauncherEnvironment(dir_ / "rt"));
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_FALSE(fs::exists(env_ + "/local/LAUNCHER.LCK"));
}

}  // namespace

// startup_test.cpp: the launcher's start-up as WinMain runs it: the order of its steps,
// the first cycle before any tick, and every row of its failure table, with the
// single-instance and one-per-environment mends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "config.h"
#include "fake_conf.h"
#include "fake_dispatch.h"
#include "fake_primary_cache.h"
#include "launcher_state.h"
#include "resources.h"
#include "shell.h"
#include "shell_test_support.h"

namespace {

using namespace shell_test;
using test_support::CallLog;
using test_support::CallsStartingWith;

const std::string kAlreadyRunning =
    "MessageBox(Software Distribution Server Agent Launcher: Software Distribution Server Agent Launcher is already "
    "running!)";
const std::string kNoConfiguration =
    "MessageBox(Software Distribution Server Agent Launcher: Unable to obtain configuration information.)";
const std::string kOutOfMemory =
    "MessageBox(Software Distribution Server Agent Launcher: The Server Agent Launcher is exiting due to "
    "out-of-memory.)";
const std::string kShutdownNotice =
    "MessageBox(Software Distribution Server Agent Launcher: Shutdown in progress.  Waiting for all the Server Agent "
    "processes to complete...)";

TEST_F(ShellTest, StartUpRunsItsStepsInOrderAndTheFirstCycleBeforeAnyTick) {
  uint32_t elapsedInCycle = 99;
  bool windowDuringCycle = false;
  fake_dispatch::script().duringCycle = [&] {
    elapsedInCycle = launcher::elapsedSeconds;
    windowDuringCycle = FindWindowA(kLauncherClassName, nullptr) != nullptr;
    // The operator closes the window once the first cycle has run.
    PostMessageA(FindWindowA(kLauncherClassName, nullptr), WM_CLOSE, 0, 0);
  };
  EXPECT_EQ(RunLauncher(), 0);

  // The named lock before the window test, both before the error mode.
  const std::vector<std::string> head = {"CreateMutexA(0,DistributionServerAgentLauncher)",
                                         "FindWindowA(DistributionServerAgentLauncher)", "SetErrorMode(1)"};
  ASSERT_GE(CallLog().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(CallLog().begin(), CallLog().begin() + 3), head);
  const std::vector<std::string> expected = {
      "SetErrorMode(1)",
      "ConfOpen(7,-1)",
      "ConfRefresh(3)",
      // Again once every source is registered.
      "ConfRefresh(3)",
      "ConfGetAuxValue()",
      "NetAttach(0,0,0," + (dir_ / "db") + ")",
      "PrimaryCache(" + localDir_ + "/DISTDATA.DAT)",
      "AgentSlotTable(20)",
      "RegisterClassA(DistributionServerAgentLauncher)",
      "CreateWindowExA(0,DistributionServerAgentLauncher,Software Distribution Server Agent Launcher,C80000,"
      "-2147483648,-2147483648,-2147483648,-2147483648,0,0,module,0)",
      "SetTimer(1,30000,null)",
      "PostMessageA(401)",
      // The cycle request: the refresh, then the cycle.
      "ConfRefresh(3)",
      "RunDispatchCycle",
      "PostMessageA(10)",
      kShutdownNotice,
      "KillTimer(1)",
      "RunFinalCachePass",
  };
  EXPECT_EQ(Filtered({"SetErrorMode", "ConfOpen", "ConfRefresh", "ConfGetAuxValue",
                      "NetAttach", "PrimaryCache(", "AgentSlotTable(", "RegisterClassA", "CreateWindowExA",
                      "SetTimer", "PostMessageA", "RunDispatchCycle", "MessageBox", "KillTimer",
                      "RunFinalCachePass"}),
            expected);
  EXPECT_EQ(elapsedInCycle, 0u);
  EXPECT_TRUE(windowDuringCycle);
  EXPECT_EQ(launcher::moduleInstance, GetModuleHandleA(nullptr));
}

// Every way the start-up ends early: the message (or none), what has run before, and
// that nothing of the running launcher was made: no window, timer, icon or cycle, no
// shutdown and no release of the network library. The store, once opened, is left for
// the exit-time clean-up.
TEST_F(ShellTest, EachStartUpFailureEndsWithItsMessageAndExitCode) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // "" for none
    bool configurationRead;
    std::vector<std::string> objectCalls;  // the PrimaryCache and AgentSlotTable entries
    int exitCode;                          // exit 0 for another launcher, else the fault's code
    bool initialized = false;              // InitLauncher went through
  };
  const std::string cacheMade = "PrimaryCache(" + localDir_ + "/DISTDATA.DAT)";
  HWND foreignWindow = nullptr;
  int heldLock = -1;
  HANDLE heldMutex = nullptr;
  const Case cases[] = {
      {"a window of the class exists, from another program",
       [&] {
         WNDCLASSA other = {};
         other.lpfnWndProc = DefWindowProcA;
         other.lpszClassName = kLauncherClassName;
         RegisterClassA(&other);
         foreignWindow = CreateWindowExA(0, kLauncherClassName, "not a launcher", 0, 0, 0, 0, 0, nullptr, nullptr,
                                         nullptr, nullptr);
         test_support::ClearCallLog();
       },
       kAlreadyRunning, false, {}, 0},
      {"another launcher holds the single-instance lock",
       [&] { heldMutex = CreateMutexA(nullptr, FALSE, kLauncherClassName); test_support::ClearCallLog(); },
       kAlreadyRunning, false, {}, 0},
      {"another launcher works on the same local data directory",
       [&] {
         std::filesystem::create_directories(localDir_);
         heldLock = open((localDir_ + "/LAUNCHER.LCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         flock(heldLock, LOCK_EX | LOCK_NB);
       },
       kAlreadyRunning, true, {}, 0},
      {"the configuration cannot be read", [] { fake_conf::script().openStatus = 1; }, kNoConfiguration, true, {}, 78},
      {"a missing working path", [] { fake_conf::script().siteKey.reset(); }, kNoConfiguration, true, {}, 78},
      {"no memory for the PrimaryCache", [] { FailNothrowNew(1); }, kOutOfMemory, true, {}, 70},
      {"no memory for the AgentSlotTable", [] { FailNothrowNew(2); }, kOutOfMemory, true,
       {cacheMade, "~PrimaryCache"}, 70},
      {"no memory for the AgentSlotTable's array", [] { fake_dispatch::script().slotTableStatus = 0xFFFF; },
       kOutOfMemory, true, {cacheMade, "AgentSlotTable(20)", "~AgentSlotTable", "~PrimaryCache"}, 70},
      {"the class cannot be registered", [] { wraps().failRegisterClass = true; }, "", true,
       {cacheMade, "AgentSlotTable(20)"}, 70, true},
      {"the window cannot be created", [] { wraps().failCreateWindow = true; }, "", true,
       {cacheMade, "AgentSlotTable(20)"}, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A launcher that should not have started still ends, so that the case fails.
    fake_dispatch::script().duringCycle = [] {
      PostMessageA(FindWindowA(kLauncherClassName, nullptr), WM_CLOSE, 0, 0);
    };
    c.arrange();
    EXPECT_EQ(RunLauncher(), c.exitCode);
    // Every instance sets the error mode.
    EXPECT_TRUE(Logged("SetErrorMode(1)"));
    std::vector<std::string> shown = CallsStartingWith("MessageBox");
    EXPECT_EQ(shown, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    // The message comes after the objects were released.
    if (!c.message.empty() && !c.objectCalls.empty()) {
      EXPECT_EQ(CallLog().back(), c.message);
    }
    for (const Box& box : boxes()) EXPECT_EQ(box.type & MB_ICONSTOP, static_cast<UINT>(MB_ICONSTOP));
    EXPECT_EQ(Logged("ConfOpen(7,-1)"), c.configurationRead);
    EXPECT_EQ(Filtered({"PrimaryCache(", "~PrimaryCache", "AgentSlotTable(", "~AgentSlotTable"}), c.objectCalls);
    EXPECT_TRUE(CallsStartingWith("SetTimer").empty());
    EXPECT_TRUE(CallsStartingWith("PostMessageA(401)").empty());
    EXPECT_TRUE(CallsStartingWith("Shell_NotifyIconA").empty());
    EXPECT_TRUE(CallsStartingWith("RunDispatchCycle").empty());
    EXPECT_TRUE(CallsStartingWith("RunFinalCachePass").empty());
    EXPECT_TRUE(CallsStartingWith("NetCleanup").empty());
    EXPECT_TRUE(CallsStartingWith("ConfClose").empty());
    EXPECT_EQ(launcher::moduleInstance != nullptr, c.initialized);
    if (foreignWindow != nullptr) DestroyWindow(foreignWindow);
    foreignWindow = nullptr;
    if (heldMutex != nullptr) CloseHandle(heldMutex);
    heldMutex = nullptr;
    if (heldLock >= 0) close(heldLock);
    heldLock = -1;
    // The objects that were made and not deleted go with the process.
    EXPECT_EQ(fake_cache::liveObjects(), launcher::primaryCache ? 1 : 0);
  }
}

// The single-instance lock and the environment lock are held for the whole run and
// let go when the run ends.
TEST_F(ShellTest, BothLocksAreHeldForTheWholeRun) {
  bool mutexHeld = false, environmentHeld = false;
  fake_dispatch::script().duringCycle = [&] {
    HANDLE second = CreateMutexA(nullptr, FALSE, kLauncherClassName);
    mutexHeld = GetLastError() == ERROR_ALREADY_EXISTS;
    CloseHandle(second);
    int fd = open((localDir_ + "/LAUNCHER.LCK").c_str(), O_RDWR | O_CLOEXEC);
    environmentHeld = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
  };
  fake_conf::script().values.terminate = 1;
  EXPECT_EQ(RunLauncher(), 0);
  EXPECT_TRUE(mutexHeld);
  EXPECT_TRUE(environmentHeld);
  // Let go: the next start passes both tests.
  HANDLE again = CreateMutexA(nullptr, FALSE, kLauncherClassName);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  int fd = open((localDir_ + "/LAUNCHER.LCK").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

// A run with TERMINATE ends after its first cycle request, also when the distribution
// database does not open (message 1008, and the cycle never became active).
TEST_F(ShellTest, TerminateEndsTheRunAfterTheFirstCycleRequestAlsoWhenTheQueueDoesNotOpen) {
  fake_conf::script().values.terminate = 1;
  fake_dispatch::script().queueOpens = false;
  // A one-shot run whose cycle could not work tells a script so.
  EXPECT_EQ(RunLauncher(), 75);
  EXPECT_EQ(fake_dispatch::cycles(), 1);
  EXPECT_EQ(CountLogged("RunFinalCachePass"), 1u);
  EXPECT_EQ(CallsStartingWith("MessageBox").size(), 1u);
  EXPECT_EQ(boxes().at(0).text, "Unable to access Distribution database: " + (dir_ / "db") + "/JBDB.DST.");
  EXPECT_EQ(CountLogged("NetCleanup(0)"), 1u);
}

// A running launcher stopped after a failed cycle ended in order: its exit code says
// so; so does a one-shot run whose cycle worked.
TEST_F(ShellTest, ARunThatEndsInOrderExitsZero) {
  struct Case {
    const char* name;
    int terminate;
    bool queueOpens;
  };
  const Case cases[] = {{"stopped after a failed cycle", 0, false}, {"one-shot, the cycle worked", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fake_conf::script().values.terminate = c.terminate;
    fake_dispatch::script().queueOpens = c.queueOpens;
    fake_dispatch::script().duringCycle = [] {
      PostMessageA(FindWindowA(kLauncherClassName, nullptr), WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(RunLauncher(), 0);
    EXPECT_EQ(fake_dispatch::cycles(), 1);
  }
}

}  // namespace

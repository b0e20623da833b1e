// wndproc_test.cpp: WndProc's message table, the poll countdown, the close and Exit
// requests while idle and during a cycle, the cycle request with its refresh, and the
// mends: a failed refresh keeps the last good settings, a request nested in message
// 1008 starts nothing, the shutdown runs once.
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "fake_conf.h"
#include "fake_dispatch.h"
#include "launcher_state.h"
#include "resources.h"
#include "shell.h"
#include "shell_test_support.h"

namespace {

using namespace shell_test;
using test_support::CallLog;
using test_support::CallsStartingWith;

const std::string kNotice = "Shutdown in progress.  Waiting for all the Server Agent processes to complete...";

size_t Notices() {
  size_t n = 0;
  for (const Box& box : boxes()) n += box.text == kNotice ? 1 : 0;
  return n;
}

// Every row of the message table, from an idle launcher: the result, and what ran.
TEST_F(ShellTest, EachMessageGetsItsRowOfTheTable) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool duringCycle;  // cycleActive set while the message is handled
    LRESULT result;
    std::function<void(HWND)> check;
  };
  auto nothingRan = [](HWND window) {
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(menus().empty());
    EXPECT_TRUE(CallsStartingWith("RunDispatchCycle").empty());
    EXPECT_TRUE(CallsStartingWith("RunFinalCachePass").empty());
    EXPECT_TRUE(IsWindow(window));
  };
  const Case cases[] = {
      {"WM_DESTROY", WM_DESTROY, 0, 0, false, 0,
       [this](HWND) {
         EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
         EXPECT_TRUE(TakeQuit());
       }},
      {"WM_CLOSE", WM_CLOSE, 0, 0, false, 0,
       [](HWND window) {
         EXPECT_EQ(Notices(), 1u);
         EXPECT_FALSE(IsWindow(window));
         EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
       }},
      {"WM_QUERYENDSESSION idle", WM_QUERYENDSESSION, 0, 0, false, 1, nothingRan},
      {"WM_QUERYENDSESSION during a cycle", WM_QUERYENDSESSION, 0, 0, true, 0, nothingRan},
      {"WM_QUERYOPEN", WM_QUERYOPEN, 0, 0, false, 0, nothingRan},
      {"WM_COMMAND IDM_EXIT", WM_COMMAND, IDM_EXIT, 0, false, 0,
       [](HWND window) {
         EXPECT_EQ(Notices(), 1u);
         EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
         EXPECT_TRUE(IsWindow(window));  // it goes with the process
       }},
      {"WM_COMMAND IDM_EXIT with a notification code in the high word", WM_COMMAND, MAKELONG(IDM_EXIT, 1), 0, false,
       0, [](HWND) { EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u); }},
      {"WM_COMMAND another command", WM_COMMAND, 57, 0, false, 0, nothingRan},
      {"WM_COMMAND 56 in the high word only", WM_COMMAND, MAKELONG(57, IDM_EXIT), 0, false, 0, nothingRan},
      {"WM_TIMER, any identifier", WM_TIMER, 77, 0, false, 0,
       [&](HWND window) {
         nothingRan(window);
         EXPECT_EQ(launcher::elapsedSeconds, 30u);
       }},
      {"WM_LAUNCHER_CYCLE", WM_LAUNCHER_CYCLE, 0, 0, false, 0,
       [](HWND) {
         const std::vector<std::string> expected = {"ConfRefresh(3)", "RunDispatchCycle"};
         EXPECT_EQ(Filtered({"ConfRefresh", "RunDispatchCycle"}), expected);
       }},
      {"WM_LAUNCHER_TRAY right button down", WM_LAUNCHER_TRAY, 1234, WM_RBUTTONDOWN, false, 0,
       [](HWND) { EXPECT_EQ(menus().size(), 1u); }},
      {"WM_LAUNCHER_TRAY left button down", WM_LAUNCHER_TRAY, NOTIFY_ICON_ID, WM_LBUTTONDOWN, false, 0, nothingRan},
      {"WM_LAUNCHER_TRAY double click", WM_LAUNCHER_TRAY, NOTIFY_ICON_ID, WM_LBUTTONDBLCLK, false, 0, nothingRan},
      {"WM_LAUNCHER_TRAY right button up", WM_LAUNCHER_TRAY, NOTIFY_ICON_ID, WM_RBUTTONUP, false, 0, nothingRan},
      {"WM_ENDSESSION gets the default handling", WM_ENDSESSION, 1, 0, false, 0, nothingRan},
      {"WM_SETTEXT gets the default handling", WM_SETTEXT, 0, reinterpret_cast<LPARAM>("other title"), false, 1,
       [&](HWND window) {
         nothingRan(window);
         char title[64] = {};
         GetWindowTextA(window, title, sizeof title);
         EXPECT_STREQ(title, "other title");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetNotificationArea(true);
    HWND window = StartLauncher();
    ASSERT_NE(window, nullptr);
    test_support::ClearCallLog();
    boxes().clear();
    launcher::cycleActive = c.duringCycle ? 1 : 0;
    EXPECT_EQ(WndProc(window, c.message, c.wParam, c.lParam), c.result);
    launcher::cycleActive = 0;
    c.check(window);
  }
}

// The cycle comes on tick 2 x wPollDelay + 1 after a reset (every 2nd tick for 0), and
// the counter starts again from the end of each cycle.
TEST_F(ShellTest, TheCountdownRequestsACycleOnceAPeriodHasPassed) {
  struct Case {
    uint16_t pollDelay;
    int ticks;
    std::vector<int> cycleTicks;
  };
  const Case cases[] = {
      {15, 70, {31, 62}},
      {1, 10, {3, 6, 9}},
      {0, 7, {2, 4, 6}},
      {2, 10, {5, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollDelay);
    TearDown();
    SetUp();
    fake_conf::script().values.wPollDelay = c.pollDelay;
    HWND window = StartLauncher();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(launcher::settings.wPollDelay, c.pollDelay);
    std::vector<int> seen;
    for (int tick = 1; tick <= c.ticks; ++tick) {
      int before = fake_dispatch::cycles();
      Ticks(window, 1);
      if (fake_dispatch::cycles() != before) seen.push_back(tick);
    }
    EXPECT_EQ(seen, c.cycleTicks);
  }
}

// Ticks handled during a cycle (inside its final wait) only count; the one that
// completes the period starts nothing and resets the counter. The first cycle, posted
// by the start-up, resets nothing itself.
TEST_F(ShellTest, ATickThatCompletesThePeriodDuringACycleResetsTheCounterAndStartsNothing) {
  fake_conf::script().values.wPollDelay = 1;
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  std::vector<uint32_t> counts;
  fake_dispatch::script().duringCycle = [&] {
    if (fake_dispatch::cycles() > 1) return;
    for (int i = 0; i < 3; ++i) {
      SendMessageA(window, WM_TIMER, kPollTimerId, 0);
      counts.push_back(launcher::elapsedSeconds);
    }
    // Two more ticks in the same cycle count towards the next period.
    Ticks(window, 2);
  };
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  EXPECT_EQ(counts, (std::vector<uint32_t>{30, 60, 0}));
  EXPECT_EQ(fake_dispatch::cycles(), 1);
  EXPECT_EQ(launcher::elapsedSeconds, 60u);
  // The period already counted: the next idle tick requests the cycle.
  Ticks(window, 1);
  EXPECT_EQ(fake_dispatch::cycles(), 2);
  EXPECT_EQ(launcher::elapsedSeconds, 0u);
}

// Close and Exit, while idle and during a cycle: the notice every time, the shutdown
// once, and during a cycle only after it has returned.
TEST_F(ShellTest, CloseAndExitShowTheNoticeEveryTimeAndShutDownOnceAfterTheCycle) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    bool windowDestroyed;  // only a close while idle destroys the window
  };
  const Case cases[] = {
      {"close", WM_CLOSE, 0, true},
      {"exit", WM_COMMAND, IDM_EXIT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // While idle.
    TearDown();
    SetUp();
    HWND window = StartLauncher();
    ASSERT_NE(window, nullptr);
    test_support::ClearCallLog();
    SendMessageA(window, c.message, c.wParam, 0);
    EXPECT_EQ(Notices(), 1u);
    EXPECT_EQ(launcher::shutdownRequested, 1);
    EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
    EXPECT_EQ(IsWindow(window), c.windowDestroyed ? FALSE : TRUE);
    EXPECT_TRUE(TakeQuit());

    // During a cycle: twice, as the operator may ask again.
    TearDown();
    SetUp();
    window = StartLauncher();
    ASSERT_NE(window, nullptr);
    bool shutdownDuringCycle = false;
    fake_dispatch::script().duringCycle = [&] {
      SendMessageA(window, c.message, c.wParam, 0);
      SendMessageA(window, c.message, c.wParam, 0);
      shutdownDuringCycle = !CallsStartingWith("RunFinalCachePass").empty() || !IsWindow(window);
      test_support::LogCall("cycle ends");
    };
    test_support::ClearCallLog();
    SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
    EXPECT_EQ(Notices(), 2u);
    EXPECT_FALSE(shutdownDuringCycle);
    const std::vector<std::string> order = {"RunDispatchCycle", "cycle ends", "RunFinalCachePass"};
    EXPECT_EQ(Filtered({"RunDispatchCycle", "cycle ends", "RunFinalCachePass"}), order);
    // The end of the cycle runs the destroy handling directly: the window stays.
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(TakeQuit());
    // A cycle request after the request does nothing, not even the refresh.
    test_support::ClearCallLog();
    SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
    EXPECT_TRUE(CallLog().empty());
  }
}

// The log-off query is refused during a cycle, its final wait included, and allowed
// otherwise, also while message 1008 is shown (the cycle is not active yet).
TEST_F(ShellTest, TheLogOffQueryIsRefusedOnlyDuringACycle) {
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  std::vector<LRESULT> answers;
  fake_dispatch::script().duringCycle = [&] { answers.push_back(SendMessageA(window, WM_QUERYENDSESSION, 0, 0)); };
  answers.push_back(SendMessageA(window, WM_QUERYENDSESSION, 0, 0));
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  fake_dispatch::script().queueOpens = false;
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  answers.push_back(SendMessageA(window, WM_QUERYENDSESSION, 0, 0));
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 0, 1, 1}));
}

// A refresh that fails keeps the last good settings, whatever the library left in the
// record: a one-shot run stays one-shot, roaming stays off, the slot count stays. Said
// once on standard error, never in a box.
TEST_F(ShellTest, AFailedRefreshKeepsTheLastGoodSettings) {
  fake_conf::script().values = {5, 7, 0, 1};  // wPollDelay, MAXSERVERAGENTS, AllowRoaming, TERMINATE
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(CallsStartingWith("AgentSlotTable(").size(), 1u);
  EXPECT_TRUE(Logged("AgentSlotTable(7)"));
  fake_conf::script().refreshStatuses = {1, 1};
  fake_conf::script().scribbleOnFailure = fake_conf::Values{15, 20, 1, 0};
  LauncherSettings inCycle{};
  fake_dispatch::script().duringCycle = [&] { inCycle = launcher::settings; };
  testing::internal::CaptureStderr();
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(inCycle.wPollDelay, 5);
  EXPECT_EQ(inCycle.MaxServerAgents, 7);
  EXPECT_EQ(inCycle.AllowRoaming, 0);
  EXPECT_EQ(inCycle.Terminate, 1);
  // TERMINATE still ends the run after the cycle.
  EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
  EXPECT_EQ(test_support::WithoutLines(err, test_support::kCycleLinePrefix),
            "launcher: the settings could not be read again; running on the last good settings\n");
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(CallsStartingWith("AgentSlotTable(").size(), 1u);
}

TEST_F(ShellTest, TheRefreshFailureIsToldOnceAndALaterGoodRefreshIsTaken) {
  fake_conf::script().values = {5, 7, 0, 0};
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  fake_conf::script().refreshStatuses = {1, 1, 0};
  testing::internal::CaptureStderr();
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  fake_conf::script().values = {9, 30, 1, 0};
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test_support::WithoutLines(err, test_support::kCycleLinePrefix),
            "launcher: the settings could not be read again; running on the last good settings\n");
  EXPECT_EQ(launcher::settings.wPollDelay, 9);
  EXPECT_EQ(launcher::settings.MaxServerAgents, 30);
  // The table keeps the capacity it was made with.
  EXPECT_EQ(CallsStartingWith("AgentSlotTable(").size(), 1u);
  EXPECT_EQ(fake_dispatch::cycles(), 3);
}

// Message 1008 is shown before cycleActive is set, and its box dispatches messages: a
// tick that completes the period or another cycle request inside it starts nothing,
// while a close request still acts at once, and the shutdown it runs is not run again
// when the cycle request ends.
TEST_F(ShellTest, NothingStartsACycleInsideMessage1008AndTheShutdownRunsOnce) {
  fake_conf::script().values.wPollDelay = 0;
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  fake_dispatch::script().queueOpens = false;
  int boxesShown = 0;
  oper().onBox = [&](const Box& box) {
    if (box.text.rfind("Unable to access Distribution database", 0) != 0) return;
    if (++boxesShown > 1) return;
    Ticks(window, 2);  // the second completes the period
    SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  };
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  EXPECT_EQ(fake_dispatch::cycles(), 1);
  EXPECT_EQ(boxesShown, 1);
  EXPECT_EQ(launcher::elapsedSeconds, 0u);
  EXPECT_EQ(CallsStartingWith("ConfRefresh").size(), 3u);  // two at start-up and the one request
  // Later requests run as usual.
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  EXPECT_EQ(fake_dispatch::cycles(), 2);

  // Exit inside the box: the shutdown at once, and only once.
  oper().onBox = [&](const Box& box) {
    if (box.text.rfind("Unable to access Distribution database", 0) == 0)
      SendMessageA(window, WM_COMMAND, IDM_EXIT, 0);
  };
  bool shutdownInsideBox = false;
  fake_dispatch::script().duringCycle = [&] { shutdownInsideBox = !CallsStartingWith("RunFinalCachePass").empty(); };
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  EXPECT_TRUE(shutdownInsideBox);
  EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
  EXPECT_EQ(CallsStartingWith("NetCleanup").size(), 1u);
  EXPECT_EQ(CallsStartingWith("ConfClose").size(), 1u);
}

}  // namespace

namespace {

// The next cycle's distance agrees with the countdown's rule above: tick 2 x wPollDelay
// + 1 after a periodic cycle (every 2nd tick for 0), the next tick itself once the
// count has reached the period.
TEST(CycleLine, TheNextCycleFollowsThePollCountdown) {
  struct Case {
    uint32_t countdown, pollDelay, msToNextTick, seconds;
  };
  const Case cases[] = {
      {0, 15, 30000, 31 * 30}, {0, 1, 30000, 3 * 30}, {0, 0, 30000, 2 * 30}, {0, 2, 30000, 5 * 30},
      // Between two ticks: the part of a second up to the next tick counts whole.
      {0, 1, 12345, 13 + 2 * 30}, {0, 1, 1, 1 + 2 * 30},
      // A cycle asked for from outside leaves the count as it stands.
      {60, 1, 10000, 10}, {30, 1, 10000, 10 + 30}, {30, 0, 10000, 10}, {900, 15, 5000, 5}, {870, 15, 5000, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.countdown << "s counted, wPollDelay " << c.pollDelay << ", "
                                    << c.msToNextTick << " ms to the tick");
    EXPECT_EQ(SecondsToNextCycle(c.countdown, c.pollDelay, c.msToNextTick), c.seconds);
  }
}

TEST(CycleLine, TheNextCycleTimeCrossesDaysAndYears) {
  struct Case {
    uint8_t now[6];
    uint32_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {{126, 12, 31, 23, 59, 50}, 15, "next cycle at 2027-01-01 00:00:05"},
      {{128, 2, 28, 23, 45, 0}, 15 * 60 + 30, "next cycle at 2028-02-29 00:00:30"},
      {{126, 1, 15, 12, 30, 0}, 0, "next cycle at 2026-01-15 12:30:00"},
  };
  for (const Case& c : cases) {
    char out[96];
    DescribeNextCycle(c.now, c.seconds, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

// After a periodic cycle, one line with the cycle's facts and the next cycle's time; a
// one-shot run says that none comes.
TEST_F(ShellTest, EveryCycleEndsWithItsLine) {
  fake_conf::script().values.wPollDelay = 1;
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  launcher::pollTimerStarted = GetTickCount();  // as WinMain sets the poll timer
  fake_dispatch::script().duringCycle = [] {
    launcher::lastCycle.sites = 3;
    launcher::lastCycle.agentsStarted = 2;
    launcher::lastCycle.launchFailures = 1;
    launcher::lastCycle.itemsMerged = 4;
    launcher::lastCycle.itemsPruned = 5;
  };
  testing::internal::CaptureStderr();
  Ticks(window, 3);  // the third tick after the start-up's cycle requests one
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string facts =
      "launcher: cycle at 2026-01-15 12:30:00: 3 sites, 2 agents started, 1 launch failures, 4 items merged, 5 "
      "pruned, took 0.0 s; next cycle at 2026-01-15 12:31:";
  ASSERT_EQ(err.substr(0, facts.size()), facts) << err;
  // The next tick in 30 s (29 if the test took a second), then two more ticks.
  const std::string seconds = err.substr(facts.size());
  EXPECT_TRUE(seconds == "30\n" || seconds == "29\n") << err;

  fake_conf::script().values.terminate = 1;
  testing::internal::CaptureStderr();
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  const std::string last = testing::internal::GetCapturedStderr();
  EXPECT_NE(last.find("; no next cycle (one-shot run)\n"), std::string::npos) << last;
}

// A cycle asked for from outside starts one at once when idle and leaves the countdown
// as it stands; during a cycle it is told and dropped.
TEST_F(ShellTest, ACycleAskedForNowRunsWhenIdleAndIsDroppedDuringACycle) {
  fake_conf::script().values.wPollDelay = 1;
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  Ticks(window, 1);
  const uint32_t counted = launcher::elapsedSeconds;
  ASSERT_EQ(counted, 30u);
  const int before = fake_dispatch::cycles();
  testing::internal::CaptureStderr();
  SendMessageA(window, WM_LAUNCHER_CYCLE_NOW, 10, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake_dispatch::cycles(), before + 1);
  EXPECT_EQ(launcher::elapsedSeconds, counted);
  EXPECT_EQ(test_support::WithoutLines(err, test_support::kCycleLinePrefix),
            "launcher: a cycle was asked for; starting one now\n");

  fake_dispatch::script().duringCycle = [&] { SendMessageA(window, WM_LAUNCHER_CYCLE_NOW, 10, 0); };
  testing::internal::CaptureStderr();
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake_dispatch::cycles(), before + 2);
  EXPECT_EQ(test_support::WithoutLines(err, test_support::kCycleLinePrefix),
            "launcher: a cycle was asked for during a cycle; dropped\n");
}

}  // namespace

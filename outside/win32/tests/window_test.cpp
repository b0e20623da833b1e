// Windows, message queues and timers of the Win32 layer.
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "w32_support.h"
#include "win32.h"
#include "win32_linux.h"

namespace {

using w32test::NowMs;

// The window procedure of the tests' class: it records every message and hands it to
// the test's handler (the default procedure when the handler has nothing to say).
std::vector<UINT> messages;
std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> handler;

LRESULT CALLBACK TestWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  messages.push_back(msg);
  LRESULT result = 0;
  if (handler && handler(hwnd, msg, wParam, lParam, &result)) return result;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    handler = nullptr;
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = TestWndProc;
    wc.lpszClassName = "W32TestWindow";
    RegisterClassA(&wc);  // once per program; later tests find it registered
  }
  void TearDown() override {
    for (HWND hwnd : created_)
      if (IsWindow(hwnd)) DestroyWindow(hwnd);
    handler = nullptr;
    W32_SetMessageBoxHook(nullptr, nullptr);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  HWND Create(const char* title = "Test window", DWORD style = WS_CAPTION) {
    HWND hwnd = CreateWindowExA(0, "W32TestWindow", title, style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (hwnd) created_.push_back(hwnd);
    return hwnd;
  }
  int Count(UINT msg) const {
    int n = 0;
    for (UINT m : messages) n += (m == msg);
    return n;
  }
  std::vector<HWND> created_;
};

double ThreadCpuMs() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The scheduler state of a thread of this process: 'S' while it sleeps in a wait.
bool ThreadSleeping(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char buffer[512] = {};
  size_t n = fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  const char* close = strrchr(buffer, ')');  // the name in parentheses may hold spaces
  return n > 0 && close != nullptr && close[1] == ' ' && close[2] == 'S';
}

TEST_F(WindowTest, RegisteringAClassTwiceFails) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = TestWndProc;
  wc.lpszClassName = "W32TestWindow";
  SetLastError(0);
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  SetLastError(0);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WindowTest, CreationSendsNcCreateThenCreate) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], static_cast<UINT>(WM_NCCREATE));
  EXPECT_EQ(messages[1], static_cast<UINT>(WM_CREATE));
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(WindowTest, MinusOneFromCreateFailsTheCreation) {
  handler = [](HWND, UINT msg, WPARAM, LPARAM, LRESULT* r) {
    if (msg != WM_CREATE) return false;
    *r = -1;
    return true;
  };
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(Count(WM_DESTROY), 1);
  EXPECT_EQ(Count(WM_NCDESTROY), 1);
  EXPECT_EQ(FindWindowA("W32TestWindow", nullptr), nullptr);
}

TEST_F(WindowTest, DestroyWindowSendsDestroyBeforeReturningAndKillsTimers) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_NE(SetTimer(hwnd, 1, 10, nullptr), 0u);
  messages.clear();
  ASSERT_TRUE(DestroyWindow(hwnd));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(messages[1], static_cast<UINT>(WM_NCDESTROY));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(FindWindowA("W32TestWindow", nullptr), nullptr);
  // Several periods later there is still no tick.
  uint64_t until = NowMs() + 60;
  while (NowMs() < until) {
  }
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, DefaultProcedureClosesAndAgrees) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(DefWindowProcA(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(DefWindowProcA(hwnd, WM_QUERYOPEN, 0, 0), TRUE);
  EXPECT_EQ(DefWindowProcA(hwnd, WM_USER + 7, 1, 2), 0);
  EXPECT_EQ(DefWindowProcA(hwnd, WM_TIMER, 1, 0), 0);
  messages.clear();
  EXPECT_EQ(SendMessageA(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], static_cast<UINT>(WM_DESTROY));
}

TEST_F(WindowTest, MinimizedWindowOpensOnlyWhenItAgrees) {
  LRESULT answer = 0;
  handler = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT* r) {
    if (msg != WM_QUERYOPEN) return false;
    *r = answer;
    return true;
  };
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOWMINIMIZED));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_TRUE(ShowWindow(hwnd, SW_RESTORE));
  EXPECT_EQ(Count(WM_QUERYOPEN), 1);
  EXPECT_TRUE(IsIconic(hwnd));  // refused
  answer = TRUE;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_TRUE(UpdateWindow(hwnd));
  EXPECT_FALSE(EnableWindow(hwnd, FALSE));
  EXPECT_FALSE(IsWindowEnabled(hwnd));
  EXPECT_TRUE(EnableWindow(hwnd, TRUE));
  SetActiveWindow(hwnd);
  EXPECT_EQ(GetActiveWindow(), hwnd);
}

TEST_F(WindowTest, SendMessageInsideAHandlerRunsNested) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  int depth = 0, deepest = 0;
  handler = [&](HWND h, UINT msg, WPARAM wParam, LPARAM, LRESULT* r) {
    if (msg != WM_USER) return false;
    ++depth;
    deepest = std::max(deepest, depth);
    *r = wParam == 0 ? 1 : SendMessageA(h, WM_USER, wParam - 1, 0) * 2;
    --depth;
    return true;
  };
  EXPECT_EQ(SendMessageA(hwnd, WM_USER, 4, 0), 16);
  EXPECT_EQ(deepest, 5);
}

int CALLBACK PumpingBox(void* context, HWND, LPCSTR, LPCSTR, UINT) {
  // Plays a modal box: its own message loop runs until the posted message was handled.
  auto* handled = static_cast<std::atomic<bool>*>(context);
  uint64_t deadline = NowMs() + 5000;
  MSG msg;
  while (!*handled && NowMs() < deadline) {
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  return *handled ? IDCANCEL : IDOK;
}

TEST_F(WindowTest, AMessagePostedDuringAModalBoxIsDispatchedByItsLoop) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  std::atomic<bool> handled{false};
  bool insideBox = false;
  int boxResult = 0;
  handler = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg == WM_USER) {
      PostMessageA(h, WM_USER + 1, 0, 0);
      insideBox = true;
      boxResult = MessageBoxA(h, "text", "caption", MB_OK);
      insideBox = false;
      return true;
    }
    if (msg == WM_USER + 1) {
      EXPECT_TRUE(insideBox);
      handled = true;
      return true;
    }
    return false;
  };
  W32_SetMessageBoxHook(PumpingBox, &handled);
  SendMessageA(hwnd, WM_USER, 0, 0);
  EXPECT_TRUE(handled);
  EXPECT_EQ(boxResult, IDCANCEL);
}

TEST_F(WindowTest, ATimerLeftAloneForManyPeriodsYieldsOneTick) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_EQ(SetTimer(hwnd, 5, 20, nullptr), 5u);
  uint64_t until = NowMs() + 200;
  while (NowMs() < until) {
  }
  MSG msg;
  int ticks = 0;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_TIMER) {
      ++ticks;
      EXPECT_EQ(msg.hwnd, hwnd);
      EXPECT_EQ(msg.wParam, 5u);
    }
  }
  EXPECT_EQ(ticks, 1);
  // PM_NOREMOVE does not consume it.
  until = NowMs() + 30;
  while (NowMs() < until) {
  }
  EXPECT_TRUE(PeekMessageA(&msg, hwnd, WM_TIMER, WM_TIMER, PM_NOREMOVE));
  EXPECT_TRUE(PeekMessageA(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_TRUE(KillTimer(hwnd, 5));
  EXPECT_FALSE(KillTimer(hwnd, 5));
}

TEST_F(WindowTest, APeriodicTimerKeepsItsPaceWhenTicksAreTakenLate) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  constexpr uint64_t kPeriod = 50;
  constexpr uint64_t kLate = 30;
  constexpr int kTicks = 30;
  uint64_t start = NowMs();
  ASSERT_EQ(SetTimer(hwnd, 3, kPeriod, nullptr), 3u);
  MSG msg;
  for (int tick = 1; tick <= kTicks; ++tick) {
    ASSERT_GT(GetMessageA(&msg, hwnd, WM_TIMER, WM_TIMER), 0);
    // After every other tick the handler works for longer than a period, so that the
    // next tick is taken late. A timer that re-armed from the time a tick was taken
    // would come kLate later after each of them.
    if (tick % 2 == 1) Sleep(static_cast<DWORD>(kPeriod + kLate));
  }
  uint64_t elapsed = NowMs() - start;
  // The last tick is due at kTicks periods and taken kLate after that: the drift stays
  // that of one tick (15 late ticks would have added 450 ms).
  EXPECT_GE(elapsed, kTicks * kPeriod);
  EXPECT_LT(elapsed, kTicks * kPeriod + kLate + 250);
  EXPECT_TRUE(KillTimer(hwnd, 3));
}

TEST_F(WindowTest, GetMessageBlocksUntilTheTimerIsDue) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  uint64_t start = NowMs();
  ASSERT_NE(SetTimer(hwnd, 1, 100, nullptr), 0u);
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  EXPECT_GE(NowMs() - start, 95u);
  // The same identifier replaces the timer, period included.
  start = NowMs();
  SetTimer(hwnd, 1, 60000, nullptr);
  SetTimer(hwnd, 1, 30, nullptr);
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  EXPECT_LT(NowMs() - start, 5000u);
}

TEST_F(WindowTest, AnIdleGetMessageUsesNoProcessor) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  // The clock starts before the timer, so that a slow start under load cannot make the
  // wait look shorter than the period.
  uint64_t start = NowMs();
  ASSERT_NE(SetTimer(hwnd, 1, 1000, nullptr), 0u);
  double cpuBefore = ThreadCpuMs();
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  uint64_t wall = NowMs() - start;
  double cpu = ThreadCpuMs() - cpuBefore;
  EXPECT_GE(wall, 990u);
  EXPECT_LT(cpu, wall * 0.05) << "cpu " << cpu << " ms over " << wall << " ms";
}

TEST_F(WindowTest, TimerProcedureIsCalledByDispatch) {
  static std::atomic<int> calls{0};
  static UINT_PTR seenId = 0;
  calls = 0;
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  SetTimer(hwnd, 9, 10, [](HWND, UINT msg, UINT_PTR id, DWORD) {
    if (msg == WM_TIMER) ++calls;
    seenId = id;
  });
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  DispatchMessageA(&msg);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenId, 9u);
  EXPECT_EQ(Count(WM_TIMER), 0);  // the procedure, not the window, got it
}

TEST_F(WindowTest, QuitComesAfterTheMessagesPostedBeforeIt) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  PostMessageA(hwnd, WM_USER + 1, 0, 0);
  PostMessageA(hwnd, WM_USER + 2, 0, 0);
  PostMessageA(nullptr, WM_USER + 3, 0, 0);  // a message to the thread itself
  PostQuitMessage(7);
  std::vector<UINT> got;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0)) got.push_back(msg.message);
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // the quit was taken
}

TEST_F(WindowTest, FiltersSelectByWindowAndRange) {
  HWND a = Create("a");
  HWND b = Create("b");
  ASSERT_TRUE(a && b);
  PostMessageA(a, WM_USER + 1, 1, 0);
  PostMessageA(b, WM_USER + 2, 2, 0);
  PostMessageA(a, WM_USER + 3, 3, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  ASSERT_TRUE(PeekMessageA(&msg, a, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageA(&msg, a, WM_USER + 2, WM_USER + 3, PM_REMOVE));
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  EXPECT_EQ(msg.hwnd, b);
  EXPECT_EQ(DispatchMessageA(&msg), 0);
  EXPECT_EQ(messages.back(), static_cast<UINT>(WM_USER + 2));
  EXPECT_FALSE(TranslateMessage(&msg));
}

TEST_F(WindowTest, AnotherThreadCanPostButNotSend) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  LRESULT sent = -1;
  pid_t owner = gettid();
  bool blocked = false;
  std::thread other([&] {
    sent = SendMessageA(hwnd, WM_USER, 0, 0);
    // Post only once the owner sleeps in GetMessageA, so that the post must wake it.
    blocked = w32test::WaitFor([&] { return ThreadSleeping(owner); }, 5000);
    PostMessageA(hwnd, WM_USER + 9, 99, 0);
  });
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  other.join();
  EXPECT_TRUE(blocked);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 9));
  EXPECT_EQ(msg.wParam, 99u);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(Count(WM_USER), 0);
}

TEST_F(WindowTest, PostsRacingAPeekLoopAreAllTakenAndALaterPostStillWakesGetMessage) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  constexpr WPARAM kPosts = 20000;
  pid_t owner = gettid();
  std::atomic<bool> allTaken{false};
  bool blocked = false;
  std::thread other([&] {
    for (WPARAM i = 0; i < kPosts; ++i) PostMessageA(hwnd, WM_USER + 1, i, 0);
    // The last post comes once the owner, done peeking, sleeps in GetMessageA.
    blocked = w32test::WaitFor([&] { return allTaken.load() && ThreadSleeping(owner); }, 10000);
    PostMessageA(hwnd, WM_USER + 2, 7, 0);
  });
  WPARAM next = 0;
  bool inOrder = true;
  uint64_t deadline = NowMs() + 30000;
  MSG msg;
  while (next < kPosts && NowMs() < deadline) {
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
    inOrder = inOrder && msg.message == static_cast<UINT>(WM_USER + 1) && msg.wParam == next;
    ++next;
  }
  allTaken.store(true);
  BOOL got = GetMessageA(&msg, nullptr, 0, 0);
  other.join();
  EXPECT_EQ(next, kPosts);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(got, TRUE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, WindowTextIsTruncatedWithATerminator) {
  HWND hwnd = Create("Software Distribution");
  ASSERT_NE(hwnd, nullptr);
  char full[64];
  EXPECT_EQ(GetWindowTextA(hwnd, full, sizeof(full)), 21);
  EXPECT_STREQ(full, "Software Distribution");
  char buffer[8 + 32];
  memset(buffer, 0x5A, sizeof(buffer));
  EXPECT_EQ(GetWindowTextA(hwnd, buffer + 16, 8), 7);
  EXPECT_STREQ(buffer + 16, "Softwar");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0x5A);
  for (int i = 24; i < 40; ++i) EXPECT_EQ(buffer[i], 0x5A);
  EXPECT_EQ(GetWindowTextA(hwnd, buffer, 0), 0);
}

TEST_F(WindowTest, FindWindowSeesOwnTopLevelWindowsByClassAndTitle) {
  HWND hwnd = Create("Main");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(FindWindowA("W32TestWindow", nullptr), hwnd);
  EXPECT_EQ(FindWindowA("w32testwindow", nullptr), hwnd);  // class names ignore case
  EXPECT_EQ(FindWindowA("W32TestWindow", "Main"), hwnd);
  EXPECT_EQ(FindWindowA("W32TestWindow", "Other"), nullptr);
  EXPECT_EQ(FindWindowA("W32NoSuchClass", nullptr), nullptr);
}

TEST_F(WindowTest, FindWindowComparesTitlesWithoutRegardToCase) {
  HWND hwnd = Create("Telvaro Launcher");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(FindWindowA("W32TestWindow", "TELVARO LAUNCHER"), hwnd);
  EXPECT_EQ(FindWindowA("W32TestWindow", "Telvaro"), nullptr);
}

TEST_F(WindowTest, GetMessageForAWindowThatIsGoneFails) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(DestroyWindow(hwnd));
  MSG msg;
  SetLastError(0);
  EXPECT_EQ(GetMessageA(&msg, hwnd, 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, TerminationSignalBecomesAClose) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  messages.clear();
  raise(SIGTERM);
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_CLOSE));
  EXPECT_EQ(msg.hwnd, hwnd);
  DispatchMessageA(&msg);
  EXPECT_FALSE(IsWindow(hwnd));  // the default procedure destroyed it
}

TEST_F(WindowTest, TerminationSignalWakesASleepingGetMessage) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  messages.clear();
  pid_t owner = gettid();
  bool blocked = false;
  std::thread other([&] {
    blocked = w32test::WaitFor([&] { return ThreadSleeping(owner); }, 5000);
    kill(getpid(), SIGTERM);
  });
  BOOL got = GetMessageA(&msg, nullptr, 0, 0);
  other.join();
  EXPECT_TRUE(blocked);
  ASSERT_EQ(got, TRUE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_CLOSE));
  EXPECT_EQ(msg.hwnd, hwnd);
}

}  // namespace

// window_test.cpp: the main window, the notification icon and its menu, and the
// shutdown's seven steps.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "fake_dispatch.h"
#include "launcher_state.h"
#include "resources.h"
#include "shell.h"
#include "shell_test_support.h"
#include "win32_linux.h"

namespace {

using namespace shell_test;
using test_support::CallLog;
using test_support::CallsStartingWith;

const char kTitle[] = "Software Distribution Server Agent Launcher";

TEST_F(ShellTest, TheWindowClassHasTheLaunchersIconCursorBrushAndAMenuNoResourceHolds) {
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wraps().registeredClass.has_value());
  const WNDCLASSA& c = *wraps().registeredClass;
  EXPECT_EQ(c.style, 0u);
  EXPECT_EQ(c.lpfnWndProc, &WndProc);
  EXPECT_EQ(c.cbClsExtra, 0);
  EXPECT_EQ(c.cbWndExtra, 0);
  EXPECT_EQ(c.hInstance, GetModuleHandleA(nullptr));
  EXPECT_NE(c.hIcon, nullptr);
  EXPECT_EQ(c.hIcon, LoadIconA(nullptr, MAKEINTRESOURCEA(51)));
  EXPECT_EQ(c.hCursor, LoadCursorA(nullptr, IDC_ARROW));
  EXPECT_EQ(static_cast<HGDIOBJ>(c.hbrBackground), GetStockObject(WHITE_BRUSH));
  EXPECT_STREQ(c.lpszMenuName, "DistAgntMenu");
  EXPECT_STREQ(c.lpszClassName, "DistributionServerAgentLauncher");
  char title[256] = {};
  GetWindowTextA(window, title, sizeof title);
  EXPECT_STREQ(title, kTitle);
}

// Kind 1, and kind 2 with the new shell, have a notification area: the icon is added
// and the window is never shown. Every other platform has none: no icon call at all,
// and the window is shown minimized and stays so.
TEST_F(ShellTest, TheIconOrTheMinimizedWindowDependsOnTheNotificationArea) {
  struct Case {
    const char* kind;
    const char* newShell;  // null: unset
    bool area;
  };
  const Case cases[] = {
      {"1", nullptr, true}, {"2", "1", true}, {"2", "0", false}, {"2", nullptr, false},
      {"3", "1", false},    {"0", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kind ") + c.kind + " new shell " + (c.newShell ? c.newShell : "unset"));
    TearDown();
    SetUp();
    setenv("DIST_PLATFORM_KIND", c.kind, 1);
    if (c.newShell) setenv("DIST_NEW_SHELL", c.newShell, 1);
    HWND window = StartLauncher();
    ASSERT_NE(window, nullptr);
    if (c.area) {
      ASSERT_EQ(notifyCalls().size(), 1u);
      const NOTIFYICONDATAA& data = notifyCalls()[0];
      EXPECT_EQ(notifyActions()[0], static_cast<DWORD>(NIM_ADD));
      EXPECT_EQ(data.cbSize, NOTIFYICONDATAA_V1_SIZE);
      EXPECT_EQ(data.hWnd, window);
      EXPECT_EQ(data.uID, 32517u);
      EXPECT_EQ(data.uFlags, 7u);
      EXPECT_EQ(data.uCallbackMessage, 0x0402u);
      EXPECT_EQ(data.hIcon, LoadIconA(nullptr, MAKEINTRESOURCEA(51)));
      EXPECT_STREQ(data.szTip, kTitle);
      EXPECT_FALSE(IsWindowVisible(window));
    } else {
      EXPECT_TRUE(notifyCalls().empty());
      EXPECT_TRUE(IsWindowVisible(window));
      EXPECT_TRUE(IsIconic(window));
      // Opening it is refused by WndProc (WM_QUERYOPEN 0).
      ShowWindow(window, SW_RESTORE);
      ShowWindow(window, SW_SHOWNORMAL);
      EXPECT_TRUE(IsIconic(window));
    }
    unsetenv("DIST_NEW_SHELL");
  }
}

TEST_F(ShellTest, TheTipTakesAtMostSixtyThreeCharacters) {
  SetNotificationArea(true);
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  const std::string long70(70, 't');
  const W32StringResource strings[] = {{9062, "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"},
                                       {9063, "ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"},
                                       {9064, "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"},
                                       {9070, long70.c_str()}};
  W32_RegisterStrings(nullptr, strings, 4);
  notifyCalls().clear();
  for (UINT id : {9062u, 9063u, 9064u, 9070u}) SetNotificationIcon(window, NIM_DELETE, id);
  ASSERT_EQ(notifyCalls().size(), 4u);
  EXPECT_EQ(std::strlen(notifyCalls()[0].szTip), 62u);
  EXPECT_EQ(std::strlen(notifyCalls()[1].szTip), 63u);
  EXPECT_EQ(std::strlen(notifyCalls()[2].szTip), 63u);
  EXPECT_EQ(std::string(notifyCalls()[3].szTip), std::string(63, 't'));
  // The record is the platform's, with room for 127: the launcher fills its first form
  // only, so nothing is written past the 64th byte of the tip.
  static_assert(sizeof(NOTIFYICONDATAA::szTip) == 128);
  EXPECT_EQ(notifyCalls()[3].cbSize, static_cast<DWORD>(NOTIFYICONDATAA_V1_SIZE));
  EXPECT_EQ(std::string(notifyCalls()[3].szTip + 63, 65), std::string(65, '\0'));
  // The delete fills every field too; only the flags differ.
  EXPECT_EQ(notifyCalls()[3].uFlags, 0u);
  EXPECT_EQ(notifyCalls()[3].uID, 32517u);
  EXPECT_EQ(notifyCalls()[3].uCallbackMessage, 0x0402u);
  EXPECT_EQ(notifyCalls()[3].hIcon, LoadIconA(nullptr, MAKEINTRESOURCEA(51)));
}

TEST_F(ShellTest, WithoutANotificationAreaTheIconIsNeitherAddedNorDeleted) {
  SetNotificationArea(false);
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  SetNotificationIcon(window, NIM_ADD, IDS_TITLE);
  SetNotificationIcon(window, NIM_DELETE, IDS_TITLE);
  EXPECT_TRUE(notifyCalls().empty());
  EXPECT_TRUE(CallsStartingWith("Shell_NotifyIconA").empty());
}

TEST_F(ShellTest, TheIconMenuHasTheOneItemExitAtTheCursor) {
  SetNotificationArea(true);
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  SetCursorPos(640, 480);
  SetActiveWindow(nullptr);
  oper().menuPick = IDM_EXIT;
  SendMessageA(window, WM_LAUNCHER_TRAY, NOTIFY_ICON_ID, WM_RBUTTONDOWN);
  ASSERT_EQ(menus().size(), 1u);
  const MenuSeen& seen = menus()[0];
  EXPECT_EQ(seen.itemCount, 1);
  EXPECT_EQ(seen.firstId, 56u);
  EXPECT_EQ(seen.firstText, "E&xit");
  EXPECT_EQ(seen.flags, static_cast<UINT>(TPM_RIGHTBUTTON));
  EXPECT_EQ(seen.x, 640);
  EXPECT_EQ(seen.y, 480);
  EXPECT_EQ(seen.owner, window);
  EXPECT_EQ(GetActiveWindow(), window);
  // The menu is destroyed once it has closed.
  EXPECT_EQ(GetMenuItemCount(seen.menu), -1);
  // The chosen item reaches WndProc as WM_COMMAND: the Exit request.
  EXPECT_TRUE(CallsStartingWith("RunFinalCachePass").empty());
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  EXPECT_EQ(CallsStartingWith("RunFinalCachePass").size(), 1u);
}

// The shutdown, in its seven steps; the final pass still has the cache, the table and
// the settings; the icon goes last; the quit message follows.
TEST_F(ShellTest, TheShutdownRunsItsSevenStepsInOrder) {
  SetNotificationArea(true);
  HWND window = StartLauncher();
  ASSERT_NE(window, nullptr);
  SetTimer(window, kPollTimerId, kPollTimerPeriodMs, nullptr);
  bool objectsInFinalPass = false;
  fake_dispatch::script().duringFinalPass = [&] {
    objectsInFinalPass = launcher::primaryCache != nullptr && launcher::agentSlotTable != nullptr;
  };
  test_support::ClearCallLog();
  SendMessageA(window, WM_DESTROY, 0, 0);
  const std::vector<std::string> expected = {
      "KillTimer(1)", "RunFinalCachePass", "~AgentSlotTable",  "~PrimaryCache",
      "ConfClose(3)", "ConfShutdown()",    "NetCleanup(0)",    "Shell_NotifyIconA(2)",
  };
  EXPECT_EQ(CallLog(), expected);
  EXPECT_TRUE(objectsInFinalPass);
  EXPECT_EQ(launcher::primaryCache, nullptr);
  EXPECT_EQ(launcher::agentSlotTable, nullptr);
  EXPECT_TRUE(TakeQuit());
  // Reached again (the Exit command and the cycle request do not destroy the window):
  // nothing more is released, only the quit is posted again.
  test_support::ClearCallLog();
  SendMessageA(window, WM_DESTROY, 0, 0);
  EXPECT_TRUE(CallLog().empty());
  EXPECT_TRUE(TakeQuit());
}

}  // namespace

// shell_test_support.h: what the shell's tests share: a fixture that starts every test
// from a fresh process state (fakes reset, a local data directory and a Win32 runtime
// directory of its own, no notification area), the operator played through the
// layer's hooks, the link-time wraps of the platform calls whose order matters, and
// the nothrow allocation that fails on command.
//
// Entries the wraps and hooks add to the call log:
//   "CreateMutexA(<initial>,<name>)"  "FindWindowA(<class>)"  "SetErrorMode(<mode>)"
//   "RegisterClassA(<class>)"  "CreateWindowExA(<exstyle>,<class>,<title>,<style>,<x>,<y>,
//   <w>,<h>,<parent>,<menu>,<instance>,<param>)"  "SetTimer(<id>,<ms>,<proc>)"
//   "KillTimer(<id>)"  "PostMessageA(<message hex>)"
//   "MessageBox(<caption>: <text>)" (the type's icon flags are kept in boxes())
//   "Shell_NotifyIconA(<action>)"  "TrackPopupMenu"
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32.h"

namespace shell_test {

struct Box {
  std::string caption, text;
  UINT type;
};

struct MenuSeen {
  int itemCount = -1;
  UINT firstId = 0;
  std::string firstText;
  UINT flags = 0;
  int x = 0, y = 0;
  HWND owner = nullptr;
  HMENU menu = nullptr;
};

struct Operator {
  // Runs while a box is shown (it may send or post messages, as a modal loop
  // dispatches them); the box closes when it returns.
  std::function<void(const Box&)> onBox;
  // The command the operator picks from the icon menu (0: none).
  UINT menuPick = 0;
  std::function<void()> onMenu;
};

struct Wraps {
  bool failRegisterClass = false;
  bool failCreateWindow = false;
  std::optional<WNDCLASSA> registeredClass;
};

Operator& oper();
Wraps& wraps();
std::vector<Box>& boxes();
std::vector<NOTIFYICONDATAA>& notifyCalls();  // the data of every Shell_NotifyIconA
std::vector<DWORD>& notifyActions();
std::vector<MenuSeen>& menus();

// The next nothrow allocations: the n-th one from now on fails (0: none fails).
void FailNothrowNew(int n);

// The log entries that match one of the prefixes, in order.
std::vector<std::string> Filtered(const std::vector<std::string>& prefixes);
bool Logged(const std::string& entry);
size_t CountLogged(const std::string& entry);

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // WinMain as the program's main() calls it.
  int RunLauncher();
  // InitLauncher and CreateMainWindow, for tests that drive WndProc directly.
  HWND StartLauncher();
  // Sends n timer ticks.
  void Ticks(HWND window, int n);
  // Whether a quit message waits (and takes it).
  bool TakeQuit();
  // The notification area on (kind 1) or off (kind 3).
  void SetNotificationArea(bool present);

  test_support::TempDir dir_;
  std::string localDir_;
};

}  // namespace shell_test

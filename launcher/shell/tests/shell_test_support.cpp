// shell_test_support.cpp: the fixture, the operator hooks, the link-time wraps and the
// failing nothrow allocation of the shell's tests (see shell_test_support.h).
#include "shell_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include "call_log.h"
#include "config.h"
#include "environment_lock.h"
#include "fake_conf.h"
#include "fake_dispatch.h"
#include "fake_net.h"
#include "fake_primary_cache.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "agent_slot_table.h"
#include "resources.h"
#include "shell.h"
#include "win32_linux.h"

using test_support::LogCall;

// ---------------------------------------------------------------------------------
// A Win32 runtime directory of this test process alone, made before anything asks the
// layer for it: test processes run side by side, and each must see its own windows and
// named locks only.

namespace {

std::string MakeRuntimeDirectory() {
  char pattern[] = "/tmp/shell-test-runtime-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  setenv("W32_RUNTIME_DIR", made, 1);
  return made;
}

struct RuntimeDirectory {
  std::string path = MakeRuntimeDirectory();
  ~RuntimeDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
} runtimeDirectory;

int nothrowFailAt = 0;

void* NothrowAllocation(std::size_t size, bool array) noexcept {
  if (nothrowFailAt > 0 && --nothrowFailAt == 0) return nullptr;
  try {
    return array ? ::operator new[](size) : ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// The start-up creates its objects with new (std::nothrow); these fail on command.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NothrowAllocation(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NothrowAllocation(size, true); }

// ---------------------------------------------------------------------------------
// Link-time wraps of the platform calls whose order and arguments the tests check.

namespace {
std::string Text(const char* text) { return text == nullptr ? "null" : text; }
std::string Hex(uintptr_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lX", static_cast<unsigned long>(value));
  return buffer;
}
}  // namespace

extern "C" {
HANDLE __real_CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
HWND __real_FindWindowA(LPCSTR, LPCSTR);
UINT __real_SetErrorMode(UINT);
ATOM __real_RegisterClassA(const WNDCLASSA*);
HWND __real_CreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
UINT_PTR __real_SetTimer(HWND, UINT_PTR, UINT, TIMERPROC);
BOOL __real_KillTimer(HWND, UINT_PTR);
BOOL __real_PostMessageA(HWND, UINT, WPARAM, LPARAM);

HANDLE __wrap_CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  LogCall("CreateMutexA(" + std::to_string(initialOwner) + "," + Text(name) + ")");
  return __real_CreateMutexA(attributes, initialOwner, name);
}

HWND __wrap_FindWindowA(LPCSTR className, LPCSTR windowName) {
  LogCall("FindWindowA(" + Text(className) + ")");
  return __real_FindWindowA(className, windowName);
}

UINT __wrap_SetErrorMode(UINT mode) {
  LogCall("SetErrorMode(" + std::to_string(mode) + ")");
  return __real_SetErrorMode(mode);
}

ATOM __wrap_RegisterClassA(const WNDCLASSA* windowClass) {
  LogCall("RegisterClassA(" + Text(windowClass ? windowClass->lpszClassName : nullptr) + ")");
  if (windowClass != nullptr) shell_test::wraps().registeredClass = *windowClass;
  if (shell_test::wraps().failRegisterClass) return 0;
  return __real_RegisterClassA(windowClass);
}

HWND __wrap_CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  LogCall("CreateWindowExA(" + Hex(exStyle) + "," + Text(className) + "," + Text(title) + "," + Hex(style) + "," +
          std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," + std::to_string(height) +
          "," + Hex(reinterpret_cast<uintptr_t>(parent)) + "," + Hex(reinterpret_cast<uintptr_t>(menu)) + "," +
          (instance == launcher::moduleInstance ? "module" : "other") + "," + Hex(reinterpret_cast<uintptr_t>(param)) +
          ")");
  if (shell_test::wraps().failCreateWindow) return nullptr;
  return __real_CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu, instance, param);
}

UINT_PTR __wrap_SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  LogCall("SetTimer(" + std::to_string(id) + "," + std::to_string(elapse) + "," + (proc ? "proc" : "null") + ")");
  return __real_SetTimer(window, id, elapse, proc);
}

BOOL __wrap_KillTimer(HWND window, UINT_PTR id) {
  LogCall("KillTimer(" + std::to_string(id) + ")");
  return __real_KillTimer(window, id);
}

BOOL __wrap_PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LogCall("PostMessageA(" + Hex(message) + ")");
  return __real_PostMessageA(window, message, wParam, lParam);
}
}  // extern "C"

namespace shell_test {

Operator& oper() {
  static Operator o;
  return o;
}
Wraps& wraps() {
  static Wraps w;
  return w;
}
std::vector<Box>& boxes() {
  static std::vector<Box> b;
  return b;
}
std::vector<NOTIFYICONDATAA>& notifyCalls() {
  static std::vector<NOTIFYICONDATAA> n;
  return n;
}
std::vector<DWORD>& notifyActions() {
  static std::vector<DWORD> a;
  return a;
}
std::vector<MenuSeen>& menus() {
  static std::vector<MenuSeen> m;
  return m;
}

void FailNothrowNew(int n) { nothrowFailAt = n; }

std::vector<std::string> Filtered(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& entry : test_support::CallLog()) {
    for (const std::string& prefix : prefixes) {
      if (entry.rfind(prefix, 0) == 0) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

bool Logged(const std::string& entry) { return CountLogged(entry) > 0; }

size_t CountLogged(const std::string& entry) {
  size_t n = 0;
  for (const std::string& e : test_support::CallLog()) n += e == entry ? 1 : 0;
  return n;
}

namespace {

int BoxHook(void*, HWND, LPCSTR text, LPCSTR caption, UINT type) {
  Box box{caption, text, type};
  boxes().push_back(box);
  LogCall("MessageBox(" + box.caption + ": " + box.text + ")");
  if (oper().onBox) oper().onBox(box);
  return IDOK;
}

BOOL NotifyHook(void*, DWORD message, const NOTIFYICONDATAA* data) {
  LogCall("Shell_NotifyIconA(" + std::to_string(message) + ")");
  notifyActions().push_back(message);
  notifyCalls().push_back(*data);
  return TRUE;
}

UINT MenuHook(void*, HMENU menu, UINT flags, int x, int y, HWND owner) {
  LogCall("TrackPopupMenu");
  MenuSeen seen;
  seen.menu = menu;
  seen.itemCount = GetMenuItemCount(menu);
  seen.firstId = GetMenuItemID(menu, 0);
  char text[256] = {};
  GetMenuStringA(menu, 0, text, sizeof text, MF_BYPOSITION);
  seen.firstText = text;
  seen.flags = flags;
  seen.x = x;
  seen.y = y;
  seen.owner = owner;
  menus().push_back(seen);
  if (oper().onMenu) oper().onMenu();
  return oper().menuPick;
}

}  // namespace

void ShellTest::SetUp() {
  ASSERT_TRUE(dir_.ok());
  localDir_ = dir_ / "local";
  launcher::ResetConfiguration();
  launcher::ResetLauncherState();
  launcher::ResetShell();
  fake_conf::Reset();
  fake_net::Reset();
  fake_dispatch::Reset();
  fake_cache::Reset();
  fake_conf::script().localDir = localDir_;
  fake_conf::script().databaseDir = dir_ / "db";
  oper() = Operator{};
  wraps() = Wraps{};
  boxes().clear();
  notifyCalls().clear();
  notifyActions().clear();
  menus().clear();
  nothrowFailAt = 0;
  unsetenv("DIST_PLATFORM_KIND");
  unsetenv("DIST_NEW_SHELL");
  W32_SetMessageBoxHook(BoxHook, nullptr);
  W32_SetNotifyIconHook(NotifyHook, nullptr);
  W32_SetTrackPopupMenuHook(MenuHook, nullptr);
  test_support::ClearCallLog();
}

void ShellTest::TearDown() {
  // What the process end would take: the window (its destroy handling finds the
  // shutdown done, or does it), the class, a waiting quit, the objects and the locks.
  oper() = Operator{};
  fake_dispatch::Reset();
  while (HWND window = FindWindowA(kLauncherClassName, nullptr)) {
    if (!DestroyWindow(window)) break;
  }
  UnregisterClassA(kLauncherClassName, nullptr);
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  delete launcher::agentSlotTable;
  delete launcher::primaryCache;
  launcher::ResetLauncherState();
  launcher::ResetConfiguration();
  ReleaseEnvironment();
  W32_SetMessageBoxHook(nullptr, nullptr);
  W32_SetNotifyIconHook(nullptr, nullptr);
  W32_SetTrackPopupMenuHook(nullptr, nullptr);
  unsetenv("DIST_PLATFORM_KIND");
  for (const char* name : {"TELVARO_DIRECTORIES_DATABASEDIR", "TELVARO_DIRECTORIES_LOCALDATADIR",
                           "TELVARO_DISTRIBUTION_SITEKEY", "TELVARO_DISTRIBUTION_AGENTSDIR"})
    unsetenv(name);
}

int ShellTest::RunLauncher() {
  char commandLine[] = "";
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
}

HWND ShellTest::StartLauncher() {
  if (!InitLauncher(GetModuleHandleA(nullptr))) return nullptr;
  return CreateMainWindow();
}

void ShellTest::Ticks(HWND window, int n) {
  for (int i = 0; i < n; ++i) SendMessageA(window, WM_TIMER, kPollTimerId, 0);
}

bool ShellTest::TakeQuit() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return true;
  }
  return false;
}

void ShellTest::SetNotificationArea(bool present) { setenv("DIST_PLATFORM_KIND", present ? "1" : "3", 1); }

}  // namespace shell_test

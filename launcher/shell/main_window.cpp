// main_window.cpp: the main window, which exists to receive messages, the
// notification icon where the platform has a notification area, and the icon's menu.
#include <cstring>

#include "base.h"
#include "launcher_state.h"
#include "resources.h"
#include "shell.h"

namespace {

constexpr size_t kTextBuffer = 256;
// The launcher fills the record's first form (cbSize NOTIFYICONDATAA_V1_SIZE), which
// every shell reads: its tip is the first 64 bytes of szTip, so 63 characters at most.
constexpr size_t kTipBuffer = 64;

// Made anew at every call: kind 1, or kind 2 with the new shell. The new shell is
// asked about only for kind 2.
bool HasNotificationArea() {
  uint16_t kind = PlatformKind();
  if (kind == 1) return true;
  return kind == 2 && NewShellPresent() != 0;
}

}  // namespace

// Registers the window class, loads the title, creates the captioned, invisible main
// window, then adds the notification icon or shows the window minimized.
HWND CreateMainWindow() {
  // No menu resource of the name exists, so the window has no menu bar.
  WNDCLASSA windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = WndProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = launcher::moduleInstance;
  windowClass.hIcon = LoadIconA(launcher::moduleInstance, MAKEINTRESOURCEA(IDI_LAUNCHER));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = kLauncherMenuName;
  windowClass.lpszClassName = kLauncherClassName;
  if (RegisterClassA(&windowClass) == 0) return nullptr;
  char title[kTextBuffer];
  std::memset(title, 0, sizeof title);
  LoadStringA(launcher::moduleInstance, IDS_TITLE, title, static_cast<int>(sizeof title));
  // Captioned, with a system menu, not visible.
  HWND window = CreateWindowExA(0, kLauncherClassName, title, WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                launcher::moduleInstance, nullptr);
  if (window == nullptr) return nullptr;
  // The icon is the launcher's only presence where there is a notification
  // area; elsewhere the window is shown minimized and WndProc keeps it so.
  if (HasNotificationArea()) {
    SetNotificationIcon(window, NIM_ADD, IDS_TITLE);
  } else {
    ShowWindow(window, SW_SHOWMINIMIZED);
    UpdateWindow(window);
  }
  return window;
}

// Adds or removes the launcher's icon, where the platform has a notification area.
void SetNotificationIcon(HWND window, DWORD action, UINT tipStringId) {
  if (!HasNotificationArea()) return;
  // Every field for both actions; only the flags differ.
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = static_cast<DWORD>(NOTIFYICONDATAA_V1_SIZE);
  data.hWnd = window;
  data.uID = NOTIFY_ICON_ID;
  data.uFlags = action == NIM_ADD ? (NIF_MESSAGE | NIF_ICON | NIF_TIP) : 0;
  data.uCallbackMessage = WM_LAUNCHER_TRAY;
  data.hIcon = LoadIconA(launcher::moduleInstance, MAKEINTRESOURCEA(IDI_LAUNCHER));
  static_assert(sizeof data.szTip >= kTipBuffer);
  LoadStringA(launcher::moduleInstance, tipStringId, data.szTip, static_cast<int>(kTipBuffer));
  // An icon the platform refuses goes unnoticed.
  Shell_NotifyIconA(action, &data);
}

// The icon's menu: made, with the window active and enabled, at the cursor, holding the
// one item Exit; tracked, then destroyed.
void ShowIconMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  SetActiveWindow(window);
  POINT cursor = {0, 0};
  GetCursorPos(&cursor);
  EnableWindow(window, TRUE);
  UpdateWindow(window);
  char text[kTextBuffer];
  std::memset(text, 0, sizeof text);
  LoadStringA(launcher::moduleInstance, IDS_EXIT, text, static_cast<int>(sizeof text));
  AppendMenuA(menu, 0, IDM_EXIT, text);
  // The chosen item comes back as WM_COMMAND; other messages are dispatched while
  // the menu is tracked.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
  DestroyMenu(menu);
}

// win32_shell.cpp: what stands between the program and an operator at a screen:
// message boxes, popup menus, the notification area, the cursor position, icons,
// cursors and stock objects, and the operator hooks that let tests play the operator.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "win32_internal.h"

namespace w32 {
namespace {

// Hooks are process-wide, as the operator is: set by a test before the call.
std::mutex hookMutex;
W32MessageBoxHook messageBoxHook = nullptr;
void* messageBoxContext = nullptr;
W32TrackPopupMenuHook menuHook = nullptr;
void* menuContext = nullptr;
W32NotifyIconHook notifyHook = nullptr;
void* notifyContext = nullptr;

// ---------------------------------------------------------------------------------
// Menus: a handle is a small number looked up in this table.

struct MenuItem {
  UINT flags;
  UINT_PTR id;
  std::string text;
};

std::mutex menuMutex;
std::map<uintptr_t, std::vector<MenuItem>>& Menus() {
  static auto* menus = new std::map<uintptr_t, std::vector<MenuItem>>;
  return *menus;
}
uintptr_t nextMenu = 0x20000;

// Finds an item by command or by position; null when there is none.
const MenuItem* FindItem(const std::vector<MenuItem>& items, UINT item, UINT flags) {
  if (flags & MF_BYPOSITION) return item < items.size() ? &items[item] : nullptr;
  for (const MenuItem& entry : items) {
    if (!(entry.flags & MF_SEPARATOR) && entry.id == item) return &entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Notification area bookkeeping, keyed by window and icon identifier.

std::mutex notifyMutex;
std::map<std::pair<HWND, UINT>, NOTIFYICONDATAA>& ShownIcons() {
  static auto* icons = new std::map<std::pair<HWND, UINT>, NOTIFYICONDATAA>;
  return *icons;
}

// The tip a record of this size holds: the first form's 64 bytes, or the whole field.
size_t TipRoom(DWORD cbSize) {
  return cbSize >= sizeof(NOTIFYICONDATAA) ? sizeof(NOTIFYICONDATAA::szTip) : 64;
}

void CopyTip(char* target, const char* source, size_t room) {
  size_t n = strnlen(source, room - 1);
  memcpy(target, source, n);
  memset(target + n, 0, sizeof(NOTIFYICONDATAA::szTip) - n);
}

void ApplyFields(NOTIFYICONDATAA& shown, const NOTIFYICONDATAA& data) {
  shown.cbSize = static_cast<DWORD>(TipRoom(data.cbSize) == 64 ? NOTIFYICONDATAA_V1_SIZE : sizeof(NOTIFYICONDATAA));
  shown.hWnd = data.hWnd;
  shown.uID = data.uID;
  shown.uFlags |= data.uFlags;
  if (data.uFlags & NIF_MESSAGE) shown.uCallbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) shown.hIcon = data.hIcon;
  if (data.uFlags & NIF_TIP) CopyTip(shown.szTip, data.szTip, TipRoom(data.cbSize));
}

BOOL DefaultNotifyIcon(DWORD message, const NOTIFYICONDATAA& data) {
  std::lock_guard<std::mutex> lock(notifyMutex);
  auto& icons = ShownIcons();
  auto key = std::make_pair(data.hWnd, data.uID);
  auto it = icons.find(key);
  switch (message) {
    case NIM_ADD: {
      if (it != icons.end()) return FALSE;
      NOTIFYICONDATAA shown;
      memset(&shown, 0, sizeof(shown));
      ApplyFields(shown, data);
      icons[key] = shown;
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      ApplyFields(it->second, data);
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      icons.erase(it);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------------
// Icons, cursors, stock objects: non-null tokens that can be compared and passed on.

std::mutex iconMutex;
std::set<std::pair<uintptr_t, UINT>>& RegisteredIcons() {
  static auto* icons = new std::set<std::pair<uintptr_t, UINT>>;
  return *icons;
}
struct Token {
  int unused;
};
std::map<std::pair<uintptr_t, UINT>, Token>& IconTokens() {
  static auto* tokens = new std::map<std::pair<uintptr_t, UINT>, Token>;
  return *tokens;
}
Token arrowCursor;
Token applicationIcon;
Token stockObjects[6];

POINT cursorPosition = {0, 0};
std::mutex cursorMutex;

}  // namespace
}  // namespace w32

using namespace w32;

extern "C" {

void W32_SetMessageBoxHook(W32MessageBoxHook hook, void* context) {
  std::lock_guard<std::mutex> lock(hookMutex);
  messageBoxHook = hook;
  messageBoxContext = context;
}

void W32_SetTrackPopupMenuHook(W32TrackPopupMenuHook hook, void* context) {
  std::lock_guard<std::mutex> lock(hookMutex);
  menuHook = hook;
  menuContext = context;
}

void W32_SetNotifyIconHook(W32NotifyIconHook hook, void* context) {
  std::lock_guard<std::mutex> lock(hookMutex);
  notifyHook = hook;
  notifyContext = context;
}

namespace {

int MessageBoxPriority(UINT type) {
  switch (type & 0xF0u) {
    case MB_ICONERROR: return W32_PRIORITY_ERROR;
    case MB_ICONWARNING: return W32_PRIORITY_WARNING;
    case MB_ICONINFORMATION: return W32_PRIORITY_INFO;
    default: return W32_PRIORITY_NOTICE;
  }
}

}  // namespace

int W32_StderrIsJournal(void) {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr || stream[0] == '\0') return 0;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return 0;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void W32_WriteStderrLine(int priority, const char* text) {
  std::string line;
  if (W32_StderrIsJournal() && priority >= 0 && priority <= 7) {
    line = "<";
    line += static_cast<char>('0' + priority);
    line += '>';
  }
  line += text != nullptr ? text : "";
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  W32MessageBoxHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = messageBoxHook;
    context = messageBoxContext;
  }
  const char* caption = lpCaption ? lpCaption : "Error";
  const char* text = lpText ? lpText : "";
  // The hook runs without the lock held: it may pump messages and show further boxes.
  if (hook != nullptr) return hook(context, hWnd, text, caption, uType);
  const std::string line = std::string(caption) + ": " + text;
  W32_WriteStderrLine(MessageBoxPriority(uType), line.c_str());
  return IDOK;
}

HMENU WINAPI CreatePopupMenu(void) {
  std::lock_guard<std::mutex> lock(menuMutex);
  uintptr_t value = nextMenu;
  nextMenu += 4;
  Menus()[value];
  return reinterpret_cast<HMENU>(value);
}

BOOL WINAPI AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
  std::lock_guard<std::mutex> lock(menuMutex);
  auto it = Menus().find(reinterpret_cast<uintptr_t>(hMenu));
  if (it == Menus().end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  MenuItem item{uFlags, uIDNewItem, std::string()};
  if (uFlags & MF_SEPARATOR) {
    item.id = 0;
  } else if (lpNewItem != nullptr) {
    item.text = lpNewItem;
  }
  it->second.push_back(std::move(item));
  return TRUE;
}

BOOL WINAPI DestroyMenu(HMENU hMenu) {
  std::lock_guard<std::mutex> lock(menuMutex);
  if (Menus().erase(reinterpret_cast<uintptr_t>(hMenu)) == 0) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  return TRUE;
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
  std::lock_guard<std::mutex> lock(menuMutex);
  auto it = Menus().find(reinterpret_cast<uintptr_t>(hMenu));
  if (it == Menus().end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(it->second.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
  std::lock_guard<std::mutex> lock(menuMutex);
  auto it = Menus().find(reinterpret_cast<uintptr_t>(hMenu));
  if (it == Menus().end() || nPos < 0 || static_cast<size_t>(nPos) >= it->second.size())
    return static_cast<UINT>(-1);
  return static_cast<UINT>(it->second[static_cast<size_t>(nPos)].id);
}

int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(menuMutex);
    auto it = Menus().find(reinterpret_cast<uintptr_t>(hMenu));
    if (it == Menus().end()) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return 0;
    }
    const MenuItem* item = FindItem(it->second, uIDItem, flags);
    if (item == nullptr) return 0;
    text = item->text;
  }
  // Without a buffer the call reports the length, as on the platform.
  if (lpString == nullptr || cchMax <= 0) return static_cast<int>(text.size());
  return CopyTruncated(text, lpString, cchMax);
}

BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd,
                           LPCRECT prcRect) {
  (void)nReserved;
  (void)prcRect;
  if (GetMenuItemCount(hMenu) < 0) return FALSE;
  W32TrackPopupMenuHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = menuHook;
    context = menuContext;
  }
  UINT picked = hook ? hook(context, hMenu, uFlags, x, y, hWnd) : 0;
  if (picked != 0) {
    // The operator can only pick an enabled item that the menu really holds.
    std::lock_guard<std::mutex> lock(menuMutex);
    auto it = Menus().find(reinterpret_cast<uintptr_t>(hMenu));
    const MenuItem* item = it == Menus().end() ? nullptr : FindItem(it->second, picked, MF_BYCOMMAND);
    if (item == nullptr || (item->flags & (MF_GRAYED | MF_DISABLED))) picked = 0;
  }
  if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(picked);
  if (picked == 0) return FALSE;
  PostMessageA(hWnd, WM_COMMAND, picked & 0xFFFF, 0);
  return TRUE;
}

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData) {
  if (lpData == nullptr || lpData->cbSize < static_cast<DWORD>(NOTIFYICONDATAA_V1_SIZE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  W32NotifyIconHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = notifyHook;
    context = notifyContext;
  }
  if (hook != nullptr) return hook(context, dwMessage, lpData);
  return DefaultNotifyIcon(dwMessage, *lpData);
}

size_t W32_GetShownNotifyIcons(NOTIFYICONDATAA* out, size_t capacity) {
  std::lock_guard<std::mutex> lock(notifyMutex);
  size_t i = 0;
  for (auto& [key, data] : ShownIcons()) {
    if (out != nullptr && i < capacity) out[i] = data;
    ++i;
  }
  return ShownIcons().size();
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
  if (lpPoint == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(cursorMutex);
  *lpPoint = cursorPosition;
  return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y) {
  std::lock_guard<std::mutex> lock(cursorMutex);
  cursorPosition.x = X;
  cursorPosition.y = Y;
  return TRUE;
}

void W32_RegisterIcon(HINSTANCE module, UINT id) {
  std::lock_guard<std::mutex> lock(iconMutex);
  RegisteredIcons().insert(std::make_pair(ResourceKey(module), id));
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
  if (!IS_INTRESOURCE(lpIconName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  UINT id = static_cast<UINT>(reinterpret_cast<uintptr_t>(lpIconName));
  if (hInstance == nullptr && lpIconName == IDI_APPLICATION)
    return reinterpret_cast<HICON>(&applicationIcon);
  std::lock_guard<std::mutex> lock(iconMutex);
  auto key = std::make_pair(ResourceKey(hInstance), id);
  if (RegisteredIcons().count(key) == 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // std::map nodes stay put, so each registered icon has one stable handle.
  return reinterpret_cast<HICON>(&IconTokens()[key]);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
  // Only the platform's own cursors exist; the programs here carry none.
  if (hInstance == nullptr && lpCursorName == IDC_ARROW) return reinterpret_cast<HCURSOR>(&arrowCursor);
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGDIOBJ WINAPI GetStockObject(int i) {
  if (i < 0 || i > NULL_BRUSH || i == 3) return nullptr;
  return &stockObjects[i];
}

}  // extern "C"

// win32_linux.h: what only the Linux implementation of the Win32 subset has: operator
// hooks that let tests play the person at the screen, the registration of a program's
// resources, and the layer's own settings. Nothing here exists on the real platform;
// code that must also build for Windows keeps calls to it out of its core logic.
#pragma once

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

// Exported symbols of a loadable library (__declspec(dllexport) on the platform).
#define W32_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------
// Resources. A program registers its string table and icons once, before the first
// LoadStringA / LoadIconA (a static initializer of its resources does this). A null
// module stands for the program itself.

typedef struct W32StringResource {
  UINT id;
  const char* text;
} W32StringResource;

void W32_RegisterStrings(HINSTANCE module, const W32StringResource* table, size_t count);
void W32_RegisterIcon(HINSTANCE module, UINT id);

// ---------------------------------------------------------------------------------
// Operator hooks. Each hook runs on the thread that made the call, while the box or
// menu "is shown"; it may pump messages (as a real modal loop does). Passing a null
// hook restores the default behaviour.

// MessageBoxA: the hook decides when the box closes and what it returns (IDOK, ...).
// Without a hook the box is one line "caption: text" on standard error and IDOK.
typedef int (*W32MessageBoxHook)(void* context, HWND owner, LPCSTR text, LPCSTR caption, UINT type);
void W32_SetMessageBoxHook(W32MessageBoxHook hook, void* context);

// TrackPopupMenu: the hook sees the menu (inspect it with GetMenuItemCount,
// GetMenuItemID, GetMenuStringA) and returns the command identifier the operator
// picks, or 0 for none. A picked command reaches the owner window as WM_COMMAND
// (or is returned, with TPM_RETURNCMD). Without a hook nothing is picked.
typedef UINT (*W32TrackPopupMenuHook)(void* context, HMENU menu, UINT flags, int x, int y, HWND owner);
void W32_SetTrackPopupMenuHook(W32TrackPopupMenuHook hook, void* context);

// Shell_NotifyIconA: the hook sees every call and decides its result. Without a hook
// the call succeeds and the layer keeps the set of shown icons (queried below).
typedef BOOL (*W32NotifyIconHook)(void* context, DWORD message, const NOTIFYICONDATAA* data);
void W32_SetNotifyIconHook(W32NotifyIconHook hook, void* context);

// Icons currently in the notification area of this process (added and not deleted).
// Copies up to `capacity` records into `out` and returns how many are shown.
size_t W32_GetShownNotifyIcons(NOTIFYICONDATAA* out, size_t capacity);

// ---------------------------------------------------------------------------------
// Layer settings.

// ANSI and OEM code pages of the layer. At first use they are read from the
// environment variables WIN32_ACP and WIN32_OEMCP (numbers, e.g. 1252, 437, 932);
// both default to 65001 (UTF-8), so that no path is ever converted lossily.
void W32_SetCodePages(UINT ansiCodePage, UINT oemCodePage);

// The per-user directory where live windows and named mutexes are registered
// (FindWindowA, CreateMutexA): $W32_RUNTIME_DIR, else $XDG_RUNTIME_DIR/win32, else
// /tmp/win32-<uid>. Returns the path (static storage).
const char* W32_RuntimeDirectory(void);

#ifdef __cplusplus
}  // extern "C"
#endif

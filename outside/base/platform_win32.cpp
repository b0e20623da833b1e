// platform_win32.cpp: Windows is a platform of kind 2; its new shell is present when
// the shell's taskbar window, which holds the notification area, is there.
#include "platform_internal.h"
#include "win32.h"

namespace base_platform {

uint16_t OwnKind() { return 2; }
bool OwnNewShell() { return FindWindowA("Shell_TrayWnd", nullptr) != nullptr; }

// The process's own environment block, which SetEnvironmentVariableA changes (the C
// runtime's getenv keeps a copy made at start-up).
bool EnvironmentText(const char* name, std::string* value) {
  value->assign(64, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, value->data(), DWORD(value->size()));
    if (n == 0) {
      value->clear();
      return GetLastError() != ERROR_ENVVAR_NOT_FOUND;  // set, but empty
    }
    if (n < value->size()) {
      value->resize(n);
      return true;
    }
    value->assign(n, '\0');  // n is the room needed, its terminator included
  }
}

}  // namespace base_platform

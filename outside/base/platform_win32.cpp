// platform_win32.cpp: Windows is a platform of kind 2; its new shell is present when
// the shell's taskbar window, which holds the notification area, is there.
#include "platform_internal.h"
#include "win32.h"

namespace base_platform {

uint16_t OwnKind() { return 2; }
bool OwnNewShell() { return FindWindowA("Shell_TrayWnd", nullptr) != nullptr; }

}  // namespace base_platform

// platform_linux.cpp: Linux has no notification area of its own: kind 3 (none), and no
// new shell.
#include "platform_internal.h"

namespace base_platform {

uint16_t OwnKind() { return 3; }
bool OwnNewShell() { return false; }

}  // namespace base_platform

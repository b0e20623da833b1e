// platform_internal.h: the platform's own answers behind PlatformKind and
// NewShellPresent, taken when the environment gives none (platform_linux.cpp,
// platform_win32.cpp). Not part of the library's interface.
#pragma once

#include <stdint.h>

namespace base_platform {

uint16_t OwnKind();
bool OwnNewShell();

}  // namespace base_platform

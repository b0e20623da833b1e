// platform_internal.h: the platform's own answers behind PlatformKind and
// NewShellPresent, taken when the environment gives none (platform_linux.cpp,
// platform_win32.cpp). Not part of the library's interface.
#pragma once

#include <stdint.h>

#include <string>

namespace base_platform {

uint16_t OwnKind();
bool OwnNewShell();

// The value of the process's environment variable name; false when it is not set.
bool EnvironmentText(const char* name, std::string* value);

}  // namespace base_platform

// net_internal.h: the platform calls of the network library (net_linux.cpp,
// net_win32.cpp). Not part of the library's interface.
#pragma once

#include <time.h>

namespace net_platform {

bool IsDirectory(const char* path);

// The local calendar time of `when`, as the thread-safe form of localtime gives it.
bool LocalTime(time_t when, struct tm* local);

}  // namespace net_platform

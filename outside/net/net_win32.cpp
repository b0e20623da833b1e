// net_win32.cpp: the network library's platform calls on Windows.
#include "net_internal.h"
#include "win32.h"

namespace net_platform {

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool LocalTime(time_t when, struct tm* local) { return localtime_s(local, &when) == 0; }

}  // namespace net_platform

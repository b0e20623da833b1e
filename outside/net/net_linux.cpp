// net_linux.cpp: the network library's platform calls on POSIX.
#include <sys/stat.h>

#include "net_internal.h"

namespace net_platform {

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool LocalTime(time_t when, struct tm* local) { return localtime_r(&when, local) != nullptr; }

}  // namespace net_platform

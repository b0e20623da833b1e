// net_linux.cpp: the network library's platform calls on POSIX.
#include <sys/stat.h>

#include "net_internal.h"

namespace net_platform {

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The last conversion of this thread, with the time-zone state it was made under.
struct Converted {
  bool held = false;
  time_t when = 0;
  long zone = 0;
  int dst = 0;
  const char* names[2] = {nullptr, nullptr};
  struct tm local = {};
};

// What the C library's time-zone state looks like now. A reload of the rules (tzset, or
// a call that makes one, after TZ or the zone file changed) leaves its mark here.
bool SameZoneAs(const Converted& c) {
  return c.zone == timezone && c.dst == daylight && c.names[0] == tzname[0] && c.names[1] == tzname[1];
}

}  // namespace

// One conversion per second and thread: a cache prune asks for the time once per item,
// thousands of times within one second, and a conversion costs more than the rest of
// the item's check. A second converted under the same time-zone state gives the same
// calendar time, so the one held is handed out again; any other second, or a zone
// state that has changed, is converted afresh.
bool LocalTime(time_t when, struct tm* local) {
  thread_local Converted last;
  if (last.held && last.when == when && SameZoneAs(last)) {
    *local = last.local;
    return true;
  }
  if (localtime_r(&when, local) == nullptr) return false;
  last.held = true;
  last.when = when;
  last.local = *local;
  last.zone = timezone;
  last.dst = daylight;
  last.names[0] = tzname[0];
  last.names[1] = tzname[1];
  return true;
}

}  // namespace net_platform

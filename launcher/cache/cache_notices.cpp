// cache_notices.cpp: the job cache's shared helpers: comparing names of items and
// queues, and the operator's notices about files kept aside.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cacheitem.h"
#include "launcher_state.h"
#include "primary_cache_internal.h"
#include "recfile.h"
#include "win32.h"

namespace cache_internal {

namespace {
constexpr size_t kNameField = sizeof(CacheItem::name);
}

bool SameName(const char* a, const char* b) {
  char first[kNameField + 1] = {};
  char second[kNameField + 1] = {};
  std::memcpy(first, a, kNameField);
  std::memcpy(second, b, kNameField);
  return lstrcmpA(first, second) == 0;
}

void DescribeUnreadable(uint16_t status, uint16_t reason, uint32_t bytes, char* out,
                        size_t size) {
  if (status == RECFILE_E_ROOM)
    std::snprintf(out, size, "an item longer than %u bytes", unsigned(kCacheItemSize));
  else
    std::snprintf(out, size, "a damaged region of %u bytes, %s", unsigned(bytes),
                  RecFileDamageText(reason));
}

void TellKept(const char* keptPath, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char cause[BASE_PATH_BUFFER + 16];
  std::snprintf(cause, sizeof cause, "kept:%s", keptPath);
  launcher::LauncherNotice(cause, "%s", text);
}

void TellKeepFailed(const char* path, const char* why) {
  char cause[BASE_PATH_BUFFER + 16];
  std::snprintf(cause, sizeof cause, "keep-failed:%s", path);
  launcher::LauncherNotice(cause,
                           "%s should be kept aside (%s) but could not be; it is used as it "
                           "stands, and keeping it is tried again later",
                           path, why);
}

}  // namespace cache_internal

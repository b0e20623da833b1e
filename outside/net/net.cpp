// net.cpp: the network library: start-up and attachment bookkeeping, the UNC form of
// a path (the path itself) and the local date and time. What asks the platform is in
// net_linux.cpp and net_win32.cpp.
#include "net.h"

#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "base.h"
#include "net_internal.h"

namespace {

struct NetState {
  std::mutex mutex;
  uint32_t startups = 0;
  std::vector<std::string> attachments;
};

NetState& State() {
  static NetState state;
  return state;
}

}  // namespace

extern "C" uint16_t NetStartup(uint16_t version) {
  if (version == 0) return NET_FAILED;
  NetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.startups;
  return NET_OK;
}

extern "C" uint16_t NetAttach(uint32_t type, uint32_t flags, uint32_t options, const char* directory) {
  NetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.startups == 0) return NET_NOT_STARTED;
  if (type != 0 || flags != 0 || options != 0 || directory == nullptr) return NET_FAILED;
  if (!net_platform::IsDirectory(directory)) return NET_NO_DIRECTORY;
  state.attachments.emplace_back(directory);
  return NET_OK;
}

extern "C" uint16_t NetCleanup(uint32_t flags) {
  if ((flags & ~NET_CLEANUP_ALL) != 0) return NET_FAILED;
  NetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.startups == 0) return NET_NOT_STARTED;
  state.startups = (flags & NET_CLEANUP_ALL) ? 0 : state.startups - 1;
  if (state.startups == 0) state.attachments.clear();
  return NET_OK;
}

extern "C" uint32_t NetStartupCount(void) {
  NetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.startups;
}

extern "C" uint32_t NetAttachmentCount(void) {
  NetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return static_cast<uint32_t>(state.attachments.size());
}

extern "C" uint16_t NetMakeUNC(uint32_t server, const char* source, char* dest, uint32_t size) {
  if (server != 0 || source == nullptr || dest == nullptr || size == 0) return NET_FAILED;
  size_t length = strlen(source);
  uint16_t status = NET_OK;
  if (length > size - 1) {
    length = CharBoundaryPrefix(source, size - 1);
    status = NET_TRUNCATED;
  }
  memmove(dest, source, length);  // in place is allowed
  dest[length] = '\0';
  return status;
}

extern "C" uint16_t NetGetDateTime(uint32_t server, uint8_t out[6]) {
  if (server != 0 || out == nullptr) return NET_FAILED;
  time_t now = time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || !net_platform::LocalTime(now, &local)) return NET_FAILED;
  if (local.tm_year < 0 || local.tm_year > 255) return NET_FAILED;
  out[0] = static_cast<uint8_t>(local.tm_year);
  out[1] = static_cast<uint8_t>(local.tm_mon + 1);
  out[2] = static_cast<uint8_t>(local.tm_mday);
  out[3] = static_cast<uint8_t>(local.tm_hour);
  out[4] = static_cast<uint8_t>(local.tm_min);
  out[5] = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second
  return NET_OK;
}

// fake_net.cpp: the recording fake of the network library (see fake_net.h).
#include "fake_net.h"

#include <cstring>

#include "call_log.h"

namespace fake_net {

namespace {
uint32_t startups = 0;
uint32_t attachments = 0;
}  // namespace

Script& script() {
  static Script s;
  return s;
}

void Reset() {
  script() = Script{};
  startups = 0;
  attachments = 0;
}

}  // namespace fake_net

using test_support::LogCall;
using namespace fake_net;

extern "C" {

uint16_t NetStartup(uint16_t version) {
  LogCall("NetStartup(" + std::to_string(version) + ")");
  if (script().startupStatus == NET_OK) ++startups;
  return script().startupStatus;
}

uint16_t NetAttach(uint32_t type, uint32_t flags, uint32_t options, const char* directory) {
  LogCall("NetAttach(" + std::to_string(type) + "," + std::to_string(flags) + "," + std::to_string(options) + "," +
          (directory ? directory : "null") + ")");
  if (script().attachStatus == NET_OK) ++attachments;
  return script().attachStatus;
}

uint16_t NetMakeUNC(uint32_t server, const char* source, char* dest, uint32_t size) {
  LogCall("NetMakeUNC(" + std::to_string(server) + "," + (source ? source : "null") + "," +
          (dest == source ? "same" : "other") + "," + std::to_string(size) + ")");
  if (source == nullptr || dest == nullptr || size == 0) return NET_FAILED;
  std::string unc = script().uncPrefix + source;
  size_t n = unc.size() < size ? unc.size() : size - 1;
  std::memcpy(dest, unc.data(), n);
  dest[n] = '\0';
  return n == unc.size() ? NET_OK : NET_TRUNCATED;
}

uint16_t NetGetDateTime(uint32_t server, uint8_t out[6]) {
  LogCall("NetGetDateTime(" + std::to_string(server) + ")");
  if (out == nullptr) return NET_FAILED;
  std::memcpy(out, script().dateTime, 6);
  return NET_OK;
}

uint16_t NetCleanup(uint32_t flags) {
  LogCall("NetCleanup(" + std::to_string(flags) + ")");
  if (startups == 0) return NET_NOT_STARTED;
  if (flags == NET_CLEANUP_ALL) startups = 0;
  else --startups;
  if (startups == 0) attachments = 0;
  return NET_OK;
}

uint32_t NetStartupCount(void) { return startups; }
uint32_t NetAttachmentCount(void) { return attachments; }

}  // extern "C"

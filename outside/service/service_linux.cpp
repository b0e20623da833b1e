// service_linux.cpp: the readiness protocol through libsystemd's sd_notify.
#include "service.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace {

uint16_t Send(const std::string& message) {
  if (!ServiceManaged()) return SERVICE_NOT_MANAGED;
  // The 0 keeps NOTIFY_SOCKET in the environment; with 1, the next ServiceManaged would find no
  // manager.
  int rc = sd_notify(0, message.c_str());
  if (rc > 0) return SERVICE_OK;
  return rc == 0 ? SERVICE_NOT_MANAGED : SERVICE_FAILED;
}

}  // namespace

int ServiceManaged(void) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0' ? 1 : 0;
}

uint16_t ServiceNotifyReady(void) { return Send("READY=1"); }

uint16_t ServiceNotifyStopping(void) { return Send("STOPPING=1"); }

uint16_t ServiceNotifyStatus(const char* text) {
  std::string line = "STATUS=";
  // A null text is sent as an empty status.
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test below
    // 0x20 and become '?'.
    unsigned char c = static_cast<unsigned char>(*p);
    line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return Send(line);
}

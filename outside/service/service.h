// service.h: the service manager's readiness protocol, for a program that runs as a
// systemd service of Type=notify: "ready" once it does its work, "stopping" when its
// orderly stop begins, and a one-line status that `systemctl status` shows.
//
// Decisions:
// - The messages go through Debian's libsystemd (sd_notify) to the socket named by
//   NOTIFY_SOCKET. Outside systemd that variable is unset and nothing is sent: every
//   call then returns SERVICE_NOT_MANAGED and costs one getenv. On Windows there is no
//   such manager: ServiceManaged is 0 and every notice returns SERVICE_NOT_MANAGED.
// - The environment is left as it is (NOTIFY_SOCKET stays set), so that the status can
//   be sent after every cycle of a long run. Child processes inherit it; systemd's
//   NotifyAccess=main makes the manager ignore what they might send.
// - A status text is one line: control characters (a newline among them) become '?',
//   so no text can forge a second assignment ("READY=1") in the message.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICE_OK ((uint16_t)0)
#define SERVICE_NOT_MANAGED ((uint16_t)1)  // no service manager listens: nothing sent
#define SERVICE_FAILED ((uint16_t)0xFFFF)  // the manager's socket did not take it

// True (1) when a service manager listens (NOTIFY_SOCKET is set).
int ServiceManaged(void);
uint16_t ServiceNotifyReady(void);
uint16_t ServiceNotifyStopping(void);
uint16_t ServiceNotifyStatus(const char* text);

#ifdef __cplusplus
}  // extern "C"
#endif

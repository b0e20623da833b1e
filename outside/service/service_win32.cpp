// service_win32.cpp: Windows has no systemd to tell: no service manager listens, and
// every notice is one that nothing receives.
#include "service.h"

int ServiceManaged(void) { return 0; }

uint16_t ServiceNotifyReady(void) { return SERVICE_NOT_MANAGED; }

uint16_t ServiceNotifyStopping(void) { return SERVICE_NOT_MANAGED; }

uint16_t ServiceNotifyStatus(const char*) { return SERVICE_NOT_MANAGED; }

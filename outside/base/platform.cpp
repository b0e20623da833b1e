// platform.cpp: what kind of platform the launcher runs on (PlatformKind,
// NewShellPresent): the environment's word when it gives one, else the platform's own
// answer (platform_linux.cpp, platform_win32.cpp).
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "base.h"
#include "platform_internal.h"

namespace {

// A decimal number from the environment that fits in 0..limit, or `fallback`.
unsigned long EnvironmentNumber(const char* name, unsigned long limit, unsigned long fallback) {
  std::string value;
  if (!base_platform::EnvironmentText(name, &value)) return fallback;
  const char* text = value.c_str();
  if (*text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long number = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || number > limit) return fallback;
  return number;
}

}  // namespace

extern "C" uint16_t PlatformKind(void) {
  return static_cast<uint16_t>(EnvironmentNumber("DIST_PLATFORM_KIND", 0xFFFF, base_platform::OwnKind()));
}

extern "C" uint32_t NewShellPresent(void) {
  return EnvironmentNumber("DIST_NEW_SHELL", 0xFFFFFFFFul, base_platform::OwnNewShell() ? 1 : 0) != 0 ? 1 : 0;
}

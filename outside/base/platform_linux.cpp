// platform_linux.cpp: Linux has no notification area of its own: kind 3 (none), and no
// new shell.
#include <stdlib.h>

#include "platform_internal.h"

namespace base_platform {

uint16_t OwnKind() { return 3; }
bool OwnNewShell() { return false; }

bool EnvironmentText(const char* name, std::string* value) {
  const char* text = getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

}  // namespace base_platform

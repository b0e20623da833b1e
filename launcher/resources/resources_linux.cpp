// resources_linux.cpp: registers the launcher's string table and icon with the Win32
// layer before main runs, as the platform's loader makes a program's resources
// available before its entry point.
#include "resources.h"
#include "win32_linux.h"

namespace {

struct RegisterLauncherResources {
  RegisterLauncherResources() {
    // The layer keeps its own copy of each text, so one entry at a time will do.
    for (size_t i = 0; i < kLauncherStringCount; ++i) {
      const W32StringResource entry = {kLauncherStrings[i].id, kLauncherStrings[i].text};
      W32_RegisterStrings(nullptr, &entry, 1);
    }
    W32_RegisterIcon(nullptr, IDI_LAUNCHER);
  }
};

const RegisterLauncherResources registerLauncherResources;

}  // namespace

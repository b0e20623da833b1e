// resources_check.cpp: the Windows program's resources against the one string table.
// Linked with launcher.rc as the launcher is, it loads every entry of kLauncherStrings
// with LoadStringA and icon 51 with LoadIconA from its own module, as the launcher
// does, and prints each difference. Exit 0 when all are there as the table says, 1
// otherwise. Run under Wine by the Windows checks.
#include <cstdio>
#include <cstring>

#include "resources.h"

int main() {
  HINSTANCE self = GetModuleHandleA(nullptr);
  int failures = 0;
  for (size_t i = 0; i < kLauncherStringCount; ++i) {
    char text[512] = {};
    const int n = LoadStringA(self, kLauncherStrings[i].id, text, static_cast<int>(sizeof text));
    if (n != static_cast<int>(std::strlen(kLauncherStrings[i].text)) || std::strcmp(text, kLauncherStrings[i].text) != 0) {
      std::printf("resources_check: string %u is \"%s\", the table says \"%s\"\n", kLauncherStrings[i].id, text,
                  kLauncherStrings[i].text);
      ++failures;
    }
  }
  char none[16];
  if (LoadStringA(self, 999, none, sizeof none) != 0) {
    std::printf("resources_check: string 999, which the table lacks, was found\n");
    ++failures;
  }
  if (LoadIconA(self, MAKEINTRESOURCEA(IDI_LAUNCHER)) == nullptr) {
    std::printf("resources_check: icon %u is missing\n", IDI_LAUNCHER);
    ++failures;
  }
  if (failures > 0) return 1;
  std::printf("resources_check: %u strings and icon %u are the program's resources\n",
              static_cast<unsigned>(kLauncherStringCount), IDI_LAUNCHER);
  return 0;
}

// resources.h: the launcher's resources: the string table (every text an operator
// reads, and the two setting names that must not be translated), the icon, and the
// names of the window class and of its menu.
//
// Decisions:
// - The string table holds exactly the launcher's texts, by these ids. The setting
//   names 1101 and 1102 sit between the marker strings 1100 and 2000, which mark the
//   range that translators leave alone and are never loaded.
// - Icon 51 is the one icon: of the window class and of the notification icon.
// - There is no menu resource: the class names the menu "DistAgntMenu", which no
//   resource holds, so the window has no menu bar.
// - The table is one file, launcher_strings.inc, read by both builds. On Linux the
//   table and the icon are registered with the Win32 layer by a static initializer
//   (resources_linux.cpp) before main runs; link the library through the
//   `launcher_resources` target, which pulls that initializer in whole. On Windows they
//   are the program's resources, compiled from launcher.rc.
#pragma once

#include <cstddef>

#include "win32.h"

// The string ids, from the one string table.
#define LAUNCHER_STRING(id, name, text) inline constexpr UINT name = id;
#include "launcher_strings.inc"
#undef LAUNCHER_STRING

// The icon's id, also written in launcher.rc (the resource compiler reads no C++).
inline constexpr UINT IDI_LAUNCHER = 51;

inline constexpr char kLauncherClassName[] = "DistributionServerAgentLauncher";
inline constexpr char kLauncherMenuName[] = "DistAgntMenu";

struct LauncherString {
  UINT id;
  const char* text;
};

// The string table, in id order.
extern const LauncherString kLauncherStrings[];
extern const size_t kLauncherStringCount;

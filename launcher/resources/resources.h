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
// - On Linux the table and the icon are registered with the Win32 layer by a static
//   initializer (resources_linux.cpp) before main runs; link the library through the
//   `launcher_resources` target, which pulls that initializer in whole.
#pragma once

#include <cstddef>

#include "win32.h"

// Texts an operator reads.
inline constexpr UINT IDS_TITLE = 1001;                 // title, icon tip, every caption
inline constexpr UINT IDS_EXIT = 1002;                  // the icon menu's one item
inline constexpr UINT IDS_ALREADY_RUNNING = 1003;       // second instance
inline constexpr UINT IDS_NO_CONFIGURATION = 1004;      // configuration or paths failed
inline constexpr UINT IDS_NO_SITE_DATABASE = 1005;      // %s: directory
inline constexpr UINT IDS_NO_AGENT_LAUNCH = 1006;       // %s: server
inline constexpr UINT IDS_OUT_OF_MEMORY = 1007;         // start-up allocation failed
inline constexpr UINT IDS_NO_DISTRIBUTION_DB = 1008;    // %s: database path
inline constexpr UINT IDS_NO_PRIMARY_CACHE = 1009;      // primary cache open or prune
inline constexpr UINT IDS_NO_MERGE = 1010;              // merge after a launch
inline constexpr UINT IDS_SHUTDOWN_NOTICE = 1011;       // close or Exit requested

// Names that must not be translated, between the two markers.
inline constexpr UINT IDS_UNTRANSLATED_START = 1100;    // marker, never loaded
inline constexpr UINT IDS_MAXSERVERAGENTS = 1101;
inline constexpr UINT IDS_TERMINATE = 1102;
inline constexpr UINT IDS_UNTRANSLATED_END = 2000;      // marker, never loaded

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

// resources.cpp: the launcher's string table.
#include "resources.h"

const LauncherString kLauncherStrings[] = {
#define LAUNCHER_STRING(id, name, text) {name, text},
#include "launcher_strings.inc"
#undef LAUNCHER_STRING
};

const size_t kLauncherStringCount = sizeof kLauncherStrings / sizeof kLauncherStrings[0];

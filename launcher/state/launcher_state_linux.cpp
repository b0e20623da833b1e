// launcher_state_linux.cpp: the launcher's lines on standard error, through the Win32
// layer's Linux writer, which gives each line its priority where standard error is the
// journal.
#include "launcher_state.h"
#include "win32_linux.h"

namespace launcher {

void WriteLauncherLine(int priority, const char* line) { W32_WriteStderrLine(priority, line); }

}  // namespace launcher

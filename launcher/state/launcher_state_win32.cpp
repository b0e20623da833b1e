// launcher_state_win32.cpp: the launcher's lines on Windows: one write of the whole
// line to standard error, when the program has one (a GUI program started without a
// console has none, and the line is dropped, as the platform drops it).
#include <cstring>
#include <string>

#include "launcher_state.h"
#include "win32.h"

namespace launcher {

void WriteLauncherLine(int, const char* line) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text += "\r\n";
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace launcher

// win32_main.cpp: the program entry of a Win32 GUI program on Linux: main() rebuilds
// the command line after the program name (quoted so that the platform's rules split
// it back into the same arguments) and calls WinMain.
#include <string>

#include "win32.h"

namespace {

// Quotes one argument so that the MSVC runtime's splitting gives it back unchanged:
// backslashes are literal unless they precede a quote, so they are doubled only there.
void AppendQuoted(std::string& line, const char* arg) {
  std::string text = arg;
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += text;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
      line += '"';
      backslashes = 0;
    } else {
      line.append(backslashes, '\\');
      line += c;
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

int main(int argc, char** argv) {
  static std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    AppendQuoted(commandLine, argv[i]);
  }
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}

// win32_main.cpp: the program entry of a Win32 GUI program on Linux: main() rebuilds
// the command line after the program name (quoted so that the platform's rules split
// it back into the same arguments) and calls WinMain. A program that has registered
// its usage (W32_RegisterUsage) answers --help and --version here instead, and refuses
// every other argument, so that its own code never reads a command line. SIGPIPE is
// ignored before anything runs: the platform has no such signal, and a write to a
// closed pipe fails there with an error instead of ending the program.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "win32.h"
#include "win32_linux.h"

namespace {

// Constant-initialized, so that a registration from another file's static initializer
// is never overwritten by this file's own initialization.
const char* registeredProgram = nullptr;
const char* registeredUsage = nullptr;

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

// An argument as it can be shown on a terminal: control characters and bytes that are
// not printable ASCII as \xNN.
std::string Printable(const char* arg) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", *p);
      out += hex;
    }
  }
  return out;
}

int Finish(FILE* stream, int code) {
  // A reply that does not reach its reader (a closed pipe, a full disk) is a failure.
  if (fflush(stream) != 0 || ferror(stream)) return 1;
  return code;
}

// The answer to the command line of a program that registered its usage; -1 when
// WinMain is to run (no argument at all).
int AnswerCommandLine(int argc, char** argv) {
  if (argc <= 1) return -1;
  const char* arg = argv[1];
  const bool help = strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
  const bool version = strcmp(arg, "--version") == 0;
  if (argc == 2 && help) {
    fputs(registeredUsage, stdout);
    size_t length = strlen(registeredUsage);
    if (length == 0 || registeredUsage[length - 1] != '\n') fputc('\n', stdout);
    return Finish(stdout, 0);
  }
  if (argc == 2 && version) {
    printf("%s %s\n", registeredProgram, DIST_VERSION);
    return Finish(stdout, 0);
  }
  // One line: the first argument that is refused, and the usage's first line.
  std::string synopsis = registeredUsage;
  synopsis = synopsis.substr(0, synopsis.find('\n'));
  const char* refused = (help || version) ? argv[2] : arg;
  fprintf(stderr, "%s: unexpected argument \"%s\"; %s\n", registeredProgram, Printable(refused).c_str(),
          synopsis.c_str());
  Finish(stderr, 2);
  return 2;
}

}  // namespace

extern "C" void W32_RegisterUsage(const char* programName, const char* usageText) {
  registeredProgram = programName;
  registeredUsage = usageText;
}

int main(int argc, char** argv) {
  // A write to a closed pipe (a reader that went away, "launcher | true") fails with
  // EPIPE, as on the platform; children get the default back (CreateProcessA).
  signal(SIGPIPE, SIG_IGN);
  if (registeredProgram != nullptr && registeredUsage != nullptr) {
    int answer = AnswerCommandLine(argc, argv);
    if (answer >= 0) return answer;
  }
  static std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    AppendQuoted(commandLine, argv[i]);
  }
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}

// agent_launch.cpp: LaunchServerAgent, the start of one server agent JBAGENT32.EXE from
// the launcher's own directory, and the command line it is given.
#include <cstring>
#include <string>

#include "agent_slot_table.h"
#include "base.h"
#include "dispatch.h"
#include "dispatch_internal.h"
#include "launcher_state.h"
#include "resources.h"
#include "util.h"

namespace {

// The command line's buffer: 519 characters and the terminator.
constexpr size_t kCommandLineBuffer = 520;
constexpr const char* kAgentProgram = "JBAGENT32.EXE";
constexpr const char* kSwitchesBeforeName = " /SERVERAGENT /SERVERNAME:";
constexpr const char* kSwitchesAfterName = " /TERMINATE";

// Text that is built into a fixed buffer and remembers whether it ever overflowed.
class BoundedText {
 public:
  BoundedText(char* buffer, size_t size) : buffer_(buffer), size_(size) { std::memset(buffer_, 0, size_); }
  void Append(char c) {
    if (length_ + 1 >= size_) {
      overflowed_ = true;
      return;
    }
    buffer_[length_++] = c;
  }
  void Append(const char* text) {
    for (; *text != '\0'; ++text) Append(*text);
  }
  void Append(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) Append(c);
  }
  bool fits() const { return !overflowed_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool overflowed_ = false;
};

// Characters that would end an argument outside quotation marks.
bool NeedsQuotes(const char* text) { return *text == '\0' || std::strpbrk(text, " \t\n\v\"") != nullptr; }

// Appends text as one argument by the platform's command-line rules: between quotation
// marks when asked or when it holds a blank or a quotation mark; n backslashes before
// a quotation mark (its own, escaped, or the closing one) become 2n, a quotation mark
// inside becomes \". Backslashes anywhere else stay as they are. So the agent receives
// the text unchanged, as one argument, whatever bytes it holds.
void AppendArgument(BoundedText& line, const char* text, bool alwaysQuote) {
  const bool quote = alwaysQuote || NeedsQuotes(text);
  if (!quote) {
    line.Append(text);
    return;
  }
  line.Append('"');
  for (const char* p = text;;) {
    size_t backslashes = 0;
    while (*p == '\\') {
      ++backslashes;
      ++p;
    }
    if (*p == '\0') {
      line.Append('\\', 2 * backslashes);  // before the closing quotation mark
      break;
    }
    if (*p == '"') {
      line.Append('\\', 2 * backslashes + 1);
      line.Append('"');
    } else {
      line.Append('\\', backslashes);
      line.Append(*p);
    }
    ++p;
  }
  line.Append('"');
}

// The agent's full path: the launcher's directory, one separator, JBAGENT32.EXE. False
// when the launcher's own path cannot be read whole, or its directory does not fit a
// path buffer (a cut directory would name another program).
bool FindAgentProgram(char (&agentPath)[kCommandLineBuffer]) {
  // The launcher's own program file, at most 520 bytes.
  std::memset(agentPath, 0, sizeof agentPath);
  const DWORD length =
      GetModuleFileNameA(launcher::moduleInstance, agentPath, static_cast<DWORD>(sizeof agentPath));
  if (length == 0 || length >= sizeof agentPath) return false;
  // Its directory.
  if (PathStripFile(agentPath) != BASE_OK || agentPath[0] == '\0') return false;
  // One separator; a root ("/", "C:\\") already ends in one, as a bare drive ("C:")
  // needs none.
  const size_t directoryLength = std::strlen(agentPath);
  BoundedText path(agentPath + directoryLength, sizeof agentPath - directoryLength);
  if (PathNameOffset(agentPath) != directoryLength) path.Append(BASE_PATH_SEPARATOR);
  path.Append(kAgentProgram);
  return path.fits();
}


// Why no agent could be started, told after message 1006 once while it stays the cause.
CauseFamily launchCause;

void TellLaunchCause(const char* serverName, const char* agentPath, bool found, bool built, DWORD error) {
  std::string key = "agent-launch:";
  std::string why;
  if (!found) {
    key += "path";
    why = std::string("the launcher's directory, where ") + kAgentProgram + " is looked for, is longer than the " +
          std::to_string(BASE_PATH_BUFFER - 1) + " characters a path may hold";
  } else if (!built) {
    key += "line";
    why = std::string("its command line would be longer than ") + std::to_string(kCommandLineBuffer - 1) +
          " characters (the server name is not cut)";
  } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    key += "missing";
    why = std::string(agentPath) + " is missing";
  } else if (error == ERROR_ACCESS_DENIED) {
    key += "denied";
    why = std::string(agentPath) + " is not executable (permission denied)";
  } else {
    key += std::to_string(error);
    why = std::string(agentPath) + " cannot be run (system error " + std::to_string(error) + ")";
  }
  launchCause.Tell(key, std::string("the agent for ") + serverName + " cannot be started: " + why);
}

}  // namespace

// Starts the agent of one server: the agent's path and command line are built (never
// cut), the start-up information zeroed with its size, and the process created; the
// slot table owns its handle from then on. A line that does not fit, or a process that
// cannot be made, is message 1006.
void LaunchServerAgent(const char* serverName) {
  // The agent's path and the command line: the program's path (quoted when it
  // holds a blank), the switches and the server name as one argument.
  char agentPath[kCommandLineBuffer];
  char commandLine[kCommandLineBuffer];
  const bool found = FindAgentProgram(agentPath);
  bool built = found;
  if (built) {
    BoundedText line(commandLine, sizeof commandLine);
    AppendArgument(line, agentPath, false);
    line.Append(kSwitchesBeforeName);
    AppendArgument(line, serverName, true);
    line.Append(kSwitchesAfterName);
    built = line.fits();
  }

  // The start-up information: zeros, and its own size.
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);

  // A command line that does not fit is never cut: no agent then.
  if (built && CreateProcessA(agentPath, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process)) {
    // The slot table owns the process handle from now on.
    launcher::agentSlotTable->Store(process.hProcess, serverName, process.dwProcessId);
    CloseHandle(process.hThread);
    ++launcher::lastCycle.agentsStarted;
    launchCause.Clear();
    launcher::NoteStatusChange("agent started");
    return;
  }
  const DWORD error = built ? GetLastError() : 0;
  // The message, then its cause.
  ++launcher::lastCycle.launchFailures;
  ShowResourceMessage(launcher::moduleInstance, kErrorMessageFlag, IDS_TITLE, IDS_NO_AGENT_LAUNCH,
                      serverName);
  TellLaunchCause(serverName, agentPath, found, built, error);
}

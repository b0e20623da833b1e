// boxanswer: the operator at the screen for a program run under Wine without one.
//
//   boxanswer.exe LOGFILE SECONDS PROGRAM [ARG ...]
//
// Starts PROGRAM with its arguments and, while it runs, answers every message box that
// it or a process started under it shows: a visible top-level window of the dialog
// class "#32770". Each box is written to LOGFILE as one line "caption: text" (line
// breaks inside the text become blanks), appended and flushed at once so that a script
// can read the log while the program runs, then closed with OK (WM_COMMAND IDOK, as a
// click on the button sends it; a box without an OK button gets WM_CLOSE). Boxes of
// other processes are left alone, so two programs under two answerers in one prefix
// each have their own boxes answered.
//
// Exit code: the program's own; 124 when it was still running after SECONDS (it is
// then ended with TerminateProcess); 125 for bad arguments or a program that cannot be
// started. The reason of 124 and 125 goes to standard error.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kExitTimedOut = 124;
constexpr int kExitNotStarted = 125;
constexpr DWORD kPollMs = 50;

// One argument quoted for a command line by the rules the C runtime splits it by:
// quotes around an argument with a blank, tab or quote (or an empty one), a quote
// inside written \", and the backslashes before a quote or the closing quote doubled.
std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

// The process and every process started under it that is still running, from one
// snapshot of the system's processes.
std::set<DWORD> ProcessTree(DWORD root) {
  std::set<DWORD> tree{root};
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return tree;
  std::vector<PROCESSENTRY32> entries;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    entries.push_back(entry);
  }
  CloseHandle(snapshot);
  // Children of a process already in the tree join it, until a pass adds none.
  for (bool grew = true; grew;) {
    grew = false;
    for (const PROCESSENTRY32& e : entries) {
      if (tree.count(e.th32ParentProcessID) != 0 && tree.insert(e.th32ProcessID).second) grew = true;
    }
  }
  return tree;
}

struct BoxSearch {
  const std::set<DWORD>* processes;
  std::vector<HWND> boxes;
};

BOOL CALLBACK CollectBox(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<BoxSearch*>(context);
  char className[16] = {};
  if (GetClassNameA(window, className, sizeof(className)) == 0) return TRUE;
  if (lstrcmpA(className, "#32770") != 0 || !IsWindowVisible(window)) return TRUE;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (search->processes->count(process) != 0) search->boxes.push_back(window);
  return TRUE;
}

std::string WindowText(HWND window) {
  int length = GetWindowTextLengthA(window);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int got = GetWindowTextA(window, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// The box's text: that of its static controls that hold one (the icon's has none).
BOOL CALLBACK CollectStaticText(HWND child, LPARAM context) {
  auto* text = reinterpret_cast<std::string*>(context);
  char className[16] = {};
  GetClassNameA(child, className, sizeof(className));
  if (lstrcmpiA(className, "Static") != 0) return TRUE;
  std::string part = WindowText(child);
  if (part.empty()) return TRUE;
  if (!text->empty()) text->push_back(' ');
  *text += part;
  return TRUE;
}

std::string OneLine(std::string text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      line.push_back(' ');
    } else if (text[i] == '\n') {
      line.push_back(' ');
    } else {
      line.push_back(text[i]);
    }
  }
  return line;
}

bool AppendLine(const char* logFile, const std::string& line) {
  FILE* log = std::fopen(logFile, "ab");
  if (log == nullptr) return false;
  bool written = std::fprintf(log, "%s\n", line.c_str()) > 0;
  return std::fclose(log) == 0 && written;
}

void Answer(HWND box, const char* logFile) {
  std::string text;
  EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
  std::string line = OneLine(WindowText(box)) + ": " + OneLine(text);
  if (!AppendLine(logFile, line)) std::fprintf(stderr, "boxanswer: cannot write %s\n", logFile);
  HWND ok = GetDlgItem(box, IDOK);
  if (ok != nullptr) {
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  } else {
    PostMessageA(box, WM_CLOSE, 0, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: boxanswer LOGFILE SECONDS PROGRAM [ARG ...]\n");
    return kExitNotStarted;
  }
  const char* logFile = argv[1];
  char* end = nullptr;
  unsigned long seconds = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || seconds == 0 || seconds > 86400) {
    std::fprintf(stderr, "boxanswer: SECONDS must be a number from 1 to 86400, not \"%s\"\n", argv[2]);
    return kExitNotStarted;
  }
  std::string commandLine;
  for (int i = 3; i < argc; ++i) {
    if (!commandLine.empty()) commandLine.push_back(' ');
    commandLine += QuoteArgument(argv[i]);
  }

  // The program writes where this one writes (the script's files or pipes).
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "boxanswer: cannot start %s (error %lu)\n", commandLine.c_str(), GetLastError());
    return kExitNotStarted;
  }
  CloseHandle(process.hThread);

  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ULL;
  std::set<HWND> answered;
  for (;;) {
    DWORD wait = WaitForSingleObject(process.hProcess, kPollMs);
    if (wait == WAIT_OBJECT_0) break;
    if (GetTickCount64() >= deadline) {
      std::fprintf(stderr, "boxanswer: %s still running after %lu s; ended\n", commandLine.c_str(), seconds);
      TerminateProcess(process.hProcess, kExitTimedOut);
      WaitForSingleObject(process.hProcess, 5000);
      CloseHandle(process.hProcess);
      return kExitTimedOut;
    }
    std::set<DWORD> tree = ProcessTree(process.dwProcessId);
    BoxSearch search{&tree, {}};
    EnumWindows(CollectBox, reinterpret_cast<LPARAM>(&search));
    // A box answered but not yet gone is not answered twice; one that is gone leaves
    // the set, so that a later box that gets its handle is answered.
    for (auto it = answered.begin(); it != answered.end();) {
      it = IsWindow(*it) ? std::next(it) : answered.erase(it);
    }
    for (HWND box : search.boxes) {
      if (answered.insert(box).second) Answer(box, logFile);
    }
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}

// Child processes, cross-process window lookup, named mutexes and the termination
// signal of the Win32 layer, each against real child processes.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "w32_support.h"
#include "win32.h"
#include "win32_linux.h"

namespace {

using w32test::Child;
using w32test::ChildPath;
using w32test::TempDir;
using w32test::WaitFor;

std::vector<std::string> ReadHexLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string hex;
  while (std::getline(in, hex)) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    lines.push_back(text);
  }
  return lines;
}

struct Started {
  PROCESS_INFORMATION pi = {};
  bool ok = false;
  explicit Started(std::string commandLine, const char* application = nullptr) {
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    ok = CreateProcessA(application, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
  }
  ~Started() {
    if (ok) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
};

// A process that has been reaped has no /proc entry; a zombie still has one.
bool Reaped(DWORD pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

struct SplitCase {
  const char* commandTail;
  std::vector<std::string> argv;
};

TEST(CreateProcess, TheCommandLineIsSplitAsOnThePlatform) {
  TempDir dir;
  std::string out = dir.path() + "/argv";
  setenv("W32_CHILD_OUT", out.c_str(), 1);
  const SplitCase cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  leading   and trailing  ", {"leading", "and", "trailing"}},
      {"\"with space\" x", {"with space", "x"}},
      {"\"\" x \"\"", {"", "x", ""}},
      {"a\\\\b \\c", {"a\\\\b", "\\c"}},                 // backslashes not before a quote
      {"a\\\"b", {"a\"b"}},                               // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},                       // 2 backslashes + quote: one, and quoting
      {"a\\\\\\\"b", {"a\\\"b"}},                         // 3 backslashes + quote
      {"\"C:\\Program Files\\\\\" next", {"C:\\Program Files\\", "next"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},           // "" inside quotes
      {"ab\"c d\"ef", {"abc def"}},                     // quotes inside a word
      {"/SERVERAGENT /SERVERNAME:SRV01 /TERMINATE", {"/SERVERAGENT", "/SERVERNAME:SRV01", "/TERMINATE"}},
      {"a\nb\vc d", {"a\nb\vc", "d"}},                 // only spaces and tabs separate
      {"x \n\v y", {"x", "\n\v", "y"}},
  };
  for (const SplitCase& c : cases) {
    unlink(out.c_str());
    Started child(Quoted(ChildPath()) + " argv " + c.commandTail);
    ASSERT_TRUE(child.ok) << c.commandTail;
    ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(child.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ReadHexLines(out), c.argv) << c.commandTail;
  }
}

TEST(CreateProcess, TheProgramIsFoundAsOnThePlatform) {
  TempDir dir;
  std::string out = dir.path() + "/argv";
  setenv("W32_CHILD_OUT", out.c_str(), 1);
  // The application name wins over the first token, which stays argv[0].
  {
    Started child("not-a-program argv one", ChildPath().c_str());
    ASSERT_TRUE(child.ok);
    WaitForSingleObject(child.pi.hProcess, INFINITE);
    EXPECT_EQ(ReadHexLines(out), std::vector<std::string>{"one"});
  }
  // A bare name is looked for along PATH (the test's own directory has no w32_child).
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (std::string("/nonexistent::") + W32_FIXTURE_DIR).c_str(), 1);
  {
    Started child("w32_child argv two");
    ASSERT_TRUE(child.ok);
    WaitForSingleObject(child.pi.hProcess, INFINITE);
    EXPECT_EQ(ReadHexLines(out), std::vector<std::string>{"two"});
  }
  setenv("PATH", "/nonexistent", 1);
  {
    SetLastError(0);
    Started child("w32_child argv three");
    EXPECT_FALSE(child.ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST(CreateProcess, EnvironmentAndDirectoryCanBeGiven) {
  TempDir dir;
  std::string out = dir.path() + "/argv";
  std::string block = "W32_CHILD_OUT=" + out + std::string(1, '\0') + "OTHER=1" + std::string(2, '\0');
  std::string commandLine = Quoted(ChildPath()) + " argv x";
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi;
  unsetenv("W32_CHILD_OUT");
  ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, block.data(), dir.path().c_str(),
                             &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  EXPECT_EQ(ReadHexLines(out), std::vector<std::string>{"x"});
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(CreateProcess, ExitCodesWhileRunningAndAfter) {
  TempDir dir;
  std::string flag = dir.path() + "/go";
  Started child(Quoted(ChildPath()) + " wait-file " + Quoted(flag) + " 3");
  ASSERT_TRUE(child.ok);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetProcessId(child.pi.hProcess), child.pi.dwProcessId);
  EXPECT_NE(GetProcessId(child.pi.hProcess), GetCurrentProcessId());
  std::ofstream(flag).put('x');
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(WaitForSingleObject(child.pi.hThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(CreateProcess, AChildExitingWith259IsStillSeenAsEnded) {
  Started child(Quoted(ChildPath()) + " exit 259");
  ASSERT_TRUE(child.ok);
  // 259 does not fit an exit status: the child's status is 259 & 0xFF = 3, as POSIX keeps it.
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(child.pi.hProcess, 0) == WAIT_OBJECT_0; }));
  DWORD code = 0;
  GetExitCodeProcess(child.pi.hProcess, &code);
  EXPECT_EQ(code, 3u);
  // TerminateProcess can give a process the code 259 itself: the wait still tells.
  TempDir dir;
  Started terminated(Quoted(ChildPath()) + " wait-file " + Quoted(dir.path() + "/never") + " 0");
  ASSERT_TRUE(terminated.ok);
  ASSERT_TRUE(TerminateProcess(terminated.pi.hProcess, STILL_ACTIVE));
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(terminated.pi.hProcess, 0) == WAIT_OBJECT_0; }));
  GetExitCodeProcess(terminated.pi.hProcess, &code);
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
}

TEST(CreateProcess, KilledBySignalGives128PlusTheSignal) {
  TempDir dir;
  Started child(Quoted(ChildPath()) + " wait-file " + Quoted(dir.path() + "/never") + " 0");
  ASSERT_TRUE(child.ok);
  kill(static_cast<pid_t>(GetProcessId(child.pi.hProcess)), SIGKILL);
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeProcess(child.pi.hProcess, &code);
  EXPECT_EQ(code, 128u + SIGKILL);

  Started terminated(Quoted(ChildPath()) + " wait-file " + Quoted(dir.path() + "/never") + " 0");
  ASSERT_TRUE(terminated.ok);
  EXPECT_TRUE(TerminateProcess(terminated.pi.hProcess, 17));
  EXPECT_EQ(WaitForSingleObject(terminated.pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  GetExitCodeProcess(terminated.pi.hProcess, &code);
  EXPECT_EQ(code, 17u);
}

// exit(143) and a kill by SIGTERM both read 143 from GetExitCodeProcess; the Linux
// query tells which it was.
TEST(CreateProcess, TheEndSignalTellsAKillFromTheSameExitCode) {
  TempDir dir;
  Started exited(Quoted(ChildPath()) + " exit 143");
  Started killed(Quoted(ChildPath()) + " wait-file " + Quoted(dir.path() + "/never") + " 0");
  ASSERT_TRUE(exited.ok && killed.ok);
  int signalNumber = -1;
  // Still running: no answer yet.
  EXPECT_FALSE(W32_GetProcessEndSignal(killed.pi.hProcess, &signalNumber));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  kill(static_cast<pid_t>(GetProcessId(killed.pi.hProcess)), SIGTERM);
  for (const Started* child : {&exited, &killed})
    ASSERT_EQ(WaitForSingleObject(child->pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(exited.pi.hProcess, &code));
  EXPECT_EQ(code, 143u);
  ASSERT_TRUE(GetExitCodeProcess(killed.pi.hProcess, &code));
  EXPECT_EQ(code, 143u);
  ASSERT_TRUE(W32_GetProcessEndSignal(exited.pi.hProcess, &signalNumber));
  EXPECT_EQ(signalNumber, 0);
  ASSERT_TRUE(W32_GetProcessEndSignal(killed.pi.hProcess, &signalNumber));
  EXPECT_EQ(signalNumber, SIGTERM);
  EXPECT_FALSE(W32_GetProcessEndSignal(killed.pi.hThread, &signalNumber));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// STARTF_USESTDHANDLES: pipes as the child's standard input and output, a file as its
// standard error; the pipe ends read and write as the platform's do.
TEST(CreateProcess, StandardHandlesGivenAsPipesAndFiles) {
  signal(SIGPIPE, SIG_IGN);  // as the programs of this system run
  TempDir dir;
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  // The parent's ends stay out of the child, as on the platform.
  ASSERT_TRUE(SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0));
  const std::string errPath = dir.path() + "/err";
  HANDLE errFile = CreateFileA(errPath.c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(errFile, INVALID_HANDLE_VALUE);

  STARTUPINFOA si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errFile;
  PROCESS_INFORMATION pi = {};
  std::string line = Quoted(ChildPath()) + " echo";
  // Not inheriting handles with STARTF_USESTDHANDLES would give the child handles that
  // do not work: refused.
  EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  // The child holds its own copies now.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errFile);

  DWORD n = 0;
  ASSERT_TRUE(WriteFile(inWrite, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  CloseHandle(inWrite);  // the child's input ends
  std::string got;
  char buffer[64];
  while (ReadFile(outRead, buffer, sizeof buffer, &n, nullptr)) got.append(buffer, n);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));  // every writer gone
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  std::ifstream err(errPath);
  std::string errText((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(errText, "err");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  // A pipe whose reader is gone: the write fails, and the process lives on.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(w);

  // A handle that is not inheritable is refused; an empty member is /dev/null.
  HANDLE plainRead = nullptr, plainWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&plainRead, &plainWrite, nullptr, 0));
  si.hStdInput = plainRead;
  si.hStdOutput = nullptr;
  si.hStdError = nullptr;
  EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  si.hStdInput = nullptr;
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);  // read the end of /dev/null at once, wrote into it
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(plainRead);
  CloseHandle(plainWrite);

  // The standard handles of this process: one handle each, inheritable.
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
  EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
  EXPECT_EQ(GetStdHandle(5), INVALID_HANDLE_VALUE);
}

TEST(CreateProcess, NoZombieRemainsAfterCloseHandle) {
  TempDir dir;
  std::string flag = dir.path() + "/go";
  STARTUPINFOA si = {};
  PROCESS_INFORMATION running, ended;
  std::string line = Quoted(ChildPath()) + " wait-file " + Quoted(flag) + " 0";
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &running));
  std::string quick = Quoted(ChildPath()) + " exit 0";
  ASSERT_TRUE(CreateProcessA(nullptr, quick.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &ended));
  // One handle closed once its child has ended, one while its child still runs.
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(ended.hProcess, 0) == WAIT_OBJECT_0; }));
  EXPECT_TRUE(CloseHandle(ended.hThread));
  EXPECT_TRUE(CloseHandle(ended.hProcess));
  EXPECT_TRUE(Reaped(ended.dwProcessId));
  EXPECT_TRUE(CloseHandle(running.hThread));
  EXPECT_TRUE(CloseHandle(running.hProcess));
  EXPECT_FALSE(CloseHandle(running.hProcess));
  EXPECT_FALSE(Reaped(running.dwProcessId));
  std::ofstream(flag).put('x');
  EXPECT_TRUE(WaitFor([&] { return Reaped(running.dwProcessId); }));
}

TEST(CreateProcess, EachHandleWaitsForTheChildUntilItIsItselfClosed) {
  for (bool processHandleFirst : {true, false}) {
    TempDir dir;
    std::string flag = dir.path() + "/go";
    STARTUPINFOA si = {};
    PROCESS_INFORMATION pi;
    std::string line = Quoted(ChildPath()) + " wait-file " + Quoted(flag) + " 0";
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HANDLE closed = processHandleFirst ? pi.hProcess : pi.hThread;
    HANDLE kept = processHandleFirst ? pi.hThread : pi.hProcess;
    ASSERT_TRUE(CloseHandle(closed));
    EXPECT_EQ(WaitForSingleObject(kept, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << processHandleFirst;
    EXPECT_EQ(WaitForSingleObject(kept, 50), static_cast<DWORD>(WAIT_TIMEOUT)) << processHandleFirst;
    EXPECT_FALSE(Reaped(pi.dwProcessId));
    std::ofstream(flag).put('x');
    EXPECT_EQ(WaitForSingleObject(kept, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(kept));
    EXPECT_TRUE(WaitFor([&] { return Reaped(pi.dwProcessId); })) << "left a zombie";
  }
}

TEST(CreateProcess, AChildHasAProcessGroupOfItsOwn) {
  TempDir dir;
  std::string flag = dir.path() + "/go";
  // The parent leads a group of its own, as a shell makes one for a foreground job.
  Child parent({ChildPath(), "group", flag}, true);
  long childGroup = 0, parentGroup = 0;
  std::string started = parent.ReadLine();
  ASSERT_EQ(sscanf(started.c_str(), "started %ld %ld", &childGroup, &parentGroup), 2) << started;
  EXPECT_EQ(parentGroup, static_cast<long>(parent.pid));
  EXPECT_NE(childGroup, parentGroup);
  // A terminal's Ctrl-C: SIGINT to the foreground process group reaches the parent ...
  ASSERT_EQ(kill(-parent.pid, SIGINT), 0);
  EXPECT_EQ(parent.ReadLine(), "sigint");
  // ... and not its child, which ends by the file with its own code (not 128 + SIGINT).
  std::ofstream(flag).put('x');
  EXPECT_EQ(parent.ReadLine(), "code 7");
  ASSERT_TRUE(parent.Wait());
  EXPECT_EQ(WEXITSTATUS(parent.status), 0);
}

TEST(Environment, OneVariableWhateverTheCaseForEveryCallOfTheLayer) {
  TempDir dir;
  // A program that only a search along the path finds (none is beside the child).
  ASSERT_EQ(symlink(ChildPath().c_str(), (dir.path() + "/w32_searched").c_str()), 0);
  const std::string searchPath = dir.path() + ":" + W32_FIXTURE_DIR + "/pathdir";
  struct Case {
    std::vector<std::string> spellings;
    std::string winner;  // the spelling every call sees, or empty when it names no directory of ours
  };
  const Case cases[] = {
      {{"PATH=" + searchPath, "path=/nonexistent"}, "PATH"},
      {{"path=/nonexistent", "PATH=" + searchPath}, "PATH"},  // the spelling decides, not the order
      {{"path=" + searchPath, "PATH=/nonexistent"}, ""},
      {{"path=/nonexistent", "Path=" + searchPath}, "Path"},  // the capital wins at the first difference
  };
  for (const Case& c : cases) {
    test_support::Environment environment = test_support::SanitizerEnvironment();
    environment.insert(environment.end(), c.spellings.begin(), c.spellings.end());
    auto result = test_support::RunProgram({ChildPath(), "envcase"}, environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string value = c.winner.empty() ? "/nonexistent" : searchPath;
    std::string expected = "get " + value + "|" + value + "|" + value + "\n";
    if (c.winner.empty()) {
      expected += "load missing\nspawn missing\n";
    } else {
      // The child started along the path sees one spelling only.
      expected += "load found\nenv " + c.winner + "=" + value + "\nenv-end\nspawn found\n";
    }
    // Setting it in any spelling leaves one variable, PATH.
    expected += "after-set /set/by/child|(none)|(none)\nenv PATH=/set/by/child\nenv-end\n";
    EXPECT_EQ(result.out, expected) << c.spellings[0] << " " << c.spellings[1];
  }
}

TEST(Timers, TheTestDivisorSpeedsUpEveryTimerWithinItsLimits) {
  struct Case {
    const char* divisor;
    const char* periodMs;
    uint64_t atLeastMs;
    uint64_t belowMs;  // 0: no upper bound
    bool warned;
  };
  const Case cases[] = {
      {"1000", "5000", 10, 2500, false},  // the largest divisor; 5 ms is raised to the 10 ms floor
      {"50", "2000", 40, 1000, false},
      {"1", "50", 50, 0, false},
      {"1001", "400", 400, 0, true},  // one more than the largest: ignored
      {"0", "400", 400, 0, true},
      {"4x", "400", 400, 0, true},
  };
  for (const Case& c : cases) {
    auto environment = test_support::CurrentEnvironment({{"W32_TEST_TIMER_DIVISOR", c.divisor}});
    auto result = test_support::RunProgram({ChildPath(), "first-tick", c.periodMs}, environment);
    ASSERT_EQ(result.exitCode, 0) << c.divisor << " " << result.err;
    uint64_t elapsed = std::stoull(result.out);
    EXPECT_GE(elapsed, c.atLeastMs) << c.divisor;
    if (c.belowMs != 0) {
      EXPECT_LT(elapsed, c.belowMs) << c.divisor;
    }
    EXPECT_EQ(result.err.find("W32_TEST_TIMER_DIVISOR=" + std::string(c.divisor) + " ignored") != std::string::npos,
              c.warned)
        << c.divisor << ": " << result.err;
  }
}

TEST(CreateProcess, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  std::string out = dir.path() + "/fds";
  setenv("W32_CHILD_OUT", out.c_str(), 1);
  // Descriptors without close-on-exec, as a careless library would leave them.
  int leaky = open("/dev/null", O_RDONLY);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  ASSERT_GE(leaky, 3);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "W32FdLeakMutex");
  Started child(Quoted(ChildPath()) + " fds");
  ASSERT_TRUE(child.ok);
  WaitForSingleObject(child.pi.hProcess, INFINITE);
  std::set<std::string> fds;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  close(leaky);
  close(pipes[0]);
  close(pipes[1]);
  CloseHandle(mutex);
}

TEST(FindWindow, AnotherProcessSeesTheWindowUntilItsOwnerEnds) {
  // Ends by a close request (orderly) and by SIGKILL (no clean-up at all).
  for (int signal : {SIGTERM, SIGKILL}) {
    Child owner({ChildPath(), "window", "W32CrossClass", "Cross Title"});
    ASSERT_EQ(owner.ReadLine(), "ready");
    HWND found = FindWindowA("W32CrossClass", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(IsWindow(found));
    char title[64];
    EXPECT_EQ(GetWindowTextA(found, title, sizeof(title)), 11);
    EXPECT_STREQ(title, "Cross Title");
    EXPECT_EQ(FindWindowA("W32CrossClass", "Cross Title"), found);
    EXPECT_EQ(FindWindowA("W32CrossClass", "Other Title"), nullptr);
    // Its calls that need the window itself refuse a foreign handle.
    EXPECT_FALSE(PostMessageA(found, WM_USER, 0, 0));
    EXPECT_EQ(SendMessageA(found, WM_USER, 0, 0), 0);
    {
      Child other({ChildPath(), "find", "W32CrossClass"});
      EXPECT_EQ(other.ReadLine(), "found Cross Title");
    }
    kill(owner.pid, signal);
    ASSERT_TRUE(owner.Wait());
    EXPECT_EQ(FindWindowA("W32CrossClass", nullptr), nullptr) << "signal " << signal;
    EXPECT_FALSE(IsWindow(found));
    Child other({ChildPath(), "find", "W32CrossClass"});
    EXPECT_EQ(other.ReadLine(), "none");
  }
}

TEST(FindWindow, AWindowDestroyedWhileItsProcessRunsOnVanishesForOthers) {
  Child owner({ChildPath(), "window-destroy", "W32DestroyedClass", "Gone Soon"});
  ASSERT_EQ(owner.ReadLine(), "ready");
  HWND found = FindWindowA("W32DestroyedClass", nullptr);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(write(owner.in, "\n", 1), 1);
  ASSERT_EQ(owner.ReadLine(), "destroyed");
  EXPECT_EQ(FindWindowA("W32DestroyedClass", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(found));
  {
    Child other({ChildPath(), "find", "W32DestroyedClass"});
    EXPECT_EQ(other.ReadLine(), "none");
  }
  int status = 0;
  EXPECT_EQ(waitpid(owner.pid, &status, WNOHANG), 0) << "the owner was to run on";
  close(owner.in);
  owner.in = -1;
  ASSERT_TRUE(owner.Wait());
}

TEST(FindWindow, AWindowWhoseTitleChangesIsNeverMissed) {
  Child owner({ChildPath(), "retitle", "W32RetitledClass"});
  ASSERT_EQ(owner.ReadLine(), "ready");
  // The single-instance check of a second program must find the window at every moment,
  // also while its title is being rewritten.
  int missed = 0, looks = 0;
  for (uint64_t until = w32test::NowMs() + 1500; w32test::NowMs() < until; ++looks) {
    HWND found = FindWindowA("W32RetitledClass", nullptr);
    if (found == nullptr) {
      ++missed;
      continue;
    }
    char title[128];
    int n = GetWindowTextA(found, title, sizeof(title));
    if (n > 0) {
      EXPECT_EQ(std::string(title).rfind("title ", 0), 0u) << title;
    }
  }
  EXPECT_EQ(missed, 0) << "of " << looks << " looks";
  close(owner.in);
  owner.in = -1;
  ASSERT_TRUE(owner.Wait());
}

TEST(FindWindow, TheRuntimeDirectoryIsPrivate) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "W32PrivateDir");
  ASSERT_NE(mutex, nullptr);
  struct stat st;
  ASSERT_EQ(stat(W32_RuntimeDirectory(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(W32_RuntimeDirectory()), w32test::RuntimeDir() + "/run");
  CloseHandle(mutex);
}

TEST(Signals, TerminationSignalReachesTheWindowProcedureAsClose) {
  for (int signal : {SIGTERM, SIGINT}) {
    Child owner({ChildPath(), "window", "W32SignalClass", "t"});
    ASSERT_EQ(owner.ReadLine(), "ready");
    kill(owner.pid, signal);
    EXPECT_EQ(owner.ReadLine(), "WM_CLOSE");
    ASSERT_TRUE(owner.Wait());
    ASSERT_TRUE(WIFEXITED(owner.status));
    EXPECT_EQ(WEXITSTATUS(owner.status), 42);  // the loop ended by PostQuitMessage(42)
  }
}

TEST(CodePages, AreReadFromTheEnvironmentAtFirstUse) {
  struct Case {
    const char* acp;
    const char* oemcp;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "65001 65001 0"},
      {"932", "437", "932 437 1"},
      {"1252", "850", "1252 850 0"},
      {"junk", "", "65001 65001 0"},
  };
  for (const Case& c : cases) {
    if (c.acp) setenv("WIN32_ACP", c.acp, 1); else unsetenv("WIN32_ACP");
    if (c.oemcp) setenv("WIN32_OEMCP", c.oemcp, 1); else unsetenv("WIN32_OEMCP");
    Child child({ChildPath(), "codepages"});
    EXPECT_EQ(child.ReadLine(), c.expected) << (c.acp ? c.acp : "(none)");
  }
  unsetenv("WIN32_ACP");
  unsetenv("WIN32_OEMCP");
}

TEST(Mutex, TheSecondCreatorSeesItExistsUntilTheHolderEnds) {
  const char* name = "Global\\W32Launcher/Mutex";
  Child first({ChildPath(), "mutex", name});
  ASSERT_EQ(first.ReadLine(), "first");
  {
    Child second({ChildPath(), "mutex", name});
    EXPECT_EQ(second.ReadLine(), "exists");
  }
  SetLastError(0);
  HANDLE here = CreateMutexA(nullptr, TRUE, name);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(here, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(here);

  kill(first.pid, SIGKILL);  // no clean-up: the lock goes with the process
  ASSERT_TRUE(first.Wait());
  Child third({ChildPath(), "mutex", name});
  EXPECT_EQ(third.ReadLine(), "first");
  close(third.in);  // ends its hold in an orderly way
  third.in = -1;
  ASSERT_TRUE(third.Wait());

  SetLastError(ERROR_ALREADY_EXISTS);
  HANDLE mine = CreateMutexA(nullptr, TRUE, name);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  {
    Child fourth({ChildPath(), "mutex", name});
    EXPECT_EQ(fourth.ReadLine(), "exists");
  }
  EXPECT_TRUE(CloseHandle(mine));
  Child fifth({ChildPath(), "mutex", name});
  EXPECT_EQ(fifth.ReadLine(), "first");
}

}  // namespace

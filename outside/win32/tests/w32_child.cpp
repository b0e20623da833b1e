// w32_child: the child process of the Win32 layer's tests. The first argument picks
// what it does; results go to standard output (or to the file named by
// $W32_CHILD_OUT where the command line itself is under test).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "win32.h"

extern char** environ;

namespace {

FILE* OutputFile() {
  const char* path = getenv("W32_CHILD_OUT");
  return path ? fopen(path, "w") : nullptr;
}

// Each argument on a line of its own, in hex, so that any byte survives.
int PrintArgv(int argc, char** argv) {
  FILE* f = OutputFile();
  if (f == nullptr) return 2;
  for (int i = 2; i < argc; ++i) {
    for (const char* p = argv[i]; *p; ++p) fprintf(f, "%02x", static_cast<unsigned char>(*p));
    fprintf(f, "\n");
  }
  fclose(f);
  return 0;
}

int ListDescriptors() {
  FILE* f = OutputFile();
  if (f == nullptr) return 2;
  int own = fileno(f);
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == dirfd(d) || fd == own) continue;
    fprintf(f, "%d\n", fd);
  }
  closedir(d);
  fclose(f);
  return 0;
}

// Copies standard input to standard output until its end, then writes "err" to
// standard error; exits 0, or 3 when a write fails.
int Echo() {
  char buffer[4096];
  for (ssize_t n; (n = read(0, buffer, sizeof buffer)) > 0;)
    if (write(1, buffer, static_cast<size_t>(n)) != n) return 3;
  return write(2, "err", 3) == 3 ? 0 : 3;
}

// Runs until the named file exists (at most 60 s), then exits with `code`.
int WaitForFile(const char* path, int code) {
  for (int i = 0; i < 30000; ++i) {
    if (access(path, F_OK) == 0) return code;
    struct timespec ts = {0, 2 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return 99;
}

LRESULT CALLBACK ChildWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      printf("WM_CLOSE\n");
      fflush(stdout);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(42);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

// Shows a top-level window and runs its message loop; the exit code is the loop's.
int RunWindow(const char* className, const char* title) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = ChildWndProc;
  wc.lpszClassName = className;
  if (!RegisterClassA(&wc)) return 3;
  HWND hwnd = CreateWindowExA(0, className, title, WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 4;
  printf("ready\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return static_cast<int>(msg.wParam);
}

// Creates the named mutex, reports whether it was first, then holds it until its
// standard input ends.
int HoldMutex(const char* name) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
  DWORD error = GetLastError();
  if (mutex == nullptr) return 5;
  printf("%s\n", error == ERROR_ALREADY_EXISTS ? "exists" : "first");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  CloseHandle(mutex);
  return 0;
}

// Looks for a window of the class and prints "found <title>" or "none".
int Find(const char* className) {
  HWND hwnd = FindWindowA(className, nullptr);
  if (hwnd == nullptr) {
    printf("none\n");
  } else {
    char title[256];
    GetWindowTextA(hwnd, title, sizeof(title));
    printf("found %s\n", title);
  }
  return 0;
}

int Load(const char* name, const char* symbol) {
  HMODULE module = LoadLibraryA(name);
  if (module == nullptr) {
    printf("nolib\n");
    return 0;
  }
  FARPROC proc = GetProcAddress(module, symbol);
  if (proc == nullptr) {
    printf("nosym\n");
    return 0;
  }
  printf("%d\n", reinterpret_cast<int (*)(void)>(reinterpret_cast<void*>(proc))());
  return 0;
}

// Prints the program's own file name as GetModuleFileNameA reports it.
int ModuleFileName() {
  char path[4096];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (length == 0 || length >= sizeof(path)) {
    printf("none\n");
    return 0;
  }
  printf("%s\n", path);
  return 0;
}

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Prints "env NAME=value" for each entry of the environment whose name is `name` in
// any letter case, in the environment's order, then "env-end".
int DumpEnvironment(const char* name) {
  size_t length = strlen(name);
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncasecmp(*e, name, length) == 0 && (*e)[length] == '=') printf("env %s\n", *e);
  }
  printf("env-end\n");
  fflush(stdout);
  return 0;
}

// Starts a command line and waits for it; false when it cannot be started.
bool RunAndWait(std::string line) {
  STARTUPINFOA si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi;
  fflush(stdout);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string Get(const char* name) {
  char buffer[4096];
  DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return (n == 0 || n >= sizeof(buffer)) ? "(none)" : buffer;
}

const char* Raw(const char* name) {
  const char* value = getenv(name);
  return value ? value : "(none)";
}

// One search path in three spellings: what each call of the layer sees of it.
int EnvironmentCase() {
  printf("get %s|%s|%s\n", Get("PATH").c_str(), Get("path").c_str(), Get("Path").c_str());
  HMODULE module = LoadLibraryA("W32PATHONLY.DLL");
  printf("load %s\n", module ? "found" : "missing");
  // Only along the search path (not beside this program): w32_searched.
  printf("spawn %s\n", RunAndWait("w32_searched env-dump path") ? "found" : "missing");
  SetEnvironmentVariableA("pAtH", "/set/by/child");
  printf("after-set %s|%s|%s\n", Raw("PATH"), Raw("path"), Raw("Path"));
  RunAndWait("w32_child env-dump path");
  return 0;
}

// Starts a child that waits for the file and reports its exit code, while this process
// notes each SIGINT it is sent (as a terminal's Ctrl-C reaches a whole process group).
volatile sig_atomic_t interrupts = 0;
void OnInterrupt(int) {
  interrupts = interrupts + 1;
  const char line[] = "sigint\n";
  ssize_t n = write(1, line, sizeof(line) - 1);
  (void)n;
}

int ProcessGroup(const char* flag) {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  std::string line = "w32_child wait-file \"" + std::string(flag) + "\" 7";
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  pid_t child = static_cast<pid_t>(pi.dwProcessId);
  printf("started %ld %ld\n", static_cast<long>(getpgid(child)), static_cast<long>(getpgrp()));
  fflush(stdout);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  printf("code %lu\n", static_cast<unsigned long>(code));
  fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

// Sets a thread timer and prints how many milliseconds its first tick took.
int FirstTick(const char* ms) {
  uint64_t start = NowMs();
  if (SetTimer(nullptr, 0, static_cast<UINT>(atoi(ms)), nullptr) == 0) return 3;
  MSG msg;
  if (GetMessageA(&msg, nullptr, 0, 0) <= 0 || msg.message != WM_TIMER) return 4;
  printf("%llu\n", static_cast<unsigned long long>(NowMs() - start));
  return 0;
}

// Shows a window, destroys it when a line comes on standard input, and runs on until
// its input ends.
int DestroyAndRunOn(const char* className, const char* title) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = className;
  if (!RegisterClassA(&wc)) return 3;
  HWND hwnd = CreateWindowExA(0, className, title, WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 4;
  printf("ready\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  printf("%s\n", DestroyWindow(hwnd) ? "destroyed" : "not destroyed");
  fflush(stdout);
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// Shows a window and changes its title over and over until its standard input ends.
int Retitle(const char* className) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = className;
  if (!RegisterClassA(&wc)) return 3;
  HWND hwnd = CreateWindowExA(0, className, "title 0", WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 4;
  printf("ready\n");
  fflush(stdout);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  for (unsigned long i = 1;; ++i) {
    std::string title = "title " + std::to_string(i) + std::string(i % 7 * 10, '.');
    SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title.c_str()));
    char c;
    if (read(0, &c, 1) == 0) break;  // end of input (a byte, or nothing yet, goes on)
  }
  DestroyWindow(hwnd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "argv") return PrintArgv(argc, argv);
  if (mode == "echo") return Echo();
  if (mode == "fds") return ListDescriptors();
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "wait-file" && argc > 3) return WaitForFile(argv[2], atoi(argv[3]));
  if (mode == "window" && argc > 3) return RunWindow(argv[2], argv[3]);
  if (mode == "mutex" && argc > 2) return HoldMutex(argv[2]);
  if (mode == "find" && argc > 2) return Find(argv[2]);
  if (mode == "load" && argc > 3) return Load(argv[2], argv[3]);
  if (mode == "module-file-name") return ModuleFileName();
  if (mode == "env-dump" && argc > 2) return DumpEnvironment(argv[2]);
  if (mode == "envcase") return EnvironmentCase();
  if (mode == "group" && argc > 2) return ProcessGroup(argv[2]);
  if (mode == "first-tick" && argc > 2) return FirstTick(argv[2]);
  if (mode == "window-destroy" && argc > 3) return DestroyAndRunOn(argv[2], argv[3]);
  if (mode == "retitle" && argc > 2) return Retitle(argv[2]);
  if (mode == "codepages") {
    printf("%u %u %d\n", GetACP(), GetOEMCP(), IsDBCSLeadByte(0x81));
    return 0;
  }
  return 2;
}

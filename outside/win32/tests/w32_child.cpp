// w32_child: the child process of the Win32 layer's tests. The first argument picks
// what it does; results go to standard output (or to the file named by
// $W32_CHILD_OUT where the command line itself is under test).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "win32.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "argv") return PrintArgv(argc, argv);
  if (mode == "fds") return ListDescriptors();
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "wait-file" && argc > 3) return WaitForFile(argv[2], atoi(argv[3]));
  if (mode == "window" && argc > 3) return RunWindow(argv[2], argv[3]);
  if (mode == "mutex" && argc > 2) return HoldMutex(argv[2]);
  if (mode == "find" && argc > 2) return Find(argv[2]);
  if (mode == "load" && argc > 3) return Load(argv[2], argv[3]);
  if (mode == "codepages") {
    printf("%u %u %d\n", GetACP(), GetOEMCP(), IsDBCSLeadByte(0x81));
    return 0;
  }
  return 2;
}

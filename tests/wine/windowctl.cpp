// windowctl: what an operator's tool does with a program's window, for the runs under
// Wine.
//
//   windowctl.exe wait CLASS SECONDS    waits until a top-level window of CLASS exists
//   windowctl.exe close CLASS SECONDS   waits for it, then posts WM_CLOSE to it
//
// Both print "window of process PID: TITLE" for the window found. Exit code 0 when the
// window was found (and, for close, the message posted), 1 when none came within
// SECONDS or the post failed, 2 for bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  char* end = nullptr;
  unsigned long seconds = argc == 4 ? std::strtoul(argv[3], &end, 10) : 0;
  bool close = argc == 4 && std::strcmp(argv[1], "close") == 0;
  if (argc != 4 || (!close && std::strcmp(argv[1], "wait") != 0) || end == argv[3] || *end != '\0' ||
      seconds == 0 || seconds > 86400) {
    std::fprintf(stderr, "usage: windowctl wait|close CLASS SECONDS (1 to 86400)\n");
    return 2;
  }
  const char* className = argv[2];
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ULL;
  HWND window = nullptr;
  while ((window = FindWindowA(className, nullptr)) == nullptr) {
    if (GetTickCount64() >= deadline) {
      std::fprintf(stderr, "windowctl: no window of class %s within %lu s\n", className, seconds);
      return 1;
    }
    Sleep(50);
  }
  char title[256] = {};
  GetWindowTextA(window, title, sizeof(title));
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  std::printf("window of process %lu: %s\n", process, title);
  std::fflush(stdout);
  if (close && !PostMessageA(window, WM_CLOSE, 0, 0)) {
    std::fprintf(stderr, "windowctl: WM_CLOSE could not be posted (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}

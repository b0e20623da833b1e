// w32_usage: a program whose main() comes from win32_main and that registers its usage,
// as a program's *_linux.cpp does; its WinMain says that it ran and with what.
#include <stdio.h>

#include "win32.h"
#include "win32_linux.h"

namespace {

const bool registered =
    (W32_RegisterUsage("w32usage", "usage: w32usage [--help | --version]\n\nRuns as a test tells it.\n"), true);

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  printf("winmain [%s]\n", commandLine);
  return registered ? 5 : 6;
}

// msgbox_probe: shows one message box per pair of arguments, one after the other, and
// tells what each returned, to prove that a run under Wine answers message boxes.
//
//   msgbox_probe.exe CAPTION TEXT [CAPTION TEXT ...]
//
// Prints "box N returned R" for each; exit code 0 when every box returned IDOK, 1 when
// one did not, 2 for bad arguments.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: msgbox_probe CAPTION TEXT [CAPTION TEXT ...]\n");
    return 2;
  }
  int notOk = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    int result = MessageBoxA(nullptr, argv[i + 1], argv[i], MB_OK | MB_ICONEXCLAMATION);
    std::printf("box %d returned %d\n", (i + 1) / 2, result);
    std::fflush(stdout);
    if (result != IDOK) ++notOk;
  }
  return notOk == 0 ? 0 : 1;
}

// Test helper: opens a record file for writing, says "ready" on stdout, and holds the
// file until its stdin is closed. Exit code 0, or 1 if the file did not open.
#include <unistd.h>

#include <cstdio>

#include "recfile.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  RECFILE h = 0;
  const uint16_t st = RecFileOpen(&h, argv[1], "DLC");
  if (st != RECFILE_OK) {
    std::printf("failed %u\n", st);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  RecFileClose(h);
  return 0;
}

// fuzz_file_linux.cpp: the fuzzer's temporary file on Linux (fuzz_file.h).
#include "fuzz_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

const std::string& TempPath() {
  static const std::string path = [] {
    // A memory file system where there is one: the input is rewritten for every run.
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/recfile-fuzz-XXXXXX",
                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    static std::string made(tmpl);
    std::atexit([] { unlink(made.c_str()); });
    return made;
  }();
  return path;
}

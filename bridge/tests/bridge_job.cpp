// A job program as the distribution agent runs it: it loads TELVAROLOG32 from the
// path given first, makes the calls its arguments ask for, and unloads it again.
// What it saw is printed on standard output, a line per fact:
//   path=<value of PATH after the load, or "(unset)">
//   log=<result of TELVAROLOG_CreateLogEntry>   for "log <kind> <text>"
//   rc=<result of TELVAROLOG_SetReturnCode>     for "rc <code>"
// With "keep" the job ends with the library still loaded, as most job programs do.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using CreateLogEntry = int (*)(unsigned char, const char*);
using SetReturnCode = int (*)(unsigned short);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bridge_job <TELVAROLOG32.DLL> [log <kind> <text>] [rc <code>]...\n");
    return 2;
  }
  void* bridge = dlopen(argv[1], RTLD_NOW);
  if (!bridge) {
    std::fprintf(stderr, "bridge_job: %s\n", dlerror());
    return 3;
  }
  auto createLogEntry = reinterpret_cast<CreateLogEntry>(dlsym(bridge, "TELVAROLOG_CreateLogEntry"));
  auto setReturnCode = reinterpret_cast<SetReturnCode>(dlsym(bridge, "TELVAROLOG_SetReturnCode"));
  if (!createLogEntry || !setReturnCode) {
    std::fprintf(stderr, "bridge_job: exports missing\n");
    return 4;
  }
  const char* path = std::getenv("PATH");
  std::printf("path=%s\n", path ? path : "(unset)");
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "log") == 0 && i + 2 < argc) {
      int kind = std::atoi(argv[i + 1]);
      std::printf("log=%d\n", createLogEntry(static_cast<unsigned char>(kind), argv[i + 2]));
      i += 2;
    } else if (std::strcmp(argv[i], "rc") == 0 && i + 1 < argc) {
      int code = std::atoi(argv[i + 1]);
      std::printf("rc=%d\n", setReturnCode(static_cast<unsigned short>(code)));
      i += 1;
    } else {
      std::fprintf(stderr, "bridge_job: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  std::fflush(stdout);
  if (!keep) dlclose(bridge);
  return 0;
}

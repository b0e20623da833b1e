// dll_job: a job program that loads JBDIST32.DLL and JBQ32.DLL by their bare file names,
// as TELVAROLOG32 does, writes one log entry and sets its return code.
// Usage: dll_job <kind> <text> <code> [<hold ms>]. Prints the two statuses, one a line
// (with <hold ms>, it then waits that long before it unloads the libraries, holding
// whatever they hold):
//   log=<DL_AddExecuteLog result>
//   rc=<JBQSetExecuteReturnCode result>
//   reexported=<1 when JBDIST32 also exports the queue library's functions>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  void* dist = dlopen("JBDIST32.DLL", RTLD_NOW | RTLD_LOCAL);
  void* queue = dlopen("JBQ32.DLL", RTLD_NOW | RTLD_LOCAL);
  if (dist == nullptr || queue == nullptr) {
    std::fprintf(stderr, "dll_job: %s\n", dlerror());
    return 3;
  }
  auto addLog = reinterpret_cast<int (*)(unsigned, const char*)>(dlsym(dist, "DL_AddExecuteLog"));
  auto setCode =
      reinterpret_cast<unsigned short (*)(unsigned)>(dlsym(queue, "JBQSetExecuteReturnCode"));
  if (addLog == nullptr || setCode == nullptr) return 4;
  int log = addLog(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)), argv[2]);
  unsigned rc = setCode(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  std::printf("log=%d\nrc=%u\nreexported=%d\n", log, rc,
              dlsym(dist, "JBQOpenQueueEx") != nullptr ? 1 : 0);
  std::fflush(stdout);
  if (argc == 5) ::usleep(static_cast<useconds_t>(std::strtoul(argv[4], nullptr, 10) * 1000));
  dlclose(queue);
  dlclose(dist);
  return 0;
}

// log_load: a job program under load. It loads JBDIST32.DLL and JBQ32.DLL by their bare
// file names, as TELVAROLOG32 does, and starts <threads> threads that each write
// <entries> execution log entries "p<process>-t<thread>-<n>" to the job named by the
// environment, setting the return code to n after each entry.
// Usage: log_load <process> <threads> <entries>. Prints "failed=<count>": the calls that
// did not return 0.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int process = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  const int entries = std::atoi(argv[3]);
  void* dist = dlopen("JBDIST32.DLL", RTLD_NOW | RTLD_LOCAL);
  void* queue = dlopen("JBQ32.DLL", RTLD_NOW | RTLD_LOCAL);
  if (dist == nullptr || queue == nullptr) {
    std::fprintf(stderr, "log_load: %s\n", dlerror());
    return 3;
  }
  auto addLog = reinterpret_cast<int (*)(unsigned, const char*)>(dlsym(dist, "DL_AddExecuteLog"));
  auto setCode =
      reinterpret_cast<unsigned short (*)(unsigned)>(dlsym(queue, "JBQSetExecuteReturnCode"));
  if (addLog == nullptr || setCode == nullptr) return 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int n = 0; n < entries; ++n) {
        const std::string text =
            "p" + std::to_string(process) + "-t" + std::to_string(t) + "-" + std::to_string(n);
        if (addLog(1, text.c_str()) != 0) ++failed;
        if (setCode(static_cast<unsigned>(n)) != 0) ++failed;
      }
    });
  for (std::thread& w : workers) w.join();
  std::printf("failed=%d\n", failed.load());
  dlclose(queue);
  dlclose(dist);
  return 0;
}

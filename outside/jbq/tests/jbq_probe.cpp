// jbq_probe: one queue operation in a process of its own, so that a test can run it
// under another user or with a file size limit. Prints "status=<n>" (the operation's
// status) and exits 0 once the operation was tried.
// Usage: jbq_probe [--fsize BYTES] <JBDB.DST> open|add|log-big|read|maps
//   open     open the queue and close it
//   add      add a job for server "S"
//   log-big  append a 256 KiB entry to the log of job 1
//   read     open the queue for reading only and list its jobs: also prints
//            "jobs=<id>,<id>,... " before the status
//   maps     open the queue, and print "libpq=1 " before the status when libpq is
//            mapped into the process then, else "libpq=0 "
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jbq.h"

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--fsize") == 0) {
    // A write past the limit must fail, not kill the process.
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
    const struct rlimit r = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
    first = 3;
  }
  if (argc - first != 2) return 2;
  const char* path = argv[first];
  const std::string op = argv[first + 1];
  JBQHANDLE handle = 0;
  uint16_t status = JBQOpenQueueEx(path, &handle, op == "read" ? JBQ_OPEN_MODE_READ : JBQ_OPEN_MODE);
  std::string jobs;
  if (status == JBQ_OK && op == "read") {
    status = JBQListJobs(
        handle, nullptr,
        [](const JBQJobInfo* job, void* c) {
          auto* list = static_cast<std::string*>(c);
          *list += (list->empty() ? "" : ",") + std::to_string(job->id);
          return 0;
        },
        &jobs);
    std::printf("jobs=%s ", jobs.c_str());
  } else if (status == JBQ_OK && op == "add") {
    uint32_t id = 0;
    status = JBQAddJob(handle, "S", "cmd", &id);
  } else if (status == JBQ_OK && op == "log-big") {
    const std::string text(256 * 1024, 'x');
    status = JBQAddLogEntry(handle, 1, 1, text.c_str());
  } else if (op == "maps") {
    bool mapped = false;
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, maps) != nullptr)
        if (std::strstr(line, "/libpq.so") != nullptr) mapped = true;
      std::fclose(maps);
    }
    std::printf("libpq=%d ", mapped ? 1 : 0);
  } else if (op != "open" && op != "add" && op != "log-big" && op != "read") {
    return 2;
  }
  JBQCloseQueue(handle);
  std::printf("status=%u\n", status);
  return 0;
}

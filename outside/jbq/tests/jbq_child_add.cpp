// jbq_child_add: a second process that adds jobs to a queue while a test holds it open.
// Usage: jbq_child_add <JBDB.DST> <server> <count>; prints one job id a line.
#include <cstdio>
#include <cstdlib>

#include "jbq.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  JBQHANDLE handle = 0;
  if (JBQOpenQueueEx(argv[1], &handle, 1) != JBQ_OK) return 3;
  int count = std::atoi(argv[3]);
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    uint32_t id = 0;
    if (JBQAddJob(handle, argv[2], "child job", &id) != JBQ_OK)
      rc = 4;
    else
      std::printf("%u\n", id);
  }
  JBQCloseQueue(handle);
  return rc;
}

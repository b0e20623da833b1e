// jbq_child_writer: another program that keeps a queue open for writing while a test
// reads it, and writes when told. Usage: jbq_child_writer <JBDB.DST>
// Prints "open" once the queue is open, then reads commands from standard input, one a
// line:
//   add    adds a job for server "W" (committed at once) and prints its id
//   crash  ends the process at once, without closing the database (its write-ahead log
//          and index stay behind as after a crash)
// At the end of standard input it closes the queue (the last connection then folds the
// log back into the database file and removes it) and exits 0. Exit 3 when the queue
// does not open, 4 when a job cannot be added.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "jbq.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  JBQHANDLE handle = 0;
  if (JBQOpenQueueEx(argv[1], &handle, JBQ_OPEN_MODE) != JBQ_OK) return 3;
  std::printf("open\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strcmp(line, "add\n") == 0) {
      uint32_t id = 0;
      if (JBQAddJob(handle, "W", "writer job", &id) != JBQ_OK) return 4;
      std::printf("%u\n", id);
      std::fflush(stdout);
    } else if (std::strcmp(line, "crash\n") == 0) {
      _exit(0);
    }
  }
  JBQCloseQueue(handle);
  return 0;
}

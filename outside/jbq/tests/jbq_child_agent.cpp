// jbq_child_agent: an agent in miniature for the tests of agents on other machines. It
// claims the oldest pending job of a server, prints its id, and then waits as for a job
// program that never ends, renewing its heartbeat every <heartbeat ms> (0: never), until
// it is killed. Its machine id is the environment's (JBQ_TEST_MACHINE_ID).
// Usage: jbq_child_agent <JBDB.DST> <server> <heartbeat ms>; exit 3 when a call failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "jbq.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const long heartbeatMs = std::strtol(argv[3], nullptr, 10);
  JBQAgentIdentity self;
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) return 3;
  JBQHANDLE handle = 0;
  if (JBQOpenQueueEx(argv[1], &handle, JBQ_OPEN_MODE) != JBQ_OK) return 3;
  uint32_t id = 0;
  const uint16_t status = JBQClaimNextJob(handle, argv[2], &self, &id);
  if (status != JBQ_OK) {
    std::fprintf(stderr, "jbq_child_agent: %s\n", JBQStatusText(status));
    return 3;
  }
  std::printf("%u\n", id);
  std::fflush(stdout);
  for (;;) {
    ::usleep(static_cast<useconds_t>((heartbeatMs > 0 ? heartbeatMs : 1000) * 1000));
    // A failed heartbeat (a cut connection) is tried again at the next beat.
    if (heartbeatMs > 0) JBQHeartbeat(handle, &self);
  }
}

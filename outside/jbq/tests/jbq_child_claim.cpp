// jbq_child_claim: an agent in miniature for the claim tests. It claims the pending jobs
// of a server one by one and completes each, as a server agent does, and prints the id
// of every job it claimed, one a line.
// Usage: jbq_child_claim <JBDB.DST> <server>; exit 0 when the server has no pending job
// left, 3 when a call failed.
#include <cstdio>

#include "jbq.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  JBQAgentIdentity self;
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) return 3;
  JBQHANDLE handle = 0;
  if (JBQOpenQueueEx(argv[1], &handle, 1) != JBQ_OK) return 3;
  int rc = 0;
  for (;;) {
    uint32_t id = 0;
    const uint16_t status = JBQClaimNextJob(handle, argv[2], &self, &id);
    if (status == JBQ_E_NOJOB) break;
    if (status != JBQ_OK || JBQCompleteJob(handle, id, &self, 0) != JBQ_OK) {
      std::fprintf(stderr, "jbq_child_claim: %s\n", JBQStatusText(status));
      rc = 3;
      break;
    }
    std::printf("%u\n", id);
  }
  JBQCloseQueue(handle);
  return rc;
}

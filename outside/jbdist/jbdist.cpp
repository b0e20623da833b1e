// jbdist.cpp: DL_AddExecuteLog, written through the queue library (which keeps one
// connection for the process and waits out a locked database), with a failure reported
// on the job program's standard error: the bridge drops the result, so that is the only
// place where a lost entry can be seen.
#include "jbdist.h"

#include <cstdio>
#include <cstdlib>

#include "jbq.h"

int32_t DIST_STDCALL DL_AddExecuteLog(uint32_t kind, const char* text) {
  const uint16_t status = JBQAddExecuteLog(kind, text);
  if (status != JBQ_OK) {
    const char* job = std::getenv(JBQ_ENV_JOB_ID);
    std::fprintf(stderr, "JBDIST32: execution log entry of job %s not stored: %s\n",
                 job != nullptr && *job != '\0' ? job : "(none)", JBQStatusText(status));
  }
  return static_cast<int32_t>(status);
}

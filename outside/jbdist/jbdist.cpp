// jbdist.cpp: DL_AddExecuteLog, written through the queue library.
#include "jbdist.h"

#include "jbq.h"

int32_t DL_AddExecuteLog(uint32_t kind, const char* text) {
  return static_cast<int32_t>(JBQAddExecuteLog(kind, text));
}

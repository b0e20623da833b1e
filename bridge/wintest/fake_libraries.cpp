// fake_libraries.cpp: stand-ins for JBDIST32.DLL and JBQ32.DLL for the bridge's Windows
// check, built from the libraries' own headers and .def files, so that they have the
// real libraries' calling conventions and export names. Each call appends one line to
// the file named by BRIDGE_CHECK_RECORD: "log <kind> <text>" or "code <code>".
// Built twice: with FAKE_JBDIST as JBDIST32.DLL, without it as JBQ32.DLL.
#include <cstdio>

#include "win32.h"

#if defined(FAKE_JBDIST)
#define JBDIST_BUILDING_DLL
#include "jbdist.h"
#else
#define JBQ_BUILDING_DLL
#include "jbq.h"
#endif

namespace {

void Record(const char* format, unsigned value, const char* text) {
  // The process's environment as the platform keeps it (the C runtime's copy is the
  // one of the program's start, before the check set the variable).
  char path[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("BRIDGE_CHECK_RECORD", path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, format, value, text);
  std::fclose(file);
}

}  // namespace

#if defined(FAKE_JBDIST)
int32_t DIST_STDCALL DL_AddExecuteLog(uint32_t kind, const char* text) {
  Record("log %u %s\n", kind, text);
  return 7;
}
#else
uint16_t DIST_STDCALL JBQSetExecuteReturnCode(uint32_t code) {
  Record("code %u%s\n", code, "");
  return 9;
}
#endif

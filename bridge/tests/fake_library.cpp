// Stand-ins for JBDIST32.DLL and JBQ32.DLL that only record what happens to them, so
// that the bridge's loading, forwarding and release order can be observed. Each line
// goes to the file named by BRIDGE_TRACE. FAKE_NAME is the library's name; with
// FAKE_ENTRY the library has its entry point, without it the library loads but lacks
// it.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "win32_export.h"

namespace {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Trace(const char* format, ...) {
  const char* file = std::getenv("BRIDGE_TRACE");
  if (!file) return;
  FILE* out = std::fopen(file, "a");
  if (!out) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fputc('\n', out);
  std::fclose(out);
}

__attribute__((constructor)) void Loaded() { Trace("load %s", FAKE_NAME); }
__attribute__((destructor)) void Unloaded() { Trace("unload %s", FAKE_NAME); }

}  // namespace

#ifdef FAKE_ENTRY
#ifdef FAKE_JBDIST
extern "C" DIST_EXPORT int32_t DL_AddExecuteLog(uint32_t kind, const char* text) {
  Trace("log %u %s", kind, text);
  return 0;
}
#else
extern "C" DIST_EXPORT uint16_t JBQSetExecuteReturnCode(uint32_t code) {
  Trace("rc %u", code);
  return 0;
}
#endif
#else
// Loads, but under another name than the one the bridge asks for.
extern "C" DIST_EXPORT int32_t SomethingElse(void) { return 0; }
#endif

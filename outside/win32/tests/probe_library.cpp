// A loadable library for LoadLibraryA's tests: each copy answers with its own value,
// so a test sees which directory the search took it from.
#include "win32_export.h"

extern "C" {
DIST_EXPORT int Probe(void) { return PROBE_VALUE; }
DIST_EXPORT int ProbeArg(int x) { return x * 10 + PROBE_VALUE; }
}

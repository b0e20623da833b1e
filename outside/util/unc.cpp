// unc.cpp: PathNeedsUNC. Linux mounts network shares into the one file tree, so a
// path never has to be turned into a \\server\share form.
#include "util.h"

extern "C" uint32_t PathNeedsUNC(const char*) { return 0; }

// win32_export.h: the two facts of the platform seam that product code needs on every
// platform and that the platform header does not give: how a loadable library marks
// its exports, and which character separates the entries of a search path.
//
// It stays ours on Windows too (it is not a platform header), so the bridge and the
// loadable libraries include it instead of writing either fact themselves.
#pragma once

// An exported function of a loadable library (TELVAROLOG32, JBQ32, JBDIST32). Loadable
// libraries are built with hidden visibility, so only what carries this is exported.
#if defined(_WIN32)
#define DIST_EXPORT __declspec(dllexport)
#else
#define DIST_EXPORT __attribute__((visibility("default")))
#endif

// The separator of the entries of a search path ("path"): ';' on Windows, ':' on Linux,
// where ';' is an ordinary character of a directory name (and a directory whose name
// holds ':' cannot be put on a search path at all).
#if defined(_WIN32)
#define W32_PATH_LIST_SEPARATOR ';'
#define W32_PATH_LIST_SEPARATOR_STRING ";"
#else
#define W32_PATH_LIST_SEPARATOR ':'
#define W32_PATH_LIST_SEPARATOR_STRING ":"
#endif

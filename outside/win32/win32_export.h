// win32_export.h: the facts of the platform seam that product code needs on every
// platform and that the platform header does not give: how a loadable library marks
// its exports and with which calling convention, and which character separates the
// entries of a search path.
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

// The calling convention of an export that a caller reaches through a WINAPI function
// pointer (the bridge's entry points DL_AddExecuteLog and JBQSetExecuteReturnCode):
// __stdcall on 32-bit Windows, where a mismatch with the caller's convention wrecks the
// stack at the first call, and nothing on Linux, which has one convention. Such an
// export is put in the library's .def file under the exact name its callers look up.
#if defined(_WIN32)
#define DIST_STDCALL __stdcall
#else
#define DIST_STDCALL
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

// win32.h: the subset of the Win32 API that the launcher, the bridge and the outside
// libraries call, with the platform's names, signatures and values.
//
// Built for Windows, this header is the platform's own: it includes <windows.h> (with
// NOMINMAX, so that std::min and std::max stay usable, and WIN32_LEAN_AND_MEAN) and the
// two headers that the lean form leaves out and the code needs (<shellapi.h> for the
// notification area, <mbstring.h> for _mbsicmp). Nothing of ours is declared then.
//
// On Linux the declarations of win32_subset.h and the files beside this header (win32_*.cpp)
// implement the subset on POSIX, so nothing here may differ from the platform in name,
// type width, signedness, calling convention or value; outside/win32/check compares
// them with the platform's headers in the Windows build. What only the Linux
// implementation needs (operator hooks for tests, resource registration) is declared
// separately, in win32_linux.h.
//
// Where the Linux implementation behaves differently from the platform, the difference
// is noted at the function; win32_linux.h's top comment lists them all.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <mbstring.h>

#else  // the subset's own declarations

#include <stddef.h>
#include <stdint.h>

#include "win32_subset.h"

#endif  // _WIN32

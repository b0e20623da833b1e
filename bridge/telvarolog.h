// TELVAROLOG32: the library that programs run as distribution jobs load to write
// entries into their job's execution log and to set their job's return code.
//
// It does neither itself. When it is attached to a process it puts the product's
// agent directory (environment variable "agentsdir") on the process's search path
// "path", loads the distribution library JBDIST32.DLL and the queue library JBQ32.DLL
// by bare file name, and looks up their entry points "DL_AddExecuteLog" and
// "_JBQSetExecuteReturnCode@4" once. The two exports forward to them; each returns 1
// when its call was forwarded and 0 when its entry point is missing (then nothing is
// called). What the forwarded call itself returns does not reach the job.
//
// The search path on Linux:
//  - Entries of "path" are separated by the platform's list separator,
//    W32_PATH_LIST_SEPARATOR (win32_export.h): ':' on Linux, where ';' would be part of
//    a directory name.
//  - "path" never gets an empty entry: on Linux an empty entry means the current
//    directory, which would let a file planted there be loaded. With "path" absent or
//    empty it becomes the agent directory alone.
//  - The agent directory counts as present when it is one of the entries (byte for
//    byte, letter case significant, a trailing '/' ignored). A directory that only
//    occurs inside a longer entry ("/opt/agents" in "/opt/agents-old") is not on the
//    search path, so it is appended.
//  - Nothing cut is ever put on the search path: an "agentsdir" that does not fit its
//    255-character room loads nothing (both exports return 0), and a "path" that does
//    not fit its 1023-character room, or whose extension would not, is left unchanged
//    (the loads then go ahead on the search path as it is).
//  - The libraries are found by the Win32 layer's library search: the job program's
//    own directory first, then each entry of "path".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Write an entry of the given kind with the given text into the job's execution log.
int32_t TELVAROLOG_CreateLogEntry(uint8_t kind, const char* text);

// Set the job's return code.
int32_t TELVAROLOG_SetReturnCode(uint16_t code);

#ifdef __cplusplus
}
#endif

// jbdist.h: the distribution library JBDIST32 — the execution log entry that a job
// program writes, through TELVAROLOG32, for the job it runs for.
//
// Decisions
// - The job is the one named by the environment that the agent sets for every job
//   program: TELVARO_JOB_ID (decimal id) and TELVARO_JOB_DB (full path of JBDB.DST);
//   see jbq.h. The entry goes into that job's execution log in JBDB.DST.
// - Kinds are not interpreted: every 32-bit value is stored as given (the bridge passes
//   an 8-bit kind). The text is stored byte for byte, without any conversion.
// - The result is the queue library's status (0 = written):
//     6 (JBQ_E_NOENV)  the environment names no job (a variable missing or malformed)
//     2 (JBQ_E_NOFILE) the database named there does not exist
//     3 (JBQ_E_NOTDB)  the file is not a distribution database
//     4 (JBQ_E_NOJOB)  the database holds no job with that id
//     5 (JBQ_E_ARG)    the text is null
//     65535            SQLite failed (for example the database stayed locked)
//   The bridge ignores it; a job program that calls this library directly may not.
#pragma once

#include <stdint.h>

#include "win32_export.h"

#if defined(JBDIST_BUILDING_DLL)
#define JBDIST_API DIST_EXPORT
#else
#define JBDIST_API
#endif

extern "C" {

// Appends kind and text to the execution log of the calling process's job.
// The bridge calls it through a WINAPI pointer: __stdcall on Windows (DIST_STDCALL),
// exported there undecorated, as "DL_AddExecuteLog" (JBDIST32.def).
JBDIST_API int32_t DIST_STDCALL DL_AddExecuteLog(uint32_t kind, const char* text);

}  // extern "C"

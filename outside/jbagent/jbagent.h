// jbagent.h: the server agent JBAGENT32.EXE — the program the launcher starts once per
// site to run the pending jobs of that site's server. This header documents the
// program and declares its parts, which the program's main (jbagent_main.cpp) and the
// tests call.
//
// Command line
//   JBAGENT32.EXE /SERVERAGENT /SERVERNAME:"name" /TERMINATE
// The arguments arrive as the platform's splitting of the launcher's command line left
// them: the server name is the text of its argument after "/SERVERNAME:", quotes
// already removed. The three switches must each be there exactly once, in any order;
// their names are compared without regard to ASCII case, as switches are on the
// original platform. /TERMINATE says that the agent ends after one pass over its
// server's jobs, the only way this agent works (it is required, so that a launcher
// asking for anything else is told so). The server name must be one the queue takes
// (1..255 characters, no control character, no '"'). Anything else — a missing, repeated
// or unknown switch, an argument that is no switch, a bad name — is one line on standard
// error and exit code 2, and nothing is read or written.
//
// Settings
// The agent finds its settings through the configuration library exactly as the
// launcher does: one store with the launcher's sources in the launcher's order — kind 1
// the process environment; kind 2 the per-user file, section "Distribution"; kind 4
// the key "Software\Brimvale\TELVARO\4.0\Distribution" of HKEY_LOCAL_MACHINE; kind 3
// the settings file (ConfGetSettingsFile), sections "Distribution" and "Directories".
// From it: the database directory (JBDB.DST is JBQ_FILE_NAME in it), the local data
// directory (ConfGetLocalDir(1)) and the agent directory (ConfGetAuxValue, the
// AgentsDir setting). The launcher puts the values it started with into its own
// environment before it starts agents, so the environment wins and every agent works
// on the launcher's database and local data directory, whatever the files say by now.
//
// What one run does, in this order
//  1. Parse the command line (above).
//  2. Read the settings; open JBDB.DST; check that the local data directory is a
//     directory; make the agent's identity (pid, process start time, boot id, host,
//     random token; see jbq.h). A failure of any of these is one line on standard
//     error and exit code 1, with nothing written.
//  3. Recovery: the running jobs of this server whose agent is gone are marked failed,
//     each with a log entry saying why (JBQFailOrphanedJobs); they are not run again,
//     since they may have run in part. Then the unfinished temporary secondaries of
//     agents that are gone are removed from the local data directory (below).
//  4. Jobs: the server's pending jobs are claimed one at a time, oldest first
//     (JBQClaimNextJob: server names compared without regard to ASCII case, as
//     computer names on the original platform; two agents for one server never run a
//     job twice). Each job's command is run as a command line through the Win32
//     subset's CreateProcessA: the program is searched beside the agent, then on PATH.
//     The job program inherits the agent's environment, standard output and error,
//     plus:
//       agentsdir       the AgentsDir setting; when it is empty or missing, the agent's
//                       own directory, where TELVAROLOG32.DLL, JBDIST32.DLL and
//                       JBQ32.DLL lie
//       TELVARO_JOB_ID  the job's id
//       TELVARO_JOB_DB  the full path of JBDB.DST
//     so that it can load TELVAROLOG32 and write its log and return code. The agent
//     waits for it to end and records the job done (JBQCompleteJob). The return code
//     recorded is the one the job set through TELVAROLOG32 while it ran, if it set one;
//     otherwise its exit code (on Linux 0..255, 128 + n for a program ended by signal
//     n). A job whose program cannot be started is recorded failed, with the reason in
//     its log ("the job program could not be started: ..."), and the agent goes on
//     with the next job.
//  5. Publication (only when at least one job program ran): one secondary cache file
//     "DISTDATA.<pid>-<token>" in the local data directory, holding one CacheItem per
//     job program that ran, in the order they ran.
//  6. Exit code 0 — also when jobs failed. A queue failure in steps 3 or 4 (after
//     which no further job is taken) or a publication that failed is one line on
//     standard error and exit code 1; what ran stays recorded in the queue.
//
// The secondary cache file, published atomically
// It is a record file of type tag "DLC" (RecFileCreateEx): for each job a record of
// kind 0x0101 with the 422-byte CacheItem, followed by a mark of kind 0xFF01 with no
// data, both with zero attributes, as the launcher writes items into its primary. It is
// written under the name ".tmp-DISTDATA-<pid>-<start time>-<token>" (which does not
// match "DISTDATA.*", so no merge reads it half-written; every append is synced by the
// library), closed, then renamed to its final name without replacing anything
// (RENAME_NOREPLACE), and the directory is synced. A merge therefore sees the whole
// file or none of it. A temporary file whose writer is gone (judged from the pid, start
// time and token in its name, as claims are) is removed by the next agent on the same
// machine; one whose name does not parse is left alone.
//
// The CacheItem of a job
//   name        the queue's name (QueueState.queueName, at most 50 characters)
//   jobId       the job's id
//   date, time  the moment the job program ended, in the utility library's convention:
//               DateRec month, day, year byte (years since 1900, from NetGetDateTime,
//               which gives the year byte first), TimeRec hour, minute, second
//   identifier  16 bytes naming the job across queues and servers: the FNV-1a 128-bit
//               digest (stored little-endian) of the queue name, a zero byte, the job's
//               server name as the queue stores it, a zero byte, and the job id as four
//               little-endian bytes. With roaming on (item names not compared), items
//               of different queues or servers never replace each other, while a job's
//               item merged again replaces its earlier copy.
//   every other byte is zero.
#pragma once

#include <cstdint>
#include <string>

// The agent's file name, as the launcher starts it.
inline constexpr const char kAgentProgramName[] = "JBAGENT32.EXE";
// The start of the name of an unfinished secondary: ".tmp-DISTDATA-<pid>-<start>-<token>".
inline constexpr const char kTemporarySecondaryPrefix[] = ".tmp-DISTDATA-";

inline constexpr int kAgentExitRan = 0;
inline constexpr int kAgentExitFailed = 1;
inline constexpr int kAgentExitBadArguments = 2;

// Reads the command line (argv[0] is the program). True with the server name; false
// with a one-line reason.
bool ParseAgentCommandLine(int argc, const char* const* argv, std::string* serverName,
                           std::string* error);

// The identifier of a job's CacheItem (see above).
void MakeItemIdentifier(const char* queueName, const char* serverName, uint32_t jobId,
                        uint8_t identifier[16]);

// One run of the agent, steps 1 to 6; returns the exit code.
int RunServerAgent(int argc, const char* const* argv);

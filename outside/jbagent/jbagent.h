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
// The agent finds its settings through the configuration library as the launcher does:
// one store with the launcher's sources in the launcher's order — kind 1 the process
// environment; kind 2 the per-user file, section "Distribution"; kind 4 the key
// "Software\Brimvale\TELVARO\4.0\Distribution" of HKEY_LOCAL_MACHINE; kind 3 the
// settings file (ConfGetSettingsFile), sections "Distribution" and "Directories". From
// it: the database directory (JBDB.DST is JBQ_FILE_NAME in it), the local data directory
// (ConfGetLocalDir(1)), the agent directory (ConfGetAuxValue, the AgentsDir setting)
// and its own setting [Agents] JobTimeLimit (a whole number of seconds, 0..65535; 0, the
// default, for no limit). The launcher pins every one of these values in its own
// environment and sets CONF_PINNED_VARIABLE (conf.h) for its agents: an agent that finds
// that variable reads the environment alone, so it works on the launcher's database,
// local data directory and time limit whatever the files say by now, and says nothing
// of a settings file that has broken since (the launcher tells of it). An agent started
// by hand reads every source and refuses a broken file.
//
// What one run does, in this order
//  (1) Parse the command line (above).
//  (2) Read the settings; open JBDB.DST; check that the local data directory is a
//     directory; make the agent's identity (pid, process start time, boot id, host,
//     random token; see jbq.h). A failure of any of these is one line on standard
//     error and exit code 1, with nothing written.
//  (3) Recovery: the running jobs of this server whose agent is gone are marked failed,
//     each with a log entry saying why (JBQFailOrphanedJobs); they are not run again,
//     since they may have run in part. Then the temporaries of agents that are gone are
//     published (secondary.h): their items arrive, those of failed jobs included.
//  (4) Jobs: the agent makes its temporary secondary, then takes the server's pending
//     jobs one at a time, oldest first (JBQClaimNextJob: server names compared without
//     regard to ASCII case, as computer names on the original platform; two agents for
//     one server never run a job twice). For each job, in this order:
//     a. Room for its item is reserved in the temporary (RecFileReserve), so that the
//        item's write cannot fail for lack of space once the job has run. When that
//        fails, nothing more is claimed: one line with the real cause ("no space left
//        on device"), and exit code 1 after the publication.
//     b. The job is claimed, and its command is run as a command line through the Win32
//        subset's CreateProcessA: the program is searched beside the agent, then on
//        PATH. Its standard input is /dev/null (a service on the original platform has
//        no console: a job that reads its input gets its end at once instead of
//        waiting on the launcher's terminal or pipe); its standard output and error are
//        one pipe each (CreatePipe, STARTF_USESTDHANDLES), which the agent reads while
//        the program runs, so that nothing of it reaches the agent's own output. It
//        inherits the agent's environment, plus:
//          agentsdir       the AgentsDir setting; when it is empty or missing, the
//                          agent's own directory, where TELVAROLOG32.DLL, JBDIST32.DLL
//                          and JBQ32.DLL lie
//          TELVARO_JOB_ID  the job's id
//          TELVARO_JOB_DB  the full path of JBDB.DST
//        so that it can load TELVAROLOG32 and write its log and return code.
//     c. The agent waits for it to end, reading its two pipes meanwhile into a ring of
//        JBQ_OUTPUT_KEPT (64 KiB) bytes each: the last 64 KiB of each stream are kept,
//        with the count of all bytes written, and a job that writes gigabytes costs no
//        more memory than one that writes a line. The reading ends when the job
//        program has ended: what the pipes still hold is read then for at most one
//        second, and only while more is there at once, so that a background child the
//        job left holding a pipe ("daemon &", "setsid ...") never holds the agent (it
//        gets a broken pipe on its next write). With a JobTimeLimit, a job still
//        running at its limit has its whole process group (the job program leads one
//        of its own) ended: SIGTERM, then SIGKILL to whatever is left 10 s later.
//        On Windows the input is NUL, the group is a job object the program joins
//        before it runs (it starts suspended), and at the limit the job object is
//        terminated at once (exit code 1), since Windows has no request to end that a
//        program without a console would get; the pipes, which cannot be waited on
//        there, are looked at every 2 ms (jbagent_win32.cpp).
//     d. Its item and the item's mark are appended to the temporary and synced.
//     e. Only then is its end recorded, in one transaction with when its program
//        started and ended and what it wrote (JBQCompleteJobRun / JBQFailJobRun: one
//        row per stream that was written to, in the database's job_output table): done (JBQCompleteJob) with the return code the
//        job set through TELVAROLOG32 while it ran, else its exit code (0..255); or
//        failed (JBQFailJob) with one log entry: "ended: time limit of N s reached",
//        "ended by signal N (SIGNAME)" for a program that a signal ended (exit(143) is
//        done with 143; the Win32 subset's W32_GetProcessEndSignal tells them apart).
//        A job whose program cannot be started is recorded failed, with the reason in
//        its log ("the job program could not be started: ..."), gets no item, and the
//        agent goes on with the next job.
//     An agent that dies between d and e leaves its job running with its item on disk:
//     the next agent fails the job (it may have half run) and publishes the item. An
//     item that cannot be written (an I/O error) stops the claiming: its job is
//     recorded failed ("... but its cache item could not be written: <cause>"), the
//     temporary is kept with what it holds for the next agent or the launcher to
//     publish, and the agent exits 1.
//  (5) Publication: the temporary, closed, is renamed to "DISTDATA.<pid>-<token>" when it
//     holds an item (secondary.h), else removed.
//  (6) Exit code 0 — also when jobs failed. A queue failure in steps 3 or 4 (after
//     which no further job is taken), a full disk, a failed write or a publication that
//     failed is one line on standard error and exit code 1; what ran stays recorded in
//     the queue.
//
// The secondary cache file
// It is a record file of type tag "DLC" (RecFileCreateEx): for each job a record of
// kind 0x0101 with the 422-byte CacheItem, followed by a mark of kind 0xFF01 with no
// data, both with zero attributes, as the launcher writes items into its primary. It is
// written under the name ".tmp-DISTDATA-<pid>-<start time>-<token>" (which does not
// match "DISTDATA.*", so no merge reads it while it grows; every append is synced by
// the library), closed, then renamed to its final name without replacing anything, and
// the directory is synced. A merge therefore sees the whole file or none of it.
//
// Test-only crash points and write faults
// For the tests of what a crash leaves, never for production: JBAGENT32_TEST_CRASH_AT=
// <point>:<n> makes the agent kill itself with SIGKILL the n-th time it reaches the
// point: "ran" (a job program has ended, its item not yet written), "item" (its item
// synced, its end not yet recorded), "recorded" (its end recorded, the next job not yet
// claimed), "rename" (the finished temporary closed, not yet renamed).
// JBAGENT32_TEST_WRITE_FAULT_AFTER=<n> makes the write to the temporary (a reservation or
// an append) after n good ones fail as an I/O error would (RecFileTestInjectFault).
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

#include "secondary.h"

// The agent's file name, as the launcher starts it.
inline constexpr const char kAgentProgramName[] = "JBAGENT32.EXE";
// The agent's own setting, [Agents] JobTimeLimit: seconds, 0 (the default) for none.
inline constexpr const char kJobTimeLimitName[] = "JobTimeLimit";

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

// Test-only, for a test that runs the agent as a library call: the hook is called just
// before each claim of a job (after the agent's own start-up work on the queue), so that
// the test can change the queue's state there (hold a lock on it, say). Null removes it.
void SetAgentTestHookBeforeClaim(void (*hook)(void* context), void* context);

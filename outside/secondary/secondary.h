// secondary.h: the secondary cache files "DISTDATA.*" that server agents write beside
// the primary cache: the name of an agent's unfinished secondary (its "temporary"), the
// name it is published under, and the publication of a temporary whose agent is gone.
// The server agent (JBAGENT32.EXE) and the launcher share it.
//
// An agent's temporary
// Each agent writes its items into one record file of type tag "DLC" named
// ".tmp-DISTDATA-<pid>-<start time>-<token>" (its identity, see jbq.h), a name outside
// "DISTDATA.*" so that no merge reads it while it grows. As each job ends, its item
// (kind 0x0101) and the item's mark (0xFF01) are appended and synced before the job's
// end is recorded in the queue. The agent publishes the file when it has run its jobs:
// it renames it to "DISTDATA.<pid>-<token>" (then "-1", "-2", ... when that is taken),
// never replacing a file, and syncs the directory.
//
// A temporary whose agent is gone
// An agent killed (or stopped by a failed write) leaves its temporary behind, with the
// items of the jobs it ran. Such a file is published by whoever comes next: every agent
// at its start, and the launcher before the first merge of each opening of its primary
// (every cycle and the final pass). Its agent is gone when JBQAgentState says so,
// judged from the caller's machine (a temporary names no host: it lies in a local
// directory). What happens to it:
// - It opens for writing (this library's lock): its intact records are published as
//   they are. A torn last record - the append that a crash cut short - belongs to a
//   job whose end was never recorded (the end is recorded only after the item and its
//   mark are on disk), so it is dropped, and told. An item left without its mark gets
//   it (the merge does not need it; the agents' files always have one).
// - It holds no intact item (the agent died before its first item, or while creating
//   the file): it is removed, and nothing else ever is.
// - It is held by another program (another publisher at work, or its agent is not gone
//   after all): left alone. It has gone meanwhile (another publisher renamed it):
//   nothing to do.
// - It does not open for another reason (an I/O error, no permission, a damaged
//   header on a file that is longer than a header alone): left in place, told, and
//   tried again by the next publisher.
// Names that do not parse as an agent's temporary are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jbq.h"

// The start of the name of an agent's temporary.
inline constexpr const char kTemporarySecondaryPrefix[] = ".tmp-DISTDATA-";

// ".tmp-DISTDATA-<pid>-<start time>-<token>" of the writer.
std::string TemporarySecondaryName(const JBQAgentIdentity& writer);

// Reads the pid, the start time and the token of a temporary's name into *writer (the
// other fields stay as they are); false for a name that is no agent's temporary.
bool ParseTemporarySecondaryName(const char* name, JBQAgentIdentity* writer);

// Renames a finished file to the writer's published name in localDataDir, never
// replacing a file; the new name is on disk (file and directory synced) when this
// returns true, with *published its path. False with the platform's error
// (GetLastError) when the rename failed.
bool PublishSecondaryFile(const std::string& path, const std::string& localDataDir,
                          const JBQAgentIdentity& writer, std::string* published);

// What the publication did with one temporary of an agent that is gone.
enum class OrphanOutcome { kPublished, kRemoved, kLeft };

struct OrphanReport {
  std::string path;        // the temporary
  uint32_t writerPid = 0;  // the agent that wrote it
  OrphanOutcome outcome = OrphanOutcome::kLeft;
  uint32_t items = 0;         // intact items it held
  uint32_t tornPosition = 0;  // a torn last record that was dropped: where, and its size
  uint32_t tornBytes = 0;     //   (0 bytes: there was none)
  std::string published;      // kPublished: the new path
  std::string why;            // kLeft: why it stays
};

// Called once for each temporary of a gone agent that was published, removed or left.
typedef void (*OrphanVisitor)(const OrphanReport& report, void* context);

// Publishes (or removes) every temporary in localDataDir whose agent is gone, judged
// from `self`, the calling process's identity. Returns how many were published.
uint32_t PublishTemporariesOfGoneAgents(const std::string& localDataDir,
                                        const JBQAgentIdentity& self, OrphanVisitor visitor,
                                        void* context);

// secondary.cpp: the names of an agent's temporary and published secondaries, the
// publication rename, and the publication of the temporaries of agents that are gone.
#include "secondary.h"

#include <cstdio>
#include <cstring>

#include "base.h"
#include "cacheitem.h"
#include "recfile.h"
#include "secondary_internal.h"
#include "win32.h"

namespace {

// The torn last record of a temporary belongs to a job whose end was never recorded:
// the agent records a job's end only once its item and the item's mark are on disk. It
// is dropped at publication (RecFileOpen reports it and leaves it; the cut is asked for
// here). False when the cut failed: the file is then left for a later try.
bool DropTornTail(RECFILE file, OrphanReport* report) {
  RecFileGetTornTail(file, &report->tornPosition, &report->tornBytes);
  return report->tornBytes == 0 || RecFileCutTornTail(file) == RECFILE_OK;
}

// Counts the intact items of an open file; true when its last live record is an item
// (whose mark is then missing). Damaged records are passed over, as the merge does.
uint32_t CountItems(RECFILE file, bool* lastIsItem) {
  uint32_t items = 0;
  *lastIsItem = false;
  if (RecFileSetPosition(file, kCacheFirstRecord) != RECFILE_OK) return 0;
  for (;;) {
    uint16_t kind = 0;
    const uint16_t status = RecFileReadCmdID(file, &kind, nullptr, nullptr);
    if (status == RECFILE_END) break;
    if (status == RECFILE_OK) {
      *lastIsItem = kind == kCacheItemKind;
      if (*lastIsItem) ++items;
    }
    if (RecFileSkipNext(file) != RECFILE_OK) break;
  }
  return items;
}

// A file whose header could not be read is removed only when it is no longer than a
// header: nothing could be in it (its agent died while creating it).
bool TooShortForARecord(const std::string& path) {
  uint64_t size = 0;
  return secondary_platform::FileSize(path, &size) && size <= kRecFileFirstPosition;
}

void Remove(OrphanReport* report) {
  if (FileRemove(report->path.c_str()) == BASE_OK) {
    report->outcome = OrphanOutcome::kRemoved;
  } else {
    report->outcome = OrphanOutcome::kLeft;
    report->why = "it holds no item but cannot be removed";
  }
}

// One temporary of a gone agent; false when there was nothing to report (held by
// another program, or gone meanwhile).
bool PublishOne(const std::string& localDataDir, const JBQAgentIdentity& writer,
                OrphanReport* report) {
  RECFILE file = 0;
  const uint16_t opened = RecFileOpen(&file, report->path.c_str(), kCacheTypeTag);
  if (opened == RECFILE_E_HELD || opened == RECFILE_E_NOTFOUND) return false;
  if (opened != RECFILE_OK) {
    if (opened == RECFILE_E_BADHEADER && TooShortForARecord(report->path)) {
      Remove(report);
      return true;
    }
    report->outcome = OrphanOutcome::kLeft;
    report->why = std::string("it does not open: ") + RecFileStatusText(opened);
    if (*RecFileLastCauseText() != '\0')
      report->why += std::string(" (") + RecFileLastCauseText() + ")";
    return true;
  }
  if (!DropTornTail(file, report)) {
    RecFileClose(file);
    report->outcome = OrphanOutcome::kLeft;
    report->why = std::string("its torn last record cannot be cut: ") + RecFileLastCauseText();
    return true;
  }
  bool lastIsItem = false;
  report->items = CountItems(file, &lastIsItem);
  if (report->items == 0) {
    RecFileClose(file);
    Remove(report);
    return true;
  }
  // The mark that every item of an agent's file has; without it the file is still whole.
  if (lastIsItem) RecFileAddItem(file, kItemMarkKind, 0, 0, 0, nullptr);
  // Renamed while this handle holds the lock, so that no other publisher takes it too.
  const bool renamed = PublishSecondaryFile(report->path, localDataDir, writer, &report->published);
  const DWORD error = GetLastError();
  RecFileClose(file);
  if (renamed) {
    report->outcome = OrphanOutcome::kPublished;
  } else {
    report->outcome = OrphanOutcome::kLeft;
    report->why = "it cannot be renamed (error " + std::to_string(error) + ")";
  }
  return true;
}

}  // namespace

std::string TemporarySecondaryName(const JBQAgentIdentity& writer) {
  return std::string(kTemporarySecondaryPrefix) + std::to_string(writer.pid) + "-" +
         std::to_string(writer.startTime) + "-" + writer.token;
}

bool ParseTemporarySecondaryName(const char* name, JBQAgentIdentity* writer) {
  const size_t prefix = sizeof kTemporarySecondaryPrefix - 1;
  if (std::strncmp(name, kTemporarySecondaryPrefix, prefix) != 0) return false;
  unsigned long long pid = 0, start = 0;
  char token[sizeof writer->token] = {};
  int consumed = 0;
  if (std::sscanf(name + prefix, "%llu-%llu-%32[0-9a-f]%n", &pid, &start, token, &consumed) != 3 ||
      name[prefix + static_cast<size_t>(consumed)] != '\0' || std::strlen(token) != 32 ||
      pid == 0 || pid > 0x7FFFFFFFull)
    return false;
  writer->pid = static_cast<uint32_t>(pid);
  writer->startTime = start;
  std::memcpy(writer->token, token, sizeof token);
  return true;
}

bool PublishSecondaryFile(const std::string& path, const std::string& localDataDir,
                          const JBQAgentIdentity& writer, std::string* published) {
  const std::string stem =
      localDataDir + "/DISTDATA." + std::to_string(writer.pid) + "-" + writer.token;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string to = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    if (MoveFileExA(path.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      *published = to;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

uint32_t PublishTemporariesOfGoneAgents(const std::string& localDataDir,
                                        const JBQAgentIdentity& self, OrphanVisitor visitor,
                                        void* context) {
  const std::string pattern = localDataDir + "/" + kTemporarySecondaryPrefix + "*";
  FindRecord found;
  std::memset(&found, 0, sizeof found);
  const int32_t search = DirFindFirst(pattern.c_str(), &found);
  if (search == -1) return 0;
  uint32_t published = 0;
  do {
    JBQAgentIdentity writer = self;  // the same machine: its host and boot id
    if (!ParseTemporarySecondaryName(found.name, &writer)) continue;
    if (JBQAgentState(&writer, &self, nullptr) != JBQ_AGENT_GONE) continue;
    OrphanReport report;
    report.path = localDataDir + "/" + found.name;
    report.writerPid = writer.pid;
    if (!PublishOne(localDataDir, writer, &report)) continue;
    if (report.outcome == OrphanOutcome::kPublished) ++published;
    if (visitor != nullptr) visitor(report, context);
  } while (DirFindNext(search, &found) != 0);
  DirFindClose(search);
  return published;
}

// publish_temporaries.cpp: before its merge the launcher publishes what server agents
// that are gone left behind: their temporaries in the local data directory, holding
// the items of the jobs they ran (secondary.h). Without this, the items of an agent
// killed before its end would wait for the next agent started on this machine.
#include <cstdio>
#include <cstring>

#include "launcher_state.h"
#include "primary_cache.h"
#include "secondary.h"

namespace {

// One notice per temporary and outcome ("launcher: ..."), as for the other files the
// cache keeps or passes over.
void TellOrphan(const OrphanReport& report, void*) {
  const unsigned pid = static_cast<unsigned>(report.writerPid);
  if (report.tornBytes != 0)
    launcher::LauncherNotice(
        ("torn:" + report.path).c_str(),
        "%s, left by agent %u that is gone, ended in a torn record (%u bytes at position %u) of "
        "a job whose end was never recorded; it was dropped",
        report.path.c_str(), pid, static_cast<unsigned>(report.tornBytes),
        static_cast<unsigned>(report.tornPosition));
  if (report.outcome == OrphanOutcome::kPublished)
    launcher::LauncherNotice(("published:" + report.path).c_str(),
                             "published %s, left by agent %u that is gone, as %s (%u items)",
                             report.path.c_str(), pid, report.published.c_str(),
                             static_cast<unsigned>(report.items));
  else if (report.outcome == OrphanOutcome::kLeft)
    launcher::LauncherNotice(("orphan-left:" + report.path + ":" + report.why).c_str(),
                             "%s, left by agent %u that is gone, stays where it is: %s",
                             report.path.c_str(), pid, report.why.c_str());
}

}  // namespace

void PrimaryCache::PublishTemporariesBeforeMerge() {
  // Once per opening of the primary: the first merge of a cycle and the final pass. An
  // agent that dies later in the cycle is published by the next agent started, by the
  // next cycle, or by the final pass.
  if (recordFile == temporariesPublishedFor) return;
  temporariesPublishedFor = recordFile;
  JBQAgentIdentity self;
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) return;
  char directory[BASE_PATH_BUFFER];
  std::memset(directory, 0, sizeof directory);
  PathDirectory(directory, cachePath);
  PublishTemporariesOfGoneAgents(directory, self, TellOrphan, nullptr);
}

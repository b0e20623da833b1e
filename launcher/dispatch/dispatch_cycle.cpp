// dispatch_cycle.cpp: RunDispatchCycle, the walk over the sites of the site key with
// the cache work around the launches, and RunFinalCachePass at shutdown.
#include <cstring>
#include <string>
#include <new>

#include "agent_slot_table.h"
#include "base.h"
#include "config.h"
#include "dispatch.h"
#include "dispatch_internal.h"
#include "jbq.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "resources.h"
#include "sitedb.h"
#include "util.h"

namespace {

constexpr DWORD kSlotPollMilliseconds = 10;

// What one cycle works with, all of it local to the call.
struct CycleState {
  char directory[BASE_PATH_BUFFER];
  uint32_t mergeFlags;
  SiteRecord site;
};

uint32_t MergeFlags() { return launcher::settings.AllowRoaming != 0 ? 1u : 0u; }

// The messages that end a cycle early are kept in its report: a one-shot run whose
// cycle ended so exits with a failure.
void NoteCycleFailure(UINT textId) {
  if (textId == IDS_NO_SITE_DATABASE || textId == IDS_NO_DISTRIBUTION_DB || textId == IDS_NO_PRIMARY_CACHE)
    launcher::lastCycle.failedMessage = textId;
}

void ShowError(UINT textId) {
  NoteCycleFailure(textId);
  ShowResourceMessage(launcher::moduleInstance, kErrorMessageFlag, IDS_TITLE, textId);
}

void ShowError(UINT textId, const char* argument) {
  NoteCycleFailure(textId);
  ShowResourceMessage(launcher::moduleInstance, kErrorMessageFlag, IDS_TITLE, textId, argument);
}

CauseFamily databaseCause;
CauseFamily siteDatabaseCause;
CauseFamily siteKeyCause;

// A walk that ends because the site database could not be read is told once, so that
// an operator can tell it from a site key without (further) sites.
void TellFailedQuery(const SiteList& sites, const char* which) {
  const uint16_t status = sites.LastStatus();
  if (status != SITEDB_OK)
    launcher::LauncherNotice("site-query",
                             "the site database could not be read (%s: %s); the walk ended there", which,
                             SiteDbStatusText(status));
}

// 10.1: FindFree, with a pause and a Reap between tries. No message is handled here:
// while every slot is taken, the window's messages wait in the queue.
void WaitForFreeSlot() {
  AgentSlotTable::WaitNotice notice;
  while (!launcher::agentSlotTable->FindFree()) {
    notice.Poll(*launcher::agentSlotTable);
    Sleep(kSlotPollMilliseconds);
    launcher::agentSlotTable->Reap();
  }
}

// 10: one launch per delivered site, then the primary cache is closed.
void WalkSites(SiteList& sites, CycleState& cycle) {
  do {
    ++launcher::lastCycle.sites;
    // 10.1
    WaitForFreeSlot();
    // 10.2
    LaunchServerAgent(cycle.site.serverName);
    // 10.3: agents that have already ended free their slots at once.
    launcher::agentSlotTable->Reap();
    // 10.4: a failed merge is told, and the walk goes on.
    if (launcher::primaryCache->MergeSecondaries(cycle.mergeFlags) != 0) ShowError(IDS_NO_MERGE);
    // 10.5
  } while (sites.FindNext(launcher::siteKey, &cycle.site) != 0);
  TellFailedQuery(sites, "FindNext");
  launcher::primaryCache->Close();
}

// Steps 5 to 11, on a site list that was created. Returns with the site list closed if
// it opened.
void WorkOnSites(SiteList& sites, CycleState& cycle) {
  // 5.
  PathDirectory(cycle.directory, launcher::databasePath);
  // 6. A site list that never opened is not closed.
  if (const uint16_t status = sites.Open(cycle.directory); status != 0) {
    ShowError(IDS_NO_SITE_DATABASE, cycle.directory);
    siteDatabaseCause.Tell("site-database:" + std::to_string(status),
                           std::string("the site database ") + cycle.directory + "/" + SITEDB_FILE_NAME +
                               " does not open: " + SiteDbStatusText(status));
    return;
  }
  siteDatabaseCause.Clear();
  // 7. No site: no cache work, no agent.
  const bool anySite = sites.FindFirst(launcher::siteKey, &cycle.site) != 0;
  if (anySite) siteKeyCause.Clear();
  if (!anySite) {
    TellFailedQuery(sites, "FindFirst");
    // A site key that no site has starts nothing, cycle after cycle: told once.
    if (sites.LastStatus() == SITEDB_OK)
      siteKeyCause.Tell("site-key-empty", std::string("site key ") + launcher::siteKey + " has no sites in " +
                                              SITEDB_FILE_NAME + "; no agent is started");
  } else if (launcher::primaryCache->Open(launcher::queueHandle) != 0) {
    // 8. A primary cache that does not open ends the cycle before the walk, unclosed.
    ShowError(IDS_NO_PRIMARY_CACHE);
  } else {
    // What the agents of this walk need beyond what the start-up pinned, read again with
    // the settings, unless that read failed (the value pinned last stays, as the
    // launcher's own settings do).
    if (!launcher::settingsRefreshFailed) launcher::PinAgentSettings();
    // 9. The first merge's result is not looked at.
    cycle.mergeFlags = MergeFlags();
    launcher::primaryCache->MergeSecondaries(cycle.mergeFlags);
    // 10.
    WalkSites(sites, cycle);
  }
  // 11.
  sites.Close();
}

void CloseQueue() {
  JBQCloseQueue(launcher::queueHandle);
  launcher::queueHandle = 0;
}

}  // namespace

void CauseFamily::Tell(const std::string& key, const std::string& text) {
  if (told_ != key) Clear();
  told_ = key;
  launcher::LauncherError(key.c_str(), "%s", text.c_str());
}

void CauseFamily::Clear() {
  if (told_.empty()) return;
  launcher::ForgetNotice(told_.c_str());
  told_.clear();
}

void RunDispatchCycle() {
  // 1.
  CycleState cycle;
  std::memset(&cycle, 0, sizeof cycle);
  launcher::lastCycle = {};
  const uint32_t mergedBefore = launcher::primaryCache->itemsMerged;
  const uint32_t prunedBefore = launcher::primaryCache->itemsPruned;

  // 2. Before cycleActive is set: nothing to close, nothing to wait for.
  if (const uint16_t status = JBQOpenQueueEx(launcher::databasePath, &launcher::queueHandle, JBQ_OPEN_MODE);
      status != 0) {
    launcher::queueHandle = 0;
    ShowError(IDS_NO_DISTRIBUTION_DB, launcher::databasePath);
    // The database library's reason: missing, locked past its busy timeout, damaged,
    // permission denied.
    databaseCause.Tell("database-open:" + std::to_string(status),
                       std::string("the distribution database ") + launcher::databasePath +
                           " does not open: " + JBQStatusText(status));
    return;
  }
  databaseCause.Clear();
  launcher::lastCycle.queueOpened = 1;
  // 3.
  launcher::cycleActive = 1;
  // 4. A site list that cannot be created ends the cycle without a message.
  SiteList* sites = new (std::nothrow) SiteList();
  if (sites != nullptr) WorkOnSites(*sites, cycle);
  // 12. No queue is open while the agents are waited for.
  CloseQueue();
  // 13.
  delete sites;
  // 14.
  launcher::agentSlotTable->WaitAll();
  launcher::lastCycle.itemsMerged = launcher::primaryCache->itemsMerged - mergedBefore;
  launcher::lastCycle.itemsPruned = launcher::primaryCache->itemsPruned - prunedBefore;
  // 15.
  launcher::cycleActive = 0;
}

void RunFinalCachePass() {
  // 1. Silent on every path.
  if (JBQOpenQueueEx(launcher::databasePath, &launcher::queueHandle, JBQ_OPEN_MODE) != 0) {
    launcher::queueHandle = 0;
    return;
  }
  // 2.
  const uint32_t mergeFlags = MergeFlags();
  // 3. Merged and closed only when it opened.
  if (launcher::primaryCache->Open(launcher::queueHandle) == 0) {
    launcher::primaryCache->MergeSecondaries(mergeFlags);
    launcher::primaryCache->Close();
  }
  // 4.
  CloseQueue();
}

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
CauseFamily mergeCause;

// A walk that ends because the site database could not be read is told once, so that
// an operator can tell it from a site key without (further) sites.
void TellFailedQuery(const SiteList& sites, const char* which) {
  const uint16_t status = sites.LastStatus();
  if (status != SITEDB_OK)
    launcher::LauncherNotice("site-query",
                             "the site database could not be read (%s: %s); the walk ended there", which,
                             SiteDbStatusText(status));
}

// Waits for a free slot: FindFree, with a pause and a Reap between tries (and the
// waiting line once the wait has lasted a poll period). No message is handled here:
// while every slot is taken, the window's messages wait in the queue.
void WaitForFreeSlot() {
  AgentSlotTable::WaitNotice notice;
  while (!launcher::agentSlotTable->FindFree()) {
    notice.Poll(*launcher::agentSlotTable);
    // The agents started and ended since the last pause are shown now.
    launcher::FlushStatusChange();
    Sleep(kSlotPollMilliseconds);
    launcher::agentSlotTable->Reap();
  }
}

// The walk: for every site delivered, a free slot, the site's agent, a Reap so that
// agents already ended free their slots at once, and a merge; then the primary cache
// is closed.
void WalkSites(SiteList& sites, CycleState& cycle) {
  do {
    ++launcher::lastCycle.sites;
    WaitForFreeSlot();
    LaunchServerAgent(cycle.site.serverName);
    // Agents that have already ended free their slots at once.
    launcher::agentSlotTable->Reap();
    // A failed merge is told, and the walk goes on.
    if (launcher::primaryCache->MergeSecondaries(cycle.mergeFlags) != 0) {
      ShowError(IDS_NO_MERGE);
      const char* why = launcher::primaryCache->mergeFailure;
      mergeCause.Tell(std::string("merge:") + why, std::string("the merge of ") + (*why ? why : "a secondary") +
                                                       "; the secondary stays for the next merge");
    } else {
      mergeCause.Clear();
    }
  } while (sites.FindNext(launcher::siteKey, &cycle.site) != 0);
  TellFailedQuery(sites, "FindNext");
  launcher::primaryCache->Close();
}

// The cycle's work on a site list that was created: open it on the database's
// directory, find the first site of the key, open (and so prune) the primary cache, pin
// the agents' settings, merge once, walk the sites; then close the site list. Returns
// with the site list closed if it opened.
void WorkOnSites(SiteList& sites, CycleState& cycle) {
  PathDirectory(cycle.directory, launcher::databasePath);
  // A site list that never opened is not closed.
  if (const uint16_t status = sites.Open(cycle.directory); status != 0) {
    ShowError(IDS_NO_SITE_DATABASE, cycle.directory);
    siteDatabaseCause.Tell("site-database:" + std::to_string(status),
                           std::string("the site database ") + cycle.directory + "/" + SITEDB_FILE_NAME +
                               " does not open: " + SiteDbStatusText(status));
    return;
  }
  siteDatabaseCause.Clear();
  // No site: no cache work, no agent.
  const bool anySite = sites.FindFirst(launcher::siteKey, &cycle.site) != 0;
  if (anySite) siteKeyCause.Clear();
  if (!anySite) {
    TellFailedQuery(sites, "FindFirst");
    // A site key that no site has starts nothing, cycle after cycle: told once.
    if (sites.LastStatus() == SITEDB_OK)
      siteKeyCause.Tell("site-key-empty", std::string("site key ") + launcher::siteKey + " has no sites in " +
                                              SITEDB_FILE_NAME + "; no agent is started");
  } else if (launcher::primaryCache->Open(launcher::queueHandle) != 0) {
    // A primary cache that does not open ends the cycle before the walk, unclosed.
    ShowError(IDS_NO_PRIMARY_CACHE);
  } else {
    // What the agents of this walk need beyond what the start-up pinned, read again with
    // the settings, unless that read failed (the value pinned last stays, as the
    // launcher's own settings do).
    if (!launcher::settingsRefreshFailed) launcher::PinAgentSettings();
    // The first merge's result is not looked at.
    cycle.mergeFlags = MergeFlags();
    launcher::primaryCache->MergeSecondaries(cycle.mergeFlags);
    WalkSites(sites, cycle);
  }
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

// One dispatch cycle: open the queue (a failure ends the cycle with its message before
// anything else), mark the cycle active, work on the sites, close the queue, wait for
// every agent while still answering messages, and count what the cycle merged and
// pruned.
void RunDispatchCycle() {
  CycleState cycle;
  std::memset(&cycle, 0, sizeof cycle);
  launcher::lastCycle = {};
  const uint32_t mergedBefore = launcher::primaryCache->itemsMerged;
  const uint32_t prunedBefore = launcher::primaryCache->itemsPruned;

  // Before cycleActive is set: nothing to close, nothing to wait for.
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
  launcher::cycleActive = 1;
  // A site list that cannot be created ends the cycle without a message.
  SiteList* sites = new (std::nothrow) SiteList();
  if (sites != nullptr) WorkOnSites(*sites, cycle);
  // No queue is open while the agents are waited for.
  CloseQueue();
  delete sites;
  launcher::agentSlotTable->WaitAll();
  launcher::lastCycle.itemsMerged = launcher::primaryCache->itemsMerged - mergedBefore;
  launcher::lastCycle.itemsPruned = launcher::primaryCache->itemsPruned - prunedBefore;
  launcher::cycleActive = 0;
}

// The last cache pass at shutdown: with the queue open, the primary opened (pruned)
// and merged once more, then everything closed.
void RunFinalCachePass() {
  // Silent on every path.
  if (JBQOpenQueueEx(launcher::databasePath, &launcher::queueHandle, JBQ_OPEN_MODE) != 0) {
    launcher::queueHandle = 0;
    return;
  }
  const uint32_t mergeFlags = MergeFlags();
  // Merged and closed only when it opened.
  if (launcher::primaryCache->Open(launcher::queueHandle) == 0) {
    launcher::primaryCache->MergeSecondaries(mergeFlags);
    launcher::primaryCache->Close();
  }
  CloseQueue();
}

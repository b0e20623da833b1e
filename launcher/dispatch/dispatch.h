// dispatch.h: the launcher's unit of work: the dispatch cycle over the sites of the
// site key, the start of one server agent, and the final cache pass at shutdown.
//
// The real implementation is the `dispatch` library (this folder); tests of the shell
// link the recording fake of fake/ in its place.
//
// Process-wide state (launcher_state.h): the cycle reads databasePath, siteKey,
// settings.AllowRoaming and moduleInstance, works on primaryCache and agentSlotTable
// (both must exist), holds queueHandle from the queue's opening to its closing (0
// again after), sets and clears cycleActive, and fills lastCycle.
//
// Decisions:
// - The agent's command line: the program's full path (the launcher's directory, '/',
//   "JBAGENT32.EXE"), then /SERVERAGENT /SERVERNAME:"<name>" /TERMINATE. Both the
//   program's path and the server name are written by the platform's quoting rules:
//   the path between quotation marks when it holds a blank or a quotation mark, the name
//   always; inside, n backslashes before a quotation mark (the closing one included)
//   become 2n and a quotation mark becomes \". So every name reaches the agent as one
//   argument, byte for byte, and no name can add or swallow a switch (a name ending in
//   a backslash would otherwise escape the closing quotation mark and take
//   " /TERMINATE" into itself); the agent's arguments are the same wherever the
//   launcher is installed.
// - The command line must fit 520 bytes (519 characters and the terminator) counted
//   after that escaping; one that does not is never cut: message 1006 and no launch.
//   So is a launcher path that does not fit 520 bytes, or whose directory does not fit
//   a 261-byte path buffer (cut, it would name another program).
// - Before its walk, a cycle pins the agents' own settings for the agents it starts
//   (PinAgentSettings, config.h), unless the settings refresh before it failed.
// - lastCycle is reset when a cycle begins. It counts the sites walked, the agents
//   started, the launches that failed (1006) and the items merged and pruned (the
//   growth of primaryCache->itemsMerged / itemsPruned during the cycle).
// - A walk that ends because the site database could not be read (SiteList::LastStatus
//   tells a failed FindFirst or FindNext from "no further site") is told once per run on
//   standard error: "launcher: the site database could not be read (FindNext: <why>);
//   the walk ended there". The cycle then ends as after its last site.
#pragma once

// One cycle: opens the queue, walks the sites, starts one agent per site within the
// slot table's capacity, prunes and merges the cache around the launches, and returns
// when every agent it started has ended. Sets and clears launcher::cycleActive.
void RunDispatchCycle();

// At shutdown: opens the queue, prunes and merges the cache once, closes everything.
// Silent on every path.
void RunFinalCachePass();

// Starts JBAGENT32.EXE from the launcher's directory for one server and stores its
// process handle in the slot table; message 1006 when it cannot be started.
void LaunchServerAgent(const char* serverName);

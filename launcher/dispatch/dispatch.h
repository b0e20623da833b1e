// dispatch.h: the launcher's unit of work: the dispatch cycle over the sites of the
// site key, the start of one server agent, and the final cache pass at shutdown.
//
// The real implementation is the `dispatch` library (this folder); tests of the shell
// link the recording fake of fake/ in its place.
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

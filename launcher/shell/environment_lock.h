// environment_lock.h: the lock that lets one launcher work on an environment (one
// local data directory, and so one DISTDATA.DAT and one JBDB.DST) at a time, whatever
// user or runtime directory it runs with.
#pragma once

#include "base.h"

enum class EnvironmentLock {
  kTaken,          // this launcher holds the lock until ReleaseEnvironment
  kHeldByOther,    // another launcher works on this environment
  kUnavailable,    // the lock file cannot be made or locked (told once on stderr)
};

// Makes the local data directory if it is missing (the cache would make it at the
// first cycle) and takes an exclusive lock on its file kEnvironmentLockName, into which
// the holder writes its process id (one line), so that a second launcher can name it.
// On kHeldByOther, *holderPid is that id (0 when the file holds none yet).
EnvironmentLock LockEnvironment(const char* localDataDir, unsigned long* holderPid);
void ReleaseEnvironment();

// The lock file's path in `path`, with the local data directory made if it is missing;
// false (told once on stderr) when the path does not fit a path buffer. Shared by the
// platforms' LockEnvironment.
bool PrepareEnvironmentLockFile(const char* localDataDir, char (&path)[BASE_PATH_BUFFER]);

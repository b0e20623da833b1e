// config.h: the launcher's configuration: the settings store that binds the four
// settings of LauncherSettings to the configuration library and refreshes them, and
// LoadConfiguration, the configuration step of the start-up, which also finds the
// working paths and the site key and starts the network library.
//
// Decisions (beyond the library's own, see conf.h):
// - One process-wide SettingsStore, constructed closed before main runs. Its exit-time
//   clean-up (Close) is registered with atexit when the store is first opened, not
//   before main: the configuration library keeps its own state in objects that are
//   made at its first call and destroyed at exit, and a clean-up registered before them
//   would run after their destruction (a call into a destroyed library; the process
//   would crash at exit instead of ending with 0). Registered after ConfOpen, it runs
//   before them. Close does nothing on a closed store, so ConfClose and ConfShutdown
//   run once however often the store is closed (the shutdown, then the clean-up).
// - The settings table, the two setting names, the field offset list, the five
//   sources and settingsFilePath are process-wide and never move: the library keeps
//   pointers to them while the store is open. The field pointer block is the one
//   temporary; it holds one pointer per entry of the offset list, end mark included
//   (20 bytes on the 32-bit platform, 40 here).
// - Nothing is run on a cut value. The start is refused (LoadConfiguration false,
//   message 1004) when the settings file's path is longer than 260 characters, when
//   the database directory is empty or leaves no room for the separator and
//   "JBDB.DST" (or cannot be converted whole from the OEM code page), when the local
//   data directory is empty or leaves no room for "DISTDATA.DAT", or when the site key
//   is longer than 7 characters (the library already refuses such a key). An empty or a
//   relative directory (the agent directory included) would follow the current
//   directory, "/" under a service manager: both are refused. Each refusal says why
//   once on standard error, after message 1004: the setting, its value and the place it
//   came from, as the library names it (ConfGetOrigin), or for a missing value where the
//   settings file is ("launcher: Directories.DatabaseDir is empty (settings file
//   /etc/telvaro/TELVARO.INI:7)").
// - The agents work on the launcher's environment: once all values are known,
//   LoadConfiguration puts them, as the library gave them, into the launcher's own
//   environment (the library's first source, TELVARO_DIRECTORIES_DATABASEDIR,
//   TELVARO_DIRECTORIES_LOCALDATADIR, TELVARO_DISTRIBUTION_SITEKEY and
//   TELVARO_DISTRIBUTION_AGENTSDIR), so that every agent it starts inherits them and an
//   edited settings file never sends an agent to another database or makes it drop
//   secondaries where the launcher does not merge.
// - The start-up reads the settings twice: once when the store holds only the process
//   environment (Load, then Refresh), and once more after AddSources has registered the
//   per-user file, the registry key and the settings file. Without the second read the
//   next refresh would come only before the first cycle, after the slot table has been
//   sized, and a MAXSERVERAGENTS of the settings file would count only from the next
//   start. A source that cannot be read at that second read refuses the start
//   (message 1004), as a settings file that cannot be read at the start always does.
// - The agents' own setting, [Agents] JobTimeLimit, is not one of the four fields: the
//   launcher reads it through the configuration library in a store of its own (the
//   same five sources) at start and after every successful refresh (a failed one keeps
//   the value pinned last, as it keeps its own settings), and pins it in its
//   environment (TELVARO_AGENTS_JOBTIMELIMIT), so a change counts from the next agent
//   started. The variable it was started with, if any, is what the environment source
//   gives at each read, never the launcher's own pin. CONF_PINNED_VARIABLE (conf.h),
//   with the launcher's pid, tells every agent that each value it needs is pinned: it
//   then reads the environment alone and stays silent about a settings file that has
//   broken since (the launcher tells of it).
// - BoundedCopy cuts on a character boundary of the ANSI code page: a double-byte
//   character loses its lone lead byte, and under UTF-8 an incomplete last character
//   goes whole (CharBoundaryPrefix).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "conf.h"
#include "launcher_state.h"

class SettingsStore {
 public:
  SettingsStore() = default;
  // Closes nothing: by the time static objects are destroyed the exit-time clean-up has
  // closed the store, and the library may be gone.
  ~SettingsStore() = default;
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // 0 when the store is open (also when it was open already), else 0xFFFF. The first
  // successful open registers the exit-time clean-up.
  uint16_t Open();
  // Opens the store, registers source 1 and binds and fills the record.
  uint16_t Load(LauncherSettings* record);
  // Reads every source again into the bound record. Does not look at whether the store
  // is open (a closed store's handle is refused by the library).
  uint16_t Refresh();
  // Registers sources 2 to 5, then fills settingsFilePath.
  uint16_t AddSources();
  // Closes an open store (ConfClose, then ConfShutdown); nothing on a closed one.
  void Close();

  int32_t handle() const { return storeHandle; }

 private:
  int32_t storeHandle = -1;
};

// Statuses and names of the sources and settings table, and their lengths.
inline constexpr const char kDatabaseFileName[] = "JBDB.DST";
inline constexpr size_t kSettingNameBuffer = BASE_PATH_BUFFER;
inline constexpr size_t kSettingsTableRows = 5;  // four settings and the end row
inline constexpr size_t kSourceCount = 5;
inline constexpr uint32_t kFieldBlockFlags = 0x2042;  // GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE

namespace launcher {

extern SettingsStore settingsStore;
// The path of the settings file; empty until AddSources has registered sources 4 and 5.
extern char settingsFilePath[BASE_PATH_BUFFER];
// Strings 1101 and 1102, loaded by LoadConfiguration.
extern char maxServerAgentsName[kSettingNameBuffer];
extern char terminateName[kSettingNameBuffer];
extern const SettingDefinition settingsTable[kSettingsTableRows];
extern const uint16_t settingsFieldOffsets[5];
extern const SourceDescriptor settingsSources[kSourceCount];

// Forgets the paths and names and closes the store; for tests that load the
// configuration several times in one process.
void ResetConfiguration();

// The job time limit pinned for the agents (seconds, 0 for none).
extern uint16_t pinnedJobTimeLimit;
// Reads JobTimeLimit again and pins it, with CONF_PINNED_VARIABLE, for the agents.
void PinAgentSettings();
// Closes the agents' store and forgets what was pinned (ResetConfiguration calls it).
void ResetAgentSettings();

}  // namespace launcher

// The configuration step of the start-up: true when the settings are bound and the
// database path, the local data directory and the site key are known (and the network
// library is started); false otherwise, when the start-up shows message 1004.
bool LoadConfiguration();

// Copies source into dest (size bytes) as the longest prefix of at most size - 1 bytes
// that ends on a character boundary; the rest of dest is zero-filled.
void BoundedCopy(char* dest, const char* source, size_t size);

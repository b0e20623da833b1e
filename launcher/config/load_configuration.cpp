// load_configuration.cpp: the configuration step of the start-up (the settings, the
// working paths and the site key, the network start-up) and BoundedCopy.
#include <cstring>
#include <string>

#include "cacheitem.h"
#include "config.h"
#include "net.h"
#include "resources.h"
#include "util.h"
#include "win32.h"

namespace {

constexpr const char kDatabaseDirVariable[] = "TELVARO_DIRECTORIES_DATABASEDIR";
constexpr const char kLocalDataDirVariable[] = "TELVARO_DIRECTORIES_LOCALDATADIR";
constexpr const char kSiteKeyVariable[] = "TELVARO_DISTRIBUTION_SITEKEY";
constexpr const char kAgentsDirVariable[] = "TELVARO_DISTRIBUTION_AGENTSDIR";

// True when directory, with name appended, fits a path buffer whole. The database
// directory is also converted from the OEM code page first, as the database path will be: a
// conversion that cannot be made whole would name another directory.
bool FitsWithName(const char* directory, const char* name, bool fromOem) {
  if (std::strlen(directory) >= BASE_PATH_BUFFER) return false;
  char path[BASE_PATH_BUFFER] = {};
  BoundedCopy(path, directory, sizeof path);
  if (fromOem && !OemToCharA(path, path)) return false;
  return PathAppend(path, name) == BASE_OK;
}

// The settings half: string names, a cleared record, the store loaded, refreshed,
// given its further sources and refreshed again with all of them.
bool LoadSettings() {
  // The module instance is still empty here: the program's own strings.
  LoadStringA(launcher::moduleInstance, IDS_MAXSERVERAGENTS, launcher::maxServerAgentsName,
              static_cast<int>(kSettingNameBuffer));
  LoadStringA(launcher::moduleInstance, IDS_TERMINATE, launcher::terminateName, static_cast<int>(kSettingNameBuffer));
  launcher::settings = LauncherSettings{};
  if (launcher::settingsStore.Load(&launcher::settings) != kStatusOk) return false;
  if (launcher::settingsStore.Refresh() != kStatusOk) return false;
  if (launcher::settingsStore.AddSources() != kStatusOk) return false;
  // The first refresh ran while only the environment was a source, and the next one
  // would come only before the first cycle, after the slot table has been sized: read
  // once more, so that MAXSERVERAGENTS of a settings file (or of any other source) is
  // the one the start-up uses. A source that cannot be read now refuses the start.
  if (launcher::settingsStore.Refresh() != kStatusOk) return false;
  return true;
}

// The names the launcher's own store does not bind but the agents read from the same
// files: the check of the files must not call them unknown.
const ConfKnownName kAgentsNames[] = {
    {CONF_SECTION_AGENTS, "JobTimeLimit"},
    {nullptr, nullptr},
};

// Tells, once at the start, every section and setting of the files read that neither the
// launcher nor its agents know, and every setting written twice in a section.
void TellUnknownNames() {
  ConfCheckStore(
      launcher::settingsStore.handle(), kAgentsNames,
      [](const ConfFinding* finding, void*) {
        launcher::LauncherNotice((std::string("settings-name:") + finding->text).c_str(), "%s", finding->text);
      },
      nullptr);
}

// Where a value came from, for the line that tells why it refuses the start: the place
// the configuration library names ("settings file /etc/telvaro/TELVARO.INI:7",
// "environment variable TELVARO_..."), or for a value that no source gives, where the
// settings file is and whether it exists.
std::string PlaceOf(const char* section, const char* name) {
  char origin[BASE_PATH_BUFFER + 64] = {};
  if (ConfGetOrigin(launcher::settingsStore.handle(), section, name, origin, sizeof origin, nullptr) == 0)
    return origin;
  const DWORD attributes = GetFileAttributesA(launcher::settingsFilePath);
  return std::string("settings file ") + launcher::settingsFilePath +
         (attributes == INVALID_FILE_ATTRIBUTES ? ", which does not exist" : " has no such value");
}

// Tells once, after message 1004, why a value refuses the start: the setting, its value
// and the place it came from.
bool Refuse(const char* cause, const char* section, const char* name, const char* why, const char* value) {
  const std::string place = PlaceOf(section, name);
  if (value == nullptr)
    launcher::HoldLauncherError(cause, "%s.%s is missing: no source gives it (%.300s)", section, name, place.c_str());
  else if (value[0] == '\0')
    launcher::HoldLauncherError(cause, "%s.%s is empty (%.300s)", section, name, place.c_str());
  else
    launcher::HoldLauncherError(cause, "%s.%s \"%.300s\" %s (%.300s)", section, name, value, why, place.c_str());
  return false;
}

// A directory that does not start at a root would follow the launcher's working
// directory ("/" under a service manager), so it names no fixed place. The root is "/"
// where that is the separator; where the separator is a backslash, a drive's root
// ("C:\", "C:/") or a UNC name ("\\server\share"): "\dir" and "C:dir" follow the
// current drive and that drive's current directory.
bool IsSeparatorChar(char c) { return c == '/' || c == BASE_PATH_SEPARATOR; }

bool IsRelative(const char* directory) {
  if (directory[0] == '\0') return false;
  if (BASE_PATH_SEPARATOR == '/') return directory[0] != '/';
  const bool letter = (directory[0] >= 'A' && directory[0] <= 'Z') || (directory[0] >= 'a' && directory[0] <= 'z');
  const bool driveRoot = letter && directory[1] == ':' && IsSeparatorChar(directory[2]);
  const bool unc = IsSeparatorChar(directory[0]) && IsSeparatorChar(directory[1]);
  return !driveRoot && !unc;
}

constexpr const char kRelative[] = "is relative: it would follow the launcher's working directory";

}  // namespace

// The settings, then the working paths and the site key, each checked before it is
// kept: the database directory, the local data directory, the site key (never cut) and
// the presence of the agent directory; then the network start-up, the database path, and
// the values of this run handed on to the agents. False, after one notice that names the
// cause, when a value refuses the start.
bool LoadConfiguration() {
  if (!LoadSettings()) return false;
  TellUnknownNames();

  // The database directory, kept as the library gave it for the network start-up and
  // the database path.
  const char* directories = CONF_SECTION_DIRECTORIES;
  const char* databaseDir = ConfGetDatabaseDir();
  if (databaseDir == nullptr || databaseDir[0] == '\0')
    return Refuse("database-dir", directories, "DatabaseDir", "", databaseDir);
  if (IsRelative(databaseDir)) return Refuse("database-dir", directories, "DatabaseDir", kRelative, databaseDir);
  if (!FitsWithName(databaseDir, kDatabaseFileName, true))
    return Refuse("database-dir", directories, "DatabaseDir",
                  "leaves no room for \"/JBDB.DST\" in 260 characters (or cannot be converted whole)", databaseDir);

  // The local data directory.
  const char* localDir = ConfGetLocalDir(1);
  if (localDir == nullptr || localDir[0] == '\0')
    return Refuse("local-dir", directories, "LocalDataDir", "", localDir);
  if (IsRelative(localDir)) return Refuse("local-dir", directories, "LocalDataDir", kRelative, localDir);
  if (!FitsWithName(localDir, kPrimaryCacheName, false))
    return Refuse("local-dir", directories, "LocalDataDir", "leaves no room for \"/DISTDATA.DAT\" in 260 characters",
                  localDir);
  BoundedCopy(launcher::localDataDir, localDir, sizeof launcher::localDataDir);

  // The site key, never cut (the library does not take a longer one).
  const char* key = ConfGetSiteKey();
  if (key == nullptr) return Refuse("site-key", CONF_SECTION_DISTRIBUTION, "SiteKey", "", key);
  if (std::strlen(key) >= sizeof launcher::siteKey)
    return Refuse("site-key", CONF_SECTION_DISTRIBUTION, "SiteKey", "is longer than 7 characters", key);
  std::memcpy(launcher::siteKey, key, std::strlen(key) + 1);

  // The agent directory: it must be present; empty is allowed (job programs are then
  // given the agent's own directory), relative is not.
  const char* agentsDir = ConfGetAuxValue();
  if (agentsDir == nullptr) return Refuse("agents-dir", CONF_SECTION_DISTRIBUTION, "AgentsDir", "", agentsDir);
  if (IsRelative(agentsDir)) return Refuse("agents-dir", CONF_SECTION_DISTRIBUTION, "AgentsDir", kRelative, agentsDir);

  // The network start-up, with the directory exactly as the library gave it.
  NetStartup(1);
  NetAttach(0, 0, 0, databaseDir);

  // The database path.
  BoundedCopy(launcher::databasePath, databaseDir, sizeof launcher::databasePath);
  OemToCharA(launcher::databasePath, launcher::databasePath);
  PathAppend(launcher::databasePath, kDatabaseFileName);
  if (PathNeedsUNC(launcher::databasePath) != 0)
    NetMakeUNC(0, launcher::databasePath, launcher::databasePath, sizeof launcher::databasePath);

  // The agents resolve their settings when they start; hand them the values this
  // run works on, through the library's first source, which they inherit.
  SetEnvironmentVariableA(kDatabaseDirVariable, databaseDir);
  SetEnvironmentVariableA(kLocalDataDirVariable, localDir);
  SetEnvironmentVariableA(kSiteKeyVariable, key);
  SetEnvironmentVariableA(kAgentsDirVariable, agentsDir);

  return true;
}

void BoundedCopy(char* dest, const char* source, size_t size) {
  if (dest == nullptr || size == 0) return;
  // Up to size bytes, zero-filled behind a shorter source.
  size_t length = 0;
  if (source != nullptr) {
    while (length < size && source[length] != '\0') ++length;
  }
  if (length != 0) std::memcpy(dest, source, length);
  std::memset(dest + length, 0, size - length);
  dest[size - 1] = '\0';
  length = std::strlen(dest);
  // No half character at the end: a lone lead byte goes, and so does an incomplete
  // UTF-8 character of three or four bytes cut after its second or third.
  if (length != 0 && IsLeadByteAt(dest, dest + length - 1)) dest[--length] = '\0';
  size_t whole = CharBoundaryPrefix(dest, length);
  std::memset(dest + whole, 0, length - whole);
}

// tool_settings.cpp: the environment's settings as the launcher finds them — through the
// configuration library, with the launcher's five sources in the launcher's order and its
// table of agent settings — and, for "env show", the source each value came from.
//
// The library answers with the winning value only. Which source gave it is found here by
// asking each source alone, one store per source, in the launcher's order: the first
// that holds a usable value is the origin. Whether a source alone holds an agent setting
// is told by reading it twice, with the defaults 0 and 1: a value that the source holds
// comes back the same both times, a missing one comes back as the default. The library
// also says on standard error, once per store, which values it did not take; the single-
// source stores would repeat what the launcher's store said, so their reports are
// silenced (standard error points at /dev/null while they are read).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf.h"
#include "jbq.h"
#include "tool.h"

namespace {

constexpr const char* kSettingsVariable = "TELVARO_SETTINGS";
constexpr const char* kMachineKey = CONF_DISTRIBUTION_KEY;

// The launcher's settings table: names, types and defaults.
struct AgentSetting {
  const char* name;
  uint32_t type;
  uint32_t defaultValue;
  bool alternate;  // the launcher gives the name a second time as the alternate name
};
constexpr AgentSetting kAgentSettings[] = {
    {"wPollDelay", CONF_TYPE_UNSIGNED16, 15, false},
    {"MAXSERVERAGENTS", CONF_TYPE_UNSIGNED16, 20, true},
    {"AllowRoaming", CONF_TYPE_TRUTH, 1, false},
    {"TERMINATE", CONF_TYPE_TRUTH, 0, true},
};
constexpr size_t kAgentCount = std::size(kAgentSettings);

// The four getter values, with their home sections.
enum Getter { kDatabaseDir, kLocalDataDir, kSiteKey, kAgentsDir, kGetterCount };
struct GetterDef {
  const char* section;
  const char* name;
};
constexpr GetterDef kGetters[kGetterCount] = {
    {CONF_SECTION_DIRECTORIES, "DatabaseDir"},
    {CONF_SECTION_DIRECTORIES, "LocalDataDir"},
    {CONF_SECTION_DISTRIBUTION, "SiteKey"},
    {CONF_SECTION_DISTRIBUTION, "AgentsDir"},
};

// The path buffer the settings-file sources point at, as the launcher's settingsFilePath.
char settingsFilePath[261];

// The launcher's sources, in the launcher's order (conf.h).
const SourceDescriptor kSources[CONF_DISTRIBUTION_SOURCE_COUNT] = {
    ConfDistributionSource(0, settingsFilePath), ConfDistributionSource(1, settingsFilePath),
    ConfDistributionSource(2, settingsFilePath), ConfDistributionSource(3, settingsFilePath),
    ConfDistributionSource(4, settingsFilePath),
};
constexpr size_t kSourceCount = std::size(kSources);

// Where the per-user and machine files are: the configuration library's own answer.
std::string UserFile() { return ConfGetUserSettingsFile(); }
std::string MachineFile() { return ConfGetMachineSettingsFile(); }

// The settings file the library falls back on when TELVARO_SETTINGS names none.
constexpr const char* kDefaultSettingsFile = "/etc/telvaro/TELVARO.INI";

// The environment variable of a setting: TELVARO_<SECTION>_<NAME>, upper-cased, every
// other character than A-Z, 0-9 and '_' turned into '_'.
std::string VariableName(const char* section, const char* name) {
  std::string variable = std::string("TELVARO_") + section + "_" + name;
  for (char& c : variable) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return variable;
}

std::string Origin(size_t source, const char* section, const char* name);

// Where source `source` keeps a value of `section` named `name`, for the operator, with
// the line of the file that holds it (", line 7").
std::string Origin(size_t source, const char* section, const char* name, int32_t line) {
  std::string origin = Origin(source, section, name);
  if (line > 0) origin += ", line " + std::to_string(line);
  return origin;
}

// Where source `source` keeps a value of `section` named `name`, for the operator.
std::string Origin(size_t source, const char* section, const char* name) {
  const SourceDescriptor& d = kSources[source];
  const bool agents = std::strcmp(section, CONF_SECTION_AGENTS) == 0;
  switch (d.kind) {
    case CONF_KIND_ENVIRONMENT: return "environment " + VariableName(section, name);
    case CONF_KIND_USER_FILE: return "per-user file " + UserFile() + " [" + section + "]";
    case CONF_KIND_MACHINE_KEY:
      return "machine file " + MachineFile() + " [" + kMachineKey +
             (agents ? std::string("\\") + section : std::string()) + "]";
    default: return "settings file " + std::string(settingsFilePath) + " [" + section + "]";
  }
}

// The values one store gives: the getters, and the agent settings each read with the
// defaults 0 and 1 (a setting that some source holds reads the same both times).
struct StoreValues {
  std::optional<std::string> getters[kGetterCount];
  // The line in its file of each value the store took (0: the environment or none).
  int32_t getterLines[kGetterCount] = {};
  int32_t settingLines[kAgentCount] = {};
  uint32_t withZero[kAgentCount] = {};
  uint32_t withOne[kAgentCount] = {};
  bool Holds(size_t setting) const { return withZero[setting] == withOne[setting]; }
};

// Reads a store of the given sources; false when a source cannot be read (the library
// has said why on standard error).
bool ReadStore(std::span<const SourceDescriptor> sources, StoreValues* out) {
  int32_t store = -1;
  if (ConfOpen(7, -1, &store) != 0) return false;
  bool ok = true;
  for (const SourceDescriptor& d : sources) ok = ok && ConfAddSource(store, &d, 1) == 0;
  // Two rows per setting: defaults 0 and 1. Every field is given 4 bytes.
  SettingDefinition table[2 * kAgentCount + 1] = {};
  uint32_t fields[2 * kAgentCount] = {};
  void* block[2 * kAgentCount + 1] = {};
  for (size_t i = 0; i < kAgentCount; ++i) {
    const AgentSetting& a = kAgentSettings[i];
    for (uint32_t d = 0; d < 2; ++d) {
      table[2 * i + d] = {a.type, CONF_SECTION_AGENTS, a.name, a.alternate ? a.name : nullptr, d};
      block[2 * i + d] = &fields[2 * i + d];
    }
  }
  ok = ok && ConfReadSettings(store, 0, table, 0, block, 0) == 0;
  for (size_t g = 0; ok && g < kGetterCount; ++g) {
    const char* value = g == kDatabaseDir    ? ConfGetDatabaseDir()
                        : g == kLocalDataDir ? ConfGetLocalDir(1)
                        : g == kSiteKey      ? ConfGetSiteKey()
                                             : ConfGetAuxValue();
    if (value != nullptr) out->getters[g] = value;
    ConfGetOrigin(store, kGetters[g].section, kGetters[g].name, nullptr, 0, &out->getterLines[g]);
  }
  for (size_t i = 0; ok && i < kAgentCount; ++i)
    ConfGetOrigin(store, CONF_SECTION_AGENTS, kAgentSettings[i].name, nullptr, 0, &out->settingLines[i]);
  for (size_t i = 0; i < kAgentCount; ++i) {
    // A 16-bit field holds its value in its first two bytes.
    auto read = [&](size_t row) {
      if (kAgentSettings[i].type == CONF_TYPE_UNSIGNED16) {
        uint16_t v = 0;
        std::memcpy(&v, &fields[row], sizeof v);
        return uint32_t{v};
      }
      int32_t v = 0;
      std::memcpy(&v, &fields[row], sizeof v);
      return static_cast<uint32_t>(v);
    };
    out->withZero[i] = read(2 * i);
    out->withOne[i] = read(2 * i + 1);
  }
  ConfClose(store);
  return ok;
}

// Standard error pointed at /dev/null for as long as the object lives.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

void FindOrigins(const StoreValues& launcher, ToolSettings* s) {
  StoreValues alone[kSourceCount];
  bool read[kSourceCount] = {};
  {
    QuietStderr quiet;
    for (size_t i = 0; i < kSourceCount; ++i) read[i] = ReadStore({&kSources[i], 1}, &alone[i]);
  }
  for (size_t g = 0; g < kGetterCount; ++g) {
    SettingValue v{std::string(kGetters[g].section) + "." + kGetters[g].name, launcher.getters[g],
                   "(none: no source holds it; the launcher does not start)"};
    for (size_t i = 0; i < kSourceCount; ++i)
      if (read[i] && alone[i].getters[g]) {
        v.origin = Origin(i, kGetters[g].section, kGetters[g].name, alone[i].getterLines[g]);
        break;
      }
    s->values.push_back(v);
  }
  for (size_t a = 0; a < kAgentCount; ++a) {
    SettingValue v{std::string(CONF_SECTION_AGENTS) + "." + kAgentSettings[a].name,
                   std::to_string(launcher.withZero[a]), "default"};
    for (size_t i = 0; i < kSourceCount; ++i)
      if (read[i] && alone[i].Holds(a)) {
        v.origin = Origin(i, CONF_SECTION_AGENTS, kAgentSettings[a].name, alone[i].settingLines[a]);
        break;
      }
    if (!launcher.Holds(a)) v.value = std::to_string(kAgentSettings[a].defaultValue);
    s->values.push_back(v);
  }
}

}  // namespace

bool CheckSettingsFiles(const std::string& command, std::vector<std::string>* findings) {
  ConfEnableKind1();
  ConfEnableKind2();
  ConfEnableKind4();
  ConfEnableKind3();
  const char* file = ConfGetSettingsFile();
  if (file == nullptr) {
    ConfShutdown();
    std::fprintf(stderr, "distctl %s: the settings file's path is longer than 260 characters\n", command.c_str());
    return false;
  }
  std::memset(settingsFilePath, 0, sizeof settingsFilePath);
  std::memcpy(settingsFilePath, file, std::strlen(file));
  int32_t store = -1;
  if (ConfOpen(7, -1, &store) != 0) return false;
  bool ok = true;
  for (const SourceDescriptor& d : kSources) ok = ok && ConfAddSource(store, &d, 1) == 0;
  // The launcher's table and the agents' JobTimeLimit, so that every value either of
  // them would read is judged by its type.
  SettingDefinition table[kAgentCount + 2] = {};
  uint32_t fields[kAgentCount + 1] = {};
  void* block[kAgentCount + 2] = {};
  for (size_t i = 0; i < kAgentCount; ++i) {
    const AgentSetting& a = kAgentSettings[i];
    table[i] = {a.type, CONF_SECTION_AGENTS, a.name, a.alternate ? a.name : nullptr, a.defaultValue};
    block[i] = &fields[i];
  }
  table[kAgentCount] = {CONF_TYPE_UNSIGNED16, CONF_SECTION_AGENTS, "JobTimeLimit", nullptr, 0};
  block[kAgentCount] = &fields[kAgentCount];
  // The library tells each value it does not take on standard error, one line
  // "conf: <place>: value ... not taken: <why>"; those lines are the findings here.
  std::string told;
  {
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    if (capture != nullptr && saved >= 0) ::dup2(::fileno(capture), STDERR_FILENO);
    ok = ok && ConfReadSettings(store, 0, table, 0, block, 0) == 0;
    std::fflush(stderr);
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
    if (capture != nullptr) {
      std::rewind(capture);
      char chunk[4096];
      for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, capture)) > 0;) told.append(chunk, got);
      std::fclose(capture);
    }
  }
  for (size_t at = 0; at < told.size();) {
    const size_t end = std::min(told.find('\n', at), told.size());
    std::string line = told.substr(at, end - at);
    at = end + 1;
    if (line.rfind("conf: ", 0) == 0) line.erase(0, 6);
    if (!line.empty()) findings->push_back(line);
  }
  if (!ok) {
    ConfShutdown();
    for (const std::string& line : *findings) std::fprintf(stderr, "distctl %s: %s\n", command.c_str(), line.c_str());
    findings->clear();
    std::fprintf(stderr, "distctl %s: cannot read the settings; the launcher would not start with them either\n",
                 command.c_str());
    return false;
  }
  ConfCheckStore(
      store, nullptr,
      [](const ConfFinding* finding, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(finding->text);
      },
      findings);
  ConfClose(store);
  ConfShutdown();
  return true;
}

std::string ToolSettings::DatabasePath() const {
  return databaseDir.value_or("") + "/" + JBQ_FILE_NAME;
}

bool ResolveSettings(const std::string& command, bool origins, ToolSettings* s, bool quiet) {
  ConfEnableKind1();
  ConfEnableKind2();
  ConfEnableKind4();
  ConfEnableKind3();
  const char* file = ConfGetSettingsFile();
  if (file == nullptr) {
    ConfShutdown();
    std::fprintf(stderr, "distctl %s: the settings file's path is longer than 260 characters\n",
                 command.c_str());
    return false;
  }
  s->file = file;
  s->fileOrigin = SettingsFileOptionGiven()                ? "--settings"
                  : std::strcmp(file, kDefaultSettingsFile) == 0 ? "default"
                                                                 : kSettingsVariable;
  std::memset(settingsFilePath, 0, sizeof settingsFilePath);
  std::memcpy(settingsFilePath, file, std::strlen(file));

  StoreValues launcher;
  bool read = false;
  if (quiet) {
    QuietStderr silence;
    read = ReadStore(kSources, &launcher);
  } else {
    read = ReadStore(kSources, &launcher);
  }
  if (read) {
    s->databaseDir = launcher.getters[kDatabaseDir];
    s->localDataDir = launcher.getters[kLocalDataDir];
    s->siteKey = launcher.getters[kSiteKey];
    s->agentsDir = launcher.getters[kAgentsDir];
    if (origins) FindOrigins(launcher, s);
  }
  ConfShutdown();
  if (!read) {
    std::fprintf(stderr, "distctl %s: cannot read the settings (see above); the launcher would "
                         "not start with them either\n", command.c_str());
    return false;
  }
  if (::access(s->file.c_str(), F_OK) != 0)
    Note(command, "there is no settings file " + PrintableText(s->file) +
                      " (" + s->fileOrigin + "); values come from the other sources");
  return true;
}

bool LoadSettings(const std::string& command, ToolSettings* s) {
  if (!ResolveSettings(command, false, s)) return false;
  if (!s->databaseDir) {
    std::fprintf(stderr,
                 "distctl %s: no database directory: no source gives Directories.DatabaseDir "
                 "(settings file %s; see distctl env show)\n",
                 command.c_str(), PrintableText(s->file).c_str());
    return false;
  }
  return true;
}

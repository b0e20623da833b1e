// jbagent.cpp: the server agent's run, in the order of jbagent.h — the command line,
// the settings, recovery from agents that are gone, running the server's jobs, and the
// atomic publication of the secondary cache file.
#include "jbagent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base.h"
#include "cacheitem.h"
#include "conf.h"
#include "jbq.h"
#include "net.h"
#include "recfile.h"
#include "win32.h"

namespace {

constexpr const char kMachineKey[] = "Software\\Brimvale\\TELVARO\\4.0\\Distribution";

// One line on standard error, the only thing the agent itself ever prints.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "JBAGENT32: %s\n", line);
}

// One line on standard output for each thing the agent did, so that an operator (or
// the journal, under a service manager) sees which agent ran which job for which server.
void Tell(const char* server, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Tell(const char* server, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("JBAGENT32[%d] %s: %s\n", static_cast<int>(getpid()), server, line);
  std::fflush(stdout);
}

bool SameSwitch(const char* argument, const char* name) { return strcasecmp(argument, name) == 0; }

// --- Settings ---------------------------------------------------------------------------

struct AgentSettings {
  std::string databasePath;
  std::string localDataDir;
  std::string agentsDir;  // empty: the agent's own directory
};

// The launcher's five sources, in the launcher's order. The settings file's path buffer
// must stay where it is while the store is open.
bool LoadAgentSettings(AgentSettings* settings, std::string* error) {
  static char settingsFilePath[261];
  std::memset(settingsFilePath, 0, sizeof settingsFilePath);
  const SourceDescriptor sources[] = {
      {CONF_KIND_ENVIRONMENT, 6, 0, nullptr},
      {CONF_KIND_USER_FILE, 0, 0, CONF_SECTION_DISTRIBUTION},
      {CONF_KIND_MACHINE_KEY, 0, CONF_HKEY_LOCAL_MACHINE, kMachineKey},
      {CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(settingsFilePath), CONF_SECTION_DISTRIBUTION},
      {CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(settingsFilePath), CONF_SECTION_DIRECTORIES},
  };
  int32_t store = -1;
  if (ConfOpen(7, -1, &store) != 0) {
    *error = "the configuration library does not open";
    return false;
  }
  ConfEnableKind1();
  ConfEnableKind2();
  ConfEnableKind4();
  ConfEnableKind3();
  bool ok = true;
  for (const SourceDescriptor& source : sources) ok = ok && ConfAddSource(store, &source, 1) == 0;
  const char* file = ok ? ConfGetSettingsFile() : nullptr;
  if (!ok) {
    *error = "the settings sources cannot be registered";
  } else if (file == nullptr) {
    *error = "the path of the settings file is too long";
    ok = false;
  } else {
    std::snprintf(settingsFilePath, sizeof settingsFilePath, "%s", file);
    if (ConfRefresh(store) != 0) {
      *error = std::string("the settings cannot be read (") + settingsFilePath + " or another source)";
      ok = false;
    }
  }
  if (ok) {
    const char* databaseDir = ConfGetDatabaseDir();
    const char* localDataDir = ConfGetLocalDir(1);
    const char* agentsDir = ConfGetAuxValue();
    if (databaseDir == nullptr || *databaseDir == '\0') {
      *error = "no database directory is configured (DatabaseDir)";
      ok = false;
    } else if (localDataDir == nullptr || *localDataDir == '\0') {
      *error = "no local data directory is configured (LocalDataDir)";
      ok = false;
    } else {
      settings->databasePath = std::string(databaseDir) + "/" + JBQ_FILE_NAME;
      settings->localDataDir = localDataDir;
      settings->agentsDir = agentsDir != nullptr ? agentsDir : "";
    }
  }
  ConfClose(store);
  ConfShutdown();
  return ok;
}

// The directory of the agent's own program file, where the DLLs lie.
std::string OwnDirectory() {
  char path[4096] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  PathStripFile(path);
  return path;
}

// --- Recovery ---------------------------------------------------------------------------

std::string TemporaryName(const JBQAgentIdentity& self) {
  return std::string(kTemporarySecondaryPrefix) + std::to_string(self.pid) + "-" +
         std::to_string(self.startTime) + "-" + self.token;
}

// Reads "<pid>-<start>-<token>" after the prefix; false for a name that is not an
// agent's temporary file.
bool ParseTemporaryName(const char* name, JBQAgentIdentity* writer) {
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

// Removes the unfinished secondaries of agents on this machine that are gone.
void RemoveTemporariesOfDeadAgents(const std::string& localDataDir, const JBQAgentIdentity& self) {
  DIR* dir = opendir(localDataDir.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = readdir(dir)) {
    JBQAgentIdentity writer = self;  // the same machine: its host and boot id
    if (!ParseTemporaryName(entry->d_name, &writer)) continue;
    if (JBQAgentState(&writer, &self, nullptr) != JBQ_AGENT_GONE) continue;
    const std::string path = localDataDir + "/" + entry->d_name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      Complain("cannot remove %s, left by an agent that is gone: %s", path.c_str(), std::strerror(errno));
  }
  closedir(dir);
}

// --- Jobs -------------------------------------------------------------------------------

struct ClaimedJob {
  std::string server;
  std::string command;
  bool hasReturnCode = false;
  uint32_t returnCode = 0;
};

int ReadJob(const JBQJobInfo* info, void* context) {
  auto* job = static_cast<ClaimedJob*>(context);
  job->server = info->server;
  job->command = info->command;
  job->hasReturnCode = info->hasReturnCode != 0;
  job->returnCode = info->returnCode;
  return 0;
}

std::string StartFailureText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "the program was not found beside the agent or on the search path";
    case ERROR_ACCESS_DENIED: return "permission denied (the program is not executable)";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    default: return "it cannot be run";
  }
}

// Why a finished secondary could not take its published name, in words.
const char* PublishFailureText(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_DISK_FULL: return "no space left on device";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "the file or its directory is gone";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "every name tried is taken";
    case ERROR_GEN_FAILURE: return "an I/O error";
    default: return "the system refused the rename";
  }
}

CacheItem MakeCacheItem(const char* queueName, const ClaimedJob& job, uint32_t jobId) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  std::snprintf(item.name, sizeof item.name, "%s", queueName);
  item.jobId = jobId;
  uint8_t now[6] = {};
  if (NetGetDateTime(0, now) == NET_OK) {
    item.date = DateRec{now[1], now[2], now[0]};
    item.time = TimeRec{now[3], now[4], now[5]};
  }
  MakeItemIdentifier(queueName, job.server.c_str(), jobId, item.identifier);
  return item;
}

// Runs one claimed job's program and records its outcome. True when the program ran
// (then *item is its CacheItem); *queueFailed when the queue could not record it.
bool RunClaimedJob(JBQHANDLE queue, const JBQAgentIdentity& self, uint32_t jobId,
                   const std::string& databasePath, const std::string& agentsDir,
                   CacheItem* item, bool* queueFailed) {
  ClaimedJob job;
  uint16_t status = JBQGetJob(queue, jobId, ReadJob, &job);
  if (status != JBQ_OK) {
    Complain("job %u cannot be read: %s", jobId, JBQStatusText(status));
    *queueFailed = true;
    return false;
  }
  SetEnvironmentVariableA("agentsdir", agentsDir.c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_ID, std::to_string(jobId).c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_DB, databasePath.c_str());

  std::vector<char> commandLine(job.command.begin(), job.command.end());
  commandLine.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    const DWORD error = GetLastError();
    const std::string reason = "the job program could not be started: \"" + job.command +
                               "\": " + StartFailureText(error) + " (error " +
                               std::to_string(error) + ")";
    Tell(job.server.c_str(), "job %u failed: %s", jobId, reason.c_str());
    status = JBQFailJob(queue, jobId, &self, reason.c_str());
    if (status != JBQ_OK) {
      Complain("job %u could not be started, and that cannot be recorded: %s", jobId,
               JBQStatusText(status));
      *queueFailed = true;
    }
    return false;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  *item = MakeCacheItem(JBQStateFromHandle(queue)->queueName, job, jobId);
  status = JBQCompleteJob(queue, jobId, &self, exitCode);
  // The return code recorded is the one the job set, when it set one: say both.
  ClaimedJob recorded;
  if (status == JBQ_OK && JBQGetJob(queue, jobId, ReadJob, &recorded) == JBQ_OK && recorded.hasReturnCode)
    Tell(job.server.c_str(), "job %u ran, exit code %u, return code %u", jobId,
         static_cast<unsigned>(exitCode), static_cast<unsigned>(recorded.returnCode));
  else
    Tell(job.server.c_str(), "job %u ran, exit code %u", jobId, static_cast<unsigned>(exitCode));
  if (status != JBQ_OK) {
    Complain("job %u ran, but its end cannot be recorded: %s", jobId, JBQStatusText(status));
    *queueFailed = status != JBQ_E_CLAIM;
  }
  return true;
}

// --- Publication ------------------------------------------------------------------------

// Moves the finished file to a name of its own that nothing else has, never replacing
// one; the new name is on disk (the directory synced) when this returns true.
bool RenameIntoPlace(const std::string& from, const std::string& localDataDir,
                     const JBQAgentIdentity& self, std::string* published) {
  const std::string stem = localDataDir + "/DISTDATA." + std::to_string(self.pid) + "-" + self.token;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string to = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      *published = to;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

bool PublishSecondary(const std::vector<CacheItem>& items, const std::string& localDataDir,
                      const JBQAgentIdentity& self) {
  const std::string temporary = localDataDir + "/" + TemporaryName(self);
  RECFILE file = 0;
  uint16_t status = RecFileCreateEx(&file, 0, temporary.c_str(), kCacheTypeTag, 0, 0, 0);
  if (status == RECFILE_OK) status = RecFileSetCompression(file, 0);
  for (const CacheItem& item : items) {
    if (status != RECFILE_OK) break;
    status = RecFileAddItem(file, kCacheItemKind, 0, 0, kCacheItemSize, &item);
    if (status == RECFILE_OK) status = RecFileAddItem(file, kItemMarkKind, 0, 0, 0, nullptr);
  }
  const uint16_t closed = RecFileClose(file);
  if (status == RECFILE_OK) status = closed;
  if (status != RECFILE_OK) {
    Complain("the secondary cache file %s cannot be written: %s", temporary.c_str(),
             RecFileStatusText(status));
    unlink(temporary.c_str());
    return false;
  }
  std::string published;
  if (!RenameIntoPlace(temporary, localDataDir, self, &published)) {
    const DWORD error = GetLastError();
    Complain("the secondary cache file %s cannot be published: %s (error %u)", temporary.c_str(),
             PublishFailureText(error), static_cast<unsigned>(error));
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// --- FNV-1a, 128 bits -------------------------------------------------------------------

using Uint128 = unsigned __int128;

constexpr Uint128 Make128(uint64_t high, uint64_t low) { return (Uint128(high) << 64) | low; }
constexpr Uint128 kFnvOffset = Make128(0x6c62272e07bb0142ull, 0x62b821756295c58dull);
constexpr Uint128 kFnvPrime = Make128(0x0000000001000000ull, 0x000000000000013Bull);

Uint128 Fnv1a(Uint128 hash, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

// --- The parts --------------------------------------------------------------------------

bool ParseAgentCommandLine(int argc, const char* const* argv, std::string* serverName,
                           std::string* error) {
  bool serverAgent = false, terminate = false, named = false;
  constexpr const char kNameSwitch[] = "/SERVERNAME:";
  constexpr size_t kNameSwitchLength = sizeof kNameSwitch - 1;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool* seen = nullptr;
    if (SameSwitch(argument, "/SERVERAGENT")) {
      seen = &serverAgent;
    } else if (SameSwitch(argument, "/TERMINATE")) {
      seen = &terminate;
    } else if (strncasecmp(argument, kNameSwitch, kNameSwitchLength) == 0) {
      seen = &named;
      *serverName = argument + kNameSwitchLength;
    } else {
      *error = std::string("unknown argument \"") + argument + "\"";
      return false;
    }
    if (*seen) {
      *error = std::string("switch given twice: \"") + argument + "\"";
      return false;
    }
    *seen = true;
  }
  if (!serverAgent || !named || !terminate) {
    *error = std::string("missing switch ") +
             (!serverAgent ? "/SERVERAGENT" : !named ? "/SERVERNAME:" : "/TERMINATE");
    return false;
  }
  if (!JBQIsValidServerName(serverName->c_str())) {
    *error = "invalid server name \"" + *serverName +
             "\" (1 to 255 characters, no control character, no '\"')";
    return false;
  }
  return true;
}

void MakeItemIdentifier(const char* queueName, const char* serverName, uint32_t jobId,
                        uint8_t identifier[16]) {
  const unsigned char zero = 0;
  const unsigned char id[4] = {static_cast<unsigned char>(jobId), static_cast<unsigned char>(jobId >> 8),
                               static_cast<unsigned char>(jobId >> 16),
                               static_cast<unsigned char>(jobId >> 24)};
  Uint128 hash = Fnv1a(kFnvOffset, queueName, std::strlen(queueName));
  hash = Fnv1a(hash, &zero, 1);
  hash = Fnv1a(hash, serverName, std::strlen(serverName));
  hash = Fnv1a(hash, &zero, 1);
  hash = Fnv1a(hash, id, sizeof id);
  for (int i = 0; i < 16; ++i) identifier[i] = static_cast<uint8_t>(hash >> (8 * i));
}

int RunServerAgent(int argc, const char* const* argv) {
  // 1. The command line.
  std::string server, error;
  if (!ParseAgentCommandLine(argc, argv, &server, &error)) {
    Complain("%s; usage: %s /SERVERAGENT /SERVERNAME:\"name\" /TERMINATE", error.c_str(),
             kAgentProgramName);
    return kAgentExitBadArguments;
  }

  // 2. Settings, the queue, the local data directory and the agent's identity.
  AgentSettings settings;
  if (!LoadAgentSettings(&settings, &error)) {
    Complain("%s", error.c_str());
    return kAgentExitFailed;
  }
  JBQHANDLE queue = 0;
  uint16_t status = JBQOpenQueueEx(settings.databasePath.c_str(), &queue, JBQ_OPEN_MODE);
  if (status != JBQ_OK) {
    Complain("cannot open the distribution database %s: %s", settings.databasePath.c_str(),
             JBQStatusText(status));
    return kAgentExitFailed;
  }
  struct stat st;
  JBQAgentIdentity self;
  if (stat(settings.localDataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Complain("the local data directory %s is not a directory", settings.localDataDir.c_str());
    JBQCloseQueue(queue);
    return kAgentExitFailed;
  }
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) {
    Complain("the agent's identity cannot be read from /proc");
    JBQCloseQueue(queue);
    return kAgentExitFailed;
  }
  const std::string agentsDir = settings.agentsDir.empty() ? OwnDirectory() : settings.agentsDir;

  // 3. Recovery from agents that are gone.
  bool queueFailed = false;
  uint32_t orphans = 0;
  status = JBQFailOrphanedJobs(queue, server.c_str(), &self, &orphans);
  if (status != JBQ_OK) {
    Complain("the jobs of agents that are gone cannot be looked for: %s", JBQStatusText(status));
    queueFailed = true;
  } else if (orphans != 0) {
    Tell(server.c_str(), "%u job(s) left running by agents that are gone marked failed", orphans);
  }
  RemoveTemporariesOfDeadAgents(settings.localDataDir, self);

  // 4. The server's pending jobs, one at a time.
  std::vector<CacheItem> items;
  while (!queueFailed) {
    uint32_t jobId = 0;
    status = JBQClaimNextJob(queue, server.c_str(), &self, &jobId);
    if (status == JBQ_E_NOJOB) break;
    if (status != JBQ_OK) {
      Complain("the next job of %s cannot be claimed: %s", server.c_str(), JBQStatusText(status));
      queueFailed = true;
      break;
    }
    CacheItem item{};
    if (RunClaimedJob(queue, self, jobId, settings.databasePath, agentsDir, &item, &queueFailed))
      items.push_back(item);
  }
  JBQCloseQueue(queue);

  // 5. The secondary cache file, when a job ran.
  const bool published = items.empty() || PublishSecondary(items, settings.localDataDir, self);

  // 6. The exit code.
  return queueFailed || !published ? kAgentExitFailed : kAgentExitRan;
}

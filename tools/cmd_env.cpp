// cmd_env.cpp: distctl's environment commands — creating an environment (settings file,
// distribution database, site database, directories) and maintaining its sites and jobs.
//
//   distctl env create <dir> --site-key K [--queue NAME] [--retention DAYS]
//                            [--agents-dir DIR] [--force]
//   distctl env show
//   distctl site add <server> [--site-key K] [--position N]
//   distctl site list [--site-key K | --all]
//   distctl site remove <server> [--site-key K]
//   distctl job add <server> <command>
//   distctl job list [--server S]
//   distctl job remove <id>
//   distctl job show <id>
//
// Every command but "env create" finds its environment through --settings <file> or,
// without it, the variable TELVARO_SETTINGS. Site commands work on the environment's own
// site key unless --site-key names another. Input is checked completely before anything
// is opened, so a refused command changes nothing. Exit codes: 0 done, 1 the operation
// failed (unknown job or site, a database that does not open), 2 bad usage or input.
//
// The settings file is read through the configuration library, as the sections
// "Directories" and "Distribution" of a settings file, so that the tool sees exactly
// the directories and site key that the launcher sees in it (same parser, same rules
// for duplicate names, long lines and indentation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "conf.h"
#include "jbq.h"
#include "sitedb.h"
#include "tool.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsVariable = "TELVARO_SETTINGS";
constexpr const char* kSettingsFileName = "TELVARO.INI";
constexpr const char* kDatabaseFileName = "JBDB.DST";
constexpr const char* kDefaultQueue = "DEFAULT";
constexpr uint32_t kDefaultRetentionDays = 30;
// The launcher holds every path in 260 characters.
constexpr size_t kMaxPathLength = 260;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// --- Arguments --------------------------------------------------------------------------

struct OptionDef {
  const char* name;  // "--site-key"
  bool takesValue;
};

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // flags map to ""
  bool Has(const char* name) const { return options.count(name) != 0; }
  const std::string* Get(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

int Usage(const char* command, const char* message) {
  std::fprintf(stderr, "distctl %s: %s\n", command, message);
  return kExitUsage;
}

// The full forms of a group's subcommands, for a missing or unknown subcommand.
int GroupUsage(const char* group, const std::string& given) {
  static const char* const kForms[][2] = {
      {"env", "env create <dir> --site-key K [--queue NAME] [--retention DAYS]\n"
              "                  [--agents-dir DIR] [--force]\n"
              "  env show [--settings FILE]"},
      {"site", "site add <server> [--site-key K] [--position N] [--settings FILE]\n"
               "  site list [--site-key K | --all] [--settings FILE]\n"
               "  site remove <server> [--site-key K] [--settings FILE]"},
      {"job", "job add <server> <command> [--settings FILE]\n"
              "  job list [--server S] [--settings FILE]\n"
              "  job remove <id> [--settings FILE]\n"
              "  job show <id> [--settings FILE]"},
  };
  if (given.empty())
    std::fprintf(stderr, "distctl %s: a subcommand is missing\n", group);
  else
    std::fprintf(stderr, "distctl %s: unknown subcommand \"%s\"\n", group, given.c_str());
  for (const auto& form : kForms)
    if (std::strcmp(form[0], group) == 0) std::fprintf(stderr, "usage:\n  %s\n", form[1]);
  return kExitUsage;
}

// Splits argv into positionals and the allowed options. "--" ends the options, so that a
// job's command may itself begin with "--".
bool ParseArguments(const char* command, int argc, char** argv, int first,
                    const std::vector<OptionDef>& allowed, Arguments* out) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : allowed)
      if (arg == o.name) def = &o;
    if (def == nullptr) {
      Usage(command, ("unknown option " + arg).c_str());
      return false;
    }
    if (out->Has(def->name)) {
      Usage(command, (arg + " given twice").c_str());
      return false;
    }
    std::string value;
    if (def->takesValue) {
      if (i + 1 >= argc) {
        Usage(command, (arg + " needs a value").c_str());
        return false;
      }
      value = argv[++i];
    }
    out->options[def->name] = value;
  }
  return true;
}

// A decimal number without sign, blanks or leading junk, at most `limit`.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// --- Checks of the values, with the operator's message ---------------------------------

bool CheckSiteKey(const char* command, const std::string& key) {
  if (key.size() > SITEDB_MAX_SITE_KEY) {
    Usage(command, ("site key \"" + key + "\" is longer than 7 characters").c_str());
    return false;
  }
  if (!SiteDbValidKey(key.c_str())) {
    Usage(command, ("bad site key \"" + key +
                    "\": 1 to 7 characters, no blanks, control characters or ;#=[]\"")
                       .c_str());
    return false;
  }
  return true;
}

bool CheckServerName(const char* command, const std::string& server) {
  if (server.size() > SITEDB_MAX_SERVER_NAME) {
    Usage(command, "server name is too long (at most 255 characters)");
    return false;
  }
  if (!SiteDbValidServerName(server.c_str())) {
    Usage(command, "bad server name: 1 to 255 characters, no control characters or '\"'");
    return false;
  }
  return true;
}

bool CheckJobId(const char* command, const std::string& text, uint32_t* id) {
  uint64_t value = 0;
  if (!ParseNumber(text, 0xFFFFFFFFull, &value) || value == 0) {
    Usage(command, ("bad job id \"" + text + "\"").c_str());
    return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

// A path that goes into the settings file: one line, and nothing inih would cut off.
bool CheckSettingsPath(const char* command, const std::string& path) {
  if (path.empty() || HasControlCharacter(path) || path.find(';') != std::string::npos ||
      path.find('#') != std::string::npos || path.front() == ' ' || path.back() == ' ') {
    Usage(command, ("path \"" + path + "\" cannot be written to the settings file").c_str());
    return false;
  }
  return true;
}

// --- Settings ---------------------------------------------------------------------------

struct Settings {
  std::string file;
  std::string databaseDir, localDataDir, siteKey, agentsDir;
  std::string DatabasePath() const { return databaseDir + "/" + kDatabaseFileName; }
};

// Reads the directories, the site key and the agent directory of one settings file
// through the configuration library. False when the file is missing, too long a path for
// the library, or cannot be read (the library has said why on standard error).
bool ReadSettingsFile(Settings* settings) {
  struct stat st;
  if (::stat(settings->file.c_str(), &st) != 0) return false;
  char path[261] = {};
  if (settings->file.size() >= sizeof path) return false;
  std::memcpy(path, settings->file.c_str(), settings->file.size());

  int32_t store = -1;
  if (ConfOpen(7, -1, &store) != 0) return false;
  ConfEnableKind3();
  const SourceDescriptor directories{3, 4, reinterpret_cast<uintptr_t>(path), "Directories"};
  const SourceDescriptor distribution{3, 4, reinterpret_cast<uintptr_t>(path), "Distribution"};
  bool read = ConfAddSource(store, &directories, 1) == 0 &&
              ConfAddSource(store, &distribution, 1) == 0 && ConfRefresh(store) == 0;
  if (read) {
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    settings->databaseDir = text(ConfGetDatabaseDir());
    settings->localDataDir = text(ConfGetLocalDir(1));
    settings->siteKey = text(ConfGetSiteKey());
    settings->agentsDir = text(ConfGetAuxValue());
  }
  ConfClose(store);
  ConfShutdown();
  return read;
}

// Finds and reads the environment's settings; false after telling the operator why not.
bool LoadSettings(const char* command, const Arguments& args, Settings* settings) {
  if (const std::string* file = args.Get("--settings")) {
    settings->file = *file;
  } else if (const char* env = std::getenv(kSettingsVariable); env != nullptr && *env) {
    settings->file = env;
  } else {
    Usage(command, "no environment: give --settings <file> or set TELVARO_SETTINGS");
    return false;
  }
  if (!ReadSettingsFile(settings)) {
    std::fprintf(stderr, "distctl %s: cannot read settings file %s\n", command,
                 settings->file.c_str());
    return false;
  }
  if (settings->databaseDir.empty()) {
    std::fprintf(stderr, "distctl %s: settings file %s has no DatabaseDir in [Directories]\n",
                 command, settings->file.c_str());
    return false;
  }
  return true;
}

const std::vector<OptionDef> kSettingsOnly = {{"--settings", true}};

// --- env create -------------------------------------------------------------------------

struct EnvPlan {
  std::string dir, dbDir, localDir, agentsDir, siteKey, queue;
  uint32_t retention = kDefaultRetentionDays;
  bool defaultAgentsDir = true;
  bool force = false;
  std::string DatabasePath() const { return dbDir + "/" + kDatabaseFileName; }
};

std::string SettingsText(const EnvPlan& p) {
  return "[Agents]\n"
         "wPollDelay=15\n"
         "MAXSERVERAGENTS=20\n"
         "AllowRoaming=1\n"
         "TERMINATE=0\n"
         "[Directories]\n"
         "DatabaseDir=" + p.dbDir + "\n"
         "LocalDataDir=" + p.localDir + "\n"
         "[Distribution]\n"
         "SiteKey=" + p.siteKey + "\n"
         "AgentsDir=" + p.agentsDir + "\n";
}

bool WriteNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

bool IsEmptyDirectory(const std::string& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

// Everything that create made, so that a failure can take it back.
class Undo {
 public:
  ~Undo() {
    if (committed_) return;
    std::error_code ec;
    if (!staging_.empty()) fs::remove_all(staging_, ec);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) fs::remove(*it, ec);
  }
  // Creates the directory and its missing parents, remembering each one it made.
  bool MakeDir(const std::string& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::path parent = fs::path(dir).parent_path();
    if (!parent.empty() && parent != fs::path(dir) && !MakeDir(parent.string())) return false;
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    dirs_.push_back(dir);
    return true;
  }
  void SetStaging(const std::string& dir) { staging_ = dir; }
  void Commit() { committed_ = true; }

 private:
  std::vector<std::string> dirs_;
  std::string staging_;
  bool committed_ = false;
};

int Fail(const char* command, const std::string& message) {
  std::fprintf(stderr, "distctl %s: %s\n", command, message.c_str());
  return kExitFailed;
}

bool PlanEnvironment(const Arguments& args, EnvPlan* plan) {
  const char* cmd = "env create";
  if (args.positional.size() != 1) {
    Usage(cmd, "expects exactly one directory (distctl env create <dir> --site-key K ...)");
    return false;
  }
  const std::string* key = args.Get("--site-key");
  if (key == nullptr) {
    Usage(cmd, "--site-key is required");
    return false;
  }
  if (!CheckSiteKey(cmd, *key)) return false;
  plan->siteKey = *key;
  plan->queue = args.Has("--queue") ? *args.Get("--queue") : kDefaultQueue;
  if (plan->queue.empty() || plan->queue.size() > JBQ_MAX_QUEUE_NAME ||
      HasControlCharacter(plan->queue)) {
    Usage(cmd, "bad queue name: 1 to 50 characters, no control characters");
    return false;
  }
  if (const std::string* days = args.Get("--retention")) {
    uint64_t value = 0;
    if (!ParseNumber(*days, 0xFFFF, &value)) {
      Usage(cmd, ("bad retention \"" + *days + "\": days from 0 to 65535").c_str());
      return false;
    }
    plan->retention = static_cast<uint32_t>(value);
  }
  std::error_code ec;
  plan->dir = fs::absolute(args.positional[0], ec).lexically_normal().string();
  while (plan->dir.size() > 1 && plan->dir.back() == '/') plan->dir.pop_back();
  if (ec) {
    Usage(cmd, "cannot make the directory absolute");
    return false;
  }
  plan->dbDir = plan->dir + "/db";
  plan->localDir = plan->dir + "/local";
  if (const std::string* agents = args.Get("--agents-dir")) {
    plan->agentsDir = fs::absolute(*agents, ec).lexically_normal().string();
    plan->defaultAgentsDir = false;
  } else {
    plan->agentsDir = plan->dir + "/agents";
  }
  for (const std::string* path : {&plan->dbDir, &plan->localDir, &plan->agentsDir})
    if (!CheckSettingsPath(cmd, *path)) return false;
  if (plan->dbDir.size() + 1 + std::strlen(kDatabaseFileName) > kMaxPathLength ||
      plan->localDir.size() + std::strlen("/DISTDATA.DAT") > kMaxPathLength) {
    Usage(cmd, "directory is too long: the launcher's paths hold at most 260 characters");
    return false;
  }
  plan->force = args.Has("--force");
  return true;
}

// Builds the three files in a staging directory inside the environment and moves them
// into place only once all of them are complete.
int CreateEnvironment(const EnvPlan& plan) {
  const char* cmd = "env create";
  std::error_code ec;
  if (fs::exists(plan.dir, ec) && !fs::is_directory(plan.dir, ec))
    return Usage(cmd, (plan.dir + " exists and is not a directory").c_str());
  if (fs::exists(plan.dir, ec) && !IsEmptyDirectory(plan.dir) && !plan.force)
    return Usage(cmd, (plan.dir + " is not empty (--force replaces its environment)").c_str());

  Undo undo;
  if (!undo.MakeDir(plan.dir) || !undo.MakeDir(plan.dbDir) || !undo.MakeDir(plan.localDir) ||
      (plan.defaultAgentsDir && !undo.MakeDir(plan.agentsDir)))
    return Fail(cmd, std::string("cannot create the directories: ") + std::strerror(errno));
  std::string staging = plan.dbDir + "/.distctl-new.XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr)
    return Fail(cmd, std::string("cannot create a staging directory: ") + std::strerror(errno));
  undo.SetStaging(staging);

  const std::string stagedDb = staging + "/" + kDatabaseFileName;
  const std::string stagedSites = staging + "/" + SITEDB_FILE_NAME;
  const std::string stagedIni = staging + "/" + kSettingsFileName;
  uint16_t status = JBQCreateDatabase(stagedDb.c_str(), plan.queue.c_str(), plan.retention);
  if (status != JBQ_OK) return Fail(cmd, "cannot create JBDB.DST (status " + std::to_string(status) + ")");
  status = SiteDbCreate(staging.c_str());
  if (status != SITEDB_OK)
    return Fail(cmd, "cannot create the site database (status " + std::to_string(status) + ")");
  if (!WriteNewFile(stagedIni, SettingsText(plan)))
    return Fail(cmd, std::string("cannot write the settings file: ") + std::strerror(errno));

  // A leftover write-ahead log of a replaced database would be replayed into the new one.
  struct Move {
    std::string from, to;
  } moves[] = {{stagedDb, plan.DatabasePath()},
               {stagedSites, plan.dbDir + "/" + SITEDB_FILE_NAME},
               {stagedIni, plan.dir + "/" + kSettingsFileName}};
  for (const Move& m : moves)
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(m.to + suffix, ec);
  for (const Move& m : moves)
    if (::rename(m.from.c_str(), m.to.c_str()) != 0)
      return Fail(cmd, "cannot move " + m.to + " into place: " + std::strerror(errno));
  undo.Commit();
  fs::remove_all(staging, ec);
  std::printf("created environment in %s\n  settings: %s/%s\n  database: %s\n  site key: %s\n",
              plan.dir.c_str(), plan.dir.c_str(), kSettingsFileName,
              plan.DatabasePath().c_str(), plan.siteKey.c_str());
  return 0;
}

int RunEnv(int argc, char** argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  if (sub == "create") {
    Arguments args;
    if (!ParseArguments("env create", argc, argv, 2,
                        {{"--site-key", true}, {"--queue", true}, {"--retention", true},
                         {"--agents-dir", true}, {"--force", false}},
                        &args))
      return kExitUsage;
    EnvPlan plan;
    if (!PlanEnvironment(args, &plan)) return kExitUsage;
    return CreateEnvironment(plan);
  }
  if (sub == "show") {
    Arguments args;
    Settings s;
    if (!ParseArguments("env show", argc, argv, 2, kSettingsOnly, &args)) return kExitUsage;
    if (!args.positional.empty()) return Usage("env show", "takes no arguments");
    if (!LoadSettings("env show", args, &s)) return kExitFailed;
    JBQHANDLE handle = 0;
    uint16_t status = JBQOpenQueueEx(s.DatabasePath().c_str(), &handle, JBQ_OPEN_MODE);
    if (status != JBQ_OK)
      return Fail("env show", "cannot open " + s.DatabasePath() + " (status " +
                                  std::to_string(status) + ")");
    const QueueState* q = JBQStateFromHandle(handle);
    std::printf("settings:       %s\ndatabase:       %s\nlocal data:     %s\n"
                "agents:         %s\nsite key:       %s\nqueue:          %s\n"
                "retention days: %u\n",
                s.file.c_str(), s.DatabasePath().c_str(), s.localDataDir.c_str(),
                s.agentsDir.c_str(), s.siteKey.c_str(), q->queueName, q->cacheRetention);
    JBQCloseQueue(handle);
    return 0;
  }
  return GroupUsage("env", sub);
}

// --- site -------------------------------------------------------------------------------

// The key a site command works on: --site-key, else the environment's own.
bool SiteKeyFor(const char* cmd, const Arguments& args, const Settings& s, std::string* key) {
  *key = args.Has("--site-key") ? *args.Get("--site-key") : s.siteKey;
  if (key->empty()) {
    Usage(cmd, "no site key: the settings name none, give --site-key");
    return false;
  }
  return CheckSiteKey(cmd, *key);
}

int SiteStatus(const char* cmd, uint16_t status, const Settings& s) {
  switch (status) {
    case SITEDB_OK: return 0;
    case SITEDB_E_NOFILE: return Fail(cmd, "no site database in " + s.databaseDir);
    case SITEDB_E_NOTDB: return Fail(cmd, "the site database in " + s.databaseDir + " is damaged");
    case SITEDB_E_NOSITE: return Fail(cmd, "no such site");
    case SITEDB_E_EXISTS: return Fail(cmd, "the site is already there");
    default: return Fail(cmd, "site database failure (status " + std::to_string(status) + ")");
  }
}

int PrintSite(const SiteInfo* site, void*) {
  std::printf("%-7s %10u  %s\n", site->siteKey, site->position, site->serverName);
  return 0;
}

int RunSite(int argc, char** argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  const std::string cmdName = "site " + sub;
  const char* cmd = cmdName.c_str();
  Arguments args;
  Settings s;
  std::string key;
  auto explicitKeyBad = [&] {
    return args.Has("--site-key") && !CheckSiteKey(cmd, *args.Get("--site-key"));
  };
  if (sub == "add") {
    if (!ParseArguments(cmd, argc, argv, 2,
                        {{"--settings", true}, {"--site-key", true}, {"--position", true}}, &args))
      return kExitUsage;
    if (explicitKeyBad()) return kExitUsage;
    if (args.positional.size() != 1) return Usage(cmd, "expects one server name");
    if (!CheckServerName(cmd, args.positional[0])) return kExitUsage;
    int64_t position = SITEDB_POSITION_AT_END;
    if (const std::string* text = args.Get("--position")) {
      uint64_t value = 0;
      if (!ParseNumber(*text, 0xFFFFFFFFull, &value))
        return Usage(cmd, ("bad position \"" + *text + "\": 0 to 4294967295").c_str());
      position = static_cast<int64_t>(value);
    }
    if (!LoadSettings(cmd, args, &s)) return kExitFailed;
    if (!SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
    int rc = SiteStatus(
        cmd, SiteDbAdd(s.databaseDir.c_str(), key.c_str(), args.positional[0].c_str(), position), s);
    if (rc == 0) std::printf("added site %s for key %s\n", args.positional[0].c_str(), key.c_str());
    return rc;
  }
  if (sub == "remove") {
    if (!ParseArguments(cmd, argc, argv, 2, {{"--settings", true}, {"--site-key", true}}, &args))
      return kExitUsage;
    if (explicitKeyBad()) return kExitUsage;
    if (args.positional.size() != 1) return Usage(cmd, "expects one server name");
    if (!CheckServerName(cmd, args.positional[0])) return kExitUsage;
    if (!LoadSettings(cmd, args, &s)) return kExitFailed;
    if (!SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
    int rc = SiteStatus(
        cmd, SiteDbRemove(s.databaseDir.c_str(), key.c_str(), args.positional[0].c_str()), s);
    if (rc == 0) std::printf("removed site %s of key %s\n", args.positional[0].c_str(), key.c_str());
    return rc;
  }
  if (sub == "list") {
    if (!ParseArguments(cmd, argc, argv, 2,
                        {{"--settings", true}, {"--site-key", true}, {"--all", false}}, &args))
      return kExitUsage;
    if (explicitKeyBad()) return kExitUsage;
    if (!args.positional.empty()) return Usage(cmd, "takes no arguments");
    if (args.Has("--all") && args.Has("--site-key"))
      return Usage(cmd, "--all and --site-key exclude each other");
    if (!LoadSettings(cmd, args, &s)) return kExitFailed;
    if (!args.Has("--all") && !SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
    return SiteStatus(cmd,
                      SiteDbList(s.databaseDir.c_str(), args.Has("--all") ? nullptr : key.c_str(),
                                 PrintSite, nullptr),
                      s);
  }
  return GroupUsage("site", sub);
}

// --- job --------------------------------------------------------------------------------

const char* StateName(uint16_t state) {
  switch (state) {
    case JBQ_STATE_PENDING: return "pending";
    case JBQ_STATE_RUNNING: return "running";
    case JBQ_STATE_DONE: return "done";
    case JBQ_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

std::string ReturnCodeText(const JBQJobInfo* job) {
  return job->hasReturnCode ? std::to_string(job->returnCode) : std::string("-");
}

int JobStatus(const char* cmd, uint16_t status, const Settings& s, uint32_t id = 0) {
  switch (status) {
    case JBQ_OK: return 0;
    case JBQ_E_NOFILE: return Fail(cmd, "no distribution database " + s.DatabasePath());
    case JBQ_E_NOTDB: return Fail(cmd, s.DatabasePath() + " is not a distribution database");
    case JBQ_E_NOJOB: return Fail(cmd, "no job " + std::to_string(id) + " in " + s.DatabasePath());
    default: return Fail(cmd, "distribution database failure (status " + std::to_string(status) + ")");
  }
}

int PrintJobLine(const JBQJobInfo* job, void*) {
  std::printf("%10u  %-8s %6s  %s  %s\n", job->id, StateName(job->state),
              ReturnCodeText(job).c_str(), job->server, job->command);
  return 0;
}

// Log texts are shown as stored, except that control bytes are escaped so that they
// cannot reach the terminal.
int PrintLogEntry(const JBQLogEntry* e, void*) {
  std::string text;
  for (size_t i = 0; i < e->textLength; ++i) {
    unsigned char c = e->text[i];
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  std::printf("  %u  %s  kind %u  %s\n", e->sequence, e->loggedAt, e->kind, text.c_str());
  return 0;
}

int PrintJobDetail(const JBQJobInfo* job, void*) {
  std::printf("job %u\n  server:      %s\n  command:     %s\n  state:       %s\n"
              "  return code: %s\nlog:\n",
              job->id, job->server, job->command, StateName(job->state),
              ReturnCodeText(job).c_str());
  return 0;
}

int RunJob(int argc, char** argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  const std::string cmdName = "job " + sub;
  const char* cmd = cmdName.c_str();
  Arguments args;
  Settings s;
  uint32_t id = 0;
  if (sub == "add") {
    if (!ParseArguments(cmd, argc, argv, 2, kSettingsOnly, &args)) return kExitUsage;
    if (args.positional.size() != 2) return Usage(cmd, "expects <server> <command>");
    if (!CheckServerName(cmd, args.positional[0])) return kExitUsage;
    if (args.positional[1].empty()) return Usage(cmd, "the command is empty");
  } else if (sub == "list") {
    if (!ParseArguments(cmd, argc, argv, 2, {{"--settings", true}, {"--server", true}}, &args))
      return kExitUsage;
    if (!args.positional.empty()) return Usage(cmd, "takes no arguments");
    if (args.Has("--server") && !CheckServerName(cmd, *args.Get("--server"))) return kExitUsage;
  } else if (sub == "remove" || sub == "show") {
    if (!ParseArguments(cmd, argc, argv, 2, kSettingsOnly, &args)) return kExitUsage;
    if (args.positional.size() != 1) return Usage(cmd, "expects one job id");
    if (!CheckJobId(cmd, args.positional[0], &id)) return kExitUsage;
  } else {
    return GroupUsage("job", sub);
  }
  if (!LoadSettings(cmd, args, &s)) return kExitFailed;

  JBQHANDLE handle = 0;
  uint16_t status = JBQOpenQueueEx(s.DatabasePath().c_str(), &handle, JBQ_OPEN_MODE);
  if (status != JBQ_OK) return JobStatus(cmd, status, s);
  if (sub == "add") {
    status = JBQAddJob(handle, args.positional[0].c_str(), args.positional[1].c_str(), &id);
    if (status == JBQ_OK) std::printf("%u\n", id);
  } else if (sub == "list") {
    const std::string* server = args.Get("--server");
    status = JBQListJobs(handle, server ? server->c_str() : nullptr, PrintJobLine, nullptr);
  } else if (sub == "remove") {
    status = JBQRemoveJob(handle, id);
    if (status == JBQ_OK) std::printf("removed job %u\n", id);
  } else {
    status = JBQGetJob(handle, id, PrintJobDetail, nullptr);
    if (status == JBQ_OK) status = JBQReadLog(handle, id, PrintLogEntry, nullptr);
  }
  JBQCloseQueue(handle);
  return JobStatus(cmd, status, s, id);
}

const ToolCommand kCommands[] = {
    {"env", "create <dir> --site-key K [...] | show",
     "create an environment (settings, databases, directories) or show it", RunEnv},
    {"site", "add|list|remove [<server>] [--site-key K]", "maintain the site database", RunSite},
    {"job", "add <server> <command> | list | remove|show <id>", "maintain the queue's jobs",
     RunJob},
};

}  // namespace

std::span<const ToolCommand> EnvCommands() { return kCommands; }

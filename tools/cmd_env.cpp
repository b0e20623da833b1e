// cmd_env.cpp: distctl's environment commands — creating an environment (settings file,
// distribution database, site database, directories) and showing the one the launcher
// would work on, each value with the place it came from.
//
//   distctl env create <dir> --site-key K [--queue NAME] [--retention DAYS]
//                            [--agents-dir DIR] [--force]
//                            [--store postgresql:<connection string> [--attach]]
//   distctl env show [--json] [--no-header]
//
// "env create" checks all its input before it makes anything, builds the new files in a
// staging directory and moves them into place only once all of them are complete. With
// --force, an environment already in the directory is replaced: the tool says what the
// old databases held, and keeps them (with their write-ahead logs, which may hold
// committed rows) and the old settings file in a backup directory beside the new ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "jbq.h"
#include "sitedb.h"
#include "tool.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsFileName = "TELVARO.INI";
constexpr const char* kDefaultQueue = "DEFAULT";
constexpr uint32_t kDefaultRetentionDays = 30;
// The launcher holds every path in 260 characters.
constexpr size_t kMaxPathLength = 260;
constexpr const char* kCacheFileName = "DISTDATA.DAT";

// --- env create -------------------------------------------------------------------------

struct EnvPlan {
  std::string dir, dbDir, localDir, agentsDir, siteKey, queue;
  uint32_t retention = kDefaultRetentionDays;
  bool defaultAgentsDir = true;
  bool force = false;
  std::string connection;  // --store postgresql:<...>: the queue on that server
  bool attach = false;     // join the queue the server's database holds
  std::string DatabasePath() const { return dbDir + "/" + JBQ_FILE_NAME; }
  std::string SitesPath() const { return dbDir + "/" + SITEDB_FILE_NAME; }
  std::string SettingsPath() const { return dir + "/" + kSettingsFileName; }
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

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A path that goes into the settings file: one line, and nothing the reader would cut off.
bool CheckSettingsPath(const char* command, const std::string& path) {
  bool control = false;
  for (unsigned char c : path) control = control || c < 0x20 || c == 0x7F;
  if (path.empty() || control || path.find(';') != std::string::npos ||
      path.find('#') != std::string::npos || path.front() == ' ' || path.back() == ' ') {
    Usage(command, "path \"" + PrintableText(path) + "\" cannot be written to the settings file");
    return false;
  }
  return true;
}

// "1 job", "2 jobs".
std::string Count(uint64_t n, const std::string& one, const std::string& many = "") {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

// What an environment's databases hold, for the operator, before they are replaced.
std::string DescribeDatabases(const EnvPlan& plan) {
  std::string text;
  if (Exists(plan.DatabasePath())) {
    JBQHANDLE handle = 0;
    uint16_t status = JBQOpenQueueEx(plan.DatabasePath().c_str(), &handle, JBQ_OPEN_MODE);
    struct Counts {
      JBQHANDLE handle;
      uint64_t jobs = 0, entries = 0;
    } counts{handle};
    if (status == JBQ_OK)
      status = JBQListJobs(
          handle, nullptr,
          [](const JBQJobInfo* job, void* c) {
            auto* n = static_cast<Counts*>(c);
            ++n->jobs;
            JBQReadLog(n->handle, job->id,
                       [](const JBQLogEntry*, void* c2) {
                         ++static_cast<Counts*>(c2)->entries;
                         return 0;
                       },
                       n);
            return 0;
          },
          &counts);
    JBQCloseQueue(handle);
    text += std::string(JBQ_FILE_NAME) + " " +
            (status == JBQ_OK ? "with " + Count(counts.jobs, "job") + " (" +
                                    Count(counts.entries, "log entry", "log entries") + ")"
                              : std::string("(cannot be read: ") + JBQStatusText(status) + ")");
  }
  if (Exists(plan.SitesPath())) {
    uint64_t sites = 0;
    const uint16_t status = SiteDbList(
        plan.dbDir.c_str(), nullptr,
        [](const SiteInfo*, void* c) {
          ++*static_cast<uint64_t*>(c);
          return 0;
        },
        &sites);
    text += std::string(text.empty() ? "" : ", ") + SITEDB_FILE_NAME + " " +
            (status == SITEDB_OK ? "with " + Count(sites, "site")
                                 : std::string("(cannot be read: ") + SiteDbStatusText(status) + ")");
  }
  return text;
}

// Everything that create made or moved, so that a failure can take it back.
class Undo {
 public:
  ~Undo() {
    if (committed_) return;
    std::error_code ec;
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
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
  // Moves a file aside; taken back (moved home again) when create fails.
  bool Move(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    moved_.emplace_back(from, to);
    return true;
  }
  void SetStaging(const std::string& dir) { staging_ = dir; }
  void Commit() { committed_ = true; }

 private:
  std::vector<std::string> dirs_;
  std::vector<std::pair<std::string, std::string>> moved_;
  std::string staging_;
  bool committed_ = false;
};

// A directory for the old files, named by the time, that is not there yet.
std::string BackupDirectory(const EnvPlan& plan) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = plan.dbDir + "/backup-" + stamp;
  std::string dir = base;
  for (int n = 2; Exists(dir); ++n) dir = base + "-" + std::to_string(n);
  return dir;
}

bool PlanEnvironment(const char* cmd, const Arguments& args, EnvPlan* plan) {
  if (SettingsFileOptionGiven()) {
    Usage(cmd, "--settings does not apply: env create writes <dir>/TELVARO.INI");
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
  if (!CheckQueueName(cmd, plan->queue)) return false;
  if (const std::string* days = args.Get("--retention")) {
    uint64_t value = 0;
    if (!ParseNumber(*days, 0xFFFF, &value)) {
      Usage(cmd, "bad retention \"" + PrintableText(*days) + "\": days from 0 to 65535");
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
  if (plan->DatabasePath().size() > kMaxPathLength ||
      plan->localDir.size() + 1 + std::strlen(kCacheFileName) > kMaxPathLength) {
    Usage(cmd, "directory is too long: the launcher's paths hold at most 260 characters");
    return false;
  }
  plan->force = args.Has("--force");
  if (const std::string* store = args.Get("--store")) {
    constexpr const char kPrefix[] = "postgresql:";
    if (store->rfind(kPrefix, 0) == 0) {
      plan->connection = store->substr(sizeof kPrefix - 1);
      if (plan->connection.find_first_not_of(" \t") == std::string::npos) {
        Usage(cmd, "--store postgresql: needs a connection string after the colon");
        return false;
      }
    } else if (*store != "sqlite") {
      Usage(cmd, "unknown store \"" + PrintableText(*store) + "\": sqlite or postgresql:<connection string>");
      return false;
    }
  }
  plan->attach = args.Has("--attach");
  if (plan->attach && plan->connection.empty()) {
    Usage(cmd, "--attach joins a queue on a server: it needs --store postgresql:<connection string>");
    return false;
  }
  return true;
}

// After a create: values that another source than the new settings file gives win over
// it, for the launcher and for distctl alike; say which.
void NoteOverrides(const char* cmd, const EnvPlan& plan) {
  SetSettingsFileOption(plan.SettingsPath());
  ToolSettings s;
  if (!ResolveSettings(cmd, true, &s)) return;
  for (const SettingValue& v : s.values)
    if (v.origin.rfind("settings file ", 0) != 0 && v.origin != "default")
      Note(cmd, v.name + " comes from the " + PrintableText(v.origin) + ", not from the new " +
                    "settings file: " + PrintableText(v.value.value_or("-")));
}

int CreateEnvironment(const char* cmd, const EnvPlan& plan) {
  std::error_code ec;
  if (Exists(plan.dir) && !fs::is_directory(plan.dir, ec))
    return Usage(cmd, PrintableText(plan.dir) + " exists and is not a directory");
  const bool replacing = Exists(plan.dir) && !IsEmptyDirectory(plan.dir);
  const std::string held = replacing ? DescribeDatabases(plan) : "";
  if (replacing && !plan.force)
    return Usage(cmd, PrintableText(plan.dir) + " is not empty" +
                          (held.empty() ? "" : " (it holds " + held + ")") +
                          "; --force replaces its environment and keeps the old one as a backup");

  Undo undo;
  if (!undo.MakeDir(plan.dir) || !undo.MakeDir(plan.dbDir) || !undo.MakeDir(plan.localDir) ||
      (plan.defaultAgentsDir && !undo.MakeDir(plan.agentsDir)))
    return Fail(cmd, std::string("cannot create the directories: ") + std::strerror(errno));
  std::string staging = plan.dbDir + "/.distctl-new.XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr)
    return Fail(cmd, std::string("cannot create a staging directory: ") + std::strerror(errno));
  undo.SetStaging(staging);

  const std::string stagedDb = staging + "/" + JBQ_FILE_NAME;
  const std::string stagedSites = staging + "/" + SITEDB_FILE_NAME;
  const std::string stagedIni = staging + "/" + kSettingsFileName;
  uint16_t status =
      plan.connection.empty()
          ? JBQCreateDatabase(stagedDb.c_str(), plan.queue.c_str(), plan.retention)
          : JBQCreateStoreDatabase(stagedDb.c_str(), plan.connection.c_str(), plan.queue.c_str(), plan.retention,
                                   plan.attach ? JBQ_CREATE_ATTACH : 0);
  if (status != JBQ_OK) {
    std::string why = JBQStatusText(status);
    if (!plan.connection.empty() && status == JBQ_E_EXISTS)
      why = "the server's database already holds a queue; --attach joins it";
    else if (plan.attach && status == JBQ_E_NOTDB)
      why = "the server's database holds no queue to attach to";
    return Fail(cmd, std::string("cannot create ") + JBQ_FILE_NAME + ": " + why);
  }
  // On a server the site table sits beside the queue, made with it or joined with it.
  status = plan.connection.empty()
               ? SiteDbCreate(staging.c_str())
               : SiteDbCreateOnServer(staging.c_str(), plan.connection.c_str(),
                                      plan.attach ? SITEDB_CREATE_ATTACH : 0);
  if (status != SITEDB_OK) {
    std::string why = SiteDbStatusText(status);
    if (!plan.connection.empty() && status == SITEDB_E_EXISTS)
      why = "the server's database already holds a site table; --attach joins it";
    else if (plan.attach && status == SITEDB_E_NOTDB)
      why = "the server's database holds no site table to attach to";
    return Fail(cmd, std::string("cannot create ") + SITEDB_FILE_NAME + ": " + why);
  }
  if (!WriteNewFile(stagedIni, SettingsText(plan)))
    return Fail(cmd, std::string("cannot write the settings file: ") + std::strerror(errno));

  // The old files go aside first, a database with its journal files: a write-ahead log
  // may hold committed rows, and left in place it would be replayed into the new one.
  struct Move {
    std::string from, to;
  } moves[] = {{stagedDb, plan.DatabasePath()},
               {stagedSites, plan.SitesPath()},
               {stagedIni, plan.SettingsPath()}};
  std::vector<std::string> old;
  for (const Move& m : moves)
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (Exists(m.to + suffix)) old.push_back(m.to + suffix);
  std::string backup;
  if (!old.empty()) {
    backup = BackupDirectory(plan);
    std::printf("replacing the environment in %s: %s\n", PrintableText(plan.dir).c_str(),
                held.empty() ? "no databases" : held.c_str());
    if (!undo.MakeDir(backup))
      return Fail(cmd, "cannot create the backup directory " + PrintableText(backup) + ": " +
                           std::strerror(errno));
    for (const std::string& path : old)
      if (!undo.Move(path, backup + "/" + fs::path(path).filename().string()))
        return Fail(cmd, "cannot move " + PrintableText(path) + " into the backup: " +
                             std::strerror(errno));
  }
  for (const Move& m : moves)
    if (!undo.Move(m.from, m.to))
      return Fail(cmd, "cannot move " + PrintableText(m.to) + " into place: " + std::strerror(errno));
  undo.Commit();
  fs::remove_all(staging, ec);
  if (!backup.empty())
    std::printf("  the old files are kept in %s\n", PrintableText(backup).c_str());
  std::printf("created environment in %s\n  settings: %s\n  database: %s\n  site key: %s\n"
              "use it with --settings %s (or TELVARO_SETTINGS)\n",
              PrintableText(plan.dir).c_str(), PrintableText(plan.SettingsPath()).c_str(),
              PrintableText(plan.DatabasePath()).c_str(), plan.siteKey.c_str(),
              PrintableText(plan.SettingsPath()).c_str());
  NoteOverrides(cmd, plan);
  return kExitDone;
}

int RunCreate(const char* cmd, const Arguments& args) {
  EnvPlan plan;
  if (!PlanEnvironment(cmd, args, &plan)) return kExitUsage;
  return CreateEnvironment(cmd, plan);
}

// --- env show ---------------------------------------------------------------------------

int RunShow(const char* cmd, const Arguments& args) {
  ToolSettings s;
  if (!ResolveSettings(cmd, true, &s)) return kExitFailed;
  Table table({{"NAME", "name"}, {"VALUE", "value"}, {"ORIGIN", "origin"}});
  table.Add({Cell::Text("settings file"), Cell::Text(s.file),
             Cell::Text(s.fileOrigin + (Exists(s.file) ? "" : " (no such file)"))});
  for (const SettingValue& v : s.values)
    table.Add({Cell::Text(v.name), v.value ? Cell::Text(*v.value) : Cell::None(),
               Cell::Text(v.origin)});
  int rc = kExitDone;
  if (s.databaseDir) {
    const std::string origin = "database " + s.DatabasePath();
    table.Add({Cell::Text("database"), Cell::Text(s.DatabasePath()),
               Cell::Text("Directories.DatabaseDir")});
    JBQHANDLE handle = 0;
    if (OpenQueue(cmd, s, false, &handle)) {
      const QueueState* q = JBQStateFromHandle(handle);
      const uint32_t retention = q->cacheRetention;
      table.Add({Cell::Text("queue"), Cell::Text(q->queueName), Cell::Text(origin)});
      // A text like every other value of the listing: "value" is a string in JSON.
      table.Add({Cell::Text("retention days"), Cell::Text(std::to_string(retention)),
                 Cell::Text(origin)});
      JBQCloseQueue(handle);
    } else {
      rc = kExitFailed;
    }
  } else {
    rc = Fail(cmd, "no source gives Directories.DatabaseDir: there is no database to show");
  }
  PrintTable(table, args);
  return rc;
}

// --- env check --------------------------------------------------------------------------

// What would make the launcher refuse to start, or run without doing what the operator
// meant: the findings of the settings files (unknown names, repeated settings, values not
// taken), then each directory (missing, empty, relative, not a directory) and a site key
// that no site has. One line per finding; exit 1 when there is one.
int RunCheck(const char* cmd, const Arguments& args) {
  std::vector<std::string> findings;
  if (!CheckSettingsFiles(cmd, &findings)) return kExitFailed;
  // The values themselves; what the library says of them on the way is among the
  // findings already.
  ToolSettings s;
  if (!ResolveSettings(cmd, false, &s, /*quiet=*/true)) return kExitFailed;
  struct Directory {
    const char* name;
    const std::optional<std::string>& value;
  } directories[] = {{"Directories.DatabaseDir", s.databaseDir},
                     {"Directories.LocalDataDir", s.localDataDir},
                     {"Distribution.AgentsDir", s.agentsDir}};
  bool databaseDirUsable = false;
  for (const Directory& d : directories) {
    const std::string name = d.name;
    if (!d.value) {
      findings.push_back(name + ": no source gives it; the launcher does not start (distctl env show)");
      continue;
    }
    const std::string shown = "\"" + PrintableText(*d.value) + "\"";
    std::error_code ec;
    if (d.value->empty()) {
      // An empty agent directory is allowed: the agent is then found on the search path.
      if (name != "Distribution.AgentsDir") findings.push_back(name + " is empty; the launcher does not start");
    } else if ((*d.value)[0] != '/') {
      findings.push_back(name + " " + shown + " is relative: it would follow the launcher's working directory");
    } else if (!fs::exists(*d.value, ec)) {
      findings.push_back(name + " " + shown + " does not exist");
    } else if (!fs::is_directory(*d.value, ec)) {
      findings.push_back(name + " " + shown + " is not a directory");
    } else if (name == "Directories.DatabaseDir") {
      databaseDirUsable = true;
    }
  }
  if (!s.siteKey) {
    findings.push_back("Distribution.SiteKey: no source gives it; the launcher does not start");
  } else if (databaseDirUsable) {
    uint64_t sites = 0;
    const uint16_t status = SiteDbListReadOnly(
        s.databaseDir->c_str(), s.siteKey->c_str(),
        [](const SiteInfo*, void* c) {
          ++*static_cast<uint64_t*>(c);
          return 0;
        },
        &sites);
    if (status != SITEDB_OK)
      findings.push_back(std::string("the sites of site key ") + PrintableText(*s.siteKey) + " cannot be read from " +
                         SITEDB_FILE_NAME + ": " + SiteDbStatusText(status));
    else if (sites == 0)
      findings.push_back("site key " + PrintableText(*s.siteKey) + " has no sites in " + SITEDB_FILE_NAME +
                         "; the launcher starts no agent");
  }
  if (args.Has("--json")) {
    Json list = Json::array();
    for (const std::string& f : findings) {
      Json item = Json::object();
      PutText(item, "finding", f);
      list.push_back(item);
    }
    PrintJson(list);
  } else {
    for (const std::string& f : findings) std::printf("%s\n", PrintableText(f).c_str());
    std::printf("%s\n", findings.empty() ? "no problems found" : Count(findings.size(), "problem").append(" found").c_str());
  }
  return findings.empty() ? kExitDone : kExitFailed;
}

const Subcommand kSubcommands[] = {
    {"create", "<dir> --site-key K [--queue NAME] [--retention DAYS] [--agents-dir DIR] [--force]\n"
               "           [--store postgresql:<connection string> [--attach]]",
     "Creates an environment in <dir>: the settings file TELVARO.INI, the distribution\n"
     "database db/JBDB.DST with its queue, the site database db/SITES.DST, and the\n"
     "directories local/ and (unless --agents-dir names one) agents/. A directory that\n"
     "is not empty is refused; with --force its environment is replaced, and the old\n"
     "databases and settings file are kept in db/backup-<time>/.\n"
     "With --store postgresql:<connection string>, db/JBDB.DST is a locator of a queue on\n"
     "that PostgreSQL server, made in the database the string names (which must hold none;\n"
     "--attach joins the one it holds, for another distribution server on the same queue).\n"
     "The string names no password: libpq's password or service file holds it.\n",
     {{"--site-key", "K", "the site key of the launcher (1 to 7 characters), required"},
      {"--queue", "NAME", "the queue's name (1 to 50 characters; default DEFAULT)"},
      {"--retention", "DAYS", "days cache items are kept, 0 to 65535 (default 30)"},
      {"--agents-dir", "DIR", "the product's agent directory (default <dir>/agents)"},
      {"--force", nullptr, "replace an environment already in <dir>, keeping a backup"},
      {"--store", "STORE", "sqlite (the default) or postgresql:<libpq connection string>"},
      {"--attach", nullptr, "with --store postgresql:...: join the queue the database holds"}},
     1, 1, RunCreate, /*readsSettings=*/false},
    {"show", "[--json] [--no-header]",
     "Shows the settings the launcher would run with, each with the place it came from\n"
     "(environment, per-user file, machine file, settings file, or the default), and the\n"
     "queue of the distribution database.\n",
     {kJsonOption, kNoHeaderOption}, 0, 0, RunShow},
    {"check", "[--json]",
     "Checks the settings the launcher would run with: sections and settings that neither\n"
     "the launcher nor its agents know (with the nearest known name), settings written twice\n"
     "in a section, values that are not taken (out of range, not a number), directories\n"
     "that are missing, empty, relative or no directory, and a site key without sites.\n"
     "One line per problem, each naming its file and line where it has one.\n",
     {kJsonOption}, 0, 0, RunCheck, true,
     "exit codes: 0 no problem found, 1 a problem found (or the settings cannot be read), 2 bad input"},
};

const CommandGroup kCommands[] = {
    {"env", "create <dir> --site-key K [...] | show | check",
     "create an environment (settings, databases, directories), show or check it",
     "Create an environment, or show the one the launcher would use.", kSubcommands},
};

}  // namespace

std::span<const CommandGroup> EnvCommands() { return kCommands; }

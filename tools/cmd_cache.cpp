// cmd_cache.cpp: distctl's cache commands — the launcher's cache work done by hand, the
// salvage of a damaged cache file, and what the cache has kept aside.
//
//   distctl cache prune
//   distctl cache merge
//   distctl cache salvage <file>
//   distctl cache kept [--remove] [--json] [--no-header]
//
// prune and merge run the launcher's own code (the primary_cache library) on the
// environment's primary "DISTDATA.DAT": merge opens and prunes the primary as a cycle
// does, then merges every secondary with the environment's AllowRoaming. What the cache
// tells beyond that (files kept aside, a failed query) comes on standard error as the
// launcher says it, "launcher: ...". While a launcher's cycle holds the primary, both are
// refused (exit 1) and change nothing.
//
// salvage rebuilds a cache file from its intact records - damaged records and items
// longer than 422 bytes left out - into "REBUILDING-<name>", keeps the original as
// "KEPT-<name>.<n>" and renames the rebuilt file into its place, all while holding the
// file's writer lock: a file that another program holds (the launcher, an agent) is
// refused, so nobody goes on writing into a file that was renamed away. A sound file is
// left as it is.
//
// kept lists, in the environment's local data directory, the files kept aside
// ("KEPT-*"), rebuilds that a crash interrupted ("REBUILDING-*") and agents' unfinished
// temporary files (".tmp-DISTDATA-*"); with --remove it deletes them, except temporary
// files that their writer still holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cache_files.h"
#include "cacheitem.h"
#include "jbq.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "recfile.h"
#include "tool.h"

namespace {

namespace fs = std::filesystem;

// What agents write their secondaries under before they publish them.
constexpr const char kAgentTemporaryPrefix[] = ".tmp-DISTDATA-";
constexpr size_t kMaxPath = BASE_PATH_BUFFER - 1;

// The primary of the environment, and the merge flags its AllowRoaming gives.
struct CacheEnvironment {
  ToolSettings settings;
  std::string primary;
  uint32_t mergeFlags = 1;
};

bool LoadCacheEnvironment(const char* cmd, CacheEnvironment* env) {
  if (!ResolveSettings(cmd, true, &env->settings)) return false;
  ToolSettings& s = env->settings;
  if (!s.databaseDir) {
    Fail(cmd, "no source gives Directories.DatabaseDir (see distctl env show)");
    return false;
  }
  if (!s.localDataDir || s.localDataDir->empty()) {
    Fail(cmd, "no source gives Directories.LocalDataDir (see distctl env show)");
    return false;
  }
  env->primary = *s.localDataDir + "/" + kPrimaryCacheName;
  if (env->primary.size() > kMaxPath) {
    Fail(cmd, "the primary cache file's path is longer than 260 characters: " +
                  PrintableText(env->primary));
    return false;
  }
  for (const SettingValue& v : s.values)
    if (v.name == "Agents.AllowRoaming" && v.value) env->mergeFlags = *v.value == "0" ? 0 : 1;
  return true;
}

int CacheFailure(const char* cmd, const CacheEnvironment& env, const char* what, uint16_t status) {
  std::string why = status == kStatusFailed ? std::string("failed") : RecFileStatusText(status);
  if (status == RECFILE_E_HELD)
    why += " (a launcher's cycle or another program has it open; try again when it is done)";
  return Fail(cmd, std::string(what) + " " + PrintableText(env.primary) + ": " + why);
}

// The launcher's cache work: open with the prune, then (for merge) the merge.
int RunCacheWork(const char* cmd, bool merge) {
  CacheEnvironment env;
  if (!LoadCacheEnvironment(cmd, &env)) return kExitFailed;
  JBQHANDLE queue = 0;
  if (!OpenQueue(cmd, env.settings, true, &queue)) return kExitFailed;
  PrimaryCache cache(env.primary.c_str());
  int rc = kExitDone;
  const uint16_t opened = cache.Open(queue);
  if (opened != 0) {
    rc = CacheFailure(cmd, env, "cannot open", opened);
  } else {
    std::printf("pruned %u item(s) from %s\n", unsigned(cache.itemsPruned),
                PrintableText(env.primary).c_str());
    if (merge) {
      const uint16_t merged = cache.MergeSecondaries(env.mergeFlags);
      std::printf("merged %u item(s) into it%s\n", unsigned(cache.itemsMerged),
                  env.mergeFlags != 0 ? " (roaming: items match across queues)" : "");
      if (merged != 0) rc = CacheFailure(cmd, env, "the merge stopped at a secondary of", merged);
    }
    cache.Close();
  }
  JBQCloseQueue(queue);
  if (rc == kExitDone && cache.filesKept != 0)
    Note(cmd, std::to_string(cache.filesKept) + " file(s) kept aside (distctl cache kept)");
  return rc;
}

int RunPrune(const char* cmd, const Arguments&) { return RunCacheWork(cmd, false); }
int RunMerge(const char* cmd, const Arguments&) { return RunCacheWork(cmd, true); }

int RunSalvage(const char* cmd, const Arguments& args) {
  const std::string& path = args.positional[0];
  if (path.empty() || path.size() > kMaxPath)
    return Usage(cmd, "the file's path must have 1 to 260 characters");
  const std::string shown = PrintableText(path);
  RECFILE file = 0;
  const uint16_t opened = RecFileOpen(&file, path.c_str(), kCacheTypeTag);
  switch (opened) {
    case RECFILE_OK: break;
    case RECFILE_E_NOTFOUND: return Usage(cmd, "no file " + shown);
    case RECFILE_E_TYPETAG:
      return Usage(cmd, shown + " is a record file of another type, not a cache file");
    case RECFILE_E_HELD:
      return Fail(cmd, shown + " is held by another program (the launcher or an agent); "
                               "nothing was changed: try again when it lets go of the file");
    case RECFILE_E_BADHEADER:
      return Fail(cmd, shown + " has no valid header (or is no record file): its records cannot "
                               "be found, so nothing can be salvaged from it");
    default: return Fail(cmd, shown + ": " + RecFileStatusText(opened));
  }
  CacheFileSurvey survey;
  uint16_t status = SurveyCacheFile(file, &survey);
  if (status != RECFILE_OK) {
    RecFileClose(file);
    return Fail(cmd, "cannot read " + shown + ": " + RecFileStatusText(status));
  }
  if (!survey.NeedsRebuild()) {
    RecFileClose(file);
    std::printf("%s: %u intact records, nothing damaged: nothing to salvage\n", shown.c_str(),
                unsigned(survey.intactRecords));
    return kExitDone;
  }
  char kept[BASE_PATH_BUFFER];
  status = RebuildCacheFile(path.c_str(), &file, &survey, kept);
  RecFileClose(file);
  if (status != RECFILE_OK)
    return Fail(cmd, "cannot rebuild " + shown + " (" +
                         (status == kStatusFailed ? std::string("the directory refused")
                                                  : std::string(RecFileStatusText(status))) +
                         "); the file is as it was");
  std::printf("%s: rebuilt from %u intact records; left out %u damaged record(s) and %u item(s) "
              "longer than %u bytes (the first at position %u)\n"
              "the original is kept as %s\n",
              shown.c_str(), unsigned(survey.intactRecords), unsigned(survey.damagedRecords),
              unsigned(survey.overlongItems), unsigned(kCacheItemSize),
              unsigned(survey.firstBadPosition), PrintableText(kept).c_str());
  return kExitDone;
}

// A file that the cache or an agent left beside the primary, and what it is.
struct LeftFile {
  std::string path;
  const char* kind;
  bool mayBeInUse;  // a temporary file its writer may still be writing
};

std::vector<LeftFile> FindLeftFiles(const std::string& dir) {
  std::vector<LeftFile> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kKeptPrefix))
      found.push_back({entry.path().string(), "kept aside", false});
    else if (name.starts_with(kRebuildPrefix))
      found.push_back({entry.path().string(), "interrupted rebuild", true});
    else if (name.starts_with(kAgentTemporaryPrefix))
      found.push_back({entry.path().string(), "agent's temporary file", true});
  }
  std::sort(found.begin(), found.end(),
            [](const LeftFile& a, const LeftFile& b) { return a.path < b.path; });
  return found;
}

// A temporary file is in use while its writer holds the record-file library's writer
// lock on it (an exclusive flock). Asked without opening the file as a record file,
// which would change it (a writer's open cuts a torn tail).
bool HeldByItsWriter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int RunKept(const char* cmd, const Arguments& args) {
  CacheEnvironment env;
  if (!LoadCacheEnvironment(cmd, &env)) return kExitFailed;
  const std::string& dir = *env.settings.localDataDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return Fail(cmd, "no local data directory " + PrintableText(dir));
  const bool remove = args.Has("--remove");
  int rc = kExitDone;
  // "kind" is a number in every other command's JSON (a record's, a log entry's kind):
  // here the key is "file_kind", so that a field keeps one type across commands.
  Table table{
      {{"KIND", "file_kind"}, {"BYTES", "bytes"}, {"STATE", "state"}, {"FILE", "file"}}};
  for (const LeftFile& f : FindLeftFiles(dir)) {
    uint64_t size = 0;
    const bool sized = CacheFileSize(f.path.c_str(), &size);
    const bool inUse = f.mayBeInUse && HeldByItsWriter(f.path);
    std::string state = inUse ? "in use" : "";  // none: shown "-", null in JSON
    if (remove && !inUse) {
      if (fs::remove(f.path, ec)) {
        state = "removed";
      } else {
        state = "not removed";
        rc = Fail(cmd, "cannot remove " + PrintableText(f.path) + ": " + ec.message());
      }
    } else if (remove) {
      Note(cmd, PrintableText(f.path) + " is held by its writer: left in place");
    }
    table.Add({Cell::Text(f.kind), sized ? Cell::Number(size) : Cell::None(),
               state.empty() ? Cell::None() : Cell::Text(state), Cell::Text(f.path)});
  }
  PrintTable(table, args);
  return rc;
}

const Subcommand kSubcommands[] = {
    {"prune", "",
     "Opens the environment's primary cache file as the launcher's cycle does: removes the\n"
     "items that have expired and those of the queue whose jobs are gone (creating the\n"
     "file if there is none). Refused while a launcher's cycle holds the file.\n",
     {}, 0, 0, RunPrune},
    {"merge", "",
     "Prunes as \"cache prune\" does, then merges every secondary cache file DISTDATA.*\n"
     "of the local data directory into the primary and deletes it, as the launcher does\n"
     "(items match across queues when AllowRoaming is set).\n",
     {}, 0, 0, RunMerge},
    {"salvage", "<file>",
     "Rebuilds a damaged cache file from its intact records: damaged records and items\n"
     "longer than 422 bytes are left out, the original is kept as KEPT-<name>.<n> beside\n"
     "it, and the rebuilt file takes its name in one step. Refused while another program\n"
     "(the launcher, an agent) holds the file; a sound file is left as it is.\n",
     {}, 1, 1, RunSalvage, /*readsSettings=*/false},
    {"kept", "[--remove] [--json] [--no-header]",
     "Lists the files of the local data directory that the cache kept aside (KEPT-*),\n"
     "rebuilds that a crash interrupted (REBUILDING-*) and agents' unfinished temporary\n"
     "files (.tmp-DISTDATA-*). With --remove, deletes them; a temporary file that its\n"
     "writer still holds is left in place.\n",
     {{"--remove", nullptr, "delete the files listed (not those in use)"}, kJsonOption,
      kNoHeaderOption},
     0, 0, RunKept},
};

const CommandGroup kCommands[] = {
    {"cache", "prune | merge | salvage <file> | kept [--remove]",
     "prune and merge the job cache, salvage a damaged cache file, list what was kept",
     "The launcher's cache work by hand; salvage and what was kept aside.", kSubcommands},
};

}  // namespace

std::span<const CommandGroup> CacheCommands() { return kCommands; }

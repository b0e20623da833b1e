// cmd_cache.cpp: distctl's cache commands — the launcher's cache work done by hand, the
// salvage of a damaged cache file, and what the cache has kept aside.
//
//   distctl cache prune
//   distctl cache merge
//   distctl cache salvage <file> [--force]
//   distctl cache compact [--force]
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
// salvage also rebuilds a cache file whose header is damaged (its records start at a
// fixed place and carry their own checks), and keeps a torn last record's bytes aside
// as "KEPT-<name>.<n>" before it cuts them.
//
// compact rewrites the environment's primary without its deleted records, through the
// same atomic rebuild (same items, same order, the marks as they stand), as the launcher
// does after a prune when they take more than half of the file; it says the sizes
// before and after.
//
// Every command that may replace a file (prune, merge, salvage, compact) gives the new
// file the old one's owner, group and mode. Run by another user than the file's owner
// (root, say, on the service user's primary), it says so and refuses unless --force.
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
#include <chrono>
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

// A command that may replace `path` refuses, unless --force, when the file is not the
// user's own: what replaces it keeps the old owner only where the system lets this user
// give files away, and an operator's slip (root's salvage of the service user's primary)
// must not lock the launcher out of its cache. True when the command may go on.
bool MayReplace(const char* cmd, const std::string& path, const Arguments& args) {
  FileOwner owner;
  if (!GetFileOwner(path.c_str(), &owner) || owner.user == CurrentFileUser()) return true;
  char theirs[64], mine[64];
  FileOwnerName(owner.user, theirs, sizeof theirs);
  FileOwnerName(CurrentFileUser(), mine, sizeof mine);
  if (args.Has("--force")) {
    Note(cmd, PrintableText(path) + " belongs to " + theirs + ", not to " + mine +
                  " (--force): a file put in its place is given to " + theirs +
                  " where the system allows");
    return true;
  }
  Fail(cmd, PrintableText(path) + " belongs to " + theirs + ", not to " + mine +
                ", who runs this command; nothing was changed. Run it as " + theirs +
                ", or give --force");
  return false;
}

// After a replacement: says so when the new file did not get the old one's owner.
void NoteOwnerKept(const char* cmd, const std::string& path, const FileOwner& before) {
  FileOwner now;
  if (!GetFileOwner(path.c_str(), &now) ||
      (now.user == before.user && now.group == before.group && now.mode == before.mode))
    return;
  char name[64];
  FileOwnerName(now.user, name, sizeof name);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(now.mode));
  Note(cmd, PrintableText(path) + " could not keep its owner, group and mode: it is now " +
                name + "'s, mode " + mode);
}

// A torn last record of the file just opened for writing: its bytes kept aside, then
// cut (KeepTornTailAside), and said. False when that could not be done (nothing cut).
bool KeepTornTailOf(const char* cmd, const std::string& path, RECFILE file) {
  CacheTornTail torn;
  const uint16_t status = KeepTornTailAside(path.c_str(), file, &torn);
  if (status != RECFILE_OK) {
    Fail(cmd, PrintableText(path) + " ends in a torn record of " + std::to_string(torn.bytes) +
                  " bytes that could not be kept aside (" +
                  (status == kStatusFailed ? std::string("the directory refused")
                                           : std::string(RecFileStatusText(status))) +
                  "); nothing was changed");
    return false;
  }
  if (torn.bytes != 0)
    std::printf("%s: a torn last record of %u bytes at position %u was kept as %s and cut\n",
                PrintableText(path).c_str(), unsigned(torn.bytes), unsigned(torn.position),
                PrintableText(torn.keptPath).c_str());
  return true;
}

// The launcher's cache work: open with the prune, then (for merge) the merge.
int RunCacheWork(const char* cmd, bool merge, const Arguments& args) {
  CacheEnvironment env;
  if (!LoadCacheEnvironment(cmd, &env)) return kExitFailed;
  if (!MayReplace(cmd, env.primary, args)) return kExitFailed;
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

int RunPrune(const char* cmd, const Arguments& args) { return RunCacheWork(cmd, false, args); }
int RunMerge(const char* cmd, const Arguments& args) { return RunCacheWork(cmd, true, args); }

int RunSalvage(const char* cmd, const Arguments& args) {
  const std::string& path = args.positional[0];
  if (path.empty() || path.size() > kMaxPath)
    return Usage(cmd, "the file's path must have 1 to 260 characters");
  const std::string shown = PrintableText(path);
  if (!MayReplace(cmd, path, args)) return kExitFailed;
  FileOwner owner;
  const bool owned = GetFileOwner(path.c_str(), &owner);
  RECFILE file = 0;
  uint16_t opened = RecFileOpen(&file, path.c_str(), kCacheTypeTag);
  // A damaged header costs no record: a file whose first record is an intact cache
  // record is rebuilt all the same.
  bool damagedHeader = false;
  if (opened == RECFILE_E_BADHEADER &&
      OpenCacheFileWithDamagedHeader(path.c_str(), &file) == RECFILE_OK) {
    opened = RECFILE_OK;
    damagedHeader = true;
  }
  switch (opened) {
    case RECFILE_OK: break;
    case RECFILE_E_NOTFOUND: return Usage(cmd, "no file " + shown);
    case RECFILE_E_TYPETAG:
      return Usage(cmd, shown + " is a record file of another type, not a cache file");
    case RECFILE_E_HELD:
      return Fail(cmd, shown + " is held by another program (the launcher or an agent); "
                               "nothing was changed: try again when it lets go of the file");
    case RECFILE_E_BADHEADER:
      return Fail(cmd, shown + " has no valid header and no intact cache record at its first "
                               "position: it is no cache file, so nothing can be salvaged from it");
    case RECFILE_E_ACCESS:
      return Fail(cmd, shown + ": " + RecFileLastCauseText() + "; nothing was changed");
    default: return Fail(cmd, shown + ": " + RecFileStatusText(opened));
  }
  if (!damagedHeader && !KeepTornTailOf(cmd, path, file)) {
    RecFileClose(file);
    return kExitFailed;
  }
  CacheFileSurvey survey;
  uint16_t status = SurveyCacheFile(file, &survey);
  if (status != RECFILE_OK) {
    RecFileClose(file);
    return Fail(cmd, "cannot read " + shown + ": " + RecFileStatusText(status));
  }
  if (!survey.NeedsRebuild() && !damagedHeader) {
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
  if (damagedHeader)
    std::printf("%s: its header was damaged; rebuilt from %u intact records, left out %u "
                "damaged record(s) and %u item(s) longer than %u bytes\n"
                "the original is kept as %s\n",
                shown.c_str(), unsigned(survey.intactRecords), unsigned(survey.damagedRecords),
                unsigned(survey.overlongItems), unsigned(kCacheItemSize),
                PrintableText(kept).c_str());
  else
    std::printf("%s: rebuilt from %u intact records; left out %u damaged record(s) and %u "
                "item(s) longer than %u bytes (the first at position %u)\n"
                "the original is kept as %s\n",
                shown.c_str(), unsigned(survey.intactRecords), unsigned(survey.damagedRecords),
                unsigned(survey.overlongItems), unsigned(kCacheItemSize),
                unsigned(survey.firstBadPosition), PrintableText(kept).c_str());
  if (owned) NoteOwnerKept(cmd, path, owner);
  return kExitDone;
}

int RunCompact(const char* cmd, const Arguments& args) {
  CacheEnvironment env;
  if (!LoadCacheEnvironment(cmd, &env)) return kExitFailed;
  const std::string shown = PrintableText(env.primary);
  if (!MayReplace(cmd, env.primary, args)) return kExitFailed;
  FileOwner owner;
  const bool owned = GetFileOwner(env.primary.c_str(), &owner);
  RECFILE file = 0;
  const uint16_t opened = RecFileOpen(&file, env.primary.c_str(), kCacheTypeTag);
  if (opened == RECFILE_E_NOTFOUND) {
    std::printf("%s: no such file, nothing to compact\n", shown.c_str());
    return kExitDone;
  }
  if (opened == RECFILE_E_ACCESS)
    return Fail(cmd, shown + ": " + RecFileLastCauseText() + "; nothing was changed");
  if (opened != RECFILE_OK)
    return CacheFailure(cmd, env, "cannot open", opened);
  if (!KeepTornTailOf(cmd, env.primary, file)) {
    RecFileClose(file);
    return kExitFailed;
  }
  uint32_t recordBytes = 0, deletedBytes = 0;
  RecFileGetSpace(file, &recordBytes, &deletedBytes);
  const uint64_t before = uint64_t(kCacheFirstRecord) + recordBytes;
  CacheFileSurvey survey;
  uint16_t status = SurveyCacheFile(file, &survey);
  if (status != RECFILE_OK) {
    RecFileClose(file);
    return Fail(cmd, "cannot read " + shown + ": " + RecFileStatusText(status));
  }
  if (deletedBytes == 0 && survey.shortItems == 0 && !survey.NeedsRebuild()) {
    RecFileClose(file);
    std::printf("%s: %llu bytes, no deleted records: nothing to compact\n", shown.c_str(),
                static_cast<unsigned long long>(before));
    return kExitDone;
  }
  // Records that cannot be read are left out of the new file: then the original is
  // kept aside as by a salvage; otherwise nothing of it is lost and it is not kept.
  const bool keep = survey.NeedsRebuild();
  char kept[BASE_PATH_BUFFER];
  const auto start = std::chrono::steady_clock::now();
  status = RebuildCacheFile(env.primary.c_str(), &file, &survey, kept,
                            keep ? RebuildKeeping::kKeepOriginal
                                 : RebuildKeeping::kReplaceOriginal);
  const auto took = std::chrono::steady_clock::now() - start;
  if (status == RECFILE_OK) RecFileGetSpace(file, &recordBytes, &deletedBytes);
  RecFileClose(file);
  if (status != RECFILE_OK)
    return Fail(cmd, "cannot compact " + shown + " (" +
                         (status == kStatusFailed ? std::string("the directory refused")
                                                  : std::string(RecFileStatusText(status))) +
                         "); the file is as it was");
  std::printf("%s: compacted from %llu bytes to %u (%u records kept) in %lld ms\n", shown.c_str(),
              static_cast<unsigned long long>(before), unsigned(kCacheFirstRecord + recordBytes),
              unsigned(survey.intactRecords),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (keep)
    std::printf("%u record(s) that cannot be read were left out; the original is kept as %s\n",
                unsigned(survey.damagedRecords + survey.overlongItems),
                PrintableText(kept).c_str());
  if (owned) NoteOwnerKept(cmd, env.primary, owner);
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

const OptionDef kForceOption = {
    "--force", nullptr, "go on although the file belongs to another user than the one running"};

const Subcommand kSubcommands[] = {
    {"prune", "[--force]",
     "Opens the environment's primary cache file as the launcher's cycle does: removes the\n"
     "items that have expired and those of the queue whose jobs are gone (creating the\n"
     "file if there is none). Refused while a launcher's cycle holds the file, and when\n"
     "the file belongs to another user (unless --force).\n",
     {kForceOption}, 0, 0, RunPrune},
    {"merge", "[--force]",
     "Prunes as \"cache prune\" does, then merges every secondary cache file DISTDATA.*\n"
     "of the local data directory into the primary and deletes it, as the launcher does\n"
     "(items match across queues when AllowRoaming is set).\n",
     {kForceOption}, 0, 0, RunMerge},
    {"salvage", "<file> [--force]",
     "Rebuilds a damaged cache file from its intact records: damaged records and items\n"
     "longer than 422 bytes are left out, the original is kept as KEPT-<name>.<n> beside\n"
     "it, and the rebuilt file takes its name in one step, with the original's owner,\n"
     "group and mode. A file whose header is damaged is rebuilt too; a torn last record\n"
     "is kept aside before it is cut. Refused while another program (the launcher, an\n"
     "agent) holds the file, and when it belongs to another user (unless --force); a\n"
     "sound file is left as it is.\n",
     {kForceOption}, 1, 1, RunSalvage, /*readsSettings=*/false},
    {"compact", "[--force]",
     "Rewrites the environment's primary cache file without its deleted records, in one\n"
     "atomic step: the same items in the same order, the marks as they stand, the owner,\n"
     "group and mode kept (the launcher does this after a prune when deleted records take\n"
     "more than half of the file). Says the sizes before and after. Refused while a\n"
     "launcher's cycle holds the file, and when it belongs to another user (unless\n"
     "--force).\n",
     {kForceOption}, 0, 0, RunCompact},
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
    {"cache", "prune | merge | salvage <file> | compact | kept [--remove]",
     "prune, merge and compact the job cache, salvage a damaged cache file, list what was kept",
     "The launcher's cache work by hand; salvage and what was kept aside.", kSubcommands},
};

}  // namespace

std::span<const CommandGroup> CacheCommands() { return kCommands; }

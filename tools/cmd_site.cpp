// cmd_site.cpp: distctl's site commands — which servers the launcher starts agents for.
//
//   distctl site add <server> [--site-key K] [--position N]
//   distctl site list [--site-key K | --all] [--json] [--no-header]
//   distctl site remove <server> [--site-key K]
//
// Site commands work on the environment's own site key unless --site-key names another.
// Server names compare without regard to letter case, as computer names do: a site that
// differs from one of its key only in case is refused, and remove finds a site whatever
// the case it is given in.
#include <string>
#include <vector>

#include "jbq.h"
#include "sitedb.h"
#include "tool.h"

namespace {

// The key a site command works on: --site-key, else the environment's own.
bool SiteKeyFor(const std::string& cmd, const Arguments& args, const ToolSettings& s,
                std::string* key) {
  // The name given with --site-key is returned without a check here, because RunAdd, RunRemove and
  // RunList put it through CheckSiteKey before they load any settings. A new caller has to do the
  // same first.
  if (const std::string* given = args.Get("--site-key")) {
    *key = *given;
    return true;
  }
  // Usage only reports here; its result is dropped, and the caller turns the false into
  // kExitUsage.
  if (!s.siteKey) {
    Usage(cmd, "no site key: no source gives Distribution.SiteKey; give --site-key");
    return false;
  }
  *key = *s.siteKey;
  // No caller has seen the environment's key yet, so it is checked at this point.
  return CheckSiteKey(cmd, *key);
}

// Holds its own copies of the strings, so the list can still be used after the listing call has
// returned.
struct StoredSite {
  std::string key, server;
  uint32_t position;
};

// The sites of a key (null: of all keys); `readOnly` for commands that only read.
uint16_t ListSites(const ToolSettings& s, const char* key, std::vector<StoredSite>* out,
                   bool readOnly = false) {
  // Both listing functions take the same arguments, so only the choice between them depends on
  // readOnly. The lambda captures nothing, because it is passed with a separate context pointer:
  // out travels as that pointer and comes back as c. Sites are appended, so the caller passes an
  // empty vector.
  return (readOnly ? SiteDbListReadOnly : SiteDbList)(
      s.databaseDir->c_str(), key,
      [](const SiteInfo* site, void* c) {
        static_cast<std::vector<StoredSite>*>(c)->push_back(
            {site->siteKey, site->serverName, site->position});
        return 0;
      },
      out);
}

// Checks the arguments before it loads settings or touches the database, so bad input ends with
// kExitUsage whatever state the environment is in. It then reads the sites of the key to refuse a
// duplicate in any letter case, and only after that calls SiteDbAdd.
int RunAdd(const char* cmd, const Arguments& args) {
  const std::string& server = args.positional[0];
  if (args.Has("--site-key") && !CheckSiteKey(cmd, *args.Get("--site-key"))) return kExitUsage;
  if (!CheckServerName(cmd, server)) return kExitUsage;
  // A signed 64-bit value has room for every position from 0 to 4294967295 and for the marker that
  // puts the site last.
  int64_t position = SITEDB_POSITION_AT_END;
  if (const std::string* text = args.Get("--position")) {
    uint64_t value = 0;
    if (!ParseNumber(*text, 0xFFFFFFFFull, &value))
      return Usage(cmd, "bad position \"" + PrintableText(*text) + "\": 0 to 4294967295");
    position = static_cast<int64_t>(value);
  }
  ToolSettings s;
  std::string key;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  if (!SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
  if (!CheckSiteDatabase(cmd, s, true)) return kExitFailed;
  std::vector<StoredSite> sites;
  // Only the sites of this one key are read, so the same server under another key does not count
  // as a duplicate.
  if (uint16_t status = ListSites(s, key.c_str(), &sites); status != SITEDB_OK)
    return SiteFailure(cmd, s, true, status);
  // The exact comparison comes first so that the message fits the case. With SRV1 stored, adding
  // SRV1 reports that it is already there, while adding srv1 reports a difference only in letter
  // case.
  for (const StoredSite& site : sites) {
    if (site.server == server)
      return Usage(cmd, "site " + PrintableText(server) + " of key " + key + " is already there");
    if (SameServer(site.server, server))
      return Usage(cmd, "site " + PrintableText(server) + " differs from the site " +
                            PrintableText(site.server) + " of key " + key +
                            " only in letter case (computer names ignore case)");
  }
  const uint16_t status = SiteDbAdd(s.databaseDir->c_str(), key.c_str(), server.c_str(), position);
  // The list above came from a separate call, so a site added by someone else in the meantime
  // shows up only as this status. It gets the same message as a duplicate found in the list.
  if (status == SITEDB_E_EXISTS)
    return Usage(cmd, "site " + PrintableText(server) + " of key " + key + " is already there");
  if (status != SITEDB_OK) return SiteFailure(cmd, s, true, status);
  std::printf("added site %s for key %s\n", PrintableText(server).c_str(), key.c_str());
  return kExitDone;
}

// How many jobs of the server (in any letter case) the queue holds, and how many of them
// are pending; a note instead when the queue cannot be read.
void NoteRemainingJobs(const char* cmd, const ToolSettings& s, const std::string& server) {
  // The handle needs a defined value, because JBQCloseQueue below is also reached when the open
  // has failed.
  JBQHANDLE handle = 0;
  uint16_t status = JBQOpenQueueEx(s.DatabasePath().c_str(), &handle, JBQ_OPEN_MODE_READ);
  // Carries the name to look for into the callback and the totals out of it. Both totals start at
  // 0, since count{&server} sets only the pointer.
  struct Count {
    const std::string* server;
    uint64_t jobs = 0, pending = 0;
  } count{&server};
  // The jobs are listed only if the queue opened, and status is reused, so the one test after the
  // close covers a failure of either step.
  if (status == JBQ_OK)
    status = JBQListJobs(
        handle, nullptr,
        [](const JBQJobInfo* job, void* c) {
          auto* n = static_cast<Count*>(c);
          // Pending jobs are counted in both totals: three jobs of which one is pending give jobs
          // 3 and pending 1.
          if (SameServer(job->server, *n->server)) {
            ++n->jobs;
            if (job->state == JBQ_STATE_PENDING) ++n->pending;
          }
          return 0;
        },
        &count);
  JBQCloseQueue(handle);
  // By now the site has been removed, so a queue that cannot be read leads to a note only, and
  // RunRemove still returns kExitDone.
  if (status != JBQ_OK) {
    Note(cmd, "cannot count the server's jobs: " + PrintableText(s.DatabasePath()) + ": " +
                  JBQStatusText(status));
    return;
  }
  // Nothing is printed when no job is left. The name appears twice in different forms:
  // PrintableText for reading, ShellQuote for the command that the user may paste into a shell.
  if (count.jobs > 0)
    std::printf("%llu %s of server %s %s in the queue (%llu pending): distctl job list "
                "--server %s\n",
                static_cast<unsigned long long>(count.jobs), count.jobs == 1 ? "job" : "jobs",
                PrintableText(server).c_str(), count.jobs == 1 ? "remains" : "remain",
                static_cast<unsigned long long>(count.pending), ShellQuote(server).c_str());
}

// Finds the stored site first and removes it under its stored spelling, then reports the jobs left
// for that server. The jobs themselves are not changed.
int RunRemove(const char* cmd, const Arguments& args) {
  const std::string& server = args.positional[0];
  if (args.Has("--site-key") && !CheckSiteKey(cmd, *args.Get("--site-key"))) return kExitUsage;
  if (!CheckServerName(cmd, server)) return kExitUsage;
  ToolSettings s;
  std::string key;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  if (!SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
  if (!CheckSiteDatabase(cmd, s, true)) return kExitFailed;
  std::vector<StoredSite> sites;
  if (uint16_t status = ListSites(s, key.c_str(), &sites); status != SITEDB_OK)
    return SiteFailure(cmd, s, true, status);
  const StoredSite* found = nullptr;
  // An exact match wins wherever it stands in the list; a match by letter case is taken only while
  // nothing has been found. With srv1 and SRV1 stored and SRV1 given, found first points to srv1
  // and then moves on to SRV1. The pointer refers into sites, so that vector must not change while
  // found is in use.
  for (const StoredSite& site : sites)
    if (site.server == server || (found == nullptr && SameServer(site.server, server))) found = &site;
  if (found == nullptr)
    return Fail(cmd, "no site " + PrintableText(server) + " for key " + key);
  // From here on the database's spelling is used, not the one typed: given srv1 for a stored SRV1,
  // SiteDbRemove is asked for SRV1.
  const std::string stored = found->server;
  const uint16_t status = SiteDbRemove(s.databaseDir->c_str(), key.c_str(), stored.c_str());
  // The site was in the list a moment ago, so this status means it has gone since.
  if (status == SITEDB_E_NOSITE) return Fail(cmd, "no site " + PrintableText(stored) + " for key " + key);
  if (status != SITEDB_OK) return SiteFailure(cmd, s, true, status);
  std::printf("removed site %s of key %s\n", PrintableText(stored).c_str(), key.c_str());
  NoteRemainingJobs(cmd, s, stored);
  return kExitDone;
}

int RunList(const char* cmd, const Arguments& args) {
  if (args.Has("--site-key") && !CheckSiteKey(cmd, *args.Get("--site-key"))) return kExitUsage;
  if (args.Has("--all") && args.Has("--site-key"))
    return Usage(cmd, "--all and --site-key exclude each other");
  ToolSettings s;
  std::string key;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  // With --all no key is looked up, so the command also works where the environment gives no site
  // key; key then stays empty and ListSites gets a null pointer instead.
  if (!args.Has("--all") && !SiteKeyFor(cmd, args, s, &key)) return kExitUsage;
  if (!CheckSiteDatabase(cmd, s, false)) return kExitFailed;
  std::vector<StoredSite> sites;
  const uint16_t status = ListSites(s, args.Has("--all") ? nullptr : key.c_str(), &sites, true);
  if (status != SITEDB_OK) return SiteFailure(cmd, s, false, status);
  Table table({{"KEY", "site_key"}, {"POSITION", "position"}, {"SERVER", "server"}});
  for (const StoredSite& site : sites)
    table.Add({Cell::Text(site.key), Cell::Number(site.position), Cell::Text(site.server)});
  PrintTable(table, args);
  return kExitDone;
}

const OptionDef kSiteKeyOption{"--site-key", "K", "another site key than the environment's own"};

// The two numbers before each handler bound its positional arguments. RunAdd and RunRemove read
// positional[0] without testing for it, so they depend on the 1, 1 here.
const Subcommand kSubcommands[] = {
    {"add", "<server> [--site-key K] [--position N]",
     "Adds a site: the launcher starts an agent for <server> in every cycle. Sites of a\n"
     "key come by position, then by server name; without --position the site goes last.\n"
     "A server that is already a site of the key, in any letter case, is refused.\n",
     {kSiteKeyOption, {"--position", "N", "the site's position, 0 to 4294967295"}}, 1, 1, RunAdd},
    {"list", "[--site-key K | --all] [--json] [--no-header]",
     "Lists the sites of the environment's site key (or of another key, or of all keys)\n"
     "in the order the launcher walks them.\n",
     {kSiteKeyOption, {"--all", nullptr, "the sites of every key"}, kJsonOption, kNoHeaderOption},
     0, 0, RunList},
    {"remove", "<server> [--site-key K]",
     "Removes a site (the server's name in any letter case) and says how many of its jobs\n"
     "remain in the queue.\n",
     {kSiteKeyOption}, 1, 1, RunRemove},
};

const CommandGroup kCommands[] = {
    {"site", "add|list|remove [<server>] [--site-key K]", "maintain the site database",
     "Maintain the site database: the servers of each site key.", kSubcommands},
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const CommandGroup> SiteCommands() { return kCommands; }

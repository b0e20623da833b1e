// cmd_job.cpp: distctl's job commands — the queue's jobs and their execution logs.
//
//   distctl job add <server> <command>
//   distctl job list [--server S] [--state STATE] [--times] [--json] [--no-header]
//   distctl job show <id> [--json]
//   distctl job remove <id> [--force]
//   distctl job purge --older-than DAYS [--state done,failed] [--force]
//
// A job's command is one line without control characters. Adding a job for a server
// that is no site of any key is allowed (the site may come later) but said, since no
// agent runs it until then. Server names compare without regard to letter case.
// "job show" also shows what the job program wrote, as the agent kept it (the
// last 64 KiB of each stream, with a note when a stream was cut).
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "jbq.h"
#include "sitedb.h"
#include "tool.h"

namespace {

const char* StateName(uint16_t state) {
  switch (state) {
    case JBQ_STATE_PENDING: return "pending";
    case JBQ_STATE_RUNNING: return "running";
    case JBQ_STATE_DONE: return "done";
    case JBQ_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

// What the agent kept of one stream of a job's output.
struct KeptOutput {
  bool present = false;
  std::string data;
  uint64_t written = 0;
};

// The heading of a stream's output in "job show": its size, and the note when only its
// end was kept.
std::string OutputHeading(const char* name, const KeptOutput& kept) {
  if (!kept.present) return std::string(name) + ": (none)\n";
  std::string heading = std::string(name) + ": " + std::to_string(kept.written) + " bytes";
  if (kept.written > kept.data.size())
    heading += " (cut: only the last " + std::to_string(kept.data.size()) + " bytes are kept)";
  return heading + "\n";
}

// The kept bytes, one line of the output to a line of the terminal, each shown through
// PrintableText and indented by two blanks.
std::string OutputLines(const std::string& data) {
  std::string out;
  for (size_t pos = 0; pos < data.size();) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    out += "  " + PrintableText(std::string_view(data).substr(pos, end - pos)) + "\n";
    pos = end + 1;
  }
  return out;
}

// A stream's output in --json: null when nothing was kept, else the text (PutText), the
// count of bytes written and kept, and whether it was cut.
Json OutputJson(const KeptOutput& kept) {
  if (!kept.present) return nullptr;
  Json o = Json::object();
  PutText(o, "text", kept.data);
  o["bytes_written"] = kept.written;
  o["bytes_kept"] = kept.data.size();
  o["cut"] = kept.written > kept.data.size();
  return o;
}

// A queue time ("YYYY-MM-DDTHH:MM:SS.SSSZ", UTC) in milliseconds since 1970; false for
// anything else.
bool TimeMs(const char* text, int64_t* ms) {
  if (text == nullptr) return false;
  struct tm t {};
  int milli = 0;
  char zone = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &milli, &zone) != 8 ||
      zone != 'Z')
    return false;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *ms = static_cast<int64_t>(timegm(&t)) * 1000 + milli;
  return true;
}

// How long the job's program ran, in milliseconds: None when a time is not known.
Cell RunMs(const JBQJobInfo* job) {
  int64_t started = 0, ended = 0;
  if (!TimeMs(job->startedAt, &started) || !TimeMs(job->endedAt, &ended) || ended < started) return Cell::None();
  return Cell::Number(static_cast<uint64_t>(ended - started));
}

// A moment of a job's history for "job show": the time, "-" when the job has not come
// so far, "unknown" when it has but the time was not recorded (a row from before it
// was, or written by another program).
std::string Moment(const char* time, bool reached) {
  if (time != nullptr) return PrintableText(time);
  return reached ? "unknown" : "-";
}

// The state names "job list --state" takes.
bool StateOfName(const std::string& name, uint16_t* state) {
  for (uint16_t s : {JBQ_STATE_PENDING, JBQ_STATE_RUNNING, JBQ_STATE_DONE, JBQ_STATE_FAILED})
    if (name == StateName(s)) {
      *state = s;
      return true;
    }
  return false;
}

Cell ReturnCode(const JBQJobInfo* job) {
  return job->hasReturnCode ? Cell::Number(job->returnCode) : Cell::None();
}

// Says when no site of any key names the server: the job would wait for ever.
void NoteUnknownServer(const char* cmd, const ToolSettings& s, const std::string& server) {
  struct Search {
    const std::string* server;
    bool found = false;
  } search{&server};
  const uint16_t status = SiteDbListReadOnly(
      s.databaseDir->c_str(), nullptr,
      [](const SiteInfo* site, void* c) {
        auto* f = static_cast<Search*>(c);
        f->found = SameServer(site->serverName, *f->server);
        return f->found ? 1 : 0;
      },
      &search);
  if (status != SITEDB_OK)
    Note(cmd, "cannot check the sites: " + PrintableText(SiteDatabasePath(s)) + ": " +
                  SiteDbStatusText(status));
  else if (!search.found)
    Note(cmd, "server " + PrintableText(server) +
                  " is no site of any key: no agent runs the job until it is added "
                  "(distctl site add " + ShellQuote(server) + ")");
}

int RunAdd(const char* cmd, const Arguments& args) {
  const std::string& server = args.positional[0];
  const std::string& command = args.positional[1];
  if (!CheckServerName(cmd, server) || !CheckJobCommand(cmd, command)) return kExitUsage;
  ToolSettings s;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  JBQHANDLE handle = 0;
  if (!OpenQueue(cmd, s, true, &handle)) return kExitFailed;
  uint32_t id = 0;
  const uint16_t status = JBQAddJob(handle, server.c_str(), command.c_str(), &id);
  JBQCloseQueue(handle);
  if (status != JBQ_OK) return QueueFailure(cmd, s, true, status);
  std::printf("%u\n", id);
  NoteUnknownServer(cmd, s, server);
  return kExitDone;
}

int RunList(const char* cmd, const Arguments& args) {
  const std::string* server = args.Get("--server");
  if (server != nullptr && !CheckServerName(cmd, *server)) return kExitUsage;
  const std::string* stateName = args.Get("--state");
  uint16_t wanted = 0;
  if (stateName != nullptr && !StateOfName(*stateName, &wanted))
    return Usage(cmd, "unknown state " + PrintableText(*stateName) + " (pending, running, done or failed)");
  ToolSettings s;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  JBQHANDLE handle = 0;
  if (!OpenQueue(cmd, s, false, &handle)) return kExitFailed;
  struct Listing {
    const std::string* server;
    bool byState;
    uint16_t state;
    bool times;
    Table table;
    bool json = false;
  } listing{server, stateName != nullptr, wanted, args.Has("--times") || args.Has("--json"),
            Table{{{"ID", "id"}, {"STATE", "state"}, {"RC", "return_code"}, {"SERVER", "server"},
                   {"COMMAND", "command"}}}};
  // The history columns come with --times (the text columns stay where scripts expect
  // them without it; the command stays last) and always in --json, after the fields
  // that were there before them.
  const bool json = args.Has("--json");
  if (listing.times && !json)
    listing.table = Table{{{"ID", "id"}, {"STATE", "state"}, {"RC", "return_code"}, {"ADDED", "added_at"},
                           {"STARTED", "started_at"}, {"ENDED", "ended_at"}, {"RUN MS", "run_ms"},
                           {"SERVER", "server"}, {"COMMAND", "command"}}};
  else if (json)
    listing.table = Table{{{"ID", "id"}, {"STATE", "state"}, {"RC", "return_code"}, {"SERVER", "server"},
                           {"COMMAND", "command"}, {"ADDED", "added_at"}, {"STARTED", "started_at"},
                           {"ENDED", "ended_at"}, {"RUN MS", "run_ms"}}};
  listing.json = json;
  const uint16_t status = JBQListJobs(
      handle, nullptr,
      [](const JBQJobInfo* job, void* c) {
        auto* l = static_cast<Listing*>(c);
        if ((l->server == nullptr || SameServer(job->server, *l->server)) &&
            (!l->byState || job->state == l->state))
        {
          const auto time = [](const char* t) { return t != nullptr ? Cell::Text(t) : Cell::None(); };
          if (l->json)
            l->table.Add({Cell::Number(job->id), Cell::Text(StateName(job->state)), ReturnCode(job),
                          Cell::Text(job->server), Cell::Text(job->command), time(job->addedAt),
                          time(job->startedAt), time(job->endedAt), RunMs(job)});
          else if (l->times)
            l->table.Add({Cell::Number(job->id), Cell::Text(StateName(job->state)), ReturnCode(job),
                          time(job->addedAt), time(job->startedAt), time(job->endedAt), RunMs(job),
                          Cell::Text(job->server), Cell::Text(job->command)});
          else
            l->table.Add({Cell::Number(job->id), Cell::Text(StateName(job->state)), ReturnCode(job),
                          Cell::Text(job->server), Cell::Text(job->command)});
        }
        return 0;
      },
      &listing);
  JBQCloseQueue(handle);
  if (status != JBQ_OK) return QueueFailure(cmd, s, false, status);
  PrintTable(listing.table, args);
  return kExitDone;
}

int RunShow(const char* cmd, const Arguments& args) {
  uint32_t id = 0;
  if (!CheckJobId(cmd, args.positional[0], &id)) return kExitUsage;
  ToolSettings s;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  JBQHANDLE handle = 0;
  if (!OpenQueue(cmd, s, false, &handle)) return kExitFailed;
  struct Shown {
    std::string server, command;
    const char* state = "";
    uint16_t stateValue = 0;
    Cell returnCode;
    // The history: each time null when not recorded.
    std::optional<std::string> addedAt, claimedAt, startedAt, endedAt, agentHost;
    uint32_t agentPid = 0;
    Cell runMs;
    Table log{{{"SEQ", "sequence"}, {"LOGGED AT", "logged_at"}, {"KIND", "kind"}, {"TEXT", "text"}}};
    KeptOutput output, error;
  } shown;
  uint16_t status = JBQGetJob(
      handle, id,
      [](const JBQJobInfo* job, void* c) {
        auto* j = static_cast<Shown*>(c);
        j->server = job->server;
        j->command = job->command;
        j->state = StateName(job->state);
        j->stateValue = job->state;
        j->returnCode = ReturnCode(job);
        const auto keep = [](const char* text) {
          return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
        };
        j->addedAt = keep(job->addedAt);
        j->claimedAt = keep(job->claimedAt);
        j->startedAt = keep(job->startedAt);
        j->endedAt = keep(job->endedAt);
        j->agentHost = keep(job->agentHost);
        j->agentPid = job->agentPid;
        j->runMs = RunMs(job);
        return 0;
      },
      &shown);
  if (status == JBQ_OK)
    status = JBQReadLog(
        handle, id,
        [](const JBQLogEntry* e, void* c) {
          static_cast<Shown*>(c)->log.Add(
              {Cell::Number(e->sequence), Cell::Text(e->loggedAt), Cell::Number(e->kind),
               Cell::Text({reinterpret_cast<const char*>(e->text), e->textLength})});
          return 0;
        },
        &shown);
  if (status == JBQ_OK)
    status = JBQReadJobOutput(
        handle, id,
        [](const JBQJobOutput* o, void* c) {
          auto* j = static_cast<Shown*>(c);
          KeptOutput& kept = o->stream == JBQ_STREAM_ERROR ? j->error : j->output;
          kept.present = true;
          kept.data.assign(reinterpret_cast<const char*>(o->data), o->length);
          kept.written = o->written;
          return 0;
        },
        &shown);
  JBQCloseQueue(handle);
  if (status == JBQ_E_NOJOB)
    return Fail(cmd, "no job " + std::to_string(id) + " in " + PrintableText(s.DatabasePath()));
  if (status != JBQ_OK) return QueueFailure(cmd, s, false, status);

  const std::string rc = shown.returnCode.kind == Cell::kNone ? "-" : shown.returnCode.text;
  std::string out;
  if (args.Has("--json")) {
    // The fields of a job as "job list" gives them, and its log as a listing.
    Json job = Json::object();
    job["id"] = id;
    PutText(job, "server", shown.server);
    PutText(job, "command", shown.command);
    job["state"] = shown.state;
    if (shown.returnCode.kind == Cell::kNone)
      job["return_code"] = nullptr;
    else
      job["return_code"] = shown.returnCode.number;
    const auto putTime = [&](const char* key, const std::optional<std::string>& time) {
      if (time)
        PutText(job, key, *time);
      else
        job[key] = nullptr;
    };
    putTime("added_at", shown.addedAt);
    putTime("claimed_at", shown.claimedAt);
    putTime("started_at", shown.startedAt);
    putTime("ended_at", shown.endedAt);
    if (shown.runMs.kind == Cell::kNone)
      job["run_ms"] = nullptr;
    else
      job["run_ms"] = shown.runMs.number;
    if (shown.agentHost) {
      Json agent = Json::object();
      PutText(agent, "host", *shown.agentHost);
      agent["pid"] = shown.agentPid;
      job["agent"] = agent;
    } else {
      job["agent"] = nullptr;
    }
    job["log"] = shown.log.ToJson();
    job["stdout"] = OutputJson(shown.output);
    job["stderr"] = OutputJson(shown.error);
    PrintJson(job);
    return kExitDone;
  } else {
    out = "job " + std::to_string(id) + "\n  server:      " + PrintableText(shown.server) +
          "\n  command:     " + PrintableText(shown.command) + "\n  state:       " + shown.state +
          "\n  return code: " + rc + "\nlog:" + (shown.log.size() == 0 ? " (empty)\n" : "\n");
    if (shown.log.size() != 0) out += shown.log.Text(true);
    // How far the job has come: a pending job has no claim, start or end yet, a running
    // one no end.
    const bool taken = shown.stateValue != JBQ_STATE_PENDING;
    const bool ended = taken && shown.stateValue != JBQ_STATE_RUNNING;
    const auto text = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
    out += "history:\n  added:       " + Moment(text(shown.addedAt), true) +
           "\n  claimed:     " + Moment(text(shown.claimedAt), taken) +
           "\n  started:     " + Moment(text(shown.startedAt), taken) +
           "\n  ended:       " + Moment(text(shown.endedAt), ended) +
           "\n  run time:    " + (shown.runMs.kind == Cell::kNone ? std::string(ended ? "unknown" : "-")
                                                                  : shown.runMs.text + " ms") +
           "\n  agent:       " +
           (shown.agentHost ? PrintableText(*shown.agentHost) + " (pid " + std::to_string(shown.agentPid) + ")"
                            : std::string(taken ? "unknown" : "-")) +
           "\n";
    out += OutputHeading("standard output", shown.output) + OutputLines(shown.output.data);
    out += OutputHeading("standard error", shown.error) + OutputLines(shown.error.data);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitDone;
}

int RunRemove(const char* cmd, const Arguments& args) {
  uint32_t id = 0;
  if (!CheckJobId(cmd, args.positional[0], &id)) return kExitUsage;
  ToolSettings s;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  JBQHANDLE handle = 0;
  if (!OpenQueue(cmd, s, true, &handle)) return kExitFailed;
  // A running job is an agent's: removing it under the agent is refused unless forced.
  struct Running {
    bool running = false;
    std::string agent;
  } running;
  uint16_t status = JBQGetJob(
      handle, id,
      [](const JBQJobInfo* job, void* c) {
        auto* r = static_cast<Running*>(c);
        r->running = job->state == JBQ_STATE_RUNNING;
        if (job->agentHost != nullptr)
          r->agent = " by the agent with pid " + std::to_string(job->agentPid) + " on " + PrintableText(job->agentHost);
        return 0;
      },
      &running);
  const bool force = args.Has("--force");
  if (status == JBQ_OK && running.running && !force) {
    JBQCloseQueue(handle);
    return Usage(cmd, "job " + std::to_string(id) + " is running" + running.agent +
                          "; it is not removed (--force removes it all the same)");
  }
  if (status == JBQ_OK) status = JBQRemoveJob(handle, id);
  JBQCloseQueue(handle);
  if (status == JBQ_E_NOJOB)
    return Fail(cmd, "no job " + std::to_string(id) + " in " + PrintableText(s.DatabasePath()));
  if (status != JBQ_OK) return QueueFailure(cmd, s, true, status);
  std::printf("removed job %u\n", id);
  if (running.running)
    Note(cmd, "job " + std::to_string(id) + " was running" + running.agent +
                  ": when its program ends the agent finds the job gone, records nothing for it and "
                  "goes on with the next job; the job's cache item is deleted by the next prune");
  return kExitDone;
}

// The queue's time of a moment `days` days before now.
std::string QueueTimeDaysAgo(uint64_t days) {
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  struct tm utc {};
  gmtime_r(&then, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

int RunPurge(const char* cmd, const Arguments& args) {
  const std::string* daysText = args.Get("--older-than");
  uint64_t days = 0;
  if (daysText == nullptr) return Usage(cmd, "--older-than DAYS is required");
  if (!ParseNumber(*daysText, 65535, &days))
    return Usage(cmd, "bad number of days \"" + PrintableText(*daysText) + "\": days from 0 to 65535");
  uint32_t states = (1u << JBQ_STATE_DONE) | (1u << JBQ_STATE_FAILED);
  if (const std::string* list = args.Get("--state")) {
    states = 0;
    for (size_t pos = 0; pos <= list->size();) {
      size_t end = list->find(',', pos);
      if (end == std::string::npos) end = list->size();
      const std::string name = list->substr(pos, end - pos);
      uint16_t state = 0;
      if (!StateOfName(name, &state) || (state != JBQ_STATE_DONE && state != JBQ_STATE_FAILED))
        return Usage(cmd, "bad state \"" + PrintableText(name) +
                              "\": only ended jobs are purged (done, failed, or both as done,failed)");
      states |= 1u << state;
      pos = end + 1;
    }
  }
  ToolSettings s;
  if (!LoadSettings(cmd, &s)) return kExitFailed;
  JBQHANDLE handle = 0;
  if (!OpenQueue(cmd, s, true, &handle)) return kExitFailed;
  // A purged job has left the queue, so the next prune deletes its cache item: below the
  // queue's retention that shortens the items' lives, which only --force allows.
  const uint16_t retention = JBQStateFromHandle(handle)->cacheRetention;
  if (days < retention && !args.Has("--force")) {
    JBQCloseQueue(handle);
    return Usage(cmd, std::to_string(days) + " days is below the queue's cache retention of " +
                          std::to_string(retention) +
                          " days: the next prune deletes the cache items of the purged jobs before "
                          "their retention ends (--force purges all the same)");
  }
  const std::string cutoff = QueueTimeDaysAgo(days);
  uint32_t count = 0;
  const uint16_t status = JBQPurgeJobs(handle, cutoff.c_str(), states, &count);
  JBQCloseQueue(handle);
  if (status != JBQ_OK) return QueueFailure(cmd, s, true, status);
  std::printf("purged %u job%s that ended before %s\n", count, count == 1 ? "" : "s", cutoff.c_str());
  return kExitDone;
}

const Subcommand kSubcommands[] = {
    {"add", "<server> <command>",
     "Adds a pending job: the agent for <server> runs <command> (one line, no control\n"
     "characters; put \"--\" before a command that begins with \"--\"). Prints the job's id.\n",
     {}, 2, 2, RunAdd},
    {"list", "[--server S] [--state STATE] [--times] [--json] [--no-header]",
     "Lists the queue's jobs by id: state (pending: not yet taken by an agent), return\n"
     "code (\"-\" until one is recorded), server and command; with --times (and always\n"
     "in --json) also when each was added, started and ended (UTC) and how long its\n"
     "program ran in milliseconds (\"-\" where not known).\n",
     {{"--server", "S", "only the jobs of server S (any letter case)"},
      {"--state", "STATE", "only the jobs in STATE: pending, running, done or failed"},
      {"--times", nullptr, "also when each job was added, started and ended, and its run time"}, kJsonOption,
      kNoHeaderOption},
     0, 0, RunList},
    {"show", "<id> [--json]",
     "Shows one job, its execution log and what its program wrote: the last 64 KiB of its\n"
     "standard output and of its standard error, as the agent kept them, with a note when\n"
     "a stream was longer and its beginning was cut.\n",
     {kJsonOption}, 1, 1, RunShow},
    {"purge", "--older-than DAYS [--state done,failed] [--force]",
     "Removes the ended jobs (done and failed, or those of --state) whose end is more than\n"
     "DAYS days ago, with their logs and kept output, and says how many. Pending and\n"
     "running jobs, and jobs whose end is not recorded, stay. The next prune deletes the\n"
     "cache items of purged jobs: DAYS below the queue's cache retention needs --force.\n",
     {{"--older-than", "DAYS", "jobs that ended more than DAYS days ago (0 to 65535)"},
      {"--state", "STATES", "done, failed or done,failed (the default)"},
      {"--force", nullptr, "purge also when DAYS is below the queue's cache retention"}},
     0, 0, RunPurge},
    {"remove", "<id> [--force]",
     "Removes a job, its execution log and its kept output. A running job (an agent runs\n"
     "it) is refused unless --force is given.\n",
     {{"--force", nullptr, "remove a running job all the same"}}, 1, 1, RunRemove},
};

const CommandGroup kCommands[] = {
    {"job", "add <server> <command> | list | show|remove <id> | purge", "maintain the queue's jobs",
     "Maintain the queue's jobs.", kSubcommands},
};

}  // namespace

std::span<const CommandGroup> JobCommands() { return kCommands; }

// cmd_status.cpp: distctl status: what the launcher of the environment is doing now, from
// the status file it keeps beside its lock file in the local data directory.
//
// Whether a launcher runs is judged by its lock, never by a pid or by the status file:
// LAUNCHER.LCK is locked (flock) by the launcher for its whole run, so a shared lock that
// can be had at once means that none runs, and a status file found then is left from an
// earlier run. The probe holds its shared lock only for the moment of the test.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tool.h"

namespace {

constexpr const char* kLockName = "LAUNCHER.LCK";
constexpr const char* kStatusName = "LAUNCHER.STATUS";
// Differs from kExitFailed, so that a script can tell an idle environment from a status that could
// not be read.
constexpr int kExitNotRunning = 3;

// A failed probe is kept apart from kNotRunning, so that an error such as a denied open is not
// reported as the absence of a launcher.
enum class Probe { kRunning, kNotRunning, kFailed };

// Tries the launcher's lock; on kFailed, why says what the system answered.
Probe ProbeLock(const std::string& path, std::string* why) {
  // Without O_CREAT the probe leaves no lock file behind where none existed. O_NOFOLLOW makes the
  // open fail if the last part of the path is a symbolic link, which ends as kFailed. Read access
  // is enough for flock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    // The same error comes back when the directory itself is missing, so that also counts as not
    // running.
    if (errno == ENOENT) return Probe::kNotRunning;  // no launcher has run here yet
    *why = std::strerror(errno);
    return Probe::kFailed;
  }
  Probe probe = Probe::kNotRunning;
  // LOCK_NB makes the call return at once instead of waiting for the launcher to end. Shared locks
  // do not exclude each other, so two probes at the same moment do not take each other for a
  // launcher.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Only this error means that someone holds a conflicting lock; any other says nothing about a
    // launcher and is passed on through why.
    if (errno == EWOULDBLOCK) {
      probe = Probe::kRunning;
    } else {
      *why = std::strerror(errno);
      probe = Probe::kFailed;
    }
  }
  ::close(fd);  // and with it the probe's own lock, if it had one
  return probe;
}

// Strings come out without JSON quotes, null becomes "-", and other values keep their JSON form,
// so 42 gives 42 and true gives true.
std::string Text(const Json& value) {
  return value.is_string() ? PrintableText(value.get<std::string>()) : value.is_null() ? "-" : value.dump();
}

// Expects the object that RunStatus has checked for format 1. Most values go through Text, so a
// null in the file shows as "-" and does not stop the output.
void PrintStatus(const Json& s) {
  std::printf("launcher running: pid %s since %s (status of %s, after: %s)%s\n", Text(s["pid"]).c_str(),
              Text(s["started_at"]).c_str(), Text(s["written_at"]).c_str(), Text(s["change"]).c_str(),
              s.value("stopping", false) ? "; stopping" : "");
  const Json& set = s["settings"];
  std::printf("settings: %s\n  database %s, local data %s, site key %s\n", Text(set["settings_file"]).c_str(),
              Text(set["database"]).c_str(), Text(set["local_data_dir"]).c_str(), Text(set["site_key"]).c_str());
  std::printf("  wPollDelay %s, MAXSERVERAGENTS %s, AllowRoaming %s, TERMINATE %s, JobTimeLimit %s\n",
              Text(set["wPollDelay"]).c_str(), Text(set["MAXSERVERAGENTS"]).c_str(), Text(set["AllowRoaming"]).c_str(),
              Text(set["TERMINATE"]).c_str(), Text(set["JobTimeLimit"]).c_str());
  const Json& cycle = s["cycle"];
  // The cycle is an object only while one is running; anything else is shown as idle.
  if (cycle.is_object()) {
    const Json& agents = cycle["agents"];
    std::printf("cycle running since %s, %zu agent%s running\n", Text(cycle["since"]).c_str(), agents.size(),
                agents.size() == 1 ? "" : "s");
    Table table({{"SERVER", "server"}, {"PID", "pid"}, {"SINCE", "since"}});
    for (const Json& a : agents)
      table.Add({Cell::Text(a.value("server", "")), Cell::Number(a.value("pid", 0u)), Cell::Text(a.value("since", ""))});
    // The table is first laid out as one text, so its columns line up, and then printed line by
    // line to indent each by two spaces. With no agents it is left out altogether.
    if (table.size() != 0) {
      std::istringstream lines(table.Text(true));
      for (std::string line; std::getline(lines, line);) std::printf("  %s\n", line.c_str());
    }
  } else {
    std::printf("idle\n");
  }
  const Json& next = s["next_cycle_at"];
  // A time in the file wins; without one, a running cycle is named as what the next waits for, and
  // only then does stopping matter. The temporary string behind c_str() lives until printf has
  // returned.
  std::printf("next cycle: %s\n", next.is_string()           ? ("at " + Text(next)).c_str()
                                  : cycle.is_object()        ? "after the running one"
                                  : s.value("stopping", false) ? "none (stopping)"
                                                             : "none");
  const Json& cycles = s["last_cycles"];
  if (!cycles.is_array() || cycles.empty()) {
    std::printf("no cycle has ended yet\n");
    return;
  }
  std::printf("last cycles, the newest first:\n");
  // The entries are printed in the order of the file; nothing is sorted here, so the heading
  // relies on the launcher writing the newest first.
  for (const Json& c : cycles) {
    // A cycle without an opened database shows only its time and duration, and the counts are
    // skipped. An entry that lacks the field is treated the same way.
    if (!c.value("database_opened", false)) {
      std::printf("  %s  the distribution database did not open, took %s s\n", Text(c["at"]).c_str(),
                  Text(c["took_s"]).c_str());
      continue;
    }
    std::printf("  %s  %s sites, %s agents started, %s launch failures, %s items merged, %s pruned, took %s s%s\n",
                Text(c["at"]).c_str(), Text(c["sites"]).c_str(), Text(c["agents_started"]).c_str(),
                Text(c["launch_failures"]).c_str(), Text(c["items_merged"]).c_str(), Text(c["pruned"]).c_str(),
                Text(c["took_s"]).c_str(),
                c["failed_message"].is_null() ? "" : ("; ended early by message " + Text(c["failed_message"])).c_str());
  }
}

// Tries the lock before it looks at the status file, and opens that file only if a launcher holds
// the lock. The --json option changes the output but not the exit code.
int RunStatus(const char* cmd, const Arguments& args) {
  ToolSettings s;
  if (!ResolveSettings(cmd, false, &s)) return kExitFailed;
  if (!s.localDataDir || s.localDataDir->empty())
    return Fail(cmd, "no local data directory: no source gives Directories.LocalDataDir (see distctl env show)");
  const std::string lock = *s.localDataDir + "/" + kLockName;
  const std::string statusPath = *s.localDataDir + "/" + kStatusName;
  std::string why;
  const Probe probe = ProbeLock(lock, &why);
  if (probe == Probe::kFailed) return Fail(cmd, "cannot try the lock " + PrintableText(lock) + ": " + why);
  if (probe == Probe::kNotRunning) {
    if (args.Has("--json")) {
      // Gives an object with the same two keys as the running case, so a script can read "running"
      // either way.
      PrintJson(Json{{"running", false}, {"status", nullptr}});
    } else {
      std::printf("no launcher running on this environment (%s)\n", PrintableText(*s.localDataDir).c_str());
    }
    return kExitNotRunning;
  }
  std::ifstream in(statusPath, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message below may change errno.
    const int error = errno;
    return Fail(cmd, "a launcher runs, but its status file " + PrintableText(statusPath) + " cannot be read: " +
                         std::strerror(error));
  }
  std::stringstream text;
  text << in.rdbuf();
  // The false turns off exceptions, so text that is not JSON gives a discarded value. The order of
  // the tests below matters: value() may only be called on an object, so is_object() has to come
  // before it.
  Json status = Json::parse(text.str(), nullptr, false);
  if (status.is_discarded() || !status.is_object() || status.value("format", 0) != 1)
    return Fail(cmd, "the status file " + PrintableText(statusPath) + " is not one this distctl reads");
  if (args.Has("--json")) {
    PrintJson(Json{{"running", true}, {"status", status}});
  } else {
    PrintStatus(status);
  }
  return kExitDone;
}

// The status command takes no positional arguments, hence 0, 0. The exit codes in the text must
// stay in step with what RunStatus returns.
const Subcommand kStatus[] = {
    {"", "[--json]",
     "Shows what the launcher of the environment is doing now: its pid, the settings it\n"
     "runs with, the running cycle with its agents (server, pid, since when), when the\n"
     "next cycle is due and the last 10 cycles. It reads the status file the launcher\n"
     "keeps beside LAUNCHER.LCK in the local data directory; whether a launcher runs is\n"
     "judged by that lock, so a file left by an earlier run is not shown.\n",
     {kJsonOption}, 0, 0, RunStatus, true,
     "exit codes: 0 a launcher runs, 1 its status cannot be read, 2 bad input, 3 no launcher running"},
};

const CommandGroup kCommands[] = {
    {"status", "[--json]", "what the launcher of the environment is doing now", nullptr, kStatus},
};

}  // namespace

std::span<const CommandGroup> StatusCommands() { return kCommands; }

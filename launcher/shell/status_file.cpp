// status_file.cpp: the launcher's status file, "LAUNCHER.STATUS" beside the
// environment lock in the local data directory, for `distctl status`: what the launcher
// runs with and what it is doing now. Its format is in shell.h (StartStatusFile).
//
// The file is written whole under "LAUNCHER.STATUS.new" and renamed over the old one
// after every change (status_file_linux.cpp, status_file_win32.cpp), so a reader finds
// the old state or the new one, never half of one. Nothing is synced: the
// file says what a running launcher does, and after a crash the lock, not the file,
// tells that none runs. A file that cannot be written is told once and the launcher
// runs on; the next change tries again.
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>

#include "agent_slot_table.h"
#include "base.h"
#include "config.h"
#include "launcher_state.h"
#include "shell.h"
#include "status_file_internal.h"

namespace {

constexpr size_t kCyclesKept = 10;

// One cycle as the file keeps it.
struct CycleFacts {
  std::time_t at = 0;
  uint32_t tookMs = 0;
  launcher::CycleReport report;
};

struct StatusState {
  std::time_t startedAt = 0;
  bool inCycle = false;
  std::time_t cycleSince = 0;
  DWORD cycleStartTick = 0;
  bool nextKnown = false;
  std::time_t nextCycleAt = 0;
  bool stopping = false;
  std::deque<CycleFacts> cycles;  // the newest first
  bool failureTold = false;
};

StatusState& State() {
  static StatusState state;
  return state;
}

std::string TimeText(std::time_t at) {
  std::tm local{};
  LocalTimeOf(at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A JSON string of stored bytes: valid UTF-8 as it stands, every byte of no valid
// sequence as U+FFFD, control characters, quotes and backslashes escaped.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out += escaped;
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                                                    : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
    if (length != 0 && i + length <= text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      bool ok = (second & 0xC0) == 0x80;
      if (byte == 0xE0) ok = ok && second >= 0xA0;
      if (byte == 0xED) ok = ok && second <= 0x9F;
      if (byte == 0xF0) ok = ok && second >= 0x90;
      if (byte == 0xF4) ok = ok && second <= 0x8F;
      for (size_t k = 2; k < length; ++k) ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out + "\"";
}

std::string Number(uint64_t value) { return std::to_string(value); }

// The whole file, one JSON object.
std::string StatusText(const char* change) {
  const StatusState& s = State();
  const std::time_t now = std::time(nullptr);
  std::string text = "{\"format\": 1";
  text += ", \"pid\": " + Number(static_cast<uint64_t>(GetCurrentProcessId()));
  text += ", \"started_at\": " + JsonString(TimeText(s.startedAt));
  text += ", \"written_at\": " + JsonString(TimeText(now));
  text += ", \"change\": " + JsonString(change);
  text += ", \"stopping\": " + std::string(s.stopping ? "true" : "false");
  const LauncherSettings& set = launcher::settings;
  text += ",\n \"settings\": {\"settings_file\": " + JsonString(launcher::settingsFilePath);
  text += ", \"database\": " + JsonString(launcher::databasePath);
  text += ", \"local_data_dir\": " + JsonString(launcher::localDataDir);
  text += ", \"site_key\": " + JsonString(launcher::siteKey);
  text += ", \"wPollDelay\": " + Number(set.wPollDelay);
  text += ", \"MAXSERVERAGENTS\": " + Number(set.MaxServerAgents);
  text += ", \"AllowRoaming\": " + Number(set.AllowRoaming != 0 ? 1 : 0);
  text += ", \"TERMINATE\": " + Number(set.Terminate != 0 ? 1 : 0);
  text += ", \"JobTimeLimit\": " + Number(launcher::pinnedJobTimeLimit) + "}";
  if (s.inCycle) {
    text += ",\n \"cycle\": {\"since\": " + JsonString(TimeText(s.cycleSince)) + ", \"agents\": [";
    const AgentSlotTable* table = launcher::agentSlotTable;
    const DWORD tick = GetTickCount();
    bool first = true;
    for (uint16_t i = 0; table != nullptr && i < table->Capacity(); ++i) {
      const AgentSlotRecord* record = table->Record(i);
      if (record == nullptr) continue;
      const std::time_t since = now - static_cast<std::time_t>((tick - record->startTick) / 1000u);
      text += first ? "\n  " : ",\n  ";
      first = false;
      text += "{\"server\": " + JsonString(record->serverName) + ", \"pid\": " + Number(record->pid) +
              ", \"since\": " + JsonString(TimeText(since)) + "}";
    }
    text += "]}";
  } else {
    text += ",\n \"cycle\": null";
  }
  text += ",\n \"next_cycle_at\": " + (s.nextKnown ? JsonString(TimeText(s.nextCycleAt)) : std::string("null"));
  text += ",\n \"last_cycles\": [";
  bool first = true;
  for (const CycleFacts& c : s.cycles) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    char took[32];
    std::snprintf(took, sizeof took, "%u.%03u", c.tookMs / 1000u, c.tookMs % 1000u);
    text += "{\"at\": " + JsonString(TimeText(c.at)) + ", \"took_s\": " + took;
    text += ", \"database_opened\": " + std::string(c.report.queueOpened ? "true" : "false");
    text += ", \"sites\": " + Number(c.report.sites) + ", \"agents_started\": " + Number(c.report.agentsStarted);
    text += ", \"launch_failures\": " + Number(c.report.launchFailures);
    text += ", \"items_merged\": " + Number(c.report.itemsMerged) + ", \"pruned\": " + Number(c.report.itemsPruned);
    text += ", \"failed_message\": " +
            (c.report.failedMessage != 0 ? Number(c.report.failedMessage) : std::string("null")) + "}";
  }
  text += "]}\n";
  return text;
}

void TellFailure(const std::string& path, std::string cause) {
  StatusState& s = State();
  if (s.failureTold) return;
  s.failureTold = true;
  // The system's text in lower case, as every other cause the launcher names.
  if (!cause.empty()) cause[0] = char(std::tolower(static_cast<unsigned char>(cause[0])));
  launcher::LauncherNotice("status-file", "the status file %s cannot be written: %s; distctl status cannot see this "
                                          "launcher", path.c_str(), cause.c_str());
}

// Writes the file whole under a temporary name and renames it into place.
void WriteStatus(const char* change) {
  const std::string path = std::string(launcher::localDataDir) + BASE_PATH_SEPARATOR + kStatusFileName;
  std::string failedPath;
  std::string cause;
  if (!ReplaceStatusFile(path, StatusText(change), &failedPath, &cause)) return TellFailure(failedPath, cause);
  State().failureTold = false;
}

// The writer the state's hook calls: keeps what the change means, then writes.
void OnStatusChange(const char* change) {
  StatusState& s = State();
  const std::string_view name = change;
  if (name == "cycle begun") {
    s.inCycle = true;
    s.cycleSince = std::time(nullptr);
    s.cycleStartTick = GetTickCount();
    s.nextKnown = false;
  } else if (name == "cycle ended") {
    s.inCycle = false;
    s.cycles.push_front({s.cycleSince, GetTickCount() - s.cycleStartTick, launcher::lastCycle});
    if (s.cycles.size() > kCyclesKept) s.cycles.pop_back();
  } else if (name == "stopping") {
    s.stopping = true;
    s.nextKnown = false;
  }
  WriteStatus(change);
}

}  // namespace

void StartStatusFile() {
  StatusState& s = State();
  s = StatusState{};
  s.startedAt = std::time(nullptr);
  // The first cycle is asked for at the start.
  s.nextKnown = true;
  s.nextCycleAt = s.startedAt;
  launcher::statusWriter = OnStatusChange;
  launcher::TellStatusChanged("started");
}

void NoteNextCycle(int64_t secondsToNext) {
  StatusState& s = State();
  s.nextKnown = secondsToNext >= 0;
  s.nextCycleAt = std::time(nullptr) + static_cast<std::time_t>(secondsToNext);
}

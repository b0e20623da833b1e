// tool_access.cpp: how distctl reaches the databases — permission checks that name a
// permission problem as one, the libraries' failures told in words, and the checks of
// site keys, server names, job ids, queue names and job commands.
//
// Rules the libraries do not (yet) offer a function for are written here: blanks around
// a server name, the queue name's limits and a job command's characters.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "jbq.h"
#include "sitedb.h"
#include "tool.h"

namespace {

std::string DirectoryOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Why this user may not do `mode` (R_OK or W_OK) on path; empty when it may, or when
// the path is not there (the library then says what is missing).
std::string Refusal(const std::string& path, int mode) {
  if (::access(path.c_str(), mode) == 0) return "";
  if (errno == ENOENT || errno == ENOTDIR) return "";
  std::string why = std::strerror(errno);  // "Permission denied": lower case mid-sentence
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
  return why;
}

// Why a database that this user may read could still not be read for reading only: its
// write-ahead log holds changes that are not in the file yet, the log's index is gone,
// and only SQLite's recovery, which makes a new index beside it, reads them.
std::string ReadOnlyHint(const std::string& path) {
  std::error_code error;
  if (::access(path.c_str(), R_OK) != 0 || std::filesystem::exists(path + "-shm", error) ||
      std::filesystem::file_size(path + "-wal", error) == 0 || error)
    return "";
  const std::string dir = DirectoryOf(path);
  if (::access(dir.c_str(), W_OK) == 0) return "";
  const std::string name = PrintableText(std::filesystem::path(path).filename().string());
  return " (its write-ahead log " + name + "-wal holds changes, its index " + name +
         "-shm is missing, and " + PrintableText(dir) +
         " is not writable: the next program that opens it for writing restores the index)";
}

}  // namespace

bool CheckAccess(const std::string& command, const std::string& path, bool write) {
  const std::string shown = PrintableText(path);
  if (std::string why = Refusal(path, R_OK); !why.empty()) {
    Fail(command, "cannot read " + shown + ": " + why);
    return false;
  }
  if (!write) return true;
  if (std::string why = Refusal(path, W_OK); !why.empty()) {
    Fail(command, "cannot write " + shown + ": " + why);
    return false;
  }
  // SQLite writes its journal files beside the database.
  if (::access(path.c_str(), F_OK) == 0) {
    const std::string dir = DirectoryOf(path);
    if (std::string why = Refusal(dir, W_OK); !why.empty()) {
      Fail(command, "cannot write " + shown + ": " + why + " (in its directory " +
                        PrintableText(dir) + ", where the database keeps its journal)");
      return false;
    }
  }
  return true;
}

bool OpenQueue(const std::string& command, const ToolSettings& s, bool write, uintptr_t* handle) {
  *handle = 0;
  if (!CheckAccess(command, s.DatabasePath(), write)) return false;
  const uint16_t status =
      JBQOpenQueueEx(s.DatabasePath().c_str(), handle, write ? JBQ_OPEN_MODE : JBQ_OPEN_MODE_READ);
  if (status == JBQ_OK) return true;
  QueueFailure(command, s, write, status);
  return false;
}

int QueueFailure(const std::string& command, const ToolSettings& s, bool write, uint16_t status) {
  const std::string path = PrintableText(s.DatabasePath());
  switch (status) {
    case JBQ_E_NOFILE: return Fail(command, "no distribution database " + path);
    case JBQ_E_NOTDB: return Fail(command, path + " is not a distribution database");
    case JBQ_E_ACCESS:
      return Fail(command, std::string(write ? "cannot write " : "cannot read ") + path + ": " +
                               JBQStatusText(status) + (write ? "" : ReadOnlyHint(s.DatabasePath())));
    default: return Fail(command, path + ": " + JBQStatusText(status));
  }
}

std::string SiteDatabasePath(const ToolSettings& s) {
  return s.databaseDir.value_or("") + "/" + SITEDB_FILE_NAME;
}

bool CheckSiteDatabase(const std::string& command, const ToolSettings& s, bool write) {
  return CheckAccess(command, SiteDatabasePath(s), write);
}

int SiteFailure(const std::string& command, const ToolSettings& s, bool write, uint16_t status) {
  const std::string path = PrintableText(SiteDatabasePath(s));
  switch (status) {
    case SITEDB_E_NOFILE: return Fail(command, "no site database " + path);
    case SITEDB_E_NOTDB: return Fail(command, path + " is not a site database");
    case SITEDB_E_ACCESS:
      return Fail(command, std::string(write ? "cannot write " : "cannot read ") + path + ": " +
                               SiteDbStatusText(status) +
                               (write ? "" : ReadOnlyHint(SiteDatabasePath(s))));
    default: return Fail(command, path + ": " + SiteDbStatusText(status));
  }
}

// --- Checks ---------------------------------------------------------------------------------

bool CheckSiteKey(const std::string& command, const std::string& key) {
  if (key.size() > SITEDB_MAX_SITE_KEY) {
    Usage(command, "site key \"" + PrintableText(key) + "\" is longer than 7 characters");
    return false;
  }
  if (!SiteDbValidKey(key.c_str())) {
    Usage(command, "bad site key \"" + PrintableText(key) +
                       "\": 1 to 7 characters, no blanks, control characters or ;#=[]\"");
    return false;
  }
  return true;
}

bool CheckServerName(const std::string& command, const std::string& server) {
  if (server.size() > SITEDB_MAX_SERVER_NAME) {
    Usage(command, "server name is too long (at most 255 characters)");
    return false;
  }
  if (!SiteDbValidServerName(server.c_str())) {
    Usage(command, "bad server name \"" + PrintableText(server) +
                       "\": 1 to 255 characters, no control characters or '\"'");
    return false;
  }
  // A computer name never starts or ends with a blank; such a name is a typing slip
  // that would make a site no agent can reach.
  if (server.front() == ' ' || server.back() == ' ') {
    Usage(command, "bad server name \"" + server + "\": blanks at its start or end");
    return false;
  }
  return true;
}

bool CheckJobId(const std::string& command, const std::string& text, uint32_t* id) {
  uint64_t value = 0;
  if (!ParseNumber(text, 0xFFFFFFFFull, &value) || value == 0) {
    Usage(command, "bad job id \"" + PrintableText(text) + "\": a number from 1 to 4294967295");
    return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

bool CheckQueueName(const std::string& command, const std::string& queue) {
  if (!JBQIsValidQueueName(queue.c_str())) {
    Usage(command, "bad queue name: 1 to 50 characters, no control characters");
    return false;
  }
  return true;
}

bool CheckJobCommand(const std::string& command, const std::string& jobCommand) {
  if (JBQIsValidJobCommand(jobCommand.c_str())) return true;
  if (jobCommand.find_first_not_of(' ') == std::string::npos) {
    Usage(command, "the command is empty");
  } else {
    Usage(command, "the command holds a newline or another control character: \"" +
                       PrintableText(jobCommand) + "\"");
  }
  return false;
}

bool SameServer(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

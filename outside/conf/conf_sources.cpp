// conf_sources.cpp — reading the sources: where the three INI files are, reading one
// from disk with every failure told apart from "no file", parsing it with libinih,
// and the environment names of settings.
#include "conf_internal.h"

#include <ini.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace conf_detail {
namespace {

// A settings file is a few lines; anything larger is not one.
constexpr off_t kMaxFileSize = 1 << 20;
// libinih's line buffer, raised from its default of 200 bytes so that paths of 260
// characters fit on a line.
constexpr int kLineBuffer = 4096;

std::string EnvironmentOr(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

// The text being parsed, handed to libinih one whole line at a time. A line that does
// not fit libinih's buffer stops the parse instead of being cut: a cut path would be
// taken silently.
struct LineStream {
  std::string_view rest;
  int lineNumber = 0;
  int overlongLine = 0;
};

char* ReadLine(char* buffer, int size, void* stream) {
  auto* lines = static_cast<LineStream*>(stream);
  if (lines->rest.empty() || size < 2) return nullptr;
  const size_t newline = lines->rest.find('\n');
  const size_t length = newline == std::string_view::npos ? lines->rest.size() : newline + 1;
  ++lines->lineNumber;
  if (length > static_cast<size_t>(size - 1)) {
    lines->overlongLine = lines->lineNumber;
    return nullptr;
  }
  std::memcpy(buffer, lines->rest.data(), length);
  buffer[length] = '\0';
  lines->rest.remove_prefix(length);
  return buffer;
}

int StoreValue(void* user, const char* section, const char* name, const char* value) {
  auto* ini = static_cast<IniFile*>(user);
  // Names before the first section header belong to no section anyone asks for.
  if (section == nullptr || section[0] == '\0' || name == nullptr || value == nullptr) return 1;
  ini->sections[FoldCase(section)].emplace(FoldCase(name), value);
  return 1;
}

std::string SystemError(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

bool ReadWholeFile(int fd, const std::string& path, std::string& text, std::string& error) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = SystemError(path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (info.st_size > kMaxFileSize) {
    error = path + ": larger than 1 MiB, not a settings file";
    return false;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = SystemError(path, errno);
      return false;
    }
    if (got == 0) return true;
    text.append(chunk, static_cast<size_t>(got));
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      error = path + ": larger than 1 MiB, not a settings file";
      return false;
    }
  }
}

}  // namespace

bool ParseIniText(std::string_view text, IniFile& out, std::string& error) {
  if (text.find('\0') != std::string_view::npos) {
    error = "holds a NUL byte";
    return false;
  }
  // Debian's libinih takes its line buffer size at run time; the knobs are
  // process-wide, and every parse in this library runs under its lock.
  ini_use_stack = false;
  ini_max_line = kLineBuffer;
  ini_initial_alloc = kLineBuffer;
  // An indented line is a setting of its own, as in the platform's INI files, not the
  // continuation of the value before it.
  ini_allow_multiline = false;

  IniFile parsed;
  LineStream lines{text};
  const int status = ini_parse_stream(ReadLine, &lines, StoreValue, &parsed);
  if (lines.overlongLine != 0) {
    // The buffer holds the line, its newline and the terminator.
    error = "line " + std::to_string(lines.overlongLine) + " is longer than " +
            std::to_string(kLineBuffer - 2) + " characters";
    return false;
  }
  if (status != 0) {
    error = status > 0 ? "line " + std::to_string(status) +
                             " is not a section, a value or a comment"
                       : "the INI parser failed (" + std::to_string(status) + ")";
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool LoadIniFile(const std::string& path, IniFile& out, std::string& error) {
  out = IniFile{};
  // O_NONBLOCK so that a FIFO put in the file's place cannot hang the refresh.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    error = SystemError(path, errno);
    return false;
  }
  std::string text;
  const bool read = ReadWholeFile(fd, path, text, error);
  close(fd);
  if (!read) return false;
  std::string parseError;
  if (!ParseIniText(text, out, parseError)) {
    error = path + ": " + parseError;
    return false;
  }
  return true;
}

const std::string* IniLookup(const IniFile& ini, std::string_view section,
                             std::string_view name) {
  const auto found = ini.sections.find(FoldCase(section));
  if (found == ini.sections.end()) return nullptr;
  const auto value = found->second.find(FoldCase(name));
  return value == found->second.end() ? nullptr : &value->second;
}

std::string EnvironmentName(std::string_view section, std::string_view name) {
  std::string variable = "TELVARO_";
  auto append = [&variable](std::string_view part) {
    for (char c : part) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      variable.push_back(kept ? c : '_');
    }
  };
  append(section);
  variable.push_back('_');
  append(name);
  return variable;
}

std::string SettingsFilePath() {
  return EnvironmentOr("TELVARO_SETTINGS", "/etc/telvaro/TELVARO.INI");
}

std::string UserSettingsPath() {
  const char* home = std::getenv("HOME");
  const std::string fallback = home != nullptr && home[0] != '\0'
                                   ? std::string(home) + "/.config/telvaro/TELVARO.INI"
                                   : std::string();
  return EnvironmentOr("TELVARO_USER_SETTINGS", fallback);
}

std::string MachineSettingsPath() {
  return EnvironmentOr("TELVARO_MACHINE_SETTINGS", "/etc/telvaro/HKLM.INI");
}

}  // namespace conf_detail

// conf_sources.cpp — reading the sources: where the three INI files are, reading one
// from disk with every failure told apart from "no file", parsing it, and the
// environment: the names of settings' variables and looking variables up.
#include "conf_internal.h"
#include "win32.h"

#include <strings.h>

#include <algorithm>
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
// The longest line taken, its line end not counted: room for a path of 260 characters
// and more, and a bound on what one line may hold.
constexpr size_t kMaxLineLength = 4094;

std::string EnvironmentOr(const char* variable, const std::string& fallback) {
  const std::optional<std::string> value = EnvironmentValue(variable);
  return value ? *value : fallback;
}

// The value after '=': leading blanks go, a ';' after a blank starts a comment, trailing
// blanks go.
std::string_view ValueText(std::string_view text) {
  text = TrimBlanks(text);
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ';' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text = TrimBlanks(text.substr(0, i));
      break;
    }
  }
  return text;
}

std::string LineError(int line, const std::string& why) {
  return "line " + std::to_string(line) + " " + why;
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
  // A byte order mark is no part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  IniFile parsed;
  std::map<std::string, std::string>* section = nullptr;
  std::map<std::string, int>* sectionLines = nullptr;
  std::string sectionName;
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    // A line ends at LF, CR LF or a CR alone.
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string_view raw = text.substr(at, end - at);
    at = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    ++number;
    if (raw.find('\0') != std::string_view::npos) {
      error = LineError(number, "holds a NUL byte");
      return false;
    }
    if (raw.size() > kMaxLineLength) {
      error = LineError(number, "is longer than " + std::to_string(kMaxLineLength) + " characters");
      return false;
    }
    const std::string_view line = TrimBlanks(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The whole name counts, however long: a name cut short could be another one.
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        error = LineError(number, "is a section header without its closing ']'");
        return false;
      }
      const std::string_view name = TrimBlanks(line.substr(1, close - 1));
      const std::string_view rest = TrimBlanks(line.substr(close + 1));
      if (name.empty()) {
        error = LineError(number, "is a section header without a name");
        return false;
      }
      if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
        error = LineError(number, "has text after its section header (a value needs a line of its own)");
        return false;
      }
      section = &parsed.sections[FoldCase(name)];
      sectionLines = &parsed.lines[FoldCase(name)];
      sectionName = std::string(name);
      parsed.written.push_back({number, sectionName, std::string()});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      error = LineError(number, line.find(':') != std::string_view::npos
                                    ? "is not a section, a value or a comment (values are written name=value)"
                                    : "is not a section, a value or a comment");
      return false;
    }
    const std::string_view name = TrimBlanks(line.substr(0, equals));
    if (name.empty()) {
      error = LineError(number, "is a value without a name");
      return false;
    }
    // "name: value=..." is a colon written for '=', not a name anyone asks for.
    if (name.find(':') != std::string_view::npos) {
      error = LineError(number, "has a ':' in its name (values are written name=value)");
      return false;
    }
    if (section == nullptr) {
      error = LineError(number, "is a value before the first [section]");
      return false;
    }
    section->emplace(FoldCase(name), ValueText(line.substr(equals + 1)));
    sectionLines->emplace(FoldCase(name), number);
    parsed.written.push_back({number, sectionName, std::string(name)});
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

int IniValueLine(const IniFile& ini, std::string_view section, std::string_view name) {
  const auto found = ini.lines.find(FoldCase(section));
  if (found == ini.lines.end()) return 0;
  const auto line = found->second.find(FoldCase(name));
  return line == found->second.end() ? 0 : line->second;
}

// Through the Win32 layer, the one place that reads the process environment: names are
// matched without regard to case, and of several spellings the one with capitals first
// wins. A variable that is set but empty counts as unset.
std::optional<std::string> EnvironmentValue(std::string_view name) {
  const std::string variable(name);
  std::string value(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(variable.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) return std::nullopt;  // unset, or set but empty
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(size_t(n), '\0');  // n is the room needed, its terminator included
  }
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
  const std::optional<std::string> home = EnvironmentValue("HOME");
  const std::string fallback = home ? *home + "/.config/telvaro/TELVARO.INI"
                                   : std::string();
  return EnvironmentOr("TELVARO_USER_SETTINGS", fallback);
}

std::string MachineSettingsPath() {
  return EnvironmentOr("TELVARO_MACHINE_SETTINGS", "/etc/telvaro/HKLM.INI");
}

}  // namespace conf_detail

// conf_sources.cpp — reading the sources: where the three INI files are, parsing one,
// and the environment: the names of settings' variables and looking variables up. The
// platform's part (reading a file from disk with every failure told apart from "no
// file", the default places, the machine-wide source) is in conf_platform_linux.cpp
// and conf_platform_win32.cpp.
#include "conf_internal.h"
#include "win32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace conf_detail {
namespace {

// The longest line taken, its line end not counted: room for a path of 260 characters
// and more, and a bound on what one line may hold.
constexpr size_t kMaxLineLength = 4094;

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
  std::string text;
  bool missing = false;
  if (!ReadSettingsText(path, text, missing, error)) return false;
  if (missing) return true;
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

std::string EnvironmentOr(const char* variable, const std::string& fallback) {
  const std::optional<std::string> value = EnvironmentValue(variable);
  return value ? *value : fallback;
}

std::string SettingsFilePath() { return EnvironmentOr("TELVARO_SETTINGS", DefaultSettingsFile()); }

std::string UserSettingsPath() {
  const std::optional<std::string> fallback = DefaultUserSettingsFile();
  return EnvironmentOr("TELVARO_USER_SETTINGS", fallback ? *fallback : std::string());
}

}  // namespace conf_detail

// conf_internal.h — what the parts of the configuration library share inside the
// library: the parsed form of an INI file, the file and environment readers and the
// value rules. Not installed; callers use conf.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conf_detail {

// Longest name (section, value name, key path, settings file path) taken from a caller.
inline constexpr size_t kMaxNameLength = 260;

// ASCII case folding: the platform's lookups ignore case, the bytes stay as they are.
std::string FoldCase(std::string_view text);

// The text without blanks, tabs and line ends at either end.
std::string_view TrimBlanks(std::string_view text);

// An INI file, its section and value names folded; the first occurrence of a name in
// a section counts. Besides the values, the file keeps where each line of it stood:
// the line of every value that counts, and every section header and value line as
// written, in file order (for the checks of unknown and repeated names).
struct IniLine {
  int line = 0;
  std::string section;  // as written, blanks around it left out
  std::string name;     // empty for a section header
};
struct IniFile {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::map<std::string, std::map<std::string, int>> lines;
  std::vector<IniLine> written;
};

// Parses INI text (the rules are in conf.h). False with a reason naming the line when a
// line holds a NUL byte, is longer than 4094 characters, or is not a section header, a
// value in a section or a comment.
bool ParseIniText(std::string_view text, IniFile& out, std::string& error);

// Reads and parses the file at path. A missing file gives an empty IniFile and true;
// a file that exists but cannot be read or parsed gives false with a reason.
bool LoadIniFile(const std::string& path, IniFile& out, std::string& error);

// The value under [section] name, both compared without regard to case.
const std::string* IniLookup(const IniFile& ini, std::string_view section,
                             std::string_view name);

// The line of the value under [section] name that counts; 0 when there is none.
int IniValueLine(const IniFile& ini, std::string_view section, std::string_view name);

// The value of an environment variable, its name matched without regard to ASCII case;
// of several spellings the first in byte order counts (so TELVARO_X before telvaro_x).
// An empty value is no value.
std::optional<std::string> EnvironmentValue(std::string_view name);

// The environment variable that holds setting name of section.
std::string EnvironmentName(std::string_view section, std::string_view name);

// The variable's value, or fallback when it is unset or empty.
std::string EnvironmentOr(const char* variable, const std::string& fallback);

// Where the three files are, from the environment and the defaults. Empty when there
// is no such file (the per-user file without TELVARO_USER_SETTINGS and a home folder;
// the machine file on Windows, where the registry key itself is the source).
std::string SettingsFilePath();
std::string UserSettingsPath();
std::string MachineSettingsPath();

// ---- the platform's part (conf_platform_linux.cpp, conf_platform_win32.cpp) ----

// The whole text of the file at path. A missing file (or a missing directory on its
// path) gives true with missing set; a file that exists but cannot be read, is no
// regular file or is larger than 1 MiB gives false with a reason naming the path.
bool ReadSettingsText(const std::string& path, std::string& text, bool& missing, std::string& error);

// The settings file and the per-user file when the environment names none; no per-user
// file when the user has no home folder.
std::string DefaultSettingsFile();
std::optional<std::string> DefaultUserSettingsFile();
// Why there is no per-user file, for the operator: "(none: HOME unset)".
std::string NoUserSettingsFile();

// The machine-wide source of the registry key path K under HKEY_LOCAL_MACHINE: on
// Linux the machine settings file, on Windows the key itself. `origin` names it for
// the operator; `path` is what ConfCheckStore reports it by; `cacheKey` tells one
// source from another within one read (a file read by two sources is read once).
struct MachinePlace {
  std::string origin;
  std::string path;
  std::string cacheKey;
};
MachinePlace MachineSourcePlace(const std::string& keyPath);

// Reads the machine-wide source into the form of an INI file: the values of K in
// section [K], those of a subkey S in [K\S]. Missing is empty; false with a reason
// when it exists but cannot be read.
bool LoadMachineSource(const MachinePlace& place, const std::string& keyPath, IniFile& out,
                       std::string& error);

// Value rules. On false, why says what was expected.
bool ParseUnsigned16(std::string_view text, uint16_t& value, const char*& why);
bool ParseTruth(std::string_view text, int32_t& value, const char*& why);

}  // namespace conf_detail

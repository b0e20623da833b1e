// conf_platform_win32.cpp — the configuration library's platform part on Windows: files
// read through handles, the default places under the machine's and the user's
// application data folders, and the machine-wide source read from the registry key
// under HKEY_LOCAL_MACHINE that the source names.
//
// The registry key K becomes what an INI file would hold: its values in section [K],
// the values of each of its subkeys S in [K\S] (one level: a setting's section is one
// name). REG_SZ values are taken as text, REG_EXPAND_SZ values with their %variables%
// expanded, REG_DWORD and REG_QWORD values as decimal numbers; values of other types
// (binary data, lists) are no setting and are passed over, as if missing. A missing key
// is an empty source; a key that exists but cannot be read makes the read fail.
#include "conf_internal.h"
#include "win32.h"

namespace conf_detail {
namespace {

// A settings file is a few lines; anything larger is not one.
constexpr DWORD kMaxFileSize = 1 << 20;

// The platform's text for an error code, without its line end.
std::string ErrorText(DWORD error) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                           sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' || buffer[n - 1] == '.')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return std::string(buffer, n);
}

std::string SystemError(const std::string& path, DWORD error) { return path + ": " + ErrorText(error); }

bool ReadWholeFile(HANDLE file, const std::string& path, std::string& text, std::string& error) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) {
    error = SystemError(path, GetLastError());
    return false;
  }
  if (GetFileType(file) != FILE_TYPE_DISK ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    error = path + ": not a regular file";
    return false;
  }
  if (information.nFileSizeHigh != 0 || information.nFileSizeLow > kMaxFileSize) {
    error = path + ": larger than 1 MiB, not a settings file";
    return false;
  }
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      error = SystemError(path, GetLastError());
      return false;
    }
    if (got == 0) return true;
    text.append(chunk, got);
    if (text.size() > kMaxFileSize) {
      error = path + ": larger than 1 MiB, not a settings file";
      return false;
    }
  }
}

// The folder an environment variable names, with a file below it; none when unset.
std::optional<std::string> Below(const char* variable, const char* rest) {
  const std::optional<std::string> folder = EnvironmentValue(variable);
  if (!folder) return std::nullopt;
  return *folder + rest;
}

constexpr const char kSettingsBelow[] = "\\Telvaro\\TELVARO.INI";
constexpr const char kMachineRoot[] = "HKEY_LOCAL_MACHINE\\";

// The text of one registry value; false for a type that holds no setting.
bool ValueText(DWORD type, const std::string& data, std::string& text) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The stored text may or may not carry its terminator: it ends at the first NUL.
      text = data.substr(0, data.find('\0'));
      if (type == REG_SZ) return true;
      const DWORD needed = ExpandEnvironmentStringsA(text.c_str(), nullptr, 0);
      if (needed == 0) return true;  // left as it is
      std::string expanded(needed, '\0');
      const DWORD written = ExpandEnvironmentStringsA(text.c_str(), expanded.data(), needed);
      if (written == 0 || written > needed) return true;
      expanded.resize(written - 1);
      text = expanded;
      return true;
    }
    case REG_DWORD:
      if (data.size() < 4) return false;
      text = std::to_string(uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 |
                            uint32_t(uint8_t(data[2])) << 16 | uint32_t(uint8_t(data[3])) << 24);
      return true;
    case REG_QWORD: {
      if (data.size() < 8) return false;
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(data[size_t(i)]);
      text = std::to_string(value);
      return true;
    }
    default:
      return false;
  }
}

// Every value of an open key into section `section` (as spelt) of out.
LONG ReadValues(HKEY key, const std::string& section, IniFile& out) {
  DWORD valueCount = 0, longestName = 0, longestData = 0;
  LONG status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount,
                                 &longestName, &longestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  auto& values = out.sections[FoldCase(section)];
  auto& lines = out.lines[FoldCase(section)];
  out.written.push_back({0, section, std::string()});
  std::string name(size_t(longestName) + 1, '\0');
  std::string data(size_t(longestData) + 1, '\0');
  for (DWORD index = 0; index < valueCount; ++index) {
    DWORD nameLength = DWORD(name.size());
    DWORD dataLength = DWORD(data.size());
    DWORD type = 0;
    status = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &dataLength);
    if (status == ERROR_NO_MORE_ITEMS) break;  // a value removed meanwhile
    if (status == ERROR_MORE_DATA) {
      // A value that grew since the key was asked: read it again with room for it.
      return ERROR_MORE_DATA;
    }
    if (status != ERROR_SUCCESS) return status;
    std::string text;
    if (!ValueText(type, data.substr(0, dataLength), text)) continue;
    const std::string spelt(name.data(), nameLength);
    values.emplace(FoldCase(spelt), text);
    lines.emplace(FoldCase(spelt), 0);
    out.written.push_back({0, section, spelt});
  }
  return ERROR_SUCCESS;
}

// The key and its subkeys, one level down, read into out.
LONG ReadKey(HKEY key, const std::string& keyPath, IniFile& out) {
  LONG status = ReadValues(key, keyPath, out);
  if (status != ERROR_SUCCESS) return status;
  DWORD subkeyCount = 0, longestSubkey = 0;
  status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeyCount, &longestSubkey, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  std::string name(size_t(longestSubkey) + 1, '\0');
  for (DWORD index = 0; index < subkeyCount; ++index) {
    DWORD nameLength = DWORD(name.size());
    status = RegEnumKeyExA(key, index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    const std::string subkeyName(name.data(), nameLength);
    HKEY subkey = nullptr;
    status = RegOpenKeyExA(key, subkeyName.c_str(), 0, KEY_READ, &subkey);
    if (status == ERROR_FILE_NOT_FOUND) continue;  // removed meanwhile
    if (status != ERROR_SUCCESS) return status;
    status = ReadValues(subkey, keyPath + "\\" + subkeyName, out);
    RegCloseKey(subkey);
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool ReadSettingsText(const std::string& path, std::string& text, bool& missing, std::string& error) {
  missing = false;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD status = GetLastError();
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND || status == ERROR_INVALID_NAME) {
      missing = true;
      return true;
    }
    error = SystemError(path, status);
    return false;
  }
  const bool read = ReadWholeFile(file, path, text, error);
  CloseHandle(file);
  return read;
}

std::string DefaultSettingsFile() {
  const std::optional<std::string> file = Below("ProgramData", kSettingsBelow);
  return file ? *file : std::string("C:\\ProgramData") + kSettingsBelow;
}

std::optional<std::string> DefaultUserSettingsFile() { return Below("APPDATA", kSettingsBelow); }

std::string NoUserSettingsFile() { return "(none: APPDATA unset)"; }

// No file stands for the registry key here: the key is read itself.
std::string MachineSettingsPath() { return std::string(); }

MachinePlace MachineSourcePlace(const std::string& keyPath) {
  const std::string key = kMachineRoot + keyPath;
  // A NUL byte keeps the key's cache entry apart from every file's.
  return {"registry key " + key, key, std::string(1, '\0') + key};
}

bool LoadMachineSource(const MachinePlace& place, const std::string& keyPath, IniFile& out, std::string& error) {
  out = IniFile{};
  // A value that grows while it is read is read again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) return true;  // no key: an empty source
    if (status == ERROR_SUCCESS) {
      IniFile read;
      status = ReadKey(key, keyPath, read);
      RegCloseKey(key);
      if (status == ERROR_SUCCESS) {
        out = std::move(read);
        return true;
      }
      if (status == ERROR_MORE_DATA) continue;
    }
    error = place.path + ": " + ErrorText(DWORD(status));
    return false;
  }
  error = place.path + ": its values kept changing while they were read";
  return false;
}

}  // namespace conf_detail

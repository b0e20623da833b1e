// conf_platform_linux.cpp — the configuration library's platform part on Linux: files
// read through descriptors (a FIFO in a file's place cannot hang a refresh), the
// default places under /etc and $HOME, and the machine-wide settings file that stands
// for the registry key.
#include "conf_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace conf_detail {
namespace {

// A settings file is a few lines; anything larger is not one.
constexpr off_t kMaxFileSize = 1 << 20;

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

bool ReadSettingsText(const std::string& path, std::string& text, bool& missing, std::string& error) {
  missing = false;
  // O_NONBLOCK so that a FIFO put in the file's place cannot hang the refresh.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
      return true;
    }
    error = SystemError(path, errno);
    return false;
  }
  const bool read = ReadWholeFile(fd, path, text, error);
  close(fd);
  return read;
}

std::string DefaultSettingsFile() { return "/etc/telvaro/TELVARO.INI"; }

std::optional<std::string> DefaultUserSettingsFile() {
  const std::optional<std::string> home = EnvironmentValue("HOME");
  if (!home) return std::nullopt;
  return *home + "/.config/telvaro/TELVARO.INI";
}

std::string NoUserSettingsFile() { return "(none: HOME unset)"; }

std::string MachineSettingsPath() {
  return EnvironmentOr("TELVARO_MACHINE_SETTINGS", "/etc/telvaro/HKLM.INI");
}

MachinePlace MachineSourcePlace(const std::string&) {
  const std::string path = MachineSettingsPath();
  return {"machine settings file " + path, path, path};
}

bool LoadMachineSource(const MachinePlace& place, const std::string&, IniFile& out, std::string& error) {
  out = IniFile{};
  if (place.path.empty()) return true;
  return LoadIniFile(place.path, out, error);
}

}  // namespace conf_detail

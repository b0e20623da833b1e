// win32_window_registry.cpp: the per-user registry of live top-level windows, through
// which FindWindowA sees the windows of the user's other processes. Each live window
// is a file "wnd-<pid>-<serial>-<nonce>" in the runtime directory holding
// "W32WINDOW 1\n<class>\n<title length> <title>"; its owner keeps an exclusive flock on
// it for the window's life. A file that can be locked has lost its owner (the process
// ended, also by SIGKILL) and is removed by whoever finds it.
//
// A new title is written over the old one in place, then the file is cut to its new
// length: the header and the class, which never change, read the same at every moment,
// so a reader never misses the window (a file renamed over the old one could briefly
// vanish from a directory scan on tmpfs). A reader that sees a title being rewritten
// reads again until two reads agree.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "win32_internal.h"

namespace w32 {
namespace {

constexpr const char kWindowHeader[] = "W32WINDOW 1\n";

// A window of another process: bit 62 set, then its process id and serial.
constexpr int kForeignShift = 62;

std::string WindowFileContent(const std::string& className, const std::string& title) {
  return std::string(kWindowHeader) + className + "\n" + std::to_string(title.size()) + " " + title;
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes and locks the file under a name scanners ignore, then renames it into place:
// a scanner never sees a new registration unlocked (and takes it for stale) or half
// written. The descriptor holding the lock, or -1.
int PublishWindowFile(const std::string& path, const std::string& temp, const std::string& content) {
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX) != 0 || !WriteAll(fd, content) || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

std::string TemporaryName(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + ".tmp-" + path.substr(slash + 1);
}

bool ParseWindowFileName(const char* name, ForeignWindow& file) {
  if (strncmp(name, "wnd-", 4) != 0) return false;
  char* end = nullptr;
  long pid = strtol(name + 4, &end, 10);
  if (end == name + 4 || *end != '-' || pid <= 0) return false;
  const char* serialText = end + 1;
  unsigned long serial = strtoul(serialText, &end, 10);
  if (end == serialText || *end != '-') return false;
  file.pid = pid;
  file.serial = static_cast<uint32_t>(serial);
  return true;
}

// False when the content is no registration. A title being rewritten may read short:
// then the title is left empty.
bool ParseWindowFileContent(const std::string& content, ForeignWindow& file) {
  size_t headerLength = sizeof(kWindowHeader) - 1;
  if (content.compare(0, headerLength, kWindowHeader) != 0) return false;
  size_t newline = content.find('\n', headerLength);
  if (newline == std::string::npos) return false;
  file.className = content.substr(headerLength, newline - headerLength);
  const char* lengthText = content.c_str() + newline + 1;
  char* end = nullptr;
  unsigned long length = strtoul(lengthText, &end, 10);
  size_t titleStart = static_cast<size_t>(end - content.c_str()) + 1;
  bool whole = end != lengthText && *end == ' ' && titleStart + length <= content.size();
  file.title = whole ? content.substr(titleStart, length) : std::string();
  return true;
}

std::string ReadContent(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  while (content.size() < 65536 && (n = pread(fd, buffer, sizeof(buffer), offset)) > 0) {
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return content;
}

// Stale files are removed only if the name still refers to the file that was locked: a
// file renamed into place meanwhile is not someone else's to remove.
void RemoveIfSame(int fd, const std::string& path) {
  struct stat byFd, byPath;
  if (fstat(fd, &byFd) == 0 && stat(path.c_str(), &byPath) == 0 && byFd.st_ino == byPath.st_ino &&
      byFd.st_dev == byPath.st_dev)
    unlink(path.c_str());
}

// Opens a registration file; true (with its content) when its owner still lives.
bool ReadLiveWindowFile(const std::string& path, ForeignWindow& file) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool alive = false;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    RemoveIfSame(fd, path);
  } else if (errno == EWOULDBLOCK) {
    // Two reads that agree hold a title that was not being rewritten meanwhile.
    std::string content = ReadContent(fd), again;
    for (int attempt = 0; attempt < 8 && (again = ReadContent(fd)) != content; ++attempt) content = again;
    alive = ParseWindowFileContent(content, file);
  }
  close(fd);
  return alive;
}

// A temporary file of a process that died between creating and renaming it.
void RemoveStaleTemporary(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < 60) return;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) RemoveIfSame(fd, path);
  close(fd);
}

}  // namespace

bool RegisterWindowFile(uint32_t serial, const std::string& className, const std::string& title,
                        WindowRegistration* registration) {
  if (!EnsureRuntimeDirectory()) return false;
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof(nonce), 0) != sizeof(nonce))
    nonce = MonotonicMs() ^ (static_cast<uint64_t>(serial) << 32);
  char name[96];
  snprintf(name, sizeof(name), "wnd-%ld-%u-%016llx", static_cast<long>(getpid()), serial,
           static_cast<unsigned long long>(nonce));
  std::string path = std::string(W32_RuntimeDirectory()) + "/" + name;
  int fd = PublishWindowFile(path, TemporaryName(path), WindowFileContent(className, title));
  if (fd < 0) return false;
  registration->fd = fd;
  registration->path = path;
  return true;
}

void UpdateWindowFile(WindowRegistration* registration, const std::string& className, const std::string& title) {
  if (registration->fd < 0) return;
  std::string content = WindowFileContent(className, title);
  if (WriteAll(registration->fd, content)) {
    int rc = ftruncate(registration->fd, static_cast<off_t>(content.size()));
    (void)rc;  // bytes left behind lie past the title's length and are never read
  }
}

void UnregisterWindowFile(WindowRegistration* registration) {
  if (registration->fd < 0) return;
  unlink(registration->path.c_str());
  close(registration->fd);
  registration->fd = -1;
  registration->path.clear();
}

bool ScanForeignWindows(const std::function<bool(const ForeignWindow&)>& visit) {
  if (!EnsureRuntimeDirectory()) return false;
  std::string dir = W32_RuntimeDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool stopped = false;
  long self = static_cast<long>(getpid());
  while (!stopped) {
    struct dirent* entry = readdir(d);
    if (entry == nullptr) break;
    std::string path = dir + "/" + entry->d_name;
    if (strncmp(entry->d_name, ".tmp-wnd-", 9) == 0) {
      RemoveStaleTemporary(path);
      continue;
    }
    ForeignWindow file;
    if (!ParseWindowFileName(entry->d_name, file)) continue;
    if (file.pid == self) continue;  // this process's windows are in its own table
    if (!ReadLiveWindowFile(path, file)) continue;
    stopped = visit(file);
  }
  closedir(d);
  return stopped;
}

HWND ForeignWindowHandle(long pid, uint32_t serial) {
  uintptr_t value = (static_cast<uintptr_t>(1) << kForeignShift) | (static_cast<uintptr_t>(pid) << 24) |
                    (serial & 0xFFFFFFu);
  return reinterpret_cast<HWND>(value);
}

bool IsForeignWindowHandle(HWND hwnd) { return (reinterpret_cast<uintptr_t>(hwnd) >> kForeignShift) == 1; }

bool ReadForeignWindow(HWND hwnd, ForeignWindow* found) {
  uintptr_t value = reinterpret_cast<uintptr_t>(hwnd);
  long pid = static_cast<long>((value >> 24) & 0x3FFFFFFFFFull);
  uint32_t serial = static_cast<uint32_t>(value & 0xFFFFFFu);
  return ScanForeignWindows([&](const ForeignWindow& file) {
    if (file.pid != pid || (file.serial & 0xFFFFFFu) != serial) return false;
    *found = file;
    return true;
  });
}

}  // namespace w32

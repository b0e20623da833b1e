// dirfind_linux.cpp: the directory search's platform part on Linux (dirfind_internal.h):
// readdir for the entries, statx for what a FindRecord holds (the birth time where the
// file system records one), towlower_l under C.UTF-8 for the case-blind match.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <wctype.h>

#include "dirfind_internal.h"

namespace base_dir {

struct Stream {
  DIR* dir = nullptr;
};

namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

FindTime ToFindTime(int64_t seconds, uint32_t nanoseconds) {
  int64_t ticks = (seconds + static_cast<int64_t>(kSecondsFrom1601To1970)) * 10000000 + nanoseconds / 100;
  if (ticks < 0) ticks = 0;
  auto value = static_cast<uint64_t>(ticks);
  return {static_cast<uint32_t>(value & 0xFFFFFFFFu), static_cast<uint32_t>(value >> 32)};
}

locale_t Utf8Locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

Stream* Open(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return nullptr;
  return new Stream{dir};
}

const char* NextName(Stream* stream) {
  while (struct dirent* entry = readdir(stream->dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (entry->d_type == DT_DIR) continue;
    return name;
  }
  return nullptr;
}

bool Describe(Stream* stream, const char* name, FindRecord* record) {
  struct statx sx;
  if (statx(dirfd(stream->dir), name, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  if (!S_ISREG(sx.stx_mode)) return false;
  size_t nameLength = strlen(name);
  if (nameLength >= sizeof(record->name)) return false;
  memset(record, 0, sizeof(*record));
  record->attributes = FIND_ATTRIBUTE_ARCHIVE;
  if ((sx.stx_mode & S_IWUSR) == 0) record->attributes |= FIND_ATTRIBUTE_READONLY;
  if (name[0] == '.') record->attributes |= FIND_ATTRIBUTE_HIDDEN;
  const struct statx_timestamp& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  record->creationTime = ToFindTime(born.tv_sec, born.tv_nsec);
  record->lastAccessTime = ToFindTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  record->lastWriteTime = ToFindTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  record->sizeHigh = static_cast<uint32_t>(sx.stx_size >> 32);
  record->sizeLow = static_cast<uint32_t>(sx.stx_size & 0xFFFFFFFFu);
  memcpy(record->name, name, nameLength + 1);
  return true;
}

void Close(Stream* stream) {
  closedir(stream->dir);
  delete stream;
}

uint32_t LowerCase(uint32_t cp) {
  locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

}  // namespace base_dir

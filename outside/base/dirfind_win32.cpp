// dirfind_win32.cpp: the directory search's platform part on Windows
// (dirfind_internal.h): FindFirstFileA / FindNextFileA for the entries, whose find data
// already holds what a FindRecord holds, and LCMapStringW for the case-blind match.
#include <string.h>

#include "dirfind_internal.h"
#include "win32.h"

namespace base_dir {

struct Stream {
  HANDLE find = INVALID_HANDLE_VALUE;
  std::string directory;
  WIN32_FIND_DATAA data{};
  bool pending = false;  // data holds an entry that NextName has not given yet
};

namespace {

FindTime ToFindTime(const FILETIME& time) { return {time.dwLowDateTime, time.dwHighDateTime}; }

bool EndsWithSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '\\' || text.back() == '/');
}

// A link's find data describes the link; what counts is the file it points at, as on
// Linux. False when it points at nothing or at something that is not a file.
bool FollowLink(const Stream& stream, const char* name, WIN32_FIND_DATAA* data) {
  std::string path = stream.directory;
  if (!EndsWithSeparator(path)) path += '\\';
  path += name;
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool ok = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!ok) return false;
  data->dwFileAttributes = information.dwFileAttributes;
  data->ftCreationTime = information.ftCreationTime;
  data->ftLastAccessTime = information.ftLastAccessTime;
  data->ftLastWriteTime = information.ftLastWriteTime;
  data->nFileSizeHigh = information.nFileSizeHigh;
  data->nFileSizeLow = information.nFileSizeLow;
  return true;
}

}  // namespace

Stream* Open(const std::string& directory) {
  auto* stream = new Stream;
  stream->directory = directory;
  std::string pattern = directory;
  if (!EndsWithSeparator(pattern)) pattern += '\\';
  pattern += '*';
  stream->find = FindFirstFileA(pattern.c_str(), &stream->data);
  if (stream->find == INVALID_HANDLE_VALUE) {
    // The root of a drive has no "." entry: an empty one gives "no file", not an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return stream;
    delete stream;
    return nullptr;
  }
  stream->pending = true;
  return stream;
}

const char* NextName(Stream* stream) {
  if (stream->find == INVALID_HANDLE_VALUE) return nullptr;
  for (;;) {
    if (!stream->pending && !FindNextFileA(stream->find, &stream->data)) return nullptr;
    stream->pending = false;
    const char* name = stream->data.cFileName;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if ((stream->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return name;
  }
}

bool Describe(Stream* stream, const char* name, FindRecord* record) {
  WIN32_FIND_DATAA data = stream->data;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !FollowLink(*stream, name, &data)) {
    return false;
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  size_t nameLength = strlen(name);
  if (nameLength >= sizeof(record->name)) return false;
  memset(record, 0, sizeof(*record));
  record->attributes = data.dwFileAttributes;
  record->creationTime = ToFindTime(data.ftCreationTime);
  record->lastAccessTime = ToFindTime(data.ftLastAccessTime);
  record->lastWriteTime = ToFindTime(data.ftLastWriteTime);
  record->sizeHigh = data.nFileSizeHigh;
  record->sizeLow = data.nFileSizeLow;
  memcpy(record->name, name, nameLength + 1);
  static_assert(sizeof(record->alternateName) == sizeof(data.cAlternateFileName), "8.3 name");
  memcpy(record->alternateName, data.cAlternateFileName, sizeof(record->alternateName));
  record->alternateName[sizeof(record->alternateName) - 1] = '\0';
  return true;
}

void Close(Stream* stream) {
  if (stream->find != INVALID_HANDLE_VALUE) FindClose(stream->find);
  delete stream;
}

uint32_t LowerCase(uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t units[2];
  int count = 1;
  if (cp < 0x10000) {
    units[0] = static_cast<wchar_t>(cp);
  } else {
    units[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    count = 2;
  }
  wchar_t lower[2];
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, units, count, lower, 2) != count) return cp;
  if (count == 1) return lower[0];
  if (lower[0] < 0xD800 || lower[0] > 0xDBFF || lower[1] < 0xDC00 || lower[1] > 0xDFFF) return cp;
  return 0x10000 + ((uint32_t(lower[0]) - 0xD800) << 10) + (uint32_t(lower[1]) - 0xDC00);
}

}  // namespace base_dir

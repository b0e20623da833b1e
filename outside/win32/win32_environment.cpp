// win32_environment.cpp: the process environment as the platform has it: one variable
// per name whatever the letter case, for GetEnvironmentVariableA and
// SetEnvironmentVariableA, for the layer's own searches and settings, and for the
// environment that child processes are given.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32_internal.h"

extern char** environ;

namespace w32 {
namespace {

// getenv/setenv are not thread-safe against each other; the layer's own calls at least
// serialise among themselves.
std::mutex environmentMutex;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

size_t NameLength(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq ? static_cast<size_t>(eq - entry) : strlen(entry);
}

bool SameNameNoCase(const char* entry, size_t entryLength, const char* name, size_t nameLength) {
  if (entryLength != nameLength) return false;
  for (size_t i = 0; i < nameLength; ++i)
    if (LowerAscii(entry[i]) != LowerAscii(name[i])) return false;
  return true;
}

// Of two spellings of one name, the one that wins: at the first letter where they
// differ, the capital (so an all-capitals spelling beats every other one). Between
// entries of the very same spelling the earlier one wins, as getenv has it.
bool SpellingBeats(const char* a, const char* b, size_t length) { return strncmp(a, b, length) < 0; }

// The winning environment entry ("NAME=value") of `name`; null when there is none.
// With the mutex held.
const char* FindEntry(const char* name) {
  size_t length = strlen(name);
  const char* best = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    size_t entryLength = NameLength(*e);
    if ((*e)[entryLength] != '=' || !SameNameNoCase(*e, entryLength, name, length)) continue;
    if (best == nullptr || SpellingBeats(*e, best, length)) best = *e;
  }
  return best;
}

bool ValidName(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '=') == nullptr;
}

}  // namespace

bool LookupEnvironment(const char* name, std::string* value) {
  if (!ValidName(name)) return false;
  std::lock_guard<std::mutex> lock(environmentMutex);
  const char* entry = FindEntry(name);
  if (entry == nullptr) return false;
  if (value != nullptr) value->assign(entry + strlen(name) + 1);
  return true;
}

std::vector<std::string> ChildEnvironment(const char* block) {
  std::vector<const char*> entries;
  std::unique_lock<std::mutex> lock(environmentMutex, std::defer_lock);
  if (block != nullptr) {
    // "NAME=value\0NAME=value\0\0"
    for (const char* p = block; *p != '\0'; p += strlen(p) + 1) entries.push_back(p);
  } else {
    lock.lock();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.push_back(*e);
  }
  // The winner of each name, by its name folded to lower case.
  std::map<std::string, size_t> winners;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t length = NameLength(entries[i]);
    std::string key(entries[i], length);
    for (char& c : key) c = LowerAscii(c);
    auto [it, inserted] = winners.emplace(key, i);
    if (!inserted && SpellingBeats(entries[i], entries[it->second], length)) it->second = i;
  }
  std::vector<std::string> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string key(entries[i], NameLength(entries[i]));
    for (char& c : key) c = LowerAscii(c);
    if (winners[key] == i) result.emplace_back(entries[i]);
  }
  return result;
}

}  // namespace w32

using namespace w32;

extern "C" {

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!ValidName(lpName)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::lock_guard<std::mutex> lock(environmentMutex);
  const char* entry = FindEntry(lpName);
  if (entry == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const char* value = entry + strlen(lpName) + 1;
  size_t length = strlen(value);
  if (lpBuffer == nullptr || nSize <= length) return static_cast<DWORD>(length + 1);
  memcpy(lpBuffer, value, length + 1);
  // An empty value reads as 0 like an absent one; the error code tells them apart.
  if (length == 0) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(length);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!ValidName(lpName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(environmentMutex);
  // The variable keeps the spelling that won, and the search path, whatever the
  // caller's spelling ("path", "Path"), is written as PATH: POSIX programs started later
  // look names up by their exact case. Every other spelling goes, so that the process
  // and its children see one variable.
  std::string name = lpName;
  if (SameNameNoCase("PATH", 4, lpName, strlen(lpName))) name = "PATH";
  else if (const char* entry = FindEntry(lpName)) name.assign(entry, NameLength(entry));
  while (const char* entry = FindEntry(lpName)) {
    std::string spelling(entry, NameLength(entry));
    if (unsetenv(spelling.c_str()) != 0 || FindEntry(lpName) == entry) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (lpValue == nullptr) return TRUE;
  if (setenv(name.c_str(), lpValue, 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

// fake_primary_cache.cpp: the recording fake of PrimaryCache (see fake_primary_cache.h).
#include "fake_primary_cache.h"

#include <cstring>
#include <cstdio>
#include <string>

#include "call_log.h"
#include "primary_cache.h"

namespace fake_cache {

Script& script() {
  static Script s;
  return s;
}

int& liveObjects() {
  static int live = 0;
  return live;
}

void Reset() {
  script() = Script{};
  liveObjects() = 0;
}

}  // namespace fake_cache

using test_support::LogCall;

PrimaryCache::PrimaryCache(const char* path) {
  std::memset(cachePath, 0, sizeof cachePath);
  std::strncpy(cachePath, path, sizeof cachePath - 1);
  ++fake_cache::liveObjects();
  LogCall(std::string("PrimaryCache(") + path + ")");
}

PrimaryCache::~PrimaryCache() {
  --fake_cache::liveObjects();
  LogCall("~PrimaryCache");
}

void PrimaryCache::Close() {
  recordFile = 0;
  LogCall("PrimaryCache::Close");
}

void PrimaryCache::Clear() {
  LogCall("PrimaryCache::Clear");
  std::memset(cachePath, 0, sizeof cachePath);
  recordFile = 0;
}

uint16_t PrimaryCache::Create() {
  LogCall("PrimaryCache::Create");
  return fake_cache::script().createStatus;
}

uint16_t PrimaryCache::Open(JBQHANDLE handle) {
  queueHandle = handle;
  LogCall("PrimaryCache::Open(" + std::to_string(handle) + ")");
  return fake_cache::script().openStatus;
}

uint16_t PrimaryCache::MergeSecondaries(uint32_t mergeFlags) {
  LogCall("PrimaryCache::MergeSecondaries(" + std::to_string(mergeFlags) + ")");
  fake_cache::Script& s = fake_cache::script();
  if (s.onMerge != nullptr) s.onMerge(mergeFlags);
  uint16_t status = s.defaultMergeStatus;
  if (!s.mergeStatuses.empty()) {
    status = s.mergeStatuses.front();
    s.mergeStatuses.pop_front();
  }
  std::snprintf(mergeFailure, sizeof mergeFailure, "%s", status != 0 ? "DISTDATA.X into DISTDATA.DAT: fake" : "");
  return status;
}

// cache_rebuild.cpp: surveying a cache file for records that can never be read, and
// rebuilding it from its intact records with the original kept aside. The launcher's
// prune and the operator tool's salvage both come here.
#include <cstring>
#include <vector>

#include "cache_files.h"
#include "launcher_state.h"
#include "primary_cache.h"

namespace {

// The largest record the library stores.
constexpr uint32_t kLargestRecord = 65535;

bool IsOverlongItem(const RecFileRecordInfo& info) {
  return info.kind == kCacheItemKind && info.length > kCacheItemSize;
}

void NoteBad(CacheFileSurvey* survey, uint32_t position) {
  if (survey->damagedRecords + survey->overlongItems == 0) survey->firstBadPosition = position;
}

// One pass over every record from the first: counts what is intact and what is not and,
// when `copy` is given, appends every intact live record to it as it stands - except
// that an item stored shorter than 422 bytes is written with 422, the rest zeros, which
// is exactly what every reader reads of it anyway.
uint16_t WalkRecords(RECFILE file, RECFILE copy, uint8_t* data, CacheFileSurvey* survey) {
  *survey = CacheFileSurvey{};
  uint16_t status = RecFileSetPosition(file, kCacheFirstRecord);
  while (status == RECFILE_OK) {
    RecFileRecordInfo info;
    std::memset(&info, 0, sizeof info);
    uint16_t room = uint16_t(kLargestRecord);
    status = RecFileInspectNext(file, &info, &room, copy != 0 ? data : nullptr);
    if (status == RECFILE_END) return RECFILE_OK;
    if (status == RECFILE_E_DAMAGED) {
      NoteBad(survey, info.position);
      ++survey->damagedRecords;
      status = RECFILE_OK;
      continue;
    }
    if (status != RECFILE_OK || info.deleted) continue;
    if (IsOverlongItem(info)) {
      NoteBad(survey, info.position);
      ++survey->overlongItems;
      continue;
    }
    ++survey->intactRecords;
    uint16_t length = info.length;
    if (info.kind == kCacheItemKind && length < kCacheItemSize) {
      ++survey->shortItems;
      if (copy != 0) std::memset(data + length, 0, kCacheItemSize - length);
      length = kCacheItemSize;
    }
    if (copy != 0)
      status = RecFileAddItem(copy, info.kind, info.attr1, info.attr2, length,
                              length != 0 ? data : nullptr);
  }
  return status;
}

}  // namespace

uint16_t SurveyCacheFile(RECFILE file, CacheFileSurvey* survey) {
  return WalkRecords(file, 0, nullptr, survey);
}

uint16_t RebuildCacheFile(const char* path, RECFILE* file, CacheFileSurvey* survey,
                          char keptPath[BASE_PATH_BUFFER], RebuildKeeping keeping) {
  keptPath[0] = '\0';
  *survey = CacheFileSurvey{};
  char rebuildPath[BASE_PATH_BUFFER];
  if (!SiblingPath(path, kRebuildPrefix, rebuildPath)) return kStatusFailed;
  uint8_t* data = static_cast<uint8_t*>(MemBlockAlloc(GMEM_FIXED, kLargestRecord));
  if (data == nullptr) return kStatusFailed;

  // The rebuilt file is complete and on disk (synced once it is written) before anything
  // happens to the original.
  RECFILE rebuilt = 0;
  uint16_t status = RecFileCreateEx(&rebuilt, 0, rebuildPath, kCacheTypeTag, 0, 0, 0);
  if (status == RECFILE_OK) {
    RecFileSetCompression(rebuilt, 0);
    // Nobody reads the rebuilt file before it is renamed into place: one sync at the end
    // instead of one per record (a rebuild of 100,000 items would take half a minute).
    RecFileDeferSyncs(rebuilt, 1);
    status = WalkRecords(*file, rebuilt, data, survey);
    if (status == RECFILE_OK) status = RecFileSync(rebuilt);
    RecFileDeferSyncs(rebuilt, 0);
  } else {
    rebuilt = 0;
  }
  MemBlockFree(data);
  // The rebuilt file takes the original's owner, group and mode, so that replacing it
  // (by an operator as root, say) never locks out the launcher's own user. Where that
  // cannot be done (a user who may not give files away) the rebuilt file stays its
  // maker's.
  FileOwner owner;
  if (status == RECFILE_OK && GetFileOwner(path, &owner)) SetFileOwner(rebuildPath, owner);
  // The original gets its kept name while it still has its own, so that a crash at
  // any point leaves it at one of them at least; then one rename puts the rebuilt file
  // in its place. Without keeping, the rename alone: a crash leaves the old file or the
  // new one at the path, each whole.
  if (status == RECFILE_OK && keeping == RebuildKeeping::kKeepOriginal &&
      KeepFileAside(path, KeepMode::kLink, keptPath) != kCacheFileOk)
    status = kStatusFailed;
  if (status == RECFILE_OK && ReplaceFileWith(path, rebuildPath) != kCacheFileOk) {
    if (keptPath[0] != '\0') ForgetKeptFile(keptPath);
    keptPath[0] = '\0';
    status = kStatusFailed;
  }
  if (status != RECFILE_OK) {
    if (rebuilt != 0) {
      RecFileClose(rebuilt);
      FileRemove(rebuildPath);
    }
    return status;
  }
  RecFileClose(*file);
  *file = rebuilt;
  return RECFILE_OK;
}

uint16_t OpenCacheFileWithDamagedHeader(const char* path, RECFILE* file) {
  *file = 0;
  uint16_t header = RECFILE_OK;
  RECFILE opened = 0;
  const uint16_t status = RecFileOpenForSalvage(&opened, path, kCacheTypeTag, &header);
  if (status != RECFILE_OK) return status;
  RecFileRecordInfo info;
  std::memset(&info, 0, sizeof info);
  uint16_t room = 0;
  const bool first = RecFileSetPosition(opened, kCacheFirstRecord) == RECFILE_OK &&
                     RecFileInspectNext(opened, &info, &room, nullptr) == RECFILE_OK &&
                     info.position == kCacheFirstRecord &&
                     (info.kind == kCacheItemKind || info.kind == kItemMarkKind ||
                      info.kind == kStopMarkKind);
  if (!first || RecFileSetPosition(opened, kCacheFirstRecord) != RECFILE_OK) {
    RecFileClose(opened);
    return RECFILE_E_BADHEADER;
  }
  *file = opened;
  return RECFILE_OK;
}

uint16_t KeepTornTailAside(const char* path, RECFILE file, CacheTornTail* torn) {
  *torn = CacheTornTail{};
  uint16_t status = RecFileGetTornTail(file, &torn->position, &torn->bytes);
  if (status != RECFILE_OK || torn->bytes == 0) return status;
  std::vector<uint8_t> kept(kCacheFirstRecord + size_t(torn->bytes));
  uint32_t got = 0;
  status = RecFileReadBytes(file, 0, kCacheFirstRecord, kept.data(), &got);
  if (status == RECFILE_OK && got == kCacheFirstRecord)
    status = RecFileReadBytes(file, torn->position, torn->bytes,
                              kept.data() + kCacheFirstRecord, &got);
  if (status == RECFILE_OK && got != torn->bytes) status = kStatusFailed;
  if (status != RECFILE_OK) return status;
  if (KeepBytesAside(path, kept.data(), kept.size(), torn->keptPath) != kCacheFileOk)
    return kStatusFailed;
  status = RecFileCutTornTail(file);
  if (status != RECFILE_OK) {
    ForgetKeptFile(torn->keptPath);
    torn->keptPath[0] = '\0';
  }
  return status;
}

bool CacheFileWantsCompaction(uint64_t fileBytes, uint64_t deletedBytes) {
  if (deletedBytes == 0) return false;
  if (fileBytes >= kCompactNearLimitBytes) return true;
  return deletedBytes >= kCompactLeastBytes && deletedBytes * 2 > fileBytes;
}

bool SiblingPath(const char* path, const char* prefix, char out[BASE_PATH_BUFFER]) {
  char directory[BASE_PATH_BUFFER];
  std::memset(directory, 0, sizeof directory);
  PathDirectory(directory, path);
  const char* name = path + PathNameOffset(path);
  char sibling[BASE_PATH_BUFFER];
  const size_t prefixLength = std::strlen(prefix);
  const size_t nameLength = std::strlen(name);
  if (prefixLength + nameLength >= sizeof sibling) return false;
  std::memcpy(sibling, prefix, prefixLength);
  std::memcpy(sibling + prefixLength, name, nameLength + 1);
  std::memcpy(out, directory, sizeof directory);
  return PathAppend(out, sibling) == BASE_OK;
}

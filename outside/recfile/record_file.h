// The storage engine behind recfile.h: one open record file with its descriptor, its
// lock, the positions of its records and a read window. Private to the library; the
// handle table in recfile.cpp hands out RECFILE numbers for these objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_layer.h"
#include "recfile.h"
#include "record_format.h"

namespace recfile {

struct RecordHeader {
  uint8_t flags = 0;
  uint16_t kind = 0;
  uint16_t attr1 = 0;
  uint32_t attr2 = 0;
  uint16_t length = 0;
  uint32_t crc = 0;
};

// A window of the file read with one positioned read, so that a scan costs one system call per
// window instead of one per record. Every access is checked against the bytes that the
// read really delivered.
class ReadWindow {
 public:
  explicit ReadWindow(size_t capacity) : buf_(capacity) {}
  // Bytes [offset, offset + n) of the file, or null when fewer than n could be read.
  // Inline: a scan asks for every record, and nearly always the window holds it.
  const uint8_t* Get(FileHandle fd, uint32_t offset, uint32_t n) {
    if (offset >= start_ && uint64_t(offset) + n <= uint64_t(start_) + len_)
      return buf_.data() + (offset - start_);
    return Fill(fd, offset, n);
  }
  // Keeps the window in step with a write through the same descriptor.
  void Patch(uint32_t offset, const uint8_t* data, size_t n);
  void Drop() {
    len_ = 0;
    ++generation_;
  }
  // Changes whenever the bytes held (or their place) change: a pointer or a parsed
  // header taken from the window is good only while this stays the same.
  uint64_t Generation() const { return generation_; }

 private:
  const uint8_t* Fill(FileHandle fd, uint32_t offset, uint32_t n);

  std::vector<uint8_t> buf_;
  uint32_t start_ = 0;
  size_t len_ = 0;
  uint64_t generation_ = 1;
};

// A record that passed every check, as it stands in the window: valid only while the
// window's generation is the one recorded here.
struct CheckedView {
  size_t index = SIZE_MAX;
  uint64_t generation = 0;
  RecordHeader header;
  const uint8_t* data = nullptr;
};

// The system's cause behind the last failed system call of this thread (errno), and the
// status a failure with that cause gives.
void NoteSystemError(int err);
int LastSystemError();
uint16_t FailedWith(int err);

// How a file is opened: for reading without a lock; for reading and writing, locked;
// or for a salvage: locked, for reading only, its records walked even when the header
// fails its checks.
enum class OpenMode { kRead, kWrite, kSalvage };

class RecordFile {
 public:
  static uint16_t Open(const char* path, const char* typeTag, OpenMode mode,
                       std::unique_ptr<RecordFile>* out);
  static uint16_t Create(const char* path, const char* typeTag, const uint32_t reserved[4],
                         std::unique_ptr<RecordFile>* out);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  uint16_t Close();

  // The scan's two calls per record are inline: the record that ReadCmdID checked is
  // handed to the ReadItem after it without a second look, as long as the window holds
  // the same bytes (nothing was written or read in between).
  uint16_t ReadCmdID(RecordHeader* header) {
    lastRead_ = -1;
    const uint16_t st = Locate();
    if (st == RECFILE_OK) *header = located_.header;
    return st;
  }
  uint16_t ReadItem(RecordHeader* header, uint16_t* room, void* data) {
    lastRead_ = -1;
    const uint16_t st = Locate();
    if (st != RECFILE_OK) return st;
    *header = located_.header;
    const uint16_t given = *room;
    *room = header->length;
    if (header->length > given) return RECFILE_E_ROOM;
    if (header->length != 0) std::memcpy(data, located_.data, header->length);
    lastRead_ = ptrdiff_t(cur_);
    ++cur_;
    return RECFILE_OK;
  }
  uint16_t SkipNext();
  // What a failed call leaves behind when it never reached the file (an injected fault).
  void EndCurrent() { lastRead_ = -1; }
  uint16_t Add(const RecordHeader& values, const void* data);
  uint16_t Update(const RecordHeader& values, const void* data);
  uint16_t Delete();
  uint16_t Reserve(uint32_t bytes);
  void DeferSyncs(bool on) { deferSyncs_ = on; }
  uint16_t SyncPending() { return pendingSync_ ? Sync() : RECFILE_OK; }
  uint32_t Position() const;
  uint16_t SetPosition(uint32_t position);
  uint16_t InspectNext(RecFileRecordInfo* info, uint16_t* room, void* data);

  void Damage(uint32_t* position, uint16_t* reason) const;
  void DamageExtent(uint32_t* position, uint32_t* bytes) const;
  uint32_t DamageCount() const { return damageCount_; }
  void TornTail(uint32_t* position, uint32_t* bytes) const;
  uint16_t CutTornTail();
  bool HeaderDamaged() const { return headerDamaged_; }
  uint32_t RecordBytes() const { return tail_ - kRecFileFirstPosition; }
  uint32_t DeletedBytes() const { return deletedBytes_; }
  uint16_t ReadBytes(uint32_t position, uint32_t length, uint8_t* buffer, uint32_t* got);
  const std::string& TypeTag() const { return tag_; }

 private:
  RecordFile(FileHandle fd, bool writable);

  uint16_t LoadHeader(const char* typeTag);
  uint16_t Walk(uint64_t fileSize);
  bool IntactAt(uint32_t pos, uint64_t limit, bool checkCrc, RecordHeader* h,
                uint16_t* reason);

  uint32_t EndOf(size_t index) const {
    return index + 1 < starts_.size() ? starts_[index + 1] : tail_;
  }
  uint16_t CheckedRecord(size_t index, CheckedView* view);
  // Moves the position over deleted records onto the next live one, left in located_.
  uint16_t Locate() {
    if (located_.index == cur_ && located_.generation == window_.Generation() &&
        (located_.header.flags & kDeletedFlag) == 0)
      return RECFILE_OK;
    return LocateFrom();
  }
  uint16_t LocateFrom();
  void Distrust() { trustVerified_ = false; }
  uint16_t ReportDamage(size_t index, uint16_t reason);

  uint16_t WriteAt(uint32_t offset, const uint8_t* bytes, size_t n);
  uint16_t Sync();
  uint16_t Append(const RecordHeader& values, const void* data);
  uint16_t MarkDeleted(size_t index);

  FileHandle fd_;
  bool writable_;
  // Whether records that passed the checksum test once are taken as they are from then
  // on (see recfile.h, READING AND DAMAGE): only while this handle holds the writer's
  // lock and every write through it has succeeded.
  bool trustVerified_;
  bool pendingSync_ = false;
  bool deferSyncs_ = false;        // appends and updates leave their sync to SyncPending
  std::string tag_;
  std::vector<uint32_t> starts_;   // position of every record, ascending
  std::vector<uint8_t> brokenAt_;  // per record: damage reason found by the walk, or 0
  uint32_t tail_ = kRecFileFirstPosition;  // end of the last record
  size_t cur_ = 0;                 // index into starts_; starts_.size() = at the end
  ptrdiff_t lastRead_ = -1;        // record read by the last ReadItem, for Delete
  CheckedView located_;            // the record the last check passed, while still valid
  uint32_t damagePos_ = 0;     // the last damaged record reported: where, how long, why
  uint32_t damageBytes_ = 0;
  uint16_t damageReason_ = RECFILE_DAMAGE_NONE;
  uint32_t damageCount_ = 0;   // damaged regions found by the walk
  uint32_t tornPos_ = 0;
  uint32_t tornBytes_ = 0;
  uint32_t deletedBytes_ = 0;      // bytes of the records marked deleted
  bool headerDamaged_ = false;     // a salvage open whose header failed its checks
  ReadWindow window_;
  std::vector<uint8_t> scratch_;   // a record being written
};

}  // namespace recfile

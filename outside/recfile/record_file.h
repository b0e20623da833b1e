// The storage engine behind recfile.h: one open record file with its descriptor, its
// lock, the positions of its records and a read window. Private to the library; the
// handle table in recfile.cpp hands out RECFILE numbers for these objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recfile.h"

namespace recfile {

struct RecordHeader {
  uint8_t flags = 0;
  uint16_t kind = 0;
  uint16_t attr1 = 0;
  uint32_t attr2 = 0;
  uint16_t length = 0;
  uint32_t crc = 0;
};

// A window of the file read with one pread, so that a scan costs one system call per
// window instead of one per record. Every access is checked against the bytes that the
// read really delivered.
class ReadWindow {
 public:
  explicit ReadWindow(size_t capacity) : buf_(capacity) {}
  // Bytes [offset, offset + n) of the file, or null when fewer than n could be read.
  const uint8_t* Get(int fd, uint32_t offset, uint32_t n);
  // Keeps the window in step with a write through the same descriptor.
  void Patch(uint32_t offset, const uint8_t* data, size_t n);
  void Drop() { len_ = 0; }

 private:
  std::vector<uint8_t> buf_;
  uint32_t start_ = 0;
  size_t len_ = 0;
};

class RecordFile {
 public:
  static uint16_t Open(const char* path, const char* typeTag, bool writable,
                       std::unique_ptr<RecordFile>* out);
  static uint16_t Create(const char* path, const char* typeTag, const uint32_t reserved[4],
                         std::unique_ptr<RecordFile>* out);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  uint16_t Close();
  uint16_t ReadCmdID(RecordHeader* header);
  uint16_t ReadItem(RecordHeader* header, uint16_t* room, void* data);
  uint16_t SkipNext();
  uint16_t Add(const RecordHeader& values, const void* data);
  uint16_t Update(const RecordHeader& values, const void* data);
  uint16_t Delete();
  uint32_t Position() const;
  uint16_t SetPosition(uint32_t position);
  uint16_t InspectNext(RecFileRecordInfo* info, uint16_t* room, void* data);

  void Damage(uint32_t* position, uint16_t* reason) const;
  void TornTail(uint32_t* position, uint32_t* bytes) const;
  const std::string& TypeTag() const { return tag_; }

 private:
  RecordFile(int fd, bool writable);

  uint16_t LoadHeader(const char* typeTag);
  uint16_t Walk(uint64_t fileSize);
  bool IntactAt(uint32_t pos, uint64_t limit, bool checkCrc, RecordHeader* h,
                uint16_t* reason);
  uint64_t Resync(uint32_t from, uint64_t limit);
  uint16_t CutTornTail();

  uint32_t EndOf(size_t index) const;
  uint16_t CheckedRecord(size_t index, RecordHeader* h, const uint8_t** data);
  uint16_t Locate(RecordHeader* h, const uint8_t** data);
  uint16_t ReportDamage(uint32_t position, uint16_t reason);

  uint16_t WriteAt(uint32_t offset, const uint8_t* bytes, size_t n);
  uint16_t Sync();
  uint16_t Append(const RecordHeader& values, const void* data);
  uint16_t MarkDeleted(size_t index);

  int fd_;
  bool writable_;
  bool pendingSync_ = false;
  std::string tag_;
  std::vector<uint32_t> starts_;   // position of every record, ascending
  std::vector<uint8_t> brokenAt_;  // per record: damage reason found by the walk, or 0
  uint32_t tail_ = kRecFileFirstPosition;  // end of the last record
  size_t cur_ = 0;                 // index into starts_; starts_.size() = at the end
  ptrdiff_t lastRead_ = -1;        // record read by the last ReadItem, for Delete
  size_t verified_ = SIZE_MAX;     // record whose checksum the last Locate verified
  uint32_t damagePos_ = 0;
  uint16_t damageReason_ = RECFILE_DAMAGE_NONE;
  uint32_t tornPos_ = 0;
  uint32_t tornBytes_ = 0;
  ReadWindow window_;
  std::vector<uint8_t> scratch_;   // a record being written
};

}  // namespace recfile

// The opening walk's search after damage: where intact records go on after a record
// that failed its checks, and whether the bytes from it to the end of the file are a
// torn append. Private to the library; the rules are those of recfile.h, READING AND
// DAMAGE.
//
// Crafted garbage can hold a record header every few bytes, each claiming up to 65535
// bytes of data; checking each one by reading its bytes again would cost the product of
// the two. The search reads every byte once instead, keeping the checksum register of
// every prefix of what it holds, and gets the checksum of any candidate from two of
// them in constant time (crc32c.h), so it costs time in proportion to the bytes passed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crc32c.h"
#include "file_layer.h"

namespace recfile {

struct ResyncVerdict {
  enum Kind {
    kResumeAt,      // the damage ends at `next`, where an intact record starts
    kTornTail,      // the bytes from the failed record to the end are a torn append
    kDamagedToEnd,  // no intact record follows; too long for one torn append
    kReadFailed,    // the file could not be read in full
  };
  Kind kind = kReadFailed;
  uint32_t next = 0;
};

class Resync {
 public:
  Resync(FileHandle fd, uint32_t fileSize) : fd_(fd), size_(fileSize) {}

  // The record at `pos` failed the walk's checks. `sane`: its 16 header bytes are in the
  // file with a possible mark and flags, so that `length` (its length field) says how
  // far it claims to reach.
  ResyncVerdict After(uint32_t pos, bool sane, uint16_t length);

 private:
  static constexpr uint32_t kCapacity = 256 * 1024;  // holds two longest records
  static constexpr int64_t kNone = -1;
  static constexpr int64_t kFailed = -2;

  bool Cover(uint32_t lo, uint64_t hi);
  bool Intact(uint32_t pos, uint64_t limit) const;
  int64_t EarliestRunTo(uint32_t after, uint32_t target);
  int64_t FirstIntact(uint32_t from);

  FileHandle fd_;
  uint32_t size_;
  Crc32cShifter shifter_;
  // File bytes [base_, base_ + len_), and regs_[i]: the checksum register of the bytes
  // from where this stretch was first read up to position base_ + i (i <= len_). Only
  // differences of registers are used, so where they started does not matter.
  uint32_t base_ = 0;
  uint32_t len_ = 0;
  uint32_t capacity_ = 0;  // as much of kCapacity as the file can fill; 0 until needed
  std::unique_ptr<uint8_t[]> buf_;
  std::unique_ptr<uint32_t[]> regs_;
  std::vector<uint8_t> runs_;  // EarliestRunTo's marks, kept to save allocations
};

}  // namespace recfile

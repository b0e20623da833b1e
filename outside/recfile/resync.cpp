// The damage search of the opening walk (see resync.h): a buffer of file bytes with the
// checksum register of every prefix, the constant-time check of a record inside it, and
// the three searches that decide where the walk goes on.
#include "resync.h"

#include <algorithm>
#include <cstring>

#include "crc32c.h"
#include "record_format.h"

namespace recfile {

// Makes bytes [lo, hi) and their registers available (hi - lo <= capacity_). The walk
// only moves forward: bytes before lo are given up when room is needed, and a request
// beyond what is held starts afresh there, so that every byte is read once.
bool Resync::Cover(uint32_t lo, uint64_t hi) {
  if (lo >= base_ && hi <= uint64_t(base_) + len_) return true;
  if (capacity_ == 0) {
    capacity_ = std::min(kCapacity, size_);
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    regs_ = std::make_unique_for_overwrite<uint32_t[]>(size_t(capacity_) + 1);
  }
  if (lo < base_ || lo > base_ + len_) {
    base_ = lo;
    len_ = 0;
    regs_[0] = 0;
  } else if (hi > uint64_t(base_) + capacity_) {
    const uint32_t drop = lo - base_;
    std::memmove(buf_.get(), buf_.get() + drop, len_ - drop);
    std::memmove(regs_.get(), regs_.get() + drop, (size_t(len_ - drop) + 1) * sizeof(uint32_t));
    base_ = lo;
    len_ -= drop;
  }
  const uint32_t want = uint32_t(std::min<uint64_t>(size_ - base_, capacity_));
  if (want > len_) {
    size_t got = 0;
    if (!ReadAll(fd_, buf_.get() + len_, want - len_, uint64_t(base_) + len_, &got) ||
        got != want - len_)
      return false;  // the file is shorter than at the open, or unreadable
    Crc32cRegisters(regs_[len_], buf_.get() + len_, want - len_, regs_.get() + len_ + 1);
    len_ = want;
  }
  return hi <= uint64_t(base_) + len_;
}

namespace {

ResyncVerdict Verdict(ResyncVerdict::Kind kind, uint32_t next = 0) {
  ResyncVerdict v;
  v.kind = kind;
  v.next = next;
  return v;
}

// Whether the bytes at b hold a wholly intact record within `room` bytes; regs[k] is
// the register at b + k, held for as far as the record reaches.
[[gnu::always_inline]] inline bool IntactHere(const uint8_t* b, const uint32_t* regs,
                                              uint64_t room, const Crc32cShifter& shifter) {
  if (room < kRecHdr || !SaneHeader(b)) return false;
  const uint32_t length = Le16(b + kRecLengthOffset);
  if (kRecHdr + length > room) return false;
  // The checksum covers header bytes 0..11 and then the data, skipping its own four
  // bytes, and starts from all ones: the register of the header, carried over the
  // data's length, plus the data's own register (from the registers around it).
  const uint32_t header = Crc32cRegister(~uint32_t(0), b, kRecCrcOffset);
  const uint32_t reg = shifter.Zeros(header ^ regs[kRecHdr], length) ^ regs[kRecHdr + length];
  return ~reg == Le32(b + kRecCrcOffset);
}

}  // namespace

// Whether a wholly intact record starts at pos and ends within limit. The bytes from
// pos to the end of its longest possible record (or to limit) must be held.
bool Resync::Intact(uint32_t pos, uint64_t limit) const {
  return uint64_t(pos) < limit && IntactHere(buf_.get() + (pos - base_),
                                             regs_.get() + (pos - base_), limit - pos,
                                             shifter_);
}

// The earliest position in (after, target) from which intact records follow one another
// exactly to target: kNone if there is none. Needs bytes [after, target) held; target is
// at most one longest record after `after`.
int64_t Resync::EarliestRunTo(uint32_t after, uint32_t target) {
  const uint32_t span = target - after;
  runs_.assign(size_t(span) + 1, 0);  // runs_[k]: such a run starts at after + k
  runs_[span] = 1;
  int64_t earliest = kNone;
  for (int64_t i = int64_t(target) - int64_t(kRecHdr); i > int64_t(after); --i) {
    const uint32_t pos = uint32_t(i);
    const uint8_t* b = buf_.get() + (pos - base_);
    if (!SaneHeader(b)) continue;
    const uint64_t end = uint64_t(pos) + kRecHdr + Le16(b + kRecLengthOffset);
    if (end > target || runs_[end - after] == 0 || !Intact(pos, target)) continue;
    runs_[pos - after] = 1;
    earliest = i;
  }
  return earliest;
}

// The first position from `from` on where an intact record lies: kNone if there is
// none, kFailed if the file could not be read.
int64_t Resync::FirstIntact(uint32_t from) {
  uint64_t c = from;
  while (c + kRecHdr <= size_) {
    if (!Cover(uint32_t(c), std::min<uint64_t>(c + kLongestRecord, size_))) return kFailed;
    // Candidates whose longest record is held: up to the end of the file when all of it
    // is, else up to one longest record before the end of what is held.
    const uint64_t held = uint64_t(base_) + len_;
    const uint64_t stop = held == size_ ? size_ - kRecHdr + 1 : held - kLongestRecord + 1;
    const uint8_t* bytes = buf_.get();
    const uint32_t* regs = regs_.get();
    const size_t end = size_t(stop - base_);
    for (size_t k = size_t(c - base_); k < end; ++k) {
      const void* hit = std::memchr(bytes + k, kRecordMark, end - k);
      if (hit == nullptr) break;
      k = size_t(static_cast<const uint8_t*>(hit) - bytes);
      if (IntactHere(bytes + k, regs + k, size_ - (base_ + k), shifter_))
        return int64_t(base_ + k);
    }
    c = stop;
  }
  return kNone;
}

ResyncVerdict Resync::After(uint32_t pos, bool sane, uint16_t length) {
  const ResyncVerdict failed = Verdict(ResyncVerdict::kReadFailed);
  const uint64_t claimed = uint64_t(pos) + kRecHdr + length;
  if (sane && claimed >= size_) {
    // The failed record reaches the end of the file: its bytes may be one torn append,
    // whatever its data holds. They hold records only where intact records follow one
    // another to the end, as the records after a damaged length field do.
    if (!Cover(pos, size_)) return failed;
    const int64_t run = EarliestRunTo(pos, size_);
    return run == kNone ? Verdict(ResyncVerdict::kTornTail)
                        : Verdict(ResyncVerdict::kResumeAt, uint32_t(run));
  }
  if (sane) {
    // Its length ends on an intact record: the record is as long as it says, with
    // damaged data, unless intact records run to that one from earlier (a damaged
    // length). Nothing inside the damaged data is taken for a record otherwise.
    if (!Cover(pos, std::min<uint64_t>(claimed + kLongestRecord, size_))) return failed;
    if (Intact(uint32_t(claimed), size_)) {
      const int64_t run = EarliestRunTo(pos, uint32_t(claimed));
      return Verdict(ResyncVerdict::kResumeAt, uint32_t(run == kNone ? claimed : run));
    }
  }
  // Header gone, or a length that ends nowhere: the first intact record after it.
  const int64_t next = FirstIntact(pos + 1);
  if (next == kFailed) return failed;
  if (next != kNone) return Verdict(ResyncVerdict::kResumeAt, uint32_t(next));
  // Nothing intact follows. One interrupted append can leave at most one record's bytes
  // (the length its header gives, or the longest when the header is gone); more is
  // damage to records that were complete, kept and reported, never cut away.
  const uint64_t longest = kRecHdr + (sane ? length : 0xFFFFu);
  return Verdict(size_ - pos <= longest ? ResyncVerdict::kTornTail
                                        : ResyncVerdict::kDamagedToEnd);
}

}  // namespace recfile

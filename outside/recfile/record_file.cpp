// The storage engine: opening (header check, walk, torn-tail repair), creation,
// positioned reads with checks, appends, in-place updates and delete marks.
#include "record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crc32c.h"
#include "file_layer.h"
#include "journal.h"
#include "record_format.h"
#include "resync.h"

namespace recfile {

namespace {
thread_local int t_lastSystemError = 0;
}  // namespace

void NoteSystemError(int err) { t_lastSystemError = err; }
int LastSystemError() { return t_lastSystemError; }

uint16_t FailedWith(int err) {
  NoteSystemError(err);
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return RECFILE_E_ACCESS;
    case ENOSPC:
#ifdef EDQUOT  // a quota that is full (a cause Windows reports as a full disk)
    case EDQUOT:
#endif
      return RECFILE_E_NOSPACE;
    default: return RECFILE_E_IO;
  }
}

namespace {

constexpr uint8_t kMagic[8] = {'R', 'e', 'c', 'F', 'i', 'l', 'e', 0x1A};
constexpr uint16_t kVersion = 1;
constexpr uint32_t kHeaderSize = kRecFileFirstPosition;
constexpr uint32_t kHeaderCrcOffset = 170;
constexpr uint8_t kFlagDeleted = kDeletedFlag;
constexpr size_t kWindowBytes = 128 * 1024;  // holds the largest record (16 + 65535)
constexpr int kOpenAttempts = 8;

RecordHeader ParseHeader(const uint8_t* b) {
  RecordHeader h;
  h.flags = b[1];
  h.kind = Le16(b + 2);
  h.attr1 = Le16(b + 4);
  h.attr2 = Le32(b + 6);
  h.length = Le16(b + 10);
  h.crc = Le32(b + 12);
  return h;
}

uint32_t RecordCrc(const uint8_t* header, const uint8_t* data, uint16_t length) {
  return Crc32cExtend(Crc32c(header, kRecCrcOffset), data, length);
}

// Header bytes 0..11 of a record, then its checksum over them and the data.
void BuildHeader(const RecordHeader& h, const uint8_t* data, uint8_t* out) {
  out[0] = kRecordMark;
  out[1] = h.flags;
  Put16(out + 2, h.kind);
  Put16(out + 4, h.attr1);
  Put32(out + 6, h.attr2);
  Put16(out + 10, h.length);
  Put32(out + kRecCrcOffset, RecordCrc(out, data, h.length));
}

bool ValidTag(const char* tag) {
  if (tag == nullptr) return false;
  const size_t n = strnlen(tag, kRecFileMaxTypeTag + 1);
  return n >= 1 && n <= kRecFileMaxTypeTag;
}

bool WriteAll(FileHandle fd, const uint8_t* buf, size_t n, uint64_t offset) {
  JournalWrite(fd, offset, buf, n);
  size_t done = 0;
  while (done < n) {
    size_t w = 0;
    if (!FileWriteSome(fd, buf + done, n - done, offset + done, &w)) return false;
    if (w == 0) {
      errno = ENOSPC;  // a write that takes nothing: the device has no room
      return false;
    }
    done += w;
  }
  return true;
}

// The status of an open that failed with `err`: a missing file or directory is not
// found; everything else is what FailedWith makes of it.
uint16_t OpenErrno(int err) {
  if (err == ENOENT || err == ENOTDIR) {
    NoteSystemError(err);
    return RECFILE_E_NOTFOUND;
  }
  return FailedWith(err);
}

// The status of a system call that failed; errno as it stands.
uint16_t Failed() { return FailedWith(errno); }

// Opens and locks the file at the path, making sure that the locked handle is the file
// that the path names now (a file replaced between open and lock is tried again).
uint16_t OpenLocked(const char* path, FileAccess access, bool lock, FileHandle* out) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    FileHandle fd = kNoFile;
    if (!FileOpen(path, access, &fd)) return OpenErrno(errno);
    FileInfo info;
    if (!FileQuery(fd, &info)) {
      const uint16_t failed = Failed();
      FileClose(fd);
      return failed;
    }
    if (!info.regular) {
      FileClose(fd);
      return RECFILE_E_BADHEADER;
    }
    if (lock && !FileLockExclusive(fd)) {
      const int err = errno;
      FileClose(fd);
      return err == EWOULDBLOCK ? RECFILE_E_HELD : FailedWith(err);
    }
    FileIdentity now;
    if (!lock || (PathIdentity(path, &now) && now == info.identity)) {
      *out = fd;
      return RECFILE_OK;
    }
    FileClose(fd);
  }
  // The path kept naming another file than the one just locked: replaced again and again.
  return FailedWith(EBUSY);
}

// Every truncation of the library goes through here.
bool Truncate(FileHandle fd, uint64_t size) {
  JournalTruncate(fd, size);
  return FileTruncate(fd, size);
}

// Every sync of the library goes through here. The fuzzer's build of the library
// (RECFILE_FUZZING) skips the syncs themselves: they cost it most of its speed and test
// nothing of the reader.
bool SyncToDisk(FileHandle fd, bool wholeFile) {
  JournalSync(fd);
#ifdef RECFILE_FUZZING
  (void)fd;
  (void)wholeFile;
  return true;
#else
  return FileSync(fd, wholeFile);
#endif
}

uint16_t SyncDirectory(const char* path) {
#ifdef RECFILE_FUZZING
  (void)path;
  return RECFILE_OK;
#else
  return SyncDirectoryOf(path) ? RECFILE_OK : Failed();
#endif
}

}  // namespace

bool ReadAll(FileHandle fd, uint8_t* buf, size_t n, uint64_t offset, size_t* got) {
  *got = 0;
  while (*got < n) {
    size_t r = 0;
    if (!FileReadSome(fd, buf + *got, n - *got, offset + *got, &r)) return false;
    if (r == 0) break;
    *got += r;
  }
  return true;
}

// --- ReadWindow ----------------------------------------------------------------------

const uint8_t* ReadWindow::Fill(FileHandle fd, uint32_t offset, uint32_t n) {
  ++generation_;
  if (n > buf_.size()) return nullptr;
  size_t got = 0;
  if (!ReadAll(fd, buf_.data(), buf_.size(), offset, &got)) got = 0;
  start_ = offset;
  len_ = got;
  return got >= n ? buf_.data() : nullptr;
}

void ReadWindow::Patch(uint32_t offset, const uint8_t* data, size_t n) {
  ++generation_;
  const uint64_t lo = std::max<uint64_t>(offset, start_);
  const uint64_t hi = std::min<uint64_t>(uint64_t(offset) + n, uint64_t(start_) + len_);
  if (lo < hi) std::memcpy(buf_.data() + (lo - start_), data + (lo - offset), hi - lo);
}

// --- Opening and creation ------------------------------------------------------------

RecordFile::RecordFile(FileHandle fd, bool writable)
    : fd_(fd), writable_(writable), trustVerified_(writable), window_(kWindowBytes) {}

RecordFile::~RecordFile() {
  if (fd_ != kNoFile) FileClose(fd_);
}

uint16_t RecordFile::Open(const char* path, const char* typeTag, OpenMode mode,
                          std::unique_ptr<RecordFile>* out) {
  const bool writable = mode == OpenMode::kWrite;
  const bool locked = mode != OpenMode::kRead;
  if (path == nullptr || (typeTag != nullptr && !ValidTag(typeTag)) ||
      (locked && typeTag == nullptr))
    return RECFILE_E_BADARG;
  FileHandle fd = kNoFile;
  uint16_t st = OpenLocked(path, writable ? FileAccess::kReadWrite : FileAccess::kRead, locked, &fd);
  if (st != RECFILE_OK) return st;
  std::unique_ptr<RecordFile> file(new RecordFile(fd, writable));
  FileInfo info;
  if (!FileQuery(fd, &info)) return Failed();
  if (info.size < kHeaderSize) return RECFILE_E_BADHEADER;
  st = file->LoadHeader(typeTag);
  // For a salvage the records are looked for at their fixed place even when the header
  // fails its checks; a sound header of another type tag is still another file's.
  if (st == RECFILE_E_BADHEADER && mode == OpenMode::kSalvage) {
    file->headerDamaged_ = true;
    st = RECFILE_OK;
  }
  if (st != RECFILE_OK) return st;
  if ((st = file->Walk(info.size)) != RECFILE_OK) return st;
  // A torn tail stays where it is until the caller asks for the cut (CutTornTail).
  *out = std::move(file);
  return RECFILE_OK;
}

uint16_t RecordFile::Create(const char* path, const char* typeTag, const uint32_t reserved[4],
                            std::unique_ptr<RecordFile>* out) {
  if (path == nullptr || !ValidTag(typeTag)) return RECFILE_E_BADARG;
  FileHandle fd = kNoFile;
  uint16_t st = OpenLocked(path, FileAccess::kCreate, true, &fd);
  if (st != RECFILE_OK) return st == RECFILE_E_BADHEADER ? FailedWith(EISDIR) : st;
  std::unique_ptr<RecordFile> file(new RecordFile(fd, true));
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  Put16(header + 8, kVersion);
  Put16(header + 10, uint16_t(kHeaderSize));
  std::memcpy(header + 16, typeTag, std::strlen(typeTag));
  for (int i = 0; i < 4; ++i) Put32(header + 32 + 4 * i, reserved[i]);
  Put32(header + kHeaderCrcOffset, Crc32c(header, kHeaderCrcOffset));
  if (!Truncate(fd, 0) || !WriteAll(fd, header, sizeof header, 0) || !SyncToDisk(fd, false))
    return Failed();
  if ((st = SyncDirectory(path)) != RECFILE_OK) return st;
  file->tag_ = typeTag;
  *out = std::move(file);
  return RECFILE_OK;
}

uint16_t RecordFile::LoadHeader(const char* typeTag) {
  uint8_t h[kHeaderSize];
  size_t got = 0;
  if (!ReadAll(fd_, h, sizeof h, 0, &got)) return Failed();
  if (got < sizeof h || std::memcmp(h, kMagic, sizeof kMagic) != 0 ||
      Le32(h + kHeaderCrcOffset) != Crc32c(h, kHeaderCrcOffset) || Le16(h + 8) != kVersion ||
      Le16(h + 10) != kHeaderSize || Le32(h + 12) != 0)
    return RECFILE_E_BADHEADER;
  const char* stored = reinterpret_cast<const char*>(h + 16);
  const size_t n = strnlen(stored, 16);
  if (n == 0 || n > kRecFileMaxTypeTag ||
      std::any_of(h + 16 + n, h + 32, [](uint8_t b) { return b != 0; }))
    return RECFILE_E_BADHEADER;
  tag_.assign(stored, n);
  if (typeTag != nullptr && tag_ != typeTag) return RECFILE_E_TYPETAG;
  return RECFILE_OK;
}

// A record is intact at pos when its header is sane and it ends within limit; the
// checksum is verified too when asked for.
bool RecordFile::IntactAt(uint32_t pos, uint64_t limit, bool checkCrc, RecordHeader* h,
                          uint16_t* reason) {
  if (uint64_t(pos) + kRecHdr > limit) return *reason = RECFILE_DAMAGE_LENGTH, false;
  const uint8_t* b = window_.Get(fd_, pos, kRecHdr);
  if (b == nullptr) return *reason = RECFILE_DAMAGE_SHORT, false;
  if (!SaneHeader(b)) return *reason = RECFILE_DAMAGE_HEADER, false;
  *h = ParseHeader(b);
  if (uint64_t(pos) + kRecHdr + h->length > limit) return *reason = RECFILE_DAMAGE_LENGTH, false;
  if (!checkCrc) return true;
  const uint8_t* r = window_.Get(fd_, pos, kRecHdr + h->length);
  if (r == nullptr) return *reason = RECFILE_DAMAGE_SHORT, false;
  if (RecordCrc(r, r + kRecHdr, h->length) != h->crc)
    return *reason = RECFILE_DAMAGE_CHECKSUM, false;
  return true;
}

// Records the position of every record. Checksums are verified here as well: a length
// that only looks plausible must not lead the walk into the middle of the next record.
// Where a record fails, the search decides where the walk goes on (resync.h).
uint16_t RecordFile::Walk(uint64_t fileSize) {
  if (fileSize > UINT32_MAX) return RECFILE_E_FULL;
  const uint32_t size = uint32_t(fileSize);
  Resync resync(fd_, size);
  uint32_t p = kHeaderSize;
  RecordHeader h;
  while (p < size) {
    uint16_t reason = RECFILE_DAMAGE_NONE;
    if (IntactAt(p, size, true, &h, &reason)) {
      starts_.push_back(p);
      brokenAt_.push_back(RECFILE_DAMAGE_NONE);
      if (h.flags & kDeletedFlag) deletedBytes_ += kRecHdr + h.length;
      p += kRecHdr + h.length;
      continue;
    }
    // Bytes that are there but cannot be read are never taken for a torn tail.
    if (reason == RECFILE_DAMAGE_SHORT) return FailedWith(EIO);
    const bool sane = reason == RECFILE_DAMAGE_CHECKSUM ||
                      (reason == RECFILE_DAMAGE_LENGTH && uint64_t(p) + kRecHdr <= size);
    const ResyncVerdict v = resync.After(p, sane, sane ? h.length : 0);
    if (v.kind == ResyncVerdict::kReadFailed) return FailedWith(EIO);
    if (v.kind == ResyncVerdict::kTornTail) {
      tornPos_ = p;
      tornBytes_ = size - p;
      break;
    }
    starts_.push_back(p);
    brokenAt_.push_back(uint8_t(reason));
    ++damageCount_;
    p = v.kind == ResyncVerdict::kResumeAt ? v.next : size;
  }
  tail_ = tornBytes_ != 0 ? tornPos_ : p;
  window_.Drop();
  return RECFILE_OK;
}

uint16_t RecordFile::CutTornTail() {
  if (!writable_) return RECFILE_E_READONLY;
  if (tornBytes_ == 0) return RECFILE_OK;
  window_.Drop();
  if (!Truncate(fd_, tornPos_) || !SyncToDisk(fd_, false)) {
    const uint16_t failed = Failed();
    Distrust();
    return failed;
  }
  tornPos_ = 0;
  tornBytes_ = 0;
  return RECFILE_OK;
}

uint16_t RecordFile::Close() {
  uint16_t st = RECFILE_OK;
  if (pendingSync_ && !SyncToDisk(fd_, false)) st = Failed();
  pendingSync_ = false;
  if (!FileClose(fd_) && st == RECFILE_OK) st = Failed();
  fd_ = kNoFile;
  return st;
}

// --- Reading ---------------------------------------------------------------------------

uint16_t RecordFile::ReportDamage(size_t index, uint16_t reason) {
  damagePos_ = starts_[index];
  damageBytes_ = EndOf(index) - starts_[index];
  damageReason_ = reason;
  return RECFILE_E_DAMAGED;
}

// The record at `index`, checked against what the walk found, against the bytes that
// are really there and (unless this handle may trust it, see trustVerified_) against its
// checksum.
uint16_t RecordFile::CheckedRecord(size_t index, CheckedView* view) {
  const uint32_t pos = starts_[index];
  if (brokenAt_[index] != RECFILE_DAMAGE_NONE) return ReportDamage(index, brokenAt_[index]);
  const uint32_t size = EndOf(index) - pos;
  const uint8_t* r = window_.Get(fd_, pos, size);
  if (r == nullptr) return ReportDamage(index, RECFILE_DAMAGE_SHORT);
  if (!SaneHeader(r)) return ReportDamage(index, RECFILE_DAMAGE_HEADER);
  const RecordHeader h = ParseHeader(r);
  if (kRecHdr + h.length != size) return ReportDamage(index, RECFILE_DAMAGE_LENGTH);
  if (!trustVerified_ && RecordCrc(r, r + kRecHdr, h.length) != h.crc)
    return ReportDamage(index, RECFILE_DAMAGE_CHECKSUM);
  view->index = index;
  view->generation = window_.Generation();
  view->header = h;
  view->data = r + kRecHdr;
  return RECFILE_OK;
}

uint16_t RecordFile::LocateFrom() {
  for (; cur_ < starts_.size(); ++cur_) {
    if (located_.index != cur_ || located_.generation != window_.Generation()) {
      const uint16_t st = CheckedRecord(cur_, &located_);
      if (st != RECFILE_OK) {
        located_.index = SIZE_MAX;
        return st;
      }
    }
    if ((located_.header.flags & kFlagDeleted) == 0) return RECFILE_OK;
  }
  return RECFILE_END;
}

uint16_t RecordFile::SkipNext() {
  lastRead_ = -1;
  const uint16_t st = Locate();
  if (st != RECFILE_OK && st != RECFILE_E_DAMAGED) return st;
  ++cur_;
  return RECFILE_OK;
}

uint16_t RecordFile::InspectNext(RecFileRecordInfo* info, uint16_t* room, void* data) {
  lastRead_ = -1;
  if (cur_ >= starts_.size()) return RECFILE_END;
  *info = RecFileRecordInfo{};
  info->position = starts_[cur_];
  CheckedView view;
  const uint16_t st = CheckedRecord(cur_, &view);
  if (st != RECFILE_OK) {
    ++cur_;
    return st;
  }
  const RecordHeader& h = view.header;
  const uint8_t* stored = view.data;
  info->kind = h.kind;
  info->attr1 = h.attr1;
  info->attr2 = h.attr2;
  info->length = h.length;
  info->deleted = (h.flags & kFlagDeleted) ? 1 : 0;
  if (data != nullptr) {
    const uint16_t given = *room;
    *room = h.length;
    if (h.length > given) return RECFILE_E_ROOM;
    if (h.length != 0) std::memcpy(data, stored, h.length);
  } else if (room != nullptr) {
    *room = h.length;
  }
  ++cur_;
  return RECFILE_OK;
}

uint32_t RecordFile::Position() const { return cur_ < starts_.size() ? starts_[cur_] : tail_; }

uint16_t RecordFile::SetPosition(uint32_t position) {
  lastRead_ = -1;
  if (position == tail_) {
    cur_ = starts_.size();
    return RECFILE_OK;
  }
  const auto it = std::lower_bound(starts_.begin(), starts_.end(), position);
  if (it == starts_.end() || *it != position) return RECFILE_E_BADPOSITION;
  cur_ = size_t(it - starts_.begin());
  return RECFILE_OK;
}

void RecordFile::Damage(uint32_t* position, uint16_t* reason) const {
  *position = damagePos_;
  *reason = damageReason_;
}

void RecordFile::DamageExtent(uint32_t* position, uint32_t* bytes) const {
  *position = damagePos_;
  *bytes = damageBytes_;
}

// Straight from the file, past the read window: neither the position nor what the
// window holds changes.
uint16_t RecordFile::ReadBytes(uint32_t position, uint32_t length, uint8_t* buffer,
                               uint32_t* got) {
  FileInfo info;
  if (!FileQuery(fd_, &info)) return Failed();
  if (uint64_t(position) > info.size) return RECFILE_E_BADPOSITION;
  const uint32_t n = uint32_t(std::min<uint64_t>(length, info.size - position));
  size_t read = 0;
  if (!ReadAll(fd_, buffer, n, position, &read)) return Failed();
  *got = uint32_t(read);
  return RECFILE_OK;
}

void RecordFile::TornTail(uint32_t* position, uint32_t* bytes) const {
  *position = tornPos_;
  *bytes = tornBytes_;
}

// --- Writing ---------------------------------------------------------------------------

uint16_t RecordFile::WriteAt(uint32_t offset, const uint8_t* bytes, size_t n) {
  if (!WriteAll(fd_, bytes, n, offset)) {
    const uint16_t failed = Failed();
    // What the file holds now is unknown: from here on every read checks again.
    Distrust();
    window_.Drop();
    return failed;
  }
  window_.Patch(offset, bytes, n);
  return RECFILE_OK;
}

uint16_t RecordFile::Sync() {
  if (!SyncToDisk(fd_, false)) {
    const uint16_t failed = Failed();
    // A failed write-back may leave the cached pages to be dropped and read again from
    // the disk as they were before: from here on every read checks again.
    Distrust();
    window_.Drop();
    return failed;
  }
  pendingSync_ = false;
  return RECFILE_OK;
}

// Writes a record after the last one and syncs; on failure the file is cut back.
uint16_t RecordFile::Append(const RecordHeader& values, const void* data) {
  // The torn bytes lie where the record would go: nothing overwrites them before the
  // caller has seen them and asked for the cut.
  if (tornBytes_ != 0) return RECFILE_E_TORNTAIL;
  const uint32_t size = kRecHdr + values.length;
  if (uint64_t(tail_) + size > UINT32_MAX) return RECFILE_E_FULL;
  scratch_.resize(size);
  if (values.length != 0) std::memcpy(scratch_.data() + kRecHdr, data, values.length);
  BuildHeader(values, scratch_.data() + kRecHdr, scratch_.data());
  uint16_t st = WriteAt(tail_, scratch_.data(), size);
  if (st == RECFILE_OK) st = deferSyncs_ ? (pendingSync_ = true, RECFILE_OK) : Sync();
  if (st != RECFILE_OK) {
    window_.Drop();
    if (!Truncate(fd_, tail_)) {
      // The record may stay behind in part; the next open treats it as a torn tail.
    }
    return st;
  }
  starts_.push_back(tail_);
  brokenAt_.push_back(RECFILE_DAMAGE_NONE);
  tail_ += size;
  return RECFILE_OK;
}

// Rewrites the record's flags and checksum; the data stays where it is.
uint16_t RecordFile::MarkDeleted(size_t index) {
  CheckedView view;
  const uint16_t st = CheckedRecord(index, &view);
  if (st != RECFILE_OK) return st;
  RecordHeader h = view.header;
  h.flags |= kFlagDeleted;
  uint8_t header[kRecHdr];
  BuildHeader(h, view.data, header);
  const uint16_t written = WriteAt(starts_[index], header, sizeof header);
  if (written == RECFILE_OK && (view.header.flags & kFlagDeleted) == 0)
    deletedBytes_ += kRecHdr + h.length;
  return written;
}

// Allocates the blocks for `bytes` more bytes after the last record without changing
// the file's size, so that appends into them cannot fail for lack of room. A file system
// that cannot allocate ahead (no fallocate) reserves nothing and is not an error.
uint16_t RecordFile::Reserve(uint32_t bytes) {
  if (!writable_) return RECFILE_E_READONLY;
  if (uint64_t(tail_) + bytes > UINT32_MAX) return RECFILE_E_FULL;
  if (bytes == 0) return RECFILE_OK;
  return FileReserve(fd_, tail_, bytes) ? RECFILE_OK : Failed();
}

uint16_t RecordFile::Add(const RecordHeader& values, const void* data) {
  if (!writable_) return RECFILE_E_READONLY;
  if (values.length != 0 && data == nullptr) return RECFILE_E_BADARG;
  lastRead_ = -1;
  RecordHeader h = values;
  h.flags = 0;
  return Append(h, data);
}

uint16_t RecordFile::Update(const RecordHeader& values, const void* data) {
  if (!writable_) return RECFILE_E_READONLY;
  if (values.length != 0 && data == nullptr) return RECFILE_E_BADARG;
  lastRead_ = -1;
  uint16_t st = Locate();
  if (st != RECFILE_OK) return st;
  RecordHeader h = values;
  h.flags = 0;
  if (h.length != located_.header.length && tornBytes_ != 0) return RECFILE_E_TORNTAIL;
  if (h.length == located_.header.length) {
    const uint32_t size = kRecHdr + h.length;
    scratch_.resize(size);
    if (h.length != 0) std::memcpy(scratch_.data() + kRecHdr, data, h.length);
    BuildHeader(h, scratch_.data() + kRecHdr, scratch_.data());
    st = WriteAt(starts_[cur_], scratch_.data(), size);
    if (st == RECFILE_OK && deferSyncs_) return pendingSync_ = true, RECFILE_OK;
    return st == RECFILE_OK ? Sync() : st;
  }
  // The new record is on disk before the old one goes: a crash leaves both, not neither.
  const size_t oldIndex = cur_;
  if ((st = Append(h, data)) != RECFILE_OK) return st;
  cur_ = starts_.size() - 1;
  if ((st = MarkDeleted(oldIndex)) != RECFILE_OK) return st;
  if (deferSyncs_) return pendingSync_ = true, RECFILE_OK;
  return Sync();
}

uint16_t RecordFile::Delete() {
  if (!writable_) return RECFILE_E_READONLY;
  if (lastRead_ < 0) return RECFILE_E_NOCURRENT;
  const size_t index = size_t(lastRead_);
  lastRead_ = -1;
  const uint16_t st = MarkDeleted(index);
  if (st == RECFILE_OK) pendingSync_ = true;
  return st;
}

}  // namespace recfile

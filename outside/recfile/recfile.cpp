// The operations of recfile.h: the table of handles (numbers, never addresses, checked
// on every call), the checks of the caller's arguments, the test-only fault injection
// and the status texts. The work itself is done by RecordFile (record_file.cpp).
#include "recfile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>

#include "record_file.h"

namespace {

using recfile::RecordFile;
using recfile::RecordHeader;
using recfile::LastSystemError;
using recfile::NoteSystemError;

constexpr size_t kMaxHandles = 1024;

// A handle is (generation << 16) | (slot + 1): never 0, and a closed handle's number is
// not given out again until its slot has been reused 65535 times. Slots change under
// the mutex; lookups read them without it (a handle is used by one thread at a time, so
// a lookup never races with the close of its own handle). A slot is taken before a file
// is opened or created for it, so that no file is changed (a torn tail cut, a file
// replaced) for a handle that could not be given out.
struct Slot {
  std::atomic<RecordFile*> file{nullptr};
  std::atomic<uint16_t> generation{1};
  bool taken = false;  // under the mutex
};

std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}

Slot* Table() {
  static Slot slots[kMaxHandles];
  return slots;
}

RECFILE HandleOf(size_t slot, uint16_t generation) {
  return RECFILE(generation) << 16 | RECFILE(slot + 1);
}

Slot* SlotOf(RECFILE handle) {
  const size_t slot = (handle & 0xFFFF);
  if (slot == 0 || slot > kMaxHandles) return nullptr;
  return &Table()[slot - 1];
}

// Called by every operation, twice per record of a scan: kept inline.
[[gnu::always_inline]] inline RecordFile* Find(RECFILE handle) {
  Slot* s = SlotOf(handle);
  if (s == nullptr || s->generation.load(std::memory_order_acquire) != (handle >> 16))
    return nullptr;
  return s->file.load(std::memory_order_acquire);
}

// A free slot, taken for a file about to be opened; kMaxHandles when every one is in use.
size_t TakeSlot() {
  std::lock_guard<std::mutex> lock(TableMutex());
  Slot* slots = Table();
  for (size_t i = 0; i < kMaxHandles; ++i) {
    if (slots[i].taken) continue;
    slots[i].taken = true;
    return i;
  }
  return kMaxHandles;
}

void GiveBackSlot(size_t slot) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Table()[slot].taken = false;
}

// Opens or creates a file (make) into a slot of its own and gives out its handle.
template <class Make>
uint16_t OpenIntoSlot(RECFILE* handle, Make&& make) {
  const size_t slot = TakeSlot();
  if (slot == kMaxHandles) return RECFILE_E_TOOMANY;
  std::unique_ptr<RecordFile> file;
  const uint16_t st = make(&file);
  if (st != RECFILE_OK) {
    GiveBackSlot(slot);
    return st;
  }
  std::lock_guard<std::mutex> lock(TableMutex());
  Slot& s = Table()[slot];
  *handle = HandleOf(slot, s.generation.load(std::memory_order_relaxed));
  s.file.store(file.release(), std::memory_order_release);
  return RECFILE_OK;
}

std::unique_ptr<RecordFile> Remove(RECFILE handle) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Slot* s = SlotOf(handle);
  if (s == nullptr || s->generation.load(std::memory_order_relaxed) != (handle >> 16))
    return nullptr;
  std::unique_ptr<RecordFile> file(s->file.exchange(nullptr, std::memory_order_acq_rel));
  if (file) {
    uint16_t next = uint16_t(s->generation.load(std::memory_order_relaxed) + 1);
    s->generation.store(next == 0 ? 1 : next, std::memory_order_release);
    s->taken = false;
  }
  return file;
}

// --- Test-only fault injection --------------------------------------------------------
// One plan per group, under a mutex; a bit per group with a plan, read relaxed by every
// call, so that a process without plans pays one load and a branch per call.

constexpr uint16_t kFaultGroups = 6;  // RECFILE_FAULT_READ .. RECFILE_FAULT_SYNC

struct FaultPlan {
  uint32_t remaining = 0;
  uint16_t status = 0;
};

std::atomic<uint32_t> g_plannedGroups{0};

std::mutex& FaultMutex() {
  static std::mutex m;
  return m;
}

FaultPlan* Plans() {
  static FaultPlan plans[kFaultGroups];
  return plans;
}

// Whether the call about to run fails now, with which status.
[[gnu::noinline]] bool TakeFault(uint16_t group, uint16_t* status) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  const uint32_t bit = 1u << group;
  if ((g_plannedGroups.load(std::memory_order_relaxed) & bit) == 0) return false;
  FaultPlan& plan = Plans()[group];
  if (plan.remaining != 0) return false;
  *status = plan.status;
  g_plannedGroups.fetch_and(~bit, std::memory_order_relaxed);
  return true;
}

[[gnu::noinline]] void CountSuccess(uint16_t group) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  if ((g_plannedGroups.load(std::memory_order_relaxed) & (1u << group)) != 0 &&
      Plans()[group].remaining != 0)
    --Plans()[group].remaining;
}

// Runs op, unless the group's plan says that this call fails. `file` is the handle's
// file (null for opening and creating), which a failed call leaves without a current
// record, as a real failure does.
// An injected fault carries the cause a real failure of that status would.
void NoteInjectedCause(uint16_t status) {
  switch (status) {
    case RECFILE_E_IO: NoteSystemError(EIO); break;
    case RECFILE_E_ACCESS: NoteSystemError(EACCES); break;
    case RECFILE_E_NOSPACE: NoteSystemError(ENOSPC); break;
    case RECFILE_E_NOTFOUND: NoteSystemError(ENOENT); break;
    default: break;
  }
}

template <class Op>
[[gnu::always_inline]] inline uint16_t Faultable(uint16_t group, RecordFile* file, Op&& op) {
  if (__builtin_expect((g_plannedGroups.load(std::memory_order_relaxed) & (1u << group)) == 0,
                       1))
    return op();
  uint16_t st = RECFILE_OK;
  if (TakeFault(group, &st)) {
    if (file != nullptr) file->EndCurrent();
    NoteInjectedCause(st);
    return st;
  }
  st = op();
  if (st == RECFILE_OK) CountSuccess(group);
  return st;
}

uint16_t OpenWith(RECFILE* handle, const char* path, const char* typeTag,
                  recfile::OpenMode mode) {
  if (handle == nullptr) return RECFILE_E_BADARG;
  *handle = 0;
  return Faultable(RECFILE_FAULT_OPEN, nullptr, [&] {
    return OpenIntoSlot(handle, [&](std::unique_ptr<RecordFile>* file) {
      return RecordFile::Open(path, typeTag, mode, file);
    });
  });
}

void Deliver(const RecordHeader& h, uint16_t* kind, uint16_t* attr1, uint32_t* attr2) {
  if (kind) *kind = h.kind;
  if (attr1) *attr1 = h.attr1;
  if (attr2) *attr2 = h.attr2;
}

RecordHeader Values(uint16_t kind, uint16_t attr1, uint32_t attr2, uint16_t length) {
  RecordHeader h;
  h.kind = kind;
  h.attr1 = attr1;
  h.attr2 = attr2;
  h.length = length;
  return h;
}

}  // namespace

uint16_t RecFileOpen(RECFILE* handle, const char* path, const char* typeTag) {
  return OpenWith(handle, path, typeTag, recfile::OpenMode::kWrite);
}

uint16_t RecFileOpenReadOnly(RECFILE* handle, const char* path, const char* typeTag) {
  return OpenWith(handle, path, typeTag, recfile::OpenMode::kRead);
}

uint16_t RecFileOpenForSalvage(RECFILE* handle, const char* path, const char* typeTag,
                               uint16_t* headerStatus) {
  if (headerStatus == nullptr) return RECFILE_E_BADARG;
  *headerStatus = RECFILE_OK;
  const uint16_t st = OpenWith(handle, path, typeTag, recfile::OpenMode::kSalvage);
  if (st == RECFILE_OK && Find(*handle)->HeaderDamaged()) *headerStatus = RECFILE_E_BADHEADER;
  return st;
}

uint16_t RecFileDeferSyncs(RECFILE handle, uint16_t on) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  f->DeferSyncs(on != 0);
  return RECFILE_OK;
}

uint16_t RecFileSync(RECFILE handle) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_SYNC, f, [&] { return f->SyncPending(); });
}

uint16_t RecFileCutTornTail(RECFILE handle) {
  RecordFile* f = Find(handle);
  return f == nullptr ? RECFILE_E_BADHANDLE : f->CutTornTail();
}

uint16_t RecFileGetSpace(RECFILE handle, uint32_t* recordBytes, uint32_t* deletedBytes) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (recordBytes == nullptr || deletedBytes == nullptr) return RECFILE_E_BADARG;
  *recordBytes = f->RecordBytes();
  *deletedBytes = f->DeletedBytes();
  return RECFILE_OK;
}

uint16_t RecFileCreateEx(RECFILE* handle, uint32_t reserved1, const char* path,
                         const char* typeTag, uint32_t reserved2, uint32_t reserved3,
                         uint32_t reserved4) {
  if (handle == nullptr) return RECFILE_E_BADARG;
  *handle = 0;
  const uint32_t reserved[4] = {reserved1, reserved2, reserved3, reserved4};
  return Faultable(RECFILE_FAULT_CREATE, nullptr, [&] {
    return OpenIntoSlot(handle, [&](std::unique_ptr<RecordFile>* file) {
      return RecordFile::Create(path, typeTag, reserved, file);
    });
  });
}

uint16_t RecFileClose(RECFILE handle) {
  if (handle == 0) return RECFILE_OK;
  std::unique_ptr<RecordFile> file = Remove(handle);
  return file ? file->Close() : RECFILE_E_BADHANDLE;
}

uint16_t RecFileSetCompression(RECFILE handle, uint16_t on) {
  if (Find(handle) == nullptr) return RECFILE_E_BADHANDLE;
  return on == 0 ? RECFILE_OK : RECFILE_E_UNSUPPORTED;
}

uint16_t RecFileResetAging(RECFILE handle) {
  return Find(handle) == nullptr ? RECFILE_E_BADHANDLE : RECFILE_OK;
}

uint16_t RecFileReadCmdID(RECFILE handle, uint16_t* kind, uint16_t* attr1, uint32_t* attr2) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_READ, f, [&] {
    RecordHeader h;
    const uint16_t st = f->ReadCmdID(&h);
    if (st == RECFILE_OK) Deliver(h, kind, attr1, attr2);
    return st;
  });
}

uint16_t RecFileReadItem(RECFILE handle, uint16_t* kind, uint16_t* attr1, uint32_t* attr2,
                         uint16_t* room, void* data) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (room == nullptr || (data == nullptr && *room != 0)) return RECFILE_E_BADARG;
  return Faultable(RECFILE_FAULT_READ, f, [&] {
    RecordHeader h;
    const uint16_t st = f->ReadItem(&h, room, data);
    if (st == RECFILE_OK || st == RECFILE_E_ROOM) Deliver(h, kind, attr1, attr2);
    return st;
  });
}

uint16_t RecFileSkipNext(RECFILE handle) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_READ, f, [&] { return f->SkipNext(); });
}

uint16_t RecFileAddItem(RECFILE handle, uint16_t kind, uint16_t attr1, uint32_t attr2,
                        uint16_t length, const void* data) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_WRITE, f,
                   [&] { return f->Add(Values(kind, attr1, attr2, length), data); });
}

uint16_t RecFileReserve(RECFILE handle, uint32_t bytes) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_WRITE, f, [&] { return f->Reserve(bytes); });
}

int RecFileLastSystemError() { return LastSystemError(); }

const char* RecFileLastCauseText() {
  const int err = LastSystemError();
  if (err == 0) return "";
  thread_local std::string text;
  text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text.c_str();
}

uint16_t RecFileUpdateItem(RECFILE handle, uint16_t kind, uint16_t attr1, uint32_t attr2,
                           uint16_t length, const void* data) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_WRITE, f,
                   [&] { return f->Update(Values(kind, attr1, attr2, length), data); });
}

uint16_t RecFileDeleteItem(RECFILE handle) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  return Faultable(RECFILE_FAULT_WRITE, f, [&] { return f->Delete(); });
}

uint16_t RecFileGetPosition(RECFILE handle, uint32_t* position) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (position == nullptr) return RECFILE_E_BADARG;
  *position = f->Position();
  return RECFILE_OK;
}

uint16_t RecFileSetPosition(RECFILE handle, uint32_t position) {
  RecordFile* f = Find(handle);
  return f == nullptr ? RECFILE_E_BADHANDLE : f->SetPosition(position);
}

uint16_t RecFileGetDamage(RECFILE handle, uint32_t* position, uint16_t* reason) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (position == nullptr || reason == nullptr) return RECFILE_E_BADARG;
  f->Damage(position, reason);
  return RECFILE_OK;
}

uint16_t RecFileGetDamageExtent(RECFILE handle, uint32_t* position, uint32_t* bytes) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (position == nullptr || bytes == nullptr) return RECFILE_E_BADARG;
  f->DamageExtent(position, bytes);
  return RECFILE_OK;
}

uint16_t RecFileGetDamageCount(RECFILE handle, uint32_t* count) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (count == nullptr) return RECFILE_E_BADARG;
  *count = f->DamageCount();
  return RECFILE_OK;
}

uint16_t RecFileReadBytes(RECFILE handle, uint32_t position, uint32_t length, void* buffer,
                          uint32_t* got) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (got == nullptr || (buffer == nullptr && length != 0)) return RECFILE_E_BADARG;
  *got = 0;
  return f->ReadBytes(position, length, static_cast<uint8_t*>(buffer), got);
}

uint16_t RecFileGetTornTail(RECFILE handle, uint32_t* position, uint32_t* bytes) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (position == nullptr || bytes == nullptr) return RECFILE_E_BADARG;
  f->TornTail(position, bytes);
  return RECFILE_OK;
}

uint16_t RecFileGetTypeTag(RECFILE handle, char* tag, uint32_t size) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  const std::string& t = f->TypeTag();
  if (tag == nullptr || size <= t.size()) return RECFILE_E_ROOM;
  t.copy(tag, t.size());
  tag[t.size()] = '\0';
  return RECFILE_OK;
}

uint16_t RecFileInspectNext(RECFILE handle, RecFileRecordInfo* info, uint16_t* room,
                            void* data) {
  RecordFile* f = Find(handle);
  if (f == nullptr) return RECFILE_E_BADHANDLE;
  if (info == nullptr || (data != nullptr && room == nullptr)) return RECFILE_E_BADARG;
  return f->InspectNext(info, room, data);
}

void RecFileTestInjectFault(uint16_t operation, uint32_t afterCalls, uint16_t status) {
  if (operation < RECFILE_FAULT_READ || operation >= kFaultGroups) return;
  std::lock_guard<std::mutex> lock(FaultMutex());
  Plans()[operation] = FaultPlan{afterCalls, status};
  g_plannedGroups.fetch_or(1u << operation, std::memory_order_relaxed);
}

void RecFileTestClearFaults() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  g_plannedGroups.store(0, std::memory_order_relaxed);
}

const char* RecFileStatusText(uint16_t status) {
  switch (status) {
    case RECFILE_OK: return "success";
    case RECFILE_E_BADHANDLE: return "not an open record-file handle";
    case RECFILE_E_NOTFOUND: return "file not found";
    case RECFILE_E_HELD: return "held by another program";
    case RECFILE_E_BADHEADER: return "not a record file (header missing or damaged)";
    case RECFILE_E_TYPETAG: return "record file of another type";
    case RECFILE_E_DAMAGED: return "damaged record";
    case RECFILE_END: return "no further record";
    case RECFILE_E_ROOM: return "record longer than the room given";
    case RECFILE_E_BADPOSITION: return "not a record position of the file";
    case RECFILE_E_IO: return "input/output error";
    case RECFILE_E_BADARG: return "bad argument";
    case RECFILE_E_NOCURRENT: return "no record was just read";
    case RECFILE_E_READONLY: return "file is open for reading only";
    case RECFILE_E_UNSUPPORTED: return "compression is not supported";
    case RECFILE_E_TOOMANY: return "too many open record files";
    case RECFILE_E_FULL: return "file would grow beyond 4 GiB";
    case RECFILE_E_ACCESS: return "permission denied";
    case RECFILE_E_NOSPACE: return "no space left on device";
    case RECFILE_E_TORNTAIL: return "the file ends in a torn record that is not cut yet";
    default: return "unknown status";
  }
}

const char* RecFileDamageText(uint16_t reason) {
  switch (reason) {
    case RECFILE_DAMAGE_NONE: return "no damage";
    case RECFILE_DAMAGE_HEADER: return "impossible record header (mark or flags)";
    case RECFILE_DAMAGE_LENGTH: return "record length runs past its end";
    case RECFILE_DAMAGE_CHECKSUM: return "checksum mismatch";
    case RECFILE_DAMAGE_SHORT: return "record could not be read in full";
    default: return "unknown damage";
  }
}

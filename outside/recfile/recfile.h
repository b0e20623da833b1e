// Record-file library: files of typed records, the storage of the job cache ("DLC"
// files). This header is everything a caller may use: the file format, the statuses and
// the operations.
//
// FILE FORMAT
// ===========
// All numbers are little-endian; nothing is aligned. A file is a 174-byte header
// followed by records, one after another, from position 174 to the end of the file.
// Positions are byte offsets from the start of the file (32-bit; a file never grows
// beyond 4 GiB - 1).
//
// File header (174 bytes):
//   offset size  field
//        0    8  magic "RecFile" followed by 0x1A
//        8    2  version, 1
//       10    2  header size, 174 (= the position of the first record)
//       12    4  flags, 0 (bit 0 would mean compressed records; never set, see below)
//       16   16  type tag: 1 to 15 bytes of text, padded with zero bytes (at least one)
//       32   16  the four reserved values given to RecFileCreateEx, stored as given
//       48  122  zero; reserved for later versions (covered by the checksum)
//      170    4  CRC-32C of bytes 0..169
//
// Record (16-byte record header, then `length` bytes of data):
//   offset size  field
//        0    1  record mark 'R' (0x52)
//        1    1  flags: bit 0 = deleted; every other bit is 0
//        2    2  kind (the record's command id)
//        4    2  first attribute
//        6    4  second attribute
//       10    2  length of the data, 0..65535
//       12    4  CRC-32C of header bytes 0..11 followed by the data
//       16  ...  data
// The next record starts right after the data. A deleted record keeps its place and
// its bytes (only its flags and checksum are rewritten), so every position stays valid.
// The library gives no meaning to kinds or attributes: 0xFF01, 0xFF02 and any other
// kind are plain records to it.
//
// READING AND DAMAGE
// ==================
// Nothing read from a file is used unchecked. Opening walks the records once, front to
// back (buffered: one pread per 128 KiB), checking each one - record mark, flags, length
// against the bytes really there, checksum over header and data - and keeps the
// position of every record, so that RecFileSetPosition refuses any position that is not
// a record boundary. Every record is checked again when it is read (deleted records
// too, since a damaged delete flag could otherwise hide an item): its place and length
// against what the walk found and against the bytes that a read really delivers, its
// record mark and flags, and - see below - its checksum. A record that fails gives
// RECFILE_E_DAMAGED; RecFileGetDamage tells where (position) and why (a
// RECFILE_DAMAGE_* reason). RecFileSkipNext passes over a damaged record. A record that
// failed the walk fails every read of it.
//
// Checksums on read. A handle of RecFileOpenReadOnly holds no lock, so a writer may
// change the file under it at any time: it verifies the checksum of every record on
// every read, against the bytes it read. It reads through a window of up to 128 KiB,
// so it sees the file as it was when that part of it was read: a delete mark or an
// update that a writer makes afterwards inside the window is seen once the handle reads
// that part again (further on, or after a new open). It is made for inspecting a file,
// not for following a writer. A handle of RecFileOpen or RecFileCreateEx holds the writer's lock, so no
// other handle of this library can change the file while it is open; the records it
// reads were either verified by its own walk or written by itself (appends, updates and
// delete marks, whose checksums it computed). Such a handle does not verify checksums
// again on read: the one check it leaves out, and the largest cost of a scan after the
// reading of the bytes itself. What this gives up: bytes changed after the open by a program
// that ignores the lock, or by the disk itself, are not noticed by that handle (the next
// open's walk finds them). Once a write or sync through the handle fails, what the file
// holds is no longer known, and from then on the handle verifies every read as a
// read-only one does. Damage that was in the file at the open is reported either way.
//
// Where a record fails during the walk, the library searches the rest of the file for
// the next intact record (mark, flags, length and checksum all good). If there is one,
// the bytes up to it count as one damaged record and the walk goes on from there:
// damage in the middle of a file never costs the records after it. If there is none,
// the failed bytes are a torn last record - an append that a crash interrupted, cut
// short, zero-filled or half-written - and are dropped: RecFileOpen truncates them away
// (and syncs) before it returns; RecFileOpenReadOnly only leaves them out. Since every
// append is synced before it returns, at most one record can be torn, and it is one
// whose append never returned 0: so failed bytes that reach beyond the length of one
// record (the length its header gives, or the largest one when the header is gone)
// are no torn append but damage to complete records, kept and reported, never cut.
// (Damage to the very last record with nothing intact
// after it - an in-place update of it cut by a power failure, say - cannot be told
// from a torn append and is dropped the same way.)
//
// DURABILITY
// ==========
// RecFileCreateEx, RecFileAddItem and RecFileUpdateItem return 0 only once the change
// is on disk (fdatasync; the creation also syncs the directory). A status other than 0
// means the change may be absent; a failed append is cut off again.
// RecFileDeleteItem returns 0 once the delete mark is written to the file (every later
// read of that record sees it); it reaches the disk with the next RecFileAddItem or
// RecFileUpdateItem through the handle, or at RecFileClose. A delete lost to a power
// cut brings back a record that its writer had removed, and the launcher's next prune
// removes it again; in exchange, a prune of N items costs one sync instead of N.
// Nothing that was added is lost to a crash: a merge that copies items into the primary
// has them on disk before it deletes the secondary they came from.
//
// UPDATES
// =======
// RecFileUpdateItem with the stored length rewrites the record in place (one write,
// then sync). With another length it appends the new record at the end, syncs, then
// marks the old one deleted and syncs again; a crash between the two leaves both, never
// neither. The position then stands on the new record. No other record moves.
//
// LOCKING
// =======
// RecFileOpen and RecFileCreateEx take an advisory exclusive lock (flock LOCK_EX |
// LOCK_NB) on a descriptor of their own: a second writer handle - in another process or
// in this one - gets RECFILE_E_HELD ("held by another program"). RecFileCreateEx never
// replaces a file that another handle holds; any other file at the path (a record file
// or not) is replaced by an empty record file. RecFileOpenReadOnly takes no lock at all,
// so that inspecting a live file neither blocks its writer nor is blocked by it; what it
// reads while a writer works is checked like everything else (a record being rewritten
// at that moment may read as damaged).
//
// COMPRESSION AND AGING
// =====================
// Compression is not implemented: records are always stored as given.
// RecFileSetCompression(h, 0) succeeds; any other value gives RECFILE_E_UNSUPPORTED and
// changes nothing. The library keeps no age or usage statistics of records, so
// RecFileResetAging only checks the handle and returns 0.
//
// HANDLES AND THREADS
// ===================
// A handle is a 32-bit number (slot and generation), never an address; 0 is no handle.
// Every operation checks the handle it is given (RECFILE_E_BADHANDLE), also one that was
// closed. Handles may be opened and closed from any thread; one handle is used by one
// thread at a time. At most 1024 handles are open at once in a process.
//
// POSITIONS AND CALLING ORDER
// ===========================
// The current position is a record boundary or the end of the file. Opening puts it on
// position 174. RecFileReadCmdID moves it over deleted records onto the next live one
// and stays there; RecFileReadItem and RecFileSkipNext move it past that record.
// RecFileDeleteItem acts on the record that the immediately preceding RecFileReadItem
// read (any other operation in between ends that: RECFILE_E_NOCURRENT). RecFileAddItem
// leaves the position where it was (a position at the end then stands on the new
// record).
#pragma once

#include <cstdint>

typedef uint32_t RECFILE;

// Statuses. 0 is success and 262 the end of the records; everything else is a failure.
inline constexpr uint16_t RECFILE_OK = 0;
inline constexpr uint16_t RECFILE_E_BADHANDLE = 256;    // 0, closed, or never given out
inline constexpr uint16_t RECFILE_E_NOTFOUND = 257;     // no file (or directory) at the path
inline constexpr uint16_t RECFILE_E_HELD = 258;         // held by another program
inline constexpr uint16_t RECFILE_E_BADHEADER = 259;    // no valid header: not a record file
inline constexpr uint16_t RECFILE_E_TYPETAG = 260;      // a record file of another type tag
inline constexpr uint16_t RECFILE_E_DAMAGED = 261;      // see RecFileGetDamage: where, why
inline constexpr uint16_t RECFILE_END = 262;            // no further record follows
inline constexpr uint16_t RECFILE_E_ROOM = 263;         // data longer than the room given
inline constexpr uint16_t RECFILE_E_BADPOSITION = 264;  // not a record boundary of the file
inline constexpr uint16_t RECFILE_E_IO = 265;           // a read, write, sync or lock failed
inline constexpr uint16_t RECFILE_E_BADARG = 266;       // null pointer, bad type tag text
inline constexpr uint16_t RECFILE_E_NOCURRENT = 267;    // delete without a read just before
inline constexpr uint16_t RECFILE_E_READONLY = 268;     // a write through a read-only handle
inline constexpr uint16_t RECFILE_E_UNSUPPORTED = 269;  // compression requested
inline constexpr uint16_t RECFILE_E_TOOMANY = 270;      // every handle slot is in use
inline constexpr uint16_t RECFILE_E_FULL = 271;         // positions would pass 32 bits

// Why a record is damaged (RecFileGetDamage).
inline constexpr uint16_t RECFILE_DAMAGE_NONE = 0;
inline constexpr uint16_t RECFILE_DAMAGE_HEADER = 1;    // record mark or flags impossible
inline constexpr uint16_t RECFILE_DAMAGE_LENGTH = 2;    // length runs past the end of the file
inline constexpr uint16_t RECFILE_DAMAGE_CHECKSUM = 3;  // checksum over header and data wrong
inline constexpr uint16_t RECFILE_DAMAGE_SHORT = 4;     // fewer bytes there than the walk found

inline constexpr uint32_t kRecFileFirstPosition = 174;
inline constexpr uint32_t kRecFileRecordHeaderSize = 16;
inline constexpr uint16_t kRecFileMaxTypeTag = 15;

// Opens an existing file for reading and writing, locked; drops a torn last record.
uint16_t RecFileOpen(RECFILE* handle, const char* path, const char* typeTag);

// Opens an existing file for reading only, without a lock, changing nothing in it (a
// torn last record is left out, not cut). typeTag may be null to accept any type tag.
uint16_t RecFileOpenReadOnly(RECFILE* handle, const char* path, const char* typeTag);

// Creates a new file without records at the path (replacing what is there unless
// another handle holds it), open for reading and writing and locked. The reserved
// values are stored in the header and have no meaning to the library.
uint16_t RecFileCreateEx(RECFILE* handle, uint32_t reserved1, const char* path,
                         const char* typeTag, uint32_t reserved2, uint32_t reserved3,
                         uint32_t reserved4);

// Closes the handle (after syncing pending delete marks). 0 is accepted and closes
// nothing. Returns RECFILE_E_BADHANDLE for an unknown handle, RECFILE_E_IO when the
// final sync failed (the handle is closed nonetheless).
uint16_t RecFileClose(RECFILE handle);

uint16_t RecFileSetCompression(RECFILE handle, uint16_t on);
uint16_t RecFileResetAging(RECFILE handle);

// Kind and attributes of the live record at the current position; the position then
// stands on it. RECFILE_END when none follows. Null output pointers are allowed.
uint16_t RecFileReadCmdID(RECFILE handle, uint16_t* kind, uint16_t* attr1, uint32_t* attr2);

// Reads the live record at the current position. *room: the caller's room on entry, the
// stored length on return. Data shorter than the room leaves the rest of the buffer as
// it was; data longer than the room gives RECFILE_E_ROOM, writes nothing into the
// buffer and leaves the position on the record. On success the position moves past it.
uint16_t RecFileReadItem(RECFILE handle, uint16_t* kind, uint16_t* attr1, uint32_t* attr2,
                         uint16_t* room, void* data);

// Passes over the live (or damaged) record at the current position.
uint16_t RecFileSkipNext(RECFILE handle);

// Appends a record after the last one; data may be null when length is 0.
uint16_t RecFileAddItem(RECFILE handle, uint16_t kind, uint16_t attr1, uint32_t attr2,
                        uint16_t length, const void* data);

// Replaces the live record at the current position (see UPDATES above).
uint16_t RecFileUpdateItem(RECFILE handle, uint16_t kind, uint16_t attr1, uint32_t attr2,
                           uint16_t length, const void* data);

// Marks deleted the record that the immediately preceding RecFileReadItem read.
uint16_t RecFileDeleteItem(RECFILE handle);

uint16_t RecFileGetPosition(RECFILE handle, uint32_t* position);
uint16_t RecFileSetPosition(RECFILE handle, uint32_t position);

// --- Inspection, for tools and tests -------------------------------------------------

// Where and why the last RECFILE_E_DAMAGED of this handle was found (zeros if none).
uint16_t RecFileGetDamage(RECFILE handle, uint32_t* position, uint16_t* reason);

// The torn last record found at opening: its position and size in bytes (0, 0 if none).
// For a handle of RecFileOpen these bytes are already cut off.
uint16_t RecFileGetTornTail(RECFILE handle, uint32_t* position, uint32_t* bytes);

// The type tag of the open file, copied into a buffer of `size` bytes (16 suffice).
uint16_t RecFileGetTypeTag(RECFILE handle, char* tag, uint32_t size);

struct RecFileRecordInfo {
  uint32_t position;
  uint16_t kind;
  uint16_t attr1;
  uint32_t attr2;
  uint16_t length;
  uint16_t deleted;  // 1 when marked deleted
};

// Reads the record at the current position whether it is deleted or not, then moves
// past it. With data, room and data work as for RecFileReadItem; with data null only
// the record's description is delivered (and its length in *room if room is given).
// On RECFILE_E_DAMAGED, info->position says where (RecFileGetDamage why), and the next
// call goes on after the damaged record.
uint16_t RecFileInspectNext(RECFILE handle, RecFileRecordInfo* info, uint16_t* room,
                            void* data);

// A short English text for a status or a damage reason.
const char* RecFileStatusText(uint16_t status);
const char* RecFileDamageText(uint16_t reason);

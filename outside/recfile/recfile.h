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
// RECFILE_DAMAGE_* reason), RecFileGetDamageExtent how far. RecFileSkipNext passes over
// a damaged record. A record that failed the walk fails every read of it.
//
// Checksums on read. A handle of RecFileOpenReadOnly holds no lock, so a writer may
// change the file under it at any time: it verifies the checksum of every record on
// every read, against the bytes it read. It reads through a window of up to 128 KiB,
// so it sees the file as it was when that part of it was read: a delete mark or an
// update that a writer makes afterwards inside the window is seen once the handle reads
// that part again (further on, or after a new open). It is made for inspecting a file,
// not for following a writer. A handle of RecFileOpen or RecFileCreateEx holds the
// writer's lock, so no other handle of this library can change the file while it is
// open; the records it reads were either verified by its own walk or written by itself
// (appends, updates and delete marks, whose checksums it computed). Such a handle does
// not verify checksums again on read: the one check it leaves out, and the largest cost
// of a scan after the reading of the bytes itself. What this gives up: bytes changed
// after the open by a program that ignores the lock, or by the disk itself, are not
// noticed by that handle (the next open's walk finds them). Once a write or sync through
// the handle fails, what the file holds is no longer known, and from then on the handle
// verifies every read as a read-only one does. Damage that was in the file at the open
// is reported either way.
//
// Where a record fails during the walk, the walk looks for where intact records (mark,
// flags, length and checksum all good) go on. The bytes from the failed record up to
// there are one damaged region, reported as one damaged record (RecFileGetDamage,
// RecFileGetDamageExtent, RecFileGetDamageCount): damage in the middle of a file never
// costs the records after it. Where the walk goes on:
// - The failed record's header is there (mark and flags good) and its length reaches
//   the end of the file or past it. Its bytes may then be one torn append - an append
//   that a crash interrupted, cut short, zero-filled or half-written - whatever its data
//   holds. Records are found in them only where intact records follow one another
//   exactly to the end of the file (the earliest such run), as the records after a
//   damaged length field do; otherwise they are a torn last record, and no record image
//   inside its data is ever served.
// - Its length ends inside the file on an intact record: the record is as long as it
//   says (its data or another field was damaged) and the walk goes on there - unless
//   intact records follow one another to that record from an earlier point (its length
//   was damaged), where it goes on instead. Nothing else inside it is taken for records.
// - Otherwise (mark or flags damaged, fewer than 16 bytes left, or a length that ends
//   on no intact record): the first intact record after it. If there is none, the bytes
//   to the end are a torn last record when they fit in one record (the length its
//   header gives, or the longest when the header is gone). Since every append is synced
//   before it returns, at most one record can be torn, the last one; failed bytes that
//   reach beyond one record are damage to complete records, kept and reported.
// A torn last record is left out of the records and reported (RecFileGetTornTail), and
// no open changes it: the bytes stay in the file until the caller asks for the cut
// (RecFileCutTornTail, through a handle of RecFileOpen). Until then an append through
// that handle - RecFileAddItem, and an RecFileUpdateItem that changes a record's length
// (it appends) - is refused with RECFILE_E_TORNTAIL and writes nothing, so that no
// caller overwrites torn bytes it has not seen; reads, in-place updates and delete
// marks work as ever. A caller that keeps the bytes aside reads them first
// (RecFileReadBytes). Why the cut is the caller's: what cannot be told apart, and is
// taken as said, includes damage to the very last record (an in-place update cut by a
// power failure, or a byte changed on the disk) from a torn append, and only the caller
// knows whether that record may have been acknowledged; also taken as said: a torn
// append whose data holds, where it was cut, complete record images ending exactly
// there (only crafted data does) from records; and a length field damaged to reach past
// the end, with more damage after it, from a torn append - the records between go with
// it.
// The search reads each byte once and gets the checksum of every candidate record in
// constant time from running sums (not by reading its bytes again), so that a file of
// crafted garbage - a record header every few bytes, each claiming 65535 bytes - opens
// in time proportional to its size.
//
// A header that fails its checks makes RecFileOpen and RecFileOpenReadOnly refuse the
// file (RECFILE_E_BADHEADER). Since records start at a fixed place and carry their own
// checksums, RecFileOpenForSalvage walks them all the same, for a caller that rebuilds
// the file from its intact records.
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
// A writer that fills a new file which nobody reads before it is complete (a rebuild
// under a name of its own) may defer the syncs (RecFileDeferSyncs): appends and updates
// then return 0 once written, not yet on disk, and RecFileSync (or RecFileClose) puts
// them there with one sync, before the file is renamed into place. So may a writer whose
// changes stay elsewhere until that sync (the launcher's merge keeps a secondary until
// its items are synced into the primary).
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
// LOCK_NB) on a descriptor of their own: a second writer handle of this library - in
// another process or in this one - gets RECFILE_E_HELD ("held by another program"). The
// lock keeps out this library's own writers and nothing else: a program that does not
// take it (a copy, an editor, a script, a second implementation) can read, change,
// rename or remove the file while a writer holds it, and is not told. What such a
// program changes is found by the next open's walk (see READING AND DAMAGE); the writer
// holding the file does not check again what it verified (see Checksums on read).
// RecFileCreateEx never replaces a file that another handle holds; any other file at
// the path (a record file or not) is replaced by an empty record file.
// On Windows the lock is LockFileEx (exclusive, failing at once) on the one byte at the
// offset of 4 GiB, past any data a record file can hold: the platform's locks are enforced on the
// bytes they cover, and no reader's range ever reaches that byte. Files are opened
// there with every sharing right, so other programs may still read, write, rename and
// delete them as on Linux.
// RecFileOpenReadOnly takes no lock at all, so that inspecting a live file neither blocks
// its writer nor is blocked by it; what it reads while a writer works is checked like
// everything else (a record being rewritten at that moment may read as damaged).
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
// thread at a time. At most 1024 handles are open at once in a process: one more open
// or create gives RECFILE_E_TOOMANY before it touches any file.
//
// POSITIONS AND CALLING ORDER
// ===========================
// The current position is a record boundary or the end of the file. Opening puts it on
// position 174. RecFileReadCmdID moves it over deleted records onto the next live one
// and stays there; RecFileReadItem and RecFileSkipNext move it past that record.
// RecFileDeleteItem acts on the record that the immediately preceding RecFileReadItem
// read (any other read, write, inspection or positioning in between ends that:
// RECFILE_E_NOCURRENT; the RecFileGet* calls and RecFileReadBytes do not). RecFileAddItem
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
inline constexpr uint16_t RECFILE_E_ACCESS = 272;       // permission denied, read-only file system
inline constexpr uint16_t RECFILE_E_NOSPACE = 273;      // no space left on the device (or quota)
inline constexpr uint16_t RECFILE_E_TORNTAIL = 274;     // an append before the torn tail is cut
// Every failure of a system call is one of RECFILE_E_ACCESS (EACCES, EPERM, EROFS),
// RECFILE_E_NOSPACE (ENOSPC, EDQUOT), RECFILE_E_NOTFOUND (ENOENT, ENOTDIR at an open)
// or RECFILE_E_IO (any other cause); RecFileLastSystemError tells the cause itself.

// Why a record is damaged (RecFileGetDamage).
inline constexpr uint16_t RECFILE_DAMAGE_NONE = 0;
inline constexpr uint16_t RECFILE_DAMAGE_HEADER = 1;    // record mark or flags impossible
inline constexpr uint16_t RECFILE_DAMAGE_LENGTH = 2;    // length runs past the end of the file
inline constexpr uint16_t RECFILE_DAMAGE_CHECKSUM = 3;  // checksum over header and data wrong
inline constexpr uint16_t RECFILE_DAMAGE_SHORT = 4;     // fewer bytes there than the walk found

inline constexpr uint32_t kRecFileFirstPosition = 174;
inline constexpr uint32_t kRecFileRecordHeaderSize = 16;
inline constexpr uint16_t kRecFileMaxTypeTag = 15;

// Opens an existing file for reading and writing, locked. A torn last record is left
// as it is and reported (RecFileGetTornTail); appends are refused until it is cut.
uint16_t RecFileOpen(RECFILE* handle, const char* path, const char* typeTag);

// Cuts the torn last record that the open found (truncates the file to its last whole
// record and syncs); from then on appends go on from there. 0 also when there is none.
// RECFILE_E_READONLY through a handle that may not write.
uint16_t RecFileCutTornTail(RECFILE handle);

// Opens an existing file for a salvage: with the writer's lock (RECFILE_E_HELD as for
// RecFileOpen), for reading only, and with its records walked from position 174 even
// when the header fails its checks; *headerStatus is then RECFILE_E_BADHEADER (else 0).
// A sound header of another type tag gives RECFILE_E_TYPETAG; a file shorter than a
// header gives RECFILE_E_BADHEADER. Every read verifies checksums, as a read-only
// handle's does; nothing in the file is changed.
uint16_t RecFileOpenForSalvage(RECFILE* handle, const char* path, const char* typeTag,
                               uint16_t* headerStatus);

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

// With on 1, RecFileAddItem and RecFileUpdateItem through this handle return once the
// change is written, and leave the sync to RecFileSync (see DURABILITY); with 0, as ever.
uint16_t RecFileDeferSyncs(RECFILE handle, uint16_t on);
// Puts every change written through the handle on disk (fdatasync); 0 when nothing was
// pending. RECFILE_E_IO, ..._NOSPACE, ..._ACCESS as a failed sync gives.
uint16_t RecFileSync(RECFILE handle);

// Allocates on disk the room for `bytes` more bytes after the last record, without
// changing the file's size or its records, so that appends that fit in it cannot fail
// for lack of space (RECFILE_E_NOSPACE comes here instead, before the caller commits to
// anything). Where the file system cannot allocate ahead, nothing is reserved and 0 is
// returned. RECFILE_E_FULL when the room would pass what positions address.
uint16_t RecFileReserve(RECFILE handle, uint32_t bytes);

// The system's error number (errno) behind the last status of this thread that came
// from a failed system call (RECFILE_E_IO, RECFILE_E_ACCESS, RECFILE_E_NOSPACE,
// RECFILE_E_NOTFOUND), 0 when none has failed yet. It stays until the next such
// failure, so read it right after the status. An injected fault (below) sets it too:
// EIO, EACCES, ENOSPC or ENOENT after its status. On Windows it is the errno value that
// the platform's error code stands for (ERROR_ACCESS_DENIED is EACCES, ERROR_DISK_FULL
// ENOSPC, ERROR_FILE_NOT_FOUND ENOENT, an unknown code EIO).
int RecFileLastSystemError();

// The system's text for RecFileLastSystemError ("no space left on device"), in
// lower case as the notices put it; "" when there is none.
const char* RecFileLastCauseText();

uint16_t RecFileGetPosition(RECFILE handle, uint32_t* position);
uint16_t RecFileSetPosition(RECFILE handle, uint32_t position);

// --- Inspection, for tools and tests -------------------------------------------------

// The torn last record found at opening: its position and size in bytes (0, 0 if none,
// and after RecFileCutTornTail).
uint16_t RecFileGetTornTail(RECFILE handle, uint32_t* position, uint32_t* bytes);

// The bytes of the records (from position 174 to the end of the last whole record) and,
// of those, the bytes of records marked deleted, as the open found them and every write
// through the handle since changed them: what a rewrite without deleted records gains.
uint16_t RecFileGetSpace(RECFILE handle, uint32_t* recordBytes, uint32_t* deletedBytes);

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

// --- Damage, for callers that keep damaged bytes aside ---------------------------------
// The library finds and reports damage and moves no file. A caller that must go on past
// a damaged record passes over it with RecFileSkipNext; one that keeps damaged bytes
// aside takes them with these and keeps them wherever it wants. (The launcher's cache
// keeps the whole file aside and uses only the extent, for its notice; the raw bytes and
// the count serve tools, the fuzzer and the tests.) A torn last
// record stays in the file until RecFileCutTornTail: a caller that keeps its bytes
// reads them with RecFileGetTornTail and RecFileReadBytes before it asks for the cut.

// Where and why the last RECFILE_E_DAMAGED of this handle was found (zeros if none).
uint16_t RecFileGetDamage(RECFILE handle, uint32_t* position, uint16_t* reason);

// The region that the last RECFILE_E_DAMAGED of this handle covers - the record that a
// read, update, delete or inspection found damaged, or that RecFileSkipNext passed over
// (it returns 0 there): its position and size in bytes (0, 0 if none). A damaged region
// of the opening walk reaches to where the walk went on (the next record, or the end of
// the file); a record that fails only later (changed after the open) covers the extent
// that the walk found for it.
uint16_t RecFileGetDamageExtent(RECFILE handle, uint32_t* position, uint32_t* bytes);

// The number of damaged regions that the opening walk found: 0 for a sound file and for
// a new one. A torn last record is no damaged region (RecFileGetTornTail tells of it),
// and damage that reads find later is not counted.
uint16_t RecFileGetDamageCount(RECFILE handle, uint32_t* count);

// Up to `length` raw bytes of the file from `position` (any byte offset, the file
// header included) into buffer; *got says how many, fewer only where the file ends.
// Reads the file as it is now, past the read window; changes neither the position nor
// the record that a RecFileDeleteItem would act on. RECFILE_E_BADPOSITION when position
// lies beyond the end of the file, RECFILE_E_BADARG for a null got or a null buffer
// with a length, RECFILE_E_IO when the read fails.
uint16_t RecFileReadBytes(RECFILE handle, uint32_t position, uint32_t length, void* buffer,
                          uint32_t* got);

// --- Test-only fault injection --------------------------------------------------------
// For the tests of programs built on this library, never for their product code: one
// call fails with a chosen status at a chosen point, as an I/O error would, and the file
// is not damaged. While no plan is set, this costs each call one relaxed atomic load.
inline constexpr uint16_t RECFILE_FAULT_READ = 1;    // ReadCmdID, ReadItem, SkipNext
inline constexpr uint16_t RECFILE_FAULT_WRITE = 2;   // AddItem, UpdateItem, DeleteItem, Reserve
inline constexpr uint16_t RECFILE_FAULT_OPEN = 3;    // RecFileOpen, ...ReadOnly, ...ForSalvage
inline constexpr uint16_t RECFILE_FAULT_CREATE = 4;  // RecFileCreateEx
inline constexpr uint16_t RECFILE_FAULT_SYNC = 5;    // RecFileSync (its pending changes stay pending)

// After `afterCalls` more calls of the group that return 0 (counted for the whole
// process: every handle, every thread), the next call of the group returns `status`
// (RECFILE_E_IO, say) once, having done nothing: the file and the handle's position stay
// as they were (like every call of these groups, it ends the record that a
// RecFileDeleteItem would act on; a failed open leaves *handle 0). Calls refused for a
// bad handle or argument neither fail nor count. A new plan for a group replaces the one
// before; an unknown group is ignored.
void RecFileTestInjectFault(uint16_t operation, uint32_t afterCalls, uint16_t status);

// Removes every plan not yet carried out.
void RecFileTestClearFaults();

// --- Test-only journal of durable operations ------------------------------------------
// For crash-order tests, never for product code: from RecFileTestJournalStart on, every
// write, truncation and sync that the library makes on a file is recorded in order, so
// that a test can build what a file would hold after a crash right after any of them.
// While no journal runs, this costs each write one relaxed atomic load.
void RecFileTestJournalStart();
void RecFileTestJournalStop();
// The number of operations recorded so far (a crash point: "after this many").
uint32_t RecFileTestJournalOps();
// The bytes the file now at `path` would hold after a crash right after the first `ops`
// recorded operations, built from the recorded operations on that file alone (so the
// journal must have run since the file was created or emptied): with keepUnsynced 0,
// what its last recorded sync put on disk (writes after it are lost, as in the worst
// case); with 1, every write up to the point. Copies up to `size` bytes into buffer
// (null to ask only) and returns the image's size; UINT32_MAX when the path names no
// file.
uint32_t RecFileTestJournalImage(const char* path, uint32_t ops, uint16_t keepUnsynced, uint8_t* buffer,
                                 uint32_t size);

// A short English text for a status or a damage reason.
const char* RecFileStatusText(uint16_t status);
const char* RecFileDamageText(uint16_t reason);

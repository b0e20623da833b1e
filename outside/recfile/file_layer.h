// The record-file library's view of the platform's files: opening, positioned reads
// and writes, the writer's lock, truncation, syncs, allocation ahead and the identity
// of a file. file_layer_linux.cpp implements it on POSIX descriptors,
// file_layer_win32.cpp on handles. Private to the library.
//
// Every call that fails leaves the cause in errno, as an errno value on every
// platform (the Windows side translates the platform's error codes), so that the
// engine tells its failures apart the same way everywhere: ENOENT/ENOTDIR for a
// missing file, EACCES/EPERM/EROFS for refused access, ENOSPC for a full disk,
// EWOULDBLOCK for a lock that another handle holds, EISDIR for a directory opened for
// writing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recfile {

// An open file: a descriptor on Linux, a handle's value on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What tells one file from another: equal for two handles (or a handle and a path)
// naming the same file, different for different files that exist at the same time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  bool regular = false;  // a plain file (not a directory, device or pipe)
  uint64_t size = 0;
  FileIdentity identity;
};

enum class FileAccess {
  kRead,       // reading only; the file must exist
  kReadWrite,  // reading and writing; the file must exist
  kCreate,     // reading and writing; made (empty) when missing, kept as it is otherwise
};

// Opens path. Other programs may still open, rename and delete the file meanwhile, as
// they may on Linux; nothing is inherited by child processes.
bool FileOpen(const char* path, FileAccess access, FileHandle* out);
bool FileClose(FileHandle file);
bool FileQuery(FileHandle file, FileInfo* info);
// The identity of the file that path names now.
bool PathIdentity(const char* path, FileIdentity* identity);

// Up to n bytes at offset, one call's worth (fewer at the end of the file, 0 past it).
bool FileReadSome(FileHandle file, uint8_t* buf, size_t n, uint64_t offset, size_t* got);
// Writes some of n bytes at offset; *wrote 0 means the device takes nothing more.
bool FileWriteSome(FileHandle file, const uint8_t* buf, size_t n, uint64_t offset, size_t* wrote);
bool FileTruncate(FileHandle file, uint64_t size);
// Puts the file's data on disk; wholeFile asks for its metadata (times) too.
bool FileSync(FileHandle file, bool wholeFile);
// Puts the directory entries of path's directory on disk, where the platform needs it.
bool SyncDirectoryOf(const char* path);
// Allocates room for bytes [offset, offset + bytes) without changing the file's size;
// true, reserving nothing, where the file system cannot allocate ahead.
bool FileReserve(FileHandle file, uint64_t offset, uint64_t bytes);

// The exclusive writer's lock of this library on an open file, held until the handle
// is closed; fails at once with EWOULDBLOCK while another handle holds it.
bool FileLockExclusive(FileHandle file);

}  // namespace recfile

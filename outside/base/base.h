// base.h: the base library. Path operations on 261-byte path buffers, directory
// creation, directory search, memory blocks, file removal, the lead-byte test and the
// platform kind. Everything a caller may use is declared here.
//
// Statuses are the system's 16-bit words: BASE_OK (0) is success, BASE_FAILED (0xFFFF)
// failure. Text is 8-bit multibyte text in the layer's ANSI code page (GetACP): the
// double-byte code pages 932, 936, 949 and 950, UTF-8 (65001, the default on Linux)
// or a single-byte code page.
//
// Decisions, in one place:
//
// Path buffers. A path buffer is 261 bytes: 260 characters and the terminator. The
// separator is the platform's, BASE_PATH_SEPARATOR: '/' on Linux, where '\' is an
// ordinary character of a name; on Windows '\', and '/' is read as one too, a path may
// begin with a drive ("C:\", or "C:" for the drive's current directory) or a UNC name
// ("\\server\share", its own root), and under a double-byte code page a 0x5C byte
// that is the trail byte of a character is no separator. The examples below are the
// Linux ones; on Windows "C:\a\b" -> "C:\a", "C:\c" -> "C:\", "\\srv\share\c" ->
// "\\srv\share", "C:c" -> "C:".
// No path operation ever writes past byte 260 of its destination; a result that does
// not fit is cut at the last character boundary at or before 260 bytes (a double-byte
// or UTF-8 character is never split) and the call returns BASE_TRUNCATED (0xFFFE).
// The cut result is still written, so a caller that does not look at the status gets
// the longest whole-character prefix. A missing argument gives BASE_FAILED and, where
// there is a destination, an empty result.
//
// - PathDirectory(dest, path): the part of path before its last separator, without
//   trailing separators ("/a/b/c" -> "/a/b", "/a//c" -> "/a"), except that the root
//   stays "/" ("/c" -> "/", "/" -> "/"). A path without a separator has no directory
//   part: the result is "" (the current directory, for the other operations here).
//   A path ending in a separator names a directory: "/a/b/" -> "/a/b". dest may be
//   path itself.
// - PathAppend(path, name): path gets exactly one separator and then name: trailing
//   separators of path and leading separators of name are folded into that one
//   ("/a/" + "b" -> "/a/b", "/" + "b" -> "/b"). An empty path gets just the name, as
//   given. So PathDirectory followed by PathAppend of the same last name gives back
//   any path that PathAppend made, which is how a directory search result is compared
//   with a known file's path.
// - PathStripFile(path): PathDirectory in place: "/usr/bin/launcher" -> "/usr/bin".
//   The buffer may be larger than 261 bytes (a module file name); the result still
//   obeys the 260-byte rule.
// - PathNameOffset(path): where the last name of path begins, the byte after its last
//   separator (or after a drive, "C:name" -> 2); 0 when there is neither, strlen(path)
//   when path ends in a separator. path + PathNameOffset(path) is the file's name.
//
// MakeDirectoryPath(path): creates each missing directory of path, parents first,
// with mode 0777 as narrowed by the umask. BASE_OK when path is a directory at the
// end (also when it already was, and for "", the current directory); BASE_FAILED
// when a component cannot be made or exists as something other than a directory.
//
// Directory search. The pattern is a directory and a wildcard name ("dir/DISTDATA.*");
// a pattern without a separator searches the current directory. In the name '*'
// matches any run of characters, '?' exactly one character, and letters match without
// regard to case (ASCII letters in every code page, and under UTF-8 every letter that
// has a lower-case form; the trail byte of a double-byte character is never folded).
// As on the original platform, a pattern ending in ".*" also matches a name without
// a dot ("DISTDATA.*" matches "DISTDATA", "*.*" matches everything). Only regular
// files are reported (a symbolic link counts as what it points at): directories,
// devices and dangling links are passed over, so a directory named "DISTDATA.OLD" is
// never offered for merging. Names come in the order the directory yields them.
// DirFindFirst returns a search handle, a non-negative number, or -1 when nothing
// matches, the directory cannot be read, or DIR_FIND_MAX_SEARCHES searches are open
// at once. A handle combines a table slot with a use count, so a closed handle stays
// refused even after its slot has been reused: DirFindNext answers 0 and DirFindClose
// BASE_FAILED for it. Searches may run on several threads.
//
// FindRecord: 326 bytes, the name from byte 44 as NUL-terminated text without
// directory; before it the attributes, times and size as the platform's find data
// holds them (times in 100-ns units since 1601-01-01 UTC; creation time is the birth
// time where the file system records one, else the last write time). The 8.3 name is
// always empty: Linux has no short names. Attributes: FIND_ATTRIBUTE_ARCHIVE always,
// FIND_ATTRIBUTE_READONLY when the owner may not write, FIND_ATTRIBUTE_HIDDEN for a
// name beginning with '.'. On Windows the record holds what FindFirstFileA's find data
// says of the file (the file a link points at, for a link): its own attributes, times,
// size and 8.3 name.
//
// Memory blocks. The flags are the platform's GlobalAlloc flags (GMEM_*); the block
// is used directly through the returned pointer whatever the flags, GMEM_MOVEABLE
// included, and every block is zero-filled, GMEM_ZEROINIT or not, so that no block
// ever carries old data. Null for size 0, for a size above MEM_BLOCK_MAX_SIZE, for a
// flag the platform does not accept on allocation (GMEM_MODIFY, unknown bits) and when
// memory runs out. MemBlockFree(null) does nothing and succeeds; a pointer that is
// recognised as not being a block is refused (BASE_FAILED) and left alone.
//
// FileRemove(path): removes a file (never a directory); BASE_OK or BASE_FAILED.
//
// The lead-byte test, IsLeadByteAt(start, position): 1 when the byte at position
// begins a character of more than one byte, 0 otherwise. The string is read from
// start, character by character, so a trail byte that has the value of a lead byte is
// never taken for one; a position at or beyond the terminator gives 0.
//   Double-byte code pages: 1 for a lead byte (IsDBCSLeadByteEx), also for a lone
//   lead byte right before the terminator; a lead byte followed by a byte that no
//   trail byte can be (below 0x40: '/', digits) is damage and stands alone (0).
//   UTF-8: 1 for the first byte of a multi-byte sequence (0xC2-0xF4), also when the
//   terminator cuts that sequence short; 0 for continuation bytes and for a lead byte
//   whose sequence is malformed (it then stands alone).
//   Single-byte code pages: always 0.
// A bounded copy that zeroes its last byte when this test answers 1 drops a lone
// double-byte lead and a UTF-8 character cut right after its first byte. A UTF-8
// character of three or four bytes can also be cut after two or three: such a caller
// should take the length from CharBoundaryPrefix, which drops any incomplete last
// character whole.
//
// PlatformKind / NewShellPresent: Linux has no notification area of its own, so the
// kind is 3 (none) and the new shell absent; on Windows the kind is 2 and the new shell
// is present when the shell's taskbar window ("Shell_TrayWnd") exists. Either answer
// gives way to the environment when it says otherwise:
// DIST_PLATFORM_KIND (a decimal number 0-65535) and DIST_NEW_SHELL (a decimal number;
// non-zero means present). A value that is not such a number is ignored. Read at
// every call. The launcher shows a notification icon for kind 1, or kind 2 with the
// new shell.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BASE_OK ((uint16_t)0)
#define BASE_TRUNCATED ((uint16_t)0xFFFE)
#define BASE_FAILED ((uint16_t)0xFFFF)

// A path buffer: 260 characters and the terminator.
#define BASE_PATH_BUFFER 261
#if defined(_WIN32)
#define BASE_PATH_SEPARATOR '\\'
#else
#define BASE_PATH_SEPARATOR '/'
#endif

// ---------------------------------------------------------------------------------
// Path operations

uint16_t PathDirectory(char* dest, const char* path);
uint16_t PathAppend(char* path, const char* name);
uint16_t PathStripFile(char* path);
size_t PathNameOffset(const char* path);
uint16_t MakeDirectoryPath(const char* path);
uint16_t FileRemove(const char* path);

// ---------------------------------------------------------------------------------
// Directory search

#define FIND_ATTRIBUTE_READONLY 0x00000001u
#define FIND_ATTRIBUTE_HIDDEN 0x00000002u
#define FIND_ATTRIBUTE_ARCHIVE 0x00000020u
#define DIR_FIND_MAX_SEARCHES 64

#pragma pack(push, 1)
typedef struct FindTime {
  uint32_t low;
  uint32_t high;
} FindTime;

typedef struct FindRecord {
  uint32_t attributes;      // byte 0
  FindTime creationTime;    // byte 4
  FindTime lastAccessTime;  // byte 12
  FindTime lastWriteTime;   // byte 20
  uint32_t sizeHigh;        // byte 28
  uint32_t sizeLow;         // byte 32
  uint32_t reserved0;       // byte 36
  uint32_t reserved1;       // byte 40
  char name[261];           // byte 44
  char alternateName[14];   // byte 305
  uint8_t reserved2[7];     // byte 319
} FindRecord;               // 326 bytes
#pragma pack(pop)

#ifdef __cplusplus
static_assert(offsetof(FindRecord, name) == 44, "name from byte 44");
static_assert(sizeof(FindRecord) == 326, "FindRecord is 326 bytes");
#endif

int32_t DirFindFirst(const char* pattern, FindRecord* record);
uint32_t DirFindNext(int32_t handle, FindRecord* record);
uint16_t DirFindClose(int32_t handle);

// True when name matches the wildcard pattern by the search's rules (above).
int DirNameMatches(const char* pattern, const char* name);

// ---------------------------------------------------------------------------------
// Memory blocks

// The platform's GlobalAlloc flags; a build that has the platform header takes its own.
#ifndef GMEM_FIXED
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_DISCARDABLE 0x0100u
#define GMEM_NOT_BANKED 0x1000u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE 0x2000u
#define GMEM_NOTIFY 0x4000u
#endif
#define MEM_BLOCK_MAX_SIZE 0x40000000u  // 1 GiB

void* MemBlockAlloc(uint32_t flags, uint32_t size);
uint16_t MemBlockFree(void* block);

// ---------------------------------------------------------------------------------
// Multibyte text

int IsLeadByteAt(const char* start, const char* position);

// The length of the longest prefix of text, at most maxBytes bytes, that ends on a
// character boundary under the ANSI code page; an incomplete last character (a lone
// lead byte, a cut UTF-8 sequence) does not count.
size_t CharBoundaryPrefix(const char* text, size_t maxBytes);

// ---------------------------------------------------------------------------------
// Platform

uint16_t PlatformKind(void);
uint32_t NewShellPresent(void);

#ifdef __cplusplus
}  // extern "C"
#endif

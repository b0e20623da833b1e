// net.h: the network library: start-up and attachment bookkeeping, the UNC form of a
// path and the current date and time.
//
// Decisions:
//
// - NetStartup(version) counts start-ups: each successful call must be matched by a
//   NetCleanup. Version 0 is refused (NET_FAILED); version 1 is the library's own and
//   higher versions are served as 1.
// - NetAttach(type, flags, options, directory) records that the program works on
//   files in a directory (on the original platform: a network connection to it). The
//   three numbers are connection options that Linux does not have: they must be 0.
//   Refused with NET_NOT_STARTED before NetStartup (and after the last NetCleanup),
//   with NET_FAILED for non-zero options or no directory, and with NET_NO_DIRECTORY
//   when the directory does not exist as a directory; a refused attach is not counted.
//   The directory is taken as given (no conversion).
// - NetCleanup(flags): 0 releases one start-up; NET_CLEANUP_ALL releases all of them.
//   When the last start-up is released every attachment is dropped. NET_NOT_STARTED
//   when nothing is started; NET_FAILED for unknown flags (nothing released).
// - NetMakeUNC(server, source, dest, size): Linux mounts shares into the one tree, so
//   the UNC form of a path is the path itself: it is copied into dest, which may be
//   source itself. At most size - 1 bytes and the terminator are written; a longer
//   path is cut at a character boundary of the ANSI code page and NET_TRUNCATED is
//   returned with the cut result written. NET_FAILED for no source, no dest or size 0.
//   Needs no start-up. The server argument must be 0 (this machine). The Windows build
//   gives the path back as it is too: a drive letter mapped to a share stays one.
// - NetGetDateTime(server, out): the local date and time of this machine (server 0;
//   anything else NET_FAILED) in six bytes: year byte (years since 1900: 2026 is 126),
//   month (1-12), day (1-31), hour, minute, second: the date bytes in the order a
//   DateRec holds them after its year, the time bytes as a TimeRec holds them. Needs
//   no start-up (the clock is local). NET_FAILED, with out untouched, for a year the
//   byte cannot hold (after 2155) or a clock that cannot be read. On Linux each thread
//   converts a second once: further calls within that second are handed the same
//   conversion, unless the C library's time-zone state (the zone's names, offset and
//   daylight flag, which a reload of the rules after a change of TZ or of the zone file
//   sets) has changed since, when the second is converted afresh. The Windows build
//   converts at every call.
// All calls may be made from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_OK ((uint16_t)0)
#define NET_TRUNCATED ((uint16_t)0xFFFC)
#define NET_NO_DIRECTORY ((uint16_t)0xFFFD)
#define NET_NOT_STARTED ((uint16_t)0xFFFE)
#define NET_FAILED ((uint16_t)0xFFFF)

#define NET_CLEANUP_ALL 0x00000001u

uint16_t NetStartup(uint16_t version);
uint16_t NetAttach(uint32_t type, uint32_t flags, uint32_t options, const char* directory);
uint16_t NetMakeUNC(uint32_t server, const char* source, char* dest, uint32_t size);
uint16_t NetGetDateTime(uint32_t server, uint8_t out[6]);
uint16_t NetCleanup(uint32_t flags);

// The bookkeeping, for diagnostics and tests: start-ups not yet released, and
// directories attached since the first of them.
uint32_t NetStartupCount(void);
uint32_t NetAttachmentCount(void);

#ifdef __cplusplus
}  // extern "C"
#endif

// dirfind_internal.h: what the directory search asks of the platform: reading a
// directory's entries, filling a FindRecord for one of them, and the lower-case form
// of a Unicode character for the case-blind match. dirfind_linux.cpp and
// dirfind_win32.cpp implement it. Not part of the library's interface.
#pragma once

#include <stdint.h>

#include <string>

#include "base.h"

namespace base_dir {

// An open directory being read.
struct Stream;

// Opens directory for reading its entries; null when it cannot be read.
Stream* Open(const std::string& directory);

// The name of the next entry that may be a file: "." and "..", and entries known to be
// directories, are passed over. Null at the end. The text stays valid until the next
// call on the stream.
const char* NextName(Stream* stream);

// Fills record for the entry that NextName gave last, named name; false when it is not
// a regular file (or has vanished), or its name does not fit the record.
bool Describe(Stream* stream, const char* name, FindRecord* record);

void Close(Stream* stream);

// The lower-case form of the Unicode character cp, or cp when it has none.
uint32_t LowerCase(uint32_t cp);

}  // namespace base_dir

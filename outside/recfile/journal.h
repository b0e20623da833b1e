// journal.h: the test-only record of the durable operations of the record-file library
// (each write, truncation and sync of a file, in the order the library made them), from
// which a test builds what a file would hold after a crash right after any one of them.
// While no test has started it, each hook costs one relaxed atomic load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_layer.h"

namespace recfile {

void JournalWrite(FileHandle fd, uint64_t offset, const uint8_t* bytes, size_t n);
void JournalTruncate(FileHandle fd, uint64_t size);
void JournalSync(FileHandle fd);

}  // namespace recfile

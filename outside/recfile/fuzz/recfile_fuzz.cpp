// Fuzzer of the record-file library. An input is one mode byte and then the bytes of a
// file. The file is written to a temporary path and walked through every reading
// operation, read-only (or for a salvage, when its header fails) and then opened for
// writing (a torn tail cut on request), with a few writes after it. Besides the
// sanitizers, it checks what must always hold: a position handed out leads back to its
// record, records and damaged regions tile the file (as counted at the open, their bytes
// readable), a cut file has no torn tail left, and a file the library wrote to opens
// again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crc32c.h"
#include "fuzz_file.h"
#include "recfile.h"

namespace {

constexpr size_t kMaxSteps = 20000;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "recfile_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

void WriteFile(const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(TempPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The launcher's reading loop, with position round trips and a probe position taken
// from the input.
void WalkRecords(RECFILE h, uint8_t mode, uint32_t probe) {
  uint8_t item[422];
  for (size_t step = 0; step < kMaxSteps; ++step) {
    uint16_t kind = 0, a1 = 0;
    uint32_t a2 = 0;
    const uint16_t st = RecFileReadCmdID(h, &kind, &a1, &a2);
    if (st == RECFILE_END) break;
    if (st != RECFILE_OK) {
      uint32_t where = 0;
      uint16_t why = 0;
      Require(RecFileGetDamage(h, &where, &why) == RECFILE_OK, "damage is described");
      if (RecFileSkipNext(h) != RECFILE_OK) break;
      continue;
    }
    uint32_t pos = 0;
    Require(RecFileGetPosition(h, &pos) == RECFILE_OK, "position of a record");
    if (step % 3 == 0) {
      Require(RecFileSetPosition(h, pos) == RECFILE_OK, "a position handed out is taken");
      uint16_t again = 0;
      Require(RecFileReadCmdID(h, &again, nullptr, nullptr) == RECFILE_OK && again == kind,
              "a position leads back to its record");
    }
    if (kind == 0x0101 || (mode & 2)) {
      uint16_t room = sizeof item;
      if (RecFileReadItem(h, nullptr, nullptr, nullptr, &room, item) == RECFILE_OK) continue;
    }
    if (RecFileSkipNext(h) != RECFILE_OK) break;
  }
  const uint16_t st = RecFileSetPosition(h, probe);
  Require(st == RECFILE_OK || st == RECFILE_E_BADPOSITION, "a probe is taken or refused");
  if (st == RECFILE_OK) RecFileReadCmdID(h, nullptr, nullptr, nullptr);
}

// Every record and damaged region in order: they follow one another without gap or
// overlap from the first position to the end of what the walk took, the regions are as
// many as the open counted, and the bytes of each can be read whole.
void Inspect(RECFILE h, uint64_t fileSize) {
  std::vector<uint8_t> data(65535);
  std::vector<uint8_t> raw;
  RecFileRecordInfo info;
  uint64_t expected = kRecFileFirstPosition;
  uint32_t regions = 0;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    uint16_t room = uint16_t(data.size());
    const uint16_t st = RecFileInspectNext(h, &info, &room, data.data());
    if (st == RECFILE_END) break;
    Require(st == RECFILE_OK || st == RECFILE_E_DAMAGED, "inspection reads or reports damage");
    Require(info.position == expected, "records and damaged regions follow one another");
    if (st == RECFILE_OK) {
      expected += kRecFileRecordHeaderSize + info.length;
      continue;
    }
    uint32_t where = 0, bytes = 0;
    Require(RecFileGetDamageExtent(h, &where, &bytes) == RECFILE_OK, "damage has an extent");
    Require(where == info.position && bytes != 0, "the extent starts where the damage is");
    raw.resize(bytes);
    uint32_t got = 0;
    Require(RecFileReadBytes(h, where, bytes, raw.data(), &got) == RECFILE_OK && got == bytes,
            "the damaged bytes can be read whole");
    expected += bytes;
    ++regions;
  }
  uint32_t end = 0, count = 0, tornAt = 0, tornBytes = 0;
  RecFileGetPosition(h, &end);
  Require(end == expected, "the end follows the last record");
  Require(RecFileGetDamageCount(h, &count) == RECFILE_OK && count == regions,
          "the open counted every damaged region");
  RecFileGetTornTail(h, &tornAt, &tornBytes);
  Require(tornBytes == 0 ? end == fileSize : tornAt == end && end + tornBytes == fileSize,
          "a torn tail lies between the last record and the end of the file");
}

// Opens for writing, and writes the way the prune and the merge do.
void WriteThrough(uint8_t mode) {
  RECFILE h = 0;
  if (RecFileOpen(&h, TempPath().c_str(), "DLC") != RECFILE_OK) return;
  uint32_t foundAt = 0, foundBytes = 0;
  RecFileGetTornTail(h, &foundAt, &foundBytes);
  if (foundBytes != 0) {
    uint8_t probe[16];
    Require(RecFileAddItem(h, 0xFF01, 0, 0, 0, nullptr) == RECFILE_E_TORNTAIL,
            "no append over an uncut torn tail");
    uint32_t got = 0;
    Require(RecFileReadBytes(h, foundAt, sizeof probe, probe, &got) == RECFILE_OK && got != 0,
            "the torn bytes are still there to be kept");
    Require(RecFileCutTornTail(h) == RECFILE_OK, "the torn tail is cut when asked");
  }
  RecFileSetCompression(h, 0);
  RecFileResetAging(h);
  uint8_t item[422];
  uint16_t room = sizeof item;
  if (RecFileReadItem(h, nullptr, nullptr, nullptr, &room, item) == RECFILE_OK)
    RecFileDeleteItem(h);
  std::memset(item, mode, sizeof item);
  Require(RecFileAddItem(h, 0x0101, 0, 0, sizeof item, item) == RECFILE_OK, "append");
  Require(RecFileAddItem(h, 0xFF01, 0, 0, 0, nullptr) == RECFILE_OK, "append a mark");
  if (RecFileSetPosition(h, 174) == RECFILE_OK && (mode & 4))
    RecFileUpdateItem(h, 0x0101, 0, 0, uint16_t(mode & 8 ? 100 : 422), item);
  RecFileClose(h);

  RECFILE ro = 0;
  Require(RecFileOpenReadOnly(&ro, TempPath().c_str(), "DLC") == RECFILE_OK,
          "a file written through the library opens again");
  uint32_t tornPos = 0, tornBytes = 0;
  RecFileGetTornTail(ro, &tornPos, &tornBytes);
  Require(tornBytes == 0, "no torn tail after repair and appends");
  WalkRecords(ro, mode, 174);
  RecFileClose(ro);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  // Mode bit 0: give the header a valid checksum, so that the fuzzer reaches the records.
  if ((mode & 1) && file.size() >= 174) {
    const uint32_t crc = recfile::Crc32c(file.data(), 170);
    for (int i = 0; i < 4; ++i) file[170 + i] = uint8_t(crc >> (8 * i));
  }
  uint32_t probe = 174;
  if (file.size() >= 4) std::memcpy(&probe, file.data() + file.size() - 4, 4);
  WriteFile(file);

  RECFILE h = 0;
  if (RecFileOpenReadOnly(&h, TempPath().c_str(), nullptr) == RECFILE_OK) {
    WalkRecords(h, mode, probe);
    RecFileSetPosition(h, 174);
    Inspect(h, file.size());
    RecFileClose(h);
  } else {
    // A header that fails its checks: the salvage open walks the records all the same.
    uint16_t header = 0;
    if (RecFileOpenForSalvage(&h, TempPath().c_str(), "DLC", &header) == RECFILE_OK) {
      Require(header == RECFILE_E_BADHEADER, "a salvage open succeeds alone only on a bad header");
      WalkRecords(h, mode, probe);
      RecFileSetPosition(h, 174);
      Inspect(h, file.size());
      RecFileClose(h);
    }
  }
  WriteThrough(mode);
  return 0;
}

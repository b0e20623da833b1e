// Test helper: appends numbered items to a record file until it is killed, and after
// each RecFileAddItem that returned 0 writes the item's number (4 bytes) to stdout.
// Numbering goes on from the number of items already in the file, after the torn
// append that the last kill may have left is cut.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "recfile.h"

namespace {

// Item n's 422 bytes: its number, then bytes derived from it.
std::vector<uint8_t> ItemBytes(uint32_t n) {
  std::vector<uint8_t> b(422);
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 4; i < b.size(); ++i) b[i] = uint8_t(n * 13 + i);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  RECFILE h = 0;
  uint16_t st = RecFileOpen(&h, argv[1], "DLC");
  if (st == RECFILE_E_NOTFOUND) st = RecFileCreateEx(&h, 0, argv[1], "DLC", 0, 0, 0);
  if (st != RECFILE_OK) return 3;
  // The append that a kill cut short was never reported: its torn bytes may go.
  if (RecFileCutTornTail(h) != RECFILE_OK) return 7;
  uint32_t next = 0;
  uint16_t kind = 0;
  while (RecFileReadCmdID(h, &kind, nullptr, nullptr) == RECFILE_OK) {
    ++next;
    if (RecFileSkipNext(h) != RECFILE_OK) return 4;
  }
  for (int i = 0; i < 100000; ++i, ++next) {
    const std::vector<uint8_t> item = ItemBytes(next);
    if (RecFileAddItem(h, 0x0101, 0, next, 422, item.data()) != RECFILE_OK) return 5;
    if (write(1, &next, 4) != 4) return 6;
  }
  RecFileClose(h);
  return 0;
}

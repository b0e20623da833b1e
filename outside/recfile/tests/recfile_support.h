// recfile_support.h: what the record-file tests share beyond test_support.h: raw file
// access as bytes for damaging files on purpose, payloads and a reader of every live
// record.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recfile.h"
#include "test_support.h"

namespace rftest {

using test_support::TempDir;

// The shared whole-file helpers, as the byte vectors these tests compare.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string bytes = test_support::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  test_support::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline uintmax_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

inline std::vector<uint8_t> Payload(uint32_t seed, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
  return p;
}

struct Rec {
  uint16_t kind = 0;
  uint16_t attr1 = 0;
  uint32_t attr2 = 0;
  std::vector<uint8_t> data;
  bool operator==(const Rec&) const = default;
};

inline uint16_t Add(RECFILE h, const Rec& r) {
  return RecFileAddItem(h, r.kind, r.attr1, r.attr2, uint16_t(r.data.size()),
                        r.data.empty() ? nullptr : r.data.data());
}

// Every live record from the current position to the end; stops at the first failure
// and puts its status into *status (262 at a clean end).
inline std::vector<Rec> ReadLive(RECFILE h, uint16_t* status) {
  std::vector<Rec> out;
  for (;;) {
    Rec r;
    r.data.resize(65535);
    uint16_t room = 65535;
    *status = RecFileReadItem(h, &r.kind, &r.attr1, &r.attr2, &room, r.data.data());
    if (*status != RECFILE_OK) return out;
    r.data.resize(room);
    out.push_back(std::move(r));
  }
}

// Writes a new file holding the records, closed again.
inline void MakeFile(const std::string& path, const std::vector<Rec>& recs) {
  RECFILE h = 0;
  if (RecFileCreateEx(&h, 0, path.c_str(), "DLC", 0, 0, 0) != RECFILE_OK) std::abort();
  for (const Rec& r : recs)
    if (Add(h, r) != RECFILE_OK) std::abort();
  RecFileClose(h);
}

}  // namespace rftest

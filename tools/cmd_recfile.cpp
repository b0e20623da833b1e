// distctl dump and check: inspection of cache files ("DISTDATA.*"). Both open the file
// read-only and without a lock, so that looking at a live file neither changes it nor
// gets in the way of the launcher or an agent.
//
// Exit codes: 0 clean; 1 damage found (check) or a record could not be shown (dump);
// 2 usage error, or the file is missing, not a record file or not a cache file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "recfile.h"
#include "tool.h"

namespace {

constexpr int kExitDamaged = 1;
constexpr int kExitUsage = 2;

// Opens a cache file for inspection, or says plainly why not.
bool OpenForInspection(const char* cmd, const char* path, RECFILE* h) {
  const uint16_t st = RecFileOpenReadOnly(h, path, nullptr);
  if (st != RECFILE_OK) {
    std::fprintf(stderr, "distctl %s: %s: %s (status %u)\n", cmd, path, RecFileStatusText(st),
                 st);
    return false;
  }
  char tag[16] = {};
  RecFileGetTypeTag(*h, tag, sizeof tag);
  if (std::strcmp(tag, kCacheTypeTag) != 0) {
    std::fprintf(stderr, "distctl %s: %s: a record file of type \"%s\", not a cache file (%s)\n",
                 cmd, path, tag, kCacheTypeTag);
    RecFileClose(*h);
    return false;
  }
  return true;
}

std::string Printable(const char* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isprint(c) && c != '\\' && c != '"') {
      out += char(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// The year byte counts from 1900, and 0-79 stand for 2000-2079.
int FullYear(uint8_t yearByte) { return yearByte < 80 ? 2000 + yearByte : 1900 + yearByte; }

std::string DescribeItem(const std::vector<uint8_t>& data) {
  CacheItem item{};
  std::memcpy(&item, data.data(), std::min(data.size(), sizeof item));
  char line[256];
  const uint32_t jobId = item.jobId;
  std::snprintf(line, sizeof line,
                "  name=\"%s\" job=%u date=%04d-%02u-%02u time=%02u:%02u:%02u id=%s%s",
                Printable(item.name, sizeof item.name).c_str(), jobId, FullYear(item.date.year),
                item.date.month, item.date.day, item.time.hour, item.time.minute,
                item.time.second, Hex(item.identifier, sizeof item.identifier).c_str(),
                data.size() < sizeof item ? " (short item, zero-filled)" : "");
  return line;
}

void ReportDamage(RECFILE h, uint32_t fallback) {
  uint32_t where = fallback;
  uint16_t why = 0;
  RecFileGetDamage(h, &where, &why);
  std::printf("%10u  DAMAGED: %s\n", where, RecFileDamageText(why));
}

void ReportTornTail(RECFILE h) {
  uint32_t pos = 0, bytes = 0;
  RecFileGetTornTail(h, &pos, &bytes);
  if (bytes != 0)
    std::printf("note: torn last record at position %u (%u bytes), an interrupted append;"
                " it is dropped when the file is next opened for writing\n",
                pos, bytes);
}

int RunDump(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: distctl dump <file>\n");
    return kExitUsage;
  }
  RECFILE h = 0;
  if (!OpenForInspection("dump", argv[1], &h)) return kExitUsage;
  std::printf("%10s  %-6s  %5s  %10s  %6s  %s\n", "position", "kind", "attr1", "attr2",
              "length", "deleted");
  int exitCode = 0;
  std::vector<uint8_t> data(65535);
  RecFileRecordInfo info{};
  for (;;) {
    uint16_t room = uint16_t(data.size());
    const uint16_t st = RecFileInspectNext(h, &info, &room, data.data());
    if (st == RECFILE_END) break;
    if (st == RECFILE_E_DAMAGED) {
      ReportDamage(h, info.position);
      exitCode = kExitDamaged;
      continue;
    }
    if (st != RECFILE_OK) {
      std::fprintf(stderr, "distctl dump: %s: %s\n", argv[1], RecFileStatusText(st));
      exitCode = kExitDamaged;
      break;
    }
    std::printf("%10u  0x%04X  %5u  %10u  %6u  %s\n", info.position, info.kind, info.attr1,
                info.attr2, info.length, info.deleted ? "yes" : "no");
    if (info.kind == kCacheItemKind)
      std::printf("%s\n", DescribeItem(std::vector<uint8_t>(data.begin(), data.begin() + room))
                              .c_str());
  }
  ReportTornTail(h);
  RecFileClose(h);
  return exitCode;
}

int RunCheck(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: distctl check <file>\n");
    return kExitUsage;
  }
  RECFILE h = 0;
  if (!OpenForInspection("check", argv[1], &h)) return kExitUsage;
  unsigned records = 0, deleted = 0, problems = 0;
  RecFileRecordInfo info{};
  for (;;) {
    uint16_t room = 0;
    const uint16_t st = RecFileInspectNext(h, &info, &room, nullptr);
    if (st == RECFILE_END) break;
    if (st == RECFILE_E_DAMAGED) {
      ReportDamage(h, info.position);
      ++problems;
      continue;
    }
    if (st != RECFILE_OK) {
      std::printf("%s: %s\n", argv[1], RecFileStatusText(st));
      ++problems;
      break;
    }
    ++records;
    if (info.deleted) ++deleted;
    // The launcher reads items into a room of 422 bytes: a longer one would stop every
    // merge of this file.
    if (!info.deleted && info.kind == kCacheItemKind && info.length > kCacheItemSize) {
      std::printf("%10u  BAD ITEM: length %u is more than the %u bytes of an item\n",
                  info.position, info.length, kCacheItemSize);
      ++problems;
    }
  }
  ReportTornTail(h);
  RecFileClose(h);
  std::printf("%s: %u records (%u deleted), %u %s\n", argv[1], records, deleted, problems,
              problems == 1 ? "problem" : "problems");
  return problems == 0 ? 0 : kExitDamaged;
}

const ToolCommand kCommands[] = {
    {"dump", "<file>", "list the records of a cache file", RunDump},
    {"check", "<file>", "verify a cache file; non-zero exit on damage", RunCheck},
};

}  // namespace

std::span<const ToolCommand> RecfileCommands() { return kCommands; }

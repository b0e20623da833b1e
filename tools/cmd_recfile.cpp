// distctl dump and check: inspection of cache files ("DISTDATA.*"). Both open the file
// read-only and without a lock, so that looking at a live file neither changes it nor
// gets in the way of the launcher or an agent.
//
// Exit codes: 0 clean; 1 damage found (check) or a record could not be shown (dump);
// exit 2 for a usage error, or when the file is missing, not a record file or not a cache
// file; and for check, 3 when the file ends in a torn last record and nothing else is wrong with it.
// "dump --json" gives the records as a JSON array, "check --json" one object with the
// counts and the problems (a torn tail's note then goes to standard error, so that
// standard output stays valid JSON).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "recfile.h"
#include "tool.h"

namespace {

constexpr int kExitDamaged = kExitFailed;
constexpr int kExitTornTail = 3;  // check: a torn last record, and nothing else wrong

// Opens a cache file for inspection, or says plainly why not.
bool OpenForInspection(const char* cmd, const char* path, RECFILE* h) {
  const uint16_t st = RecFileOpenReadOnly(h, path, nullptr);
  if (st != RECFILE_OK) {
    std::fprintf(stderr, "distctl %s: %s: %s\n", cmd, PrintableText(path).c_str(),
                 RecFileStatusText(st));
    return false;
  }
  char tag[16] = {};
  RecFileGetTypeTag(*h, tag, sizeof tag);
  if (std::strcmp(tag, kCacheTypeTag) != 0) {
    std::fprintf(stderr, "distctl %s: %s: a record file of type \"%s\", not a cache file (%s)\n",
                 cmd, PrintableText(path).c_str(), PrintableText(tag).c_str(), kCacheTypeTag);
    RecFileClose(*h);
    return false;
  }
  return true;
}

// A fixed-size text field of an item, up to its terminator if it has one.
std::string Printable(const char* text, size_t max) {
  return PrintableText(std::string_view(text, strnlen(text, max)));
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

// The item of a record, zero-filled when the record is shorter.
CacheItem ItemOf(const std::vector<uint8_t>& data) {
  CacheItem item{};
  std::memcpy(&item, data.data(), std::min(data.size(), sizeof item));
  return item;
}

std::string DateText(const CacheItem& item) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", FullYear(item.date.year), item.date.month,
                item.date.day);
  return text;
}

std::string TimeText(const CacheItem& item) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", item.time.hour, item.time.minute,
                item.time.second);
  return text;
}

std::string DescribeItem(const std::vector<uint8_t>& data) {
  const CacheItem item = ItemOf(data);
  const uint32_t jobId = item.jobId;
  return "  name=\"" + Printable(item.name, sizeof item.name) + "\" job=" + std::to_string(jobId) +
         " date=" + DateText(item) + " time=" + TimeText(item) +
         " id=" + Hex(item.identifier, sizeof item.identifier) +
         (data.size() < sizeof item ? " (short item, zero-filled)" : "");
}

// The item's identifier is "identifier" in JSON: "id" is a job's number elsewhere.
Json ItemJson(const std::vector<uint8_t>& data) {
  const CacheItem item = ItemOf(data);
  const uint32_t jobId = item.jobId;
  Json object = Json::object();
  PutText(object, "name", std::string_view(item.name, strnlen(item.name, sizeof item.name)));
  object["job"] = jobId;
  object["date"] = DateText(item);
  object["time"] = TimeText(item);
  object["identifier"] = Hex(item.identifier, sizeof item.identifier);
  object["short"] = data.size() < sizeof item;
  return object;
}

// Where the damage at the current record is, and why.
std::pair<uint32_t, const char*> Damage(RECFILE h, uint32_t fallback) {
  uint32_t where = fallback;
  uint16_t why = 0;
  RecFileGetDamage(h, &where, &why);
  return {where, RecFileDamageText(why)};
}

void ReportDamage(RECFILE h, uint32_t fallback) {
  const auto [where, why] = Damage(h, fallback);
  std::printf("%10u  DAMAGED: %s\n", where, why);
}

// The torn tail's note; the tail's position and length (0 bytes: none).
std::pair<uint32_t, uint32_t> ReportTornTail(RECFILE h, FILE* out = stdout) {
  uint32_t pos = 0, bytes = 0;
  RecFileGetTornTail(h, &pos, &bytes);
  if (bytes != 0)
    std::fprintf(out, "note: torn last record at position %u (%u bytes): an append cut short, or a "
                      "last record damaged later; the cache keeps its bytes aside before it "
                      "cuts them\n",
                 pos, bytes);
  return {pos, bytes};
}

int RunDump(const char* cmd, const Arguments& args) {
  const char* file = args.positional[0].c_str();
  const bool json = args.Has("--json"), header = !args.Has("--no-header");
  RECFILE h = 0;
  if (!OpenForInspection(cmd, file, &h)) return kExitUsage;
  if (header && !json)
    std::printf("%10s  %-6s  %5s  %10s  %6s  %s\n", "position", "kind", "attr1", "attr2",
                "length", "deleted");
  Json records = Json::array();
  int exitCode = 0;
  std::vector<uint8_t> data(65535);
  RecFileRecordInfo info{};
  for (;;) {
    uint16_t room = uint16_t(data.size());
    const uint16_t st = RecFileInspectNext(h, &info, &room, data.data());
    if (st == RECFILE_END) break;
    if (st == RECFILE_E_DAMAGED) {
      if (json) {
        const auto [where, why] = Damage(h, info.position);
        records.push_back({{"position", where}, {"damaged", why}});
      } else {
        ReportDamage(h, info.position);
      }
      exitCode = kExitDamaged;
      continue;
    }
    if (st != RECFILE_OK) {
      std::fprintf(stderr, "distctl %s: %s: %s\n", cmd, PrintableText(file).c_str(),
                   RecFileStatusText(st));
      exitCode = kExitDamaged;
      break;
    }
    const std::vector<uint8_t> bytes(data.begin(), data.begin() + room);
    if (json) {
      Json record = {{"position", info.position}, {"kind", info.kind}, {"attr1", info.attr1},
                     {"attr2", info.attr2},       {"length", info.length}, {"deleted", info.deleted != 0}};
      record["item"] = info.kind == kCacheItemKind ? ItemJson(bytes) : Json(nullptr);
      records.push_back(std::move(record));
      continue;
    }
    std::printf("%10u  0x%04X  %5u  %10u  %6u  %s\n", info.position, info.kind, info.attr1,
                info.attr2, info.length, info.deleted ? "yes" : "no");
    if (info.kind == kCacheItemKind) std::printf("%s\n", DescribeItem(bytes).c_str());
  }
  if (json) PrintJson(records);
  ReportTornTail(h, json ? stderr : stdout);
  RecFileClose(h);
  return exitCode;
}

int RunCheck(const char* cmd, const Arguments& args) {
  const std::string& file = args.positional[0];
  const bool json = args.Has("--json");
  RECFILE h = 0;
  if (!OpenForInspection(cmd, file.c_str(), &h)) return kExitUsage;
  unsigned records = 0, deleted = 0, problems = 0;
  Json found = Json::array();  // the problems, for --json
  auto problem = [&](std::optional<uint32_t> position, const char* what, const std::string& detail) {
    ++problems;
    Json p = Json::object();
    p["position"] = position ? Json(*position) : Json(nullptr);
    p["problem"] = what;
    p["detail"] = detail;
    found.push_back(std::move(p));
  };
  RecFileRecordInfo info{};
  for (;;) {
    uint16_t room = 0;
    const uint16_t st = RecFileInspectNext(h, &info, &room, nullptr);
    if (st == RECFILE_END) break;
    if (st == RECFILE_E_DAMAGED) {
      const auto [where, why] = Damage(h, info.position);
      if (!json) std::printf("%10u  DAMAGED: %s\n", where, why);
      problem(where, "damaged", why);
      continue;
    }
    if (st != RECFILE_OK) {
      if (!json) std::printf("%s: %s\n", PrintableText(file).c_str(), RecFileStatusText(st));
      problem(std::nullopt, "unreadable", RecFileStatusText(st));
      break;
    }
    ++records;
    if (info.deleted) ++deleted;
    // The launcher reads items into a room of 422 bytes: a longer one would stop every
    // merge of this file.
    if (!info.deleted && info.kind == kCacheItemKind && info.length > kCacheItemSize) {
      const std::string detail = "length " + std::to_string(info.length) +
                                 " is more than the " + std::to_string(kCacheItemSize) +
                                 " bytes of an item";
      if (!json) std::printf("%10u  BAD ITEM: %s\n", info.position, detail.c_str());
      problem(info.position, "bad item", detail);
    }
  }
  const auto [tornAt, tornBytes] = ReportTornTail(h, json ? stderr : stdout);
  RecFileClose(h);
  if (json) {
    Json result = Json::object();
    PutText(result, "file", file);
    result["records"] = records;
    result["deleted_records"] = deleted;
    result["torn_tail"] =
        tornBytes != 0 ? Json{{"position", tornAt}, {"bytes", tornBytes}} : Json(nullptr);
    result["problems"] = std::move(found);
    PrintJson(result);
  } else {
    std::printf("%s: %u records (%u deleted), %u %s\n", PrintableText(file).c_str(), records,
                deleted, problems, problems == 1 ? "problem" : "problems");
  }
  // Damage outweighs a torn tail; a torn tail alone has a code of its own, so that a
  // script sees it although no complete record is damaged.
  if (problems != 0) return kExitDamaged;
  return tornBytes != 0 ? kExitTornTail : kExitDone;
}

const Subcommand kDump[] = {
    {"", "<file> [--json] [--no-header]",
     "Lists the records of a cache file (DISTDATA.*): position, kind, attributes, length and\n"
     "delete mark, and each job item decoded. Damaged records are shown where they are.\n"
     "The file is opened read-only and without a lock.\n",
     {{"--json", nullptr, "print a JSON array of the records (damage as {\"position\", \"damaged\"})"},
      kNoHeaderOption},
     1, 1, RunDump, /*readsSettings=*/false,
     "exit codes: 0 every record shown, 1 damage found, 2 bad input or no cache file"},
};
const Subcommand kCheck[] = {
    {"", "<file> [--json]",
     "Verifies a cache file (DISTDATA.*): every record's checksum, and that every job item\n"
     "fits the launcher's item. Says where and why for each problem. The file is opened\n"
     "read-only and without a lock.\n",
     {{"--json", nullptr, "print one JSON object: the counts, the torn tail and the problems"}},
     1, 1, RunCheck, /*readsSettings=*/false,
     "exit codes: 0 clean, 1 problems found, 2 bad input or no cache file, 3 a torn last\n"
     "record and no other problem"},
};

const CommandGroup kCommands[] = {
    {"dump", "<file>", "list the records of a cache file", "", kDump},
    {"check", "<file>", "verify a cache file; non-zero exit on damage", "", kCheck},
};

}  // namespace

std::span<const CommandGroup> RecfileCommands() { return kCommands; }

// recfile_wintest: the record-file library on Windows files, run under Wine by the
// Windows build's checks: records written and read back, the writer's lock against a
// second opener (and not against a reader), syncs, the torn-tail cut and truncation
// (SetEndOfFile), and the file identity from the file index, without which no locked
// open could succeed. Prints each failed check; exits 0 when all hold, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_layer.h"
#include "recfile.h"
#include "win32.h"
#include "wintest_support.h"

namespace {

using wintest::Check;
using wintest::CheckEqual;

uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return UINT64_MAX;
  return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

struct Item {
  uint16_t kind;
  uint16_t attr1;
  uint32_t attr2;
  std::vector<uint8_t> data;
};

std::vector<Item> Items() {
  std::vector<Item> items;
  items.push_back({1, 2, 3, std::vector<uint8_t>(422, 0xA5)});
  items.push_back({7, 0xFFFF, 0xFFFFFFFFu, {}});                 // no data at all
  std::vector<uint8_t> longest(0xFFFF);                         // the longest record
  for (size_t i = 0; i < longest.size(); ++i) longest[i] = uint8_t(i * 31 + 7);
  items.push_back({0xFFFF, 0, 0x12345678u, longest});
  return items;
}

// Reads every record from the handle's position on and compares them with items.
void ReadBack(RECFILE handle, const std::vector<Item>& items, const char* what) {
  std::vector<uint8_t> buffer(0xFFFF);
  for (size_t i = 0; i < items.size(); ++i) {
    uint16_t kind = 0, attr1 = 0, room = uint16_t(buffer.size());
    uint32_t attr2 = 0;
    const uint16_t st = RecFileReadItem(handle, &kind, &attr1, &attr2, &room, buffer.data());
    if (st != RECFILE_OK) {
      Check(false, what, st, RECFILE_OK);
      return;
    }
    const Item& item = items[i];
    Check(kind == item.kind && attr1 == item.attr1 && attr2 == item.attr2, what, kind, item.kind);
    CheckEqual(room, (long long)(item.data.size()), what);
    Check(room == item.data.size() && std::memcmp(buffer.data(), item.data.data(), room) == 0, what);
  }
  uint16_t kind = 0, attr1 = 0, room = uint16_t(buffer.size());
  uint32_t attr2 = 0;
  CheckEqual(RecFileReadItem(handle, &kind, &attr1, &attr2, &room, buffer.data()), RECFILE_END, what);
}

uint64_t RecordsSize(const std::vector<Item>& items) {
  uint64_t size = kRecFileFirstPosition;
  for (const Item& item : items) size += kRecFileRecordHeaderSize + item.data.size();
  return size;
}

// The status with which another process opens path for writing (this program, started
// again with --open); 0xFFFFFFFF when it could not be started.
DWORD OpenInAnotherProcess(const std::string& path) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" --open \"" + path + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return 0xFFFFFFFFu;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0xFFFFFFFFu;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

void TestWriteAndReadBack(const std::string& dir) {
  const std::string path = dir + "\\DISTDATA.DAT";
  const std::vector<Item> items = Items();
  RECFILE handle = 0;
  CheckEqual(RecFileCreateEx(&handle, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK, "create");
  for (const Item& item : items) {
    CheckEqual(RecFileAddItem(handle, item.kind, item.attr1, item.attr2, uint16_t(item.data.size()),
                              item.data.data()),
               RECFILE_OK, "append");
  }
  CheckEqual(RecFileClose(handle), RECFILE_OK, "close after appending");
  CheckEqual((long long)(SizeOf(path)), (long long)(RecordsSize(items)), "file size: header and records");

  // The locked open succeeds only when the identity of the handle and of the path agree.
  CheckEqual(RecFileOpen(&handle, path.c_str(), "DLC"), RECFILE_OK, "locked open of the file written");
  uint32_t position = 0;
  CheckEqual(RecFileGetPosition(handle, &position), RECFILE_OK, "position");
  CheckEqual(position, kRecFileFirstPosition, "the first record's position");
  ReadBack(handle, items, "read back through the locked handle");

  // The position of the third record round-trips.
  const uint32_t third = kRecFileFirstPosition + 2 * kRecFileRecordHeaderSize + 422;
  CheckEqual(RecFileSetPosition(handle, third), RECFILE_OK, "set position to the third record");
  ReadBack(handle, {items[2]}, "read from the third record");

  // A second opener is refused while the writer holds the file; a reader is not.
  RECFILE second = 0;
  CheckEqual(RecFileOpen(&second, path.c_str(), "DLC"), RECFILE_E_HELD, "a second writer is refused");
  uint16_t headerStatus = 0;
  CheckEqual(RecFileOpenForSalvage(&second, path.c_str(), "DLC", &headerStatus), RECFILE_E_HELD,
             "a salvage open is refused too");
  CheckEqual(RecFileCreateEx(&second, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_E_HELD,
             "re-creating the held file is refused");
  CheckEqual(OpenInAnotherProcess(path), RECFILE_E_HELD, "a writer in another process is refused");
  RECFILE reader = 0;
  CheckEqual(RecFileOpenReadOnly(&reader, path.c_str(), "DLC"), RECFILE_OK, "a reader opens the held file");
  ReadBack(reader, items, "read back through the reader while the writer holds the lock");
  CheckEqual(RecFileClose(reader), RECFILE_OK, "close the reader");

  // Syncs: one deferred append, then the explicit sync.
  CheckEqual(RecFileDeferSyncs(handle, 1), RECFILE_OK, "defer syncs");
  const uint8_t extra[5] = {1, 2, 3, 4, 5};
  CheckEqual(RecFileAddItem(handle, 9, 9, 9, sizeof extra, extra), RECFILE_OK, "deferred append");
  CheckEqual(RecFileSync(handle), RECFILE_OK, "sync (FlushFileBuffers)");
  CheckEqual(RecFileReserve(handle, 1u << 20), RECFILE_OK, "reserve ahead");
  CheckEqual((long long)(SizeOf(path)), (long long)(RecordsSize(items) + kRecFileRecordHeaderSize + 5),
             "reserving leaves the size as it is");
  CheckEqual(RecFileClose(handle), RECFILE_OK, "close the writer");

  // Once the writer is gone the lock is free again, for every process.
  CheckEqual(OpenInAnotherProcess(path), RECFILE_OK, "another process opens the file once the writer closed");
  CheckEqual(RecFileOpen(&second, path.c_str(), "DLC"), RECFILE_OK, "open after the writer closed");
  CheckEqual(RecFileClose(second), RECFILE_OK, "close");
}

// A record cut short by a crash is found at the next open and cut off (SetEndOfFile).
void TestTornTail(const std::string& dir) {
  const std::string path = dir + "\\TORN.DAT";
  RECFILE handle = 0;
  CheckEqual(RecFileCreateEx(&handle, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK, "create (torn tail)");
  const uint8_t data[100] = {42};
  CheckEqual(RecFileAddItem(handle, 1, 1, 1, sizeof data, data), RECFILE_OK, "append (torn tail)");
  CheckEqual(RecFileClose(handle), RECFILE_OK, "close (torn tail)");
  const uint64_t whole = SizeOf(path);
  CheckEqual((long long)(whole), kRecFileFirstPosition + kRecFileRecordHeaderSize + 100, "size before the tear");

  // Half a record: a header that announces 100 bytes, and 20 of them.
  recfile::FileHandle file = recfile::kNoFile;
  Check(recfile::FileOpen(path.c_str(), recfile::FileAccess::kReadWrite, &file), "open through the file layer");
  uint8_t torn[36] = {'R', 0, 2, 0, 2, 0, 2, 0, 0, 0, 100, 0};
  size_t wrote = 0;
  Check(recfile::FileWriteSome(file, torn, sizeof torn, whole, &wrote) && wrote == sizeof torn,
        "write half a record at the end", (long long)(wrote), sizeof torn);
  Check(recfile::FileClose(file), "close the file layer's handle");

  CheckEqual(RecFileOpen(&handle, path.c_str(), "DLC"), RECFILE_OK, "open the torn file");
  uint32_t position = 0, bytes = 0;
  CheckEqual(RecFileGetTornTail(handle, &position, &bytes), RECFILE_OK, "torn tail");
  CheckEqual(position, (long long)(whole), "the torn tail starts where the last whole record ends");
  CheckEqual(bytes, sizeof torn, "the torn tail's length");
  CheckEqual(RecFileCutTornTail(handle), RECFILE_OK, "cut the torn tail");
  CheckEqual((long long)(SizeOf(path)), (long long)(whole), "size after the cut");
  CheckEqual(RecFileAddItem(handle, 2, 2, 2, 3, "abc"), RECFILE_OK, "append after the cut");
  CheckEqual(RecFileClose(handle), RECFILE_OK, "close after the cut");
  CheckEqual((long long)(SizeOf(path)), (long long)(whole + kRecFileRecordHeaderSize + 3), "size after the append");

  // The layer's truncation, both ways, with the size read back from the file.
  Check(recfile::FileOpen(path.c_str(), recfile::FileAccess::kReadWrite, &file), "open for truncation");
  const uint64_t sizes[] = {kRecFileFirstPosition, 0, 5000, 4096 + 1};
  for (uint64_t size : sizes) {
    Check(recfile::FileTruncate(file, size), "truncate");
    recfile::FileInfo info;
    Check(recfile::FileQuery(file, &info), "query after truncation");
    CheckEqual((long long)(info.size), (long long)(size), "size after truncation (handle)");
    CheckEqual((long long)(SizeOf(path)), (long long)(size), "size after truncation (path)");
  }
  // A write after truncation lands at its offset, not where the file pointer was left.
  const uint8_t mark[3] = {'x', 'y', 'z'};
  Check(recfile::FileWriteSome(file, mark, 3, 10, &wrote) && wrote == 3, "positioned write");
  uint8_t back[3] = {};
  size_t got = 0;
  Check(recfile::FileReadSome(file, back, 3, 10, &got) && got == 3 && std::memcmp(back, mark, 3) == 0,
        "positioned read of what was written", (long long)(got), 3);
  Check(recfile::FileReadSome(file, back, 3, 1u << 20, &got) && got == 0, "a read past the end gives 0 bytes",
        (long long)(got), 0);
  Check(recfile::FileSync(file, false), "sync through the file layer");
  Check(recfile::FileClose(file), "close after truncation");
}

void TestIdentity(const std::string& dir) {
  const std::string one = dir + "\\ONE.DAT";
  const std::string other = dir + "\\OTHER.DAT";
  recfile::FileHandle a = recfile::kNoFile, b = recfile::kNoFile, c = recfile::kNoFile;
  Check(recfile::FileOpen(one.c_str(), recfile::FileAccess::kCreate, &a), "create ONE");
  Check(recfile::FileOpen(one.c_str(), recfile::FileAccess::kRead, &b), "open ONE again");
  Check(recfile::FileOpen(other.c_str(), recfile::FileAccess::kCreate, &c), "create OTHER");
  recfile::FileInfo ia, ib, ic;
  Check(recfile::FileQuery(a, &ia) && recfile::FileQuery(b, &ib) && recfile::FileQuery(c, &ic), "query");
  Check(ia.regular && ib.regular && ic.regular, "the files are regular files");
  Check(ia.identity == ib.identity, "two handles to one file have one identity");
  Check(!(ia.identity == ic.identity), "different files have different identities");
  Check(ia.identity.index != 0 || ia.identity.device != 0, "the identity is not the C runtime's zero");
  recfile::FileIdentity byPath;
  Check(recfile::PathIdentity(one.c_str(), &byPath) && byPath == ia.identity, "the path names the open file");
  Check(recfile::PathIdentity(other.c_str(), &byPath) && byPath == ic.identity, "the other path, the other file");

  // The lock is per handle: a second handle of this process is refused too.
  Check(recfile::FileLockExclusive(a), "lock the first handle");
  errno = 0;
  Check(!recfile::FileLockExclusive(b), "a second handle cannot take the lock");
  CheckEqual(errno, EWOULDBLOCK, "the refusal says the lock is held");
  Check(recfile::FileLockExclusive(c), "another file's lock is its own");
  Check(recfile::FileClose(a), "close the holder");
  Check(recfile::FileLockExclusive(b), "the lock is free once its holder is closed");
  Check(recfile::FileClose(b) && recfile::FileClose(c), "close");

  // A file replaced under its name: the path names the newcomer's identity, no longer
  // the one it had (the platform refuses to replace a file that is open, so the check is
  // made between closed files).
  recfile::FileIdentity before;
  Check(recfile::PathIdentity(one.c_str(), &before) && before == ia.identity, "ONE before the replacement");
  Check(MoveFileExA(other.c_str(), one.c_str(), MOVEFILE_REPLACE_EXISTING) != 0, "replace ONE by OTHER",
        (long long)GetLastError(), 0);
  Check(recfile::PathIdentity(one.c_str(), &byPath) && byPath == ic.identity && byPath != before,
        "the path now names the other file");
}

struct OpenCase {
  const char* name;  // under the test directory; "" for the directory itself
  bool readOnly;     // RecFileOpenReadOnly, else RecFileOpen
  uint16_t wanted;
};

void TestOpenFailures(const std::string& dir) {
  CreateDirectoryA((dir + "\\SUB").c_str(), nullptr);
  const OpenCase cases[] = {
      {"\\MISSING.DAT", false, RECFILE_E_NOTFOUND},
      {"\\MISSING.DAT", true, RECFILE_E_NOTFOUND},
      {"\\NODIR\\MISSING.DAT", false, RECFILE_E_NOTFOUND},
      {"\\SUB", true, RECFILE_E_BADHEADER},  // a directory is no record file
      {"\\SUB", false, RECFILE_E_IO},        // nor can it be opened for writing
  };
  for (const OpenCase& c : cases) {
    const std::string path = dir + c.name;
    RECFILE handle = 0;
    const uint16_t st = c.readOnly ? RecFileOpenReadOnly(&handle, path.c_str(), "DLC")
                                   : RecFileOpen(&handle, path.c_str(), "DLC");
    std::string what = std::string("open of ") + c.name + (c.readOnly ? " (read-only)" : "");
    CheckEqual(st, c.wanted, what.c_str());
  }
  RECFILE handle = 0;
  CheckEqual(RecFileCreateEx(&handle, 0, (dir + "\\SUB").c_str(), "DLC", 0, 0, 0), RECFILE_E_IO,
             "creating over a directory");
  // A file that is no record file at all.
  const std::string junk = dir + "\\JUNK.DAT";
  recfile::FileHandle file = recfile::kNoFile;
  Check(recfile::FileOpen(junk.c_str(), recfile::FileAccess::kCreate, &file), "create JUNK");
  std::vector<uint8_t> zeros(300, 0);
  size_t wrote = 0;
  Check(recfile::FileWriteSome(file, zeros.data(), zeros.size(), 0, &wrote), "write JUNK");
  Check(recfile::FileClose(file), "close JUNK");
  CheckEqual(RecFileOpen(&handle, junk.c_str(), "DLC"), RECFILE_E_BADHEADER, "open of a file without a header");
}

}  // namespace

int main(int argc, char** argv) {
  // The second process of the lock checks: its exit code is the status of its open.
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) {
    RECFILE handle = 0;
    const uint16_t st = RecFileOpen(&handle, argv[2], "DLC");
    if (st == RECFILE_OK) RecFileClose(handle);
    return st;
  }
  const std::string dir = wintest::MakeScratchFolder("recfile_wintest");
  TestWriteAndReadBack(dir);
  TestTornTail(dir);
  TestIdentity(dir);
  TestOpenFailures(dir);
  wintest::RemoveTree(dir);
  return wintest::Verdict("recfile_wintest");
}

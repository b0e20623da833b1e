// journal.cpp: the test-only journal of durable operations (journal.h, recfile.h).
#include "journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "recfile.h"

namespace recfile {
namespace {

struct Op {
  enum Kind { kWrite, kTruncate, kSync } kind;
  FileIdentity file;
  uint64_t offset;  // the write's offset, or the truncation's size
  std::vector<uint8_t> bytes;
};

std::atomic<bool> recording{false};
std::mutex journalMutex;
std::vector<Op>& Ops() {
  static auto* ops = new std::vector<Op>;
  return *ops;
}

void Record(FileHandle fd, Op::Kind kind, uint64_t offset, const uint8_t* bytes, size_t n) {
  if (!recording.load(std::memory_order_relaxed)) return;
  FileInfo info;
  if (!FileQuery(fd, &info) || !info.regular) return;  // directories are not followed
  Op op{kind, info.identity, offset, {}};
  if (bytes != nullptr) op.bytes.assign(bytes, bytes + n);
  std::lock_guard<std::mutex> lock(journalMutex);
  Ops().push_back(std::move(op));
}

void Apply(const Op& op, std::vector<uint8_t>* file) {
  if (op.kind == Op::kTruncate) {
    file->resize(size_t(op.offset));
    return;
  }
  const size_t end = size_t(op.offset) + op.bytes.size();
  if (file->size() < end) file->resize(end);
  std::copy(op.bytes.begin(), op.bytes.end(), file->begin() + ptrdiff_t(op.offset));
}

}  // namespace

void JournalWrite(FileHandle fd, uint64_t offset, const uint8_t* bytes, size_t n) {
  Record(fd, Op::kWrite, offset, bytes, n);
}
void JournalTruncate(FileHandle fd, uint64_t size) { Record(fd, Op::kTruncate, size, nullptr, 0); }
void JournalSync(FileHandle fd) { Record(fd, Op::kSync, 0, nullptr, 0); }

}  // namespace recfile

void RecFileTestJournalStart() {
  std::lock_guard<std::mutex> lock(recfile::journalMutex);
  recfile::Ops().clear();
  recfile::recording.store(true);
}

void RecFileTestJournalStop() {
  recfile::recording.store(false);
  std::lock_guard<std::mutex> lock(recfile::journalMutex);
  recfile::Ops().clear();
}

uint32_t RecFileTestJournalOps() {
  std::lock_guard<std::mutex> lock(recfile::journalMutex);
  return uint32_t(recfile::Ops().size());
}

uint32_t RecFileTestJournalImage(const char* path, uint32_t ops, uint16_t keepUnsynced, uint8_t* buffer,
                                 uint32_t size) {
  recfile::FileIdentity identity;
  if (path == nullptr || !recfile::PathIdentity(path, &identity)) return UINT32_MAX;
  std::lock_guard<std::mutex> lock(recfile::journalMutex);
  const std::vector<recfile::Op>& all = recfile::Ops();
  std::vector<uint8_t> durable, written;
  std::vector<const recfile::Op*> pending;
  for (size_t i = 0; i < std::min<size_t>(ops, all.size()); ++i) {
    const recfile::Op& op = all[i];
    if (op.file != identity) continue;
    if (op.kind == recfile::Op::kSync) {
      for (const recfile::Op* p : pending) recfile::Apply(*p, &durable);
      pending.clear();
    } else {
      pending.push_back(&op);
    }
  }
  if (keepUnsynced != 0)
    for (const recfile::Op* p : pending) recfile::Apply(*p, &durable);
  if (buffer != nullptr) std::memcpy(buffer, durable.data(), std::min<size_t>(size, durable.size()));
  return uint32_t(durable.size());
}

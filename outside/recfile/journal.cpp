// journal.cpp: the test-only journal of durable operations (journal.h, recfile.h).
#include "journal.h"

#include <sys/stat.h>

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
  dev_t device;
  ino_t inode;
  uint64_t offset;  // the write's offset, or the truncation's size
  std::vector<uint8_t> bytes;
};

std::atomic<bool> recording{false};
std::mutex journalMutex;
std::vector<Op>& Ops() {
  static auto* ops = new std::vector<Op>;
  return *ops;
}

void Record(int fd, Op::Kind kind, uint64_t offset, const uint8_t* bytes, size_t n) {
  if (!recording.load(std::memory_order_relaxed)) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // directories are not followed
  Op op{kind, st.st_dev, st.st_ino, offset, {}};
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

void JournalWrite(int fd, off_t offset, const uint8_t* bytes, size_t n) {
  Record(fd, Op::kWrite, uint64_t(offset), bytes, n);
}
void JournalTruncate(int fd, off_t size) { Record(fd, Op::kTruncate, uint64_t(size), nullptr, 0); }
void JournalSync(int fd) { Record(fd, Op::kSync, 0, nullptr, 0); }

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
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return UINT32_MAX;
  std::lock_guard<std::mutex> lock(recfile::journalMutex);
  const std::vector<recfile::Op>& all = recfile::Ops();
  std::vector<uint8_t> durable, written;
  std::vector<const recfile::Op*> pending;
  for (size_t i = 0; i < std::min<size_t>(ops, all.size()); ++i) {
    const recfile::Op& op = all[i];
    if (op.device != st.st_dev || op.inode != st.st_ino) continue;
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

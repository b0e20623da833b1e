// Crash order of the record-file library: a workload of appends, updates in place and by
// relocation, and deletes runs with the library's journal of durable operations; then,
// for a crash right after every single operation, the file is built as the disk would
// hold it (writes since the last sync lost, or all kept) and read back. Whatever a call
// acknowledged before that point must be there; only the call in flight may be half
// there, as its contract allows. Dropping a sync, or making the deletion of a relocated
// record durable before its new copy, fails here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::TempDir;

constexpr uint16_t kKind = 0x0101;

std::string Content(uint32_t id, size_t length, char fill) {
  std::string s(length, fill);
  s[0] = char('0' + id);
  return s;
}

// One call of the workload: what it does to which record, and the journal's count of
// operations before and after it.
struct Step {
  enum Kind { kCreate, kAdd, kUpdate, kRelocate, kDelete, kClose } kind = kCreate;
  uint32_t id = 0;
  std::string content;  // the new content of an add or update
  uint32_t opsBefore = 0, opsAfter = 0;
};

Step Make(Step::Kind kind, uint32_t id = 0, std::string content = "") {
  Step s;
  s.kind = kind;
  s.id = id;
  s.content = std::move(content);
  return s;
}

// Moves the position onto the live record of `id`; false when there is none.
bool Seek(RECFILE h, uint32_t id) {
  if (RecFileSetPosition(h, kRecFileFirstPosition) != RECFILE_OK) return false;
  for (;;) {
    uint32_t attr2 = 0;
    if (RecFileReadCmdID(h, nullptr, nullptr, &attr2) != RECFILE_OK) return false;
    if (attr2 == id) return true;
    if (RecFileSkipNext(h) != RECFILE_OK) return false;
  }
}

class RecFileCrashOrder : public ::testing::Test {
 protected:
  void SetUp() override { RecFileTestJournalStart(); }
  void TearDown() override { RecFileTestJournalStop(); }

  void Run(Step step) {
    step.opsBefore = RecFileTestJournalOps();
    switch (step.kind) {
      case Step::kCreate:
        ASSERT_EQ(RecFileCreateEx(&h_, 0, path_.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
        break;
      case Step::kAdd:
        ASSERT_EQ(RecFileAddItem(h_, kKind, 0, step.id, uint16_t(step.content.size()), step.content.data()),
                  RECFILE_OK);
        break;
      case Step::kUpdate:
      case Step::kRelocate:
        ASSERT_TRUE(Seek(h_, step.id));
        ASSERT_EQ(RecFileUpdateItem(h_, kKind, 0, step.id, uint16_t(step.content.size()), step.content.data()),
                  RECFILE_OK);
        break;
      case Step::kDelete: {
        ASSERT_TRUE(Seek(h_, step.id));
        std::vector<uint8_t> data(65535);
        uint16_t room = 65535;
        ASSERT_EQ(RecFileReadItem(h_, nullptr, nullptr, nullptr, &room, data.data()), RECFILE_OK);
        ASSERT_EQ(RecFileDeleteItem(h_), RECFILE_OK);
        break;
      }
      case Step::kClose:
        ASSERT_EQ(RecFileClose(h_), RECFILE_OK);
        h_ = 0;
        break;
    }
    step.opsAfter = RecFileTestJournalOps();
    steps_.push_back(step);
  }

  // The live records of the image of a crash after `ops` operations, by id.
  std::map<uint32_t, std::multiset<std::string>> Image(uint32_t ops, bool keepUnsynced, bool* opened) {
    const uint32_t size = RecFileTestJournalImage(path_.c_str(), ops, keepUnsynced ? 1 : 0, nullptr, 0);
    std::vector<uint8_t> bytes(size);
    RecFileTestJournalImage(path_.c_str(), ops, keepUnsynced ? 1 : 0, bytes.data(), size);
    const std::string image = dir_ / "image";
    rftest::WriteBytes(image, bytes);
    std::map<uint32_t, std::multiset<std::string>> live;
    RECFILE h = 0;
    *opened = RecFileOpenReadOnly(&h, image.c_str(), "DLC") == RECFILE_OK;
    if (!*opened) return live;
    for (;;) {
      std::vector<uint8_t> data(65535);
      uint16_t room = 65535;
      uint32_t id = 0;
      const uint16_t st = RecFileReadItem(h, nullptr, nullptr, &id, &room, data.data());
      if (st == RECFILE_END) break;
      EXPECT_EQ(st, RECFILE_OK) << "a record of the image is damaged";
      if (st != RECFILE_OK) break;
      live[id].insert(std::string(data.begin(), data.begin() + room));
    }
    RecFileClose(h);
    return live;
  }

  // What a crash after `ops` operations may leave, checked against the image.
  void CheckCrashAt(uint32_t ops, bool keepUnsynced) {
    SCOPED_TRACE(testing::Message() << "crash after operation " << ops << (keepUnsynced ? " (writes kept)" : ""));
    // Until the creation returned, the file may be anything.
    if (ops < steps_.front().opsAfter) return;
    bool opened = false;
    const auto live = Image(ops, keepUnsynced, &opened);
    ASSERT_TRUE(opened) << "the image does not open";
    // Per record: the content its last acknowledged call gave (none when deleted), the
    // content a delete removed while the delete may still be lost, and what the call
    // in flight may have left.
    struct Known {
      std::optional<std::string> acked, deletedButMaybeBack, inFlight;
      bool relocating = false, deleting = false;
    };
    std::map<uint32_t, Known> known;
    bool deletesDurable = true;
    for (const Step& s : steps_) {
      const bool acked = s.opsAfter <= ops;
      const bool inFlight = !acked && s.opsBefore <= ops;
      if (!acked && !inFlight) break;
      Known& k = known[s.id];
      switch (s.kind) {
        case Step::kAdd:
        case Step::kUpdate:
        case Step::kRelocate:
          if (acked) {
            k.acked = s.content;
            // A write through the handle puts the delete marks before it on disk.
            for (auto& [id, other] : known) other.deletedButMaybeBack.reset();
            deletesDurable = true;
          } else {
            k.inFlight = s.content;
            k.relocating = s.kind == Step::kRelocate;
          }
          break;
        case Step::kDelete:
          if (acked) {
            k.deletedButMaybeBack = k.acked;
            k.acked.reset();
            deletesDurable = false;
          } else {
            k.deleting = true;
          }
          break;
        case Step::kClose:
          if (acked) {
            for (auto& [id, other] : known) other.deletedButMaybeBack.reset();
            deletesDurable = true;
          }
          break;
        case Step::kCreate:
          break;
      }
    }
    (void)deletesDurable;
    known.erase(0);
    for (const auto& [id, k] : known) {
      SCOPED_TRACE(testing::Message() << "record " << id);
      const auto found = live.find(id);
      const std::multiset<std::string> contents = found == live.end() ? std::multiset<std::string>{} : found->second;
      std::set<std::string> allowed;
      if (k.acked) allowed.insert(*k.acked);
      if (k.deletedButMaybeBack) allowed.insert(*k.deletedButMaybeBack);
      if (k.inFlight) allowed.insert(*k.inFlight);
      for (const std::string& c : contents) EXPECT_EQ(allowed.count(c), 1u) << "a content no call gave it";
      if (k.acked && !k.deleting) {
        // What was acknowledged is there, or what the call in flight replaced it with.
        const bool there = contents.count(*k.acked) != 0 || (k.inFlight && contents.count(*k.inFlight) != 0);
        EXPECT_TRUE(there) << "an acknowledged record is lost";
      }
      // Two copies only while a relocating update is in flight (the new one written, the
      // old one not yet marked), never neither.
      EXPECT_LE(contents.size(), k.relocating ? 2u : 1u);
    }
    for (const auto& [id, contents] : live) EXPECT_EQ(known.count(id), 1u) << "record " << id << " came from nowhere";
  }

  TempDir dir_;
  std::string path_ = dir_ / "DISTDATA.DAT";
  RECFILE h_ = 0;
  std::vector<Step> steps_;
};

TEST_F(RecFileCrashOrder, EveryCrashPointKeepsWhatWasAcknowledged) {
  Run(Make(Step::kCreate));
  for (uint32_t id = 1; id <= 6; ++id) Run(Make(Step::kAdd, id, Content(id, 50, 'a')));
  Run(Make(Step::kUpdate, 2, Content(2, 50, 'b')));      // the same length: in place
  Run(Make(Step::kRelocate, 3, Content(3, 80, 'c')));    // another length: appended, old marked
  Run(Make(Step::kDelete, 4));
  Run(Make(Step::kAdd, 7, Content(7, 50, 'a')));         // puts the delete mark on disk
  Run(Make(Step::kDelete, 5));
  Run(Make(Step::kUpdate, 6, Content(6, 50, 'd')));
  Run(Make(Step::kClose));
  const uint32_t total = RecFileTestJournalOps();
  ASSERT_GT(total, 20u);  // every call writes and syncs at least once
  for (uint32_t ops = 0; ops <= total; ++ops) {
    CheckCrashAt(ops, false);
    CheckCrashAt(ops, true);
  }
}

}  // namespace

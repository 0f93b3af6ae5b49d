// Where queue.dat keeps the fields of a slot's stored work assignment: each
// one at its fixed file offset, in the machine's byte order, as the record
// the work download decoded into the slot puts it there.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "local/queue.h"
#include "support/work_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kSlotsStart = 8;
constexpr size_t kSlotSize = 712;

uint32_t WordAt(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

TEST(QueueLayout, StoredAssignmentFieldsLieAtTheirFileOffsets) {
  tvxtest::WorkDir dir;
  auto queue = std::make_unique<WorkQueue>();
  queue->version = kQueueVersion;
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    WorkAssignment& a = queue->slots[i].assignment;
    a.type = 500;
    a.core_number = 0x100 + i;
    a.ws_ip = 0x7F000000u + i;
    a.ws_port = 8000 + i;
    a.deadline_seconds = -static_cast<int32_t>(i) - 1;
    a.cs_ip = 0x0A000000u + i;
    std::snprintf(a.core_name, sizeof a.core_name, "core %u", i);
    queue->slots[i].status = kSlotReady;
  }
  ASSERT_EQ(QueueSave(queue.get()), 0);
  std::ifstream in("queue.dat", std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(file.size(), 7168u);

  // Offsets within a slot, written down independently of the records.
  struct Row {
    const char* field;
    size_t slot_offset;
    uint32_t (*want)(uint32_t i);
  };
  const Row rows[] = {
      {"type", 176, [](uint32_t) { return 500u; }},
      {"core_number", 180, [](uint32_t i) { return 0x100 + i; }},
      {"ws_ip", 264, [](uint32_t i) { return 0x7F000000u + i; }},
      {"ws_port", 268, [](uint32_t i) { return 8000 + i; }},
      {"deadline_seconds", 496, [](uint32_t i) { return static_cast<uint32_t>(-static_cast<int32_t>(i) - 1); }},
      {"cs_ip", 520, [](uint32_t i) { return 0x0A000000u + i; }},
  };
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const size_t slot = kSlotsStart + kSlotSize * i;
    for (const Row& row : rows) {
      EXPECT_EQ(WordAt(file, slot + row.slot_offset), row.want(i)) << row.field << " of slot " << i;
    }
    const std::string name = "core " + std::to_string(i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + slot + 272), name.size() + 1),
              name + '\0')
        << "core_name of slot " << i;
  }
}

}  // namespace

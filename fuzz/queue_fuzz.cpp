// queue.dat loading, with the conversion of the older layouts, and the
// -queueinfo listing of what was loaded. The input is written as queue.dat
// in a scratch directory, the working directory while it is read. A current
// file (version above 500) must load byte for byte, cut or zero-filled to
// the record's size; an older one is converted and saved, and the saved file
// must be the loaded record.
// Nothing is printed: the log has no file and no console here.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "local/queue.h"

namespace {

std::vector<uint8_t> ReadQueueFile() {
  std::ifstream f("queue.dat", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tvxfuzz::InScratchDir here;
  tvxfuzz::WriteFile("queue.dat", data, size);
  auto queue = std::make_unique<WorkQueue>();
  std::memset(queue.get(), 0x5A, sizeof *queue);
  const bool loaded = QueueLoad(queue.get());
  tvxfuzz::Expect(loaded == (size >= 4), "a file holding a version word loads");
  if (!loaded) return 0;

  uint32_t version = 0;
  std::memcpy(&version, data, sizeof version);
  const auto* bytes = reinterpret_cast<const uint8_t*>(queue.get());
  if (version > 500) {
    std::vector<uint8_t> expected(sizeof(WorkQueue), 0);
    std::memcpy(expected.data(), data, size < expected.size() ? size : expected.size());
    tvxfuzz::Expect(std::memcmp(bytes, expected.data(), expected.size()) == 0,
                    "a current queue loads byte for byte");
  } else {
    tvxfuzz::Expect(queue->version == kQueueVersion, "a converted queue has the current version");
    const std::vector<uint8_t> saved = ReadQueueFile();
    tvxfuzz::Expect(
        saved.size() == sizeof(WorkQueue) && std::memcmp(saved.data(), bytes, saved.size()) == 0,
        "the converted queue is saved as loaded");
    for (const QueueEntry& slot : queue->slots) {
      tvxfuzz::Expect(slot.status != kSlotActive, "no slot is saved active");
    }
  }
  QueuePrint(queue.get());
  return 0;
}

// Byte buffers: the library's growable first-in-first-out byte queue.
//
// The held bytes are always one contiguous run starting at the read
// position. A put that would run past the end of the storage first moves the
// run to the start (and grows the storage when even that is not enough), so
// that puts and takes may alternate freely and, as long as nothing has been
// taken, the bytes sit at the start of the storage where the HTTP client and
// the encoder's users read them.
#include "lib/v3.h"

namespace {

// Memory the allocator can provide: lengths must fit in 32 bits.
constexpr uint64_t kLargestBlock = 0xFFFFFFFFull;

// The capacity after growing by whole steps until `needed` bytes fit, or 0
// when no such capacity can be allocated.
uint64_t GrownCapacity(const v3Buffer& b, uint64_t needed) {
  const uint64_t missing = needed - b.capacity;
  const uint64_t steps = missing / b.growth + (missing % b.growth != 0 ? 1 : 0);
  if (steps > (kLargestBlock - b.capacity) / b.growth) return 0;
  return b.capacity + steps * b.growth;
}

// Moves the held run to the start of the storage.
void MoveToStart(v3Buffer* b) {
  if (b->read_pos == 0) return;
  if (b->length > 0) v3MemCopy(b->storage, b->storage + b->read_pos, b->length);
  b->read_pos = 0;
  b->write_pos = b->length;
}

}  // namespace

int v3BufferInit(v3Buffer* buffer, uint64_t capacity, uint32_t mode, uint64_t growth,
                 const void* initial, uint64_t initial_count) {
  if (buffer == nullptr) return kV3BufferNoRecord;
  if (buffer->mode != kV3BufferUnused) return kV3BufferInUse;
  if (mode != kV3BufferFifo) return kV3BufferBadMode;
  *buffer = v3Buffer{};
  auto* storage = static_cast<uint8_t*>(v3MemAlloc(capacity, kV3MemOrdinary));
  if (storage == nullptr) return kV3BufferNoMemory;
  buffer->storage = storage;
  buffer->capacity = capacity;
  buffer->growth = growth;
  buffer->mode = mode;
  if (initial == nullptr || initial_count == 0) return kV3BufferOk;
  // A buffer whose initial bytes do not fit is not left half made.
  const int put = v3BufferPut(buffer, initial, initial_count);
  if (put != kV3BufferOk) v3BufferFree(buffer);
  return put;
}

int v3BufferPut(v3Buffer* buffer, const void* bytes, uint64_t count) {
  if (buffer == nullptr) return kV3BufferNoRecord;
  if (buffer->mode != kV3BufferFifo) return kV3BufferBadMode;
  if (count == 0) return kV3BufferOk;
  if (bytes == nullptr) return kV3BufferNoRecord;
  if (count > kLargestBlock - buffer->length) {
    return buffer->growth == 0 ? kV3BufferFull : kV3BufferNoMemory;
  }
  const uint64_t needed = buffer->length + count;
  if (needed > buffer->capacity) {
    if (buffer->growth == 0) return kV3BufferFull;
    const uint64_t capacity = GrownCapacity(*buffer, needed);
    if (capacity == 0) return kV3BufferNoMemory;
    // A refused reallocation leaves the old storage and its bytes in place.
    void* grown = v3MemRealloc(buffer->storage, capacity, kV3MemOrdinary);
    if (grown == nullptr) return kV3BufferNoMemory;
    buffer->storage = static_cast<uint8_t*>(grown);
    buffer->capacity = capacity;
  }
  if (buffer->capacity - buffer->write_pos < count) MoveToStart(buffer);
  v3MemCopy(buffer->storage + buffer->write_pos, bytes, count);
  buffer->write_pos += count;
  buffer->length += count;
  return kV3BufferOk;
}

uint64_t v3BufferTake(void* destination, uint64_t count, v3Buffer* buffer) {
  if (buffer == nullptr || buffer->mode != kV3BufferFifo) return 0;
  const uint64_t n = count < buffer->length ? count : buffer->length;
  if (n == 0) return 0;
  if (destination == nullptr) return 0;
  if (v3MemCopy(destination, buffer->storage + buffer->read_pos, n) != 0) return 0;
  buffer->read_pos += n;
  buffer->length -= n;
  // An emptied buffer starts over at the front, so the next puts need no move.
  if (buffer->length == 0) buffer->read_pos = buffer->write_pos = 0;
  return n;
}

uint64_t v3BufferLength(const v3Buffer* buffer) { return buffer == nullptr ? 0 : buffer->length; }

const uint8_t* v3BufferData(const v3Buffer* buffer) {
  if (buffer == nullptr || buffer->mode != kV3BufferFifo || buffer->length == 0) return nullptr;
  return buffer->storage + buffer->read_pos;
}

void v3BufferFree(v3Buffer* buffer) {
  if (buffer == nullptr) return;
  v3MemFree(buffer->storage);
  *buffer = v3Buffer{};
}

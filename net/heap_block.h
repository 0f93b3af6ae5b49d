// A v3MemAlloc block owned by a scope: zero-filled when allocated, released
// when the scope ends, however it ends.
#ifndef TVX_NET_HEAP_BLOCK_H
#define TVX_NET_HEAP_BLOCK_H

#include <cstdint>

#include "lib/v3.h"

class HeapBlock {
 public:
  explicit HeapBlock(uint64_t size) : block_(v3MemAlloc(size, kV3MemOrdinary)) {}
  ~HeapBlock() { v3MemFree(block_); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  void* get() const { return block_; }
  void reset() {
    v3MemFree(block_);
    block_ = nullptr;
  }

 private:
  void* block_;
};

#endif  // TVX_NET_HEAP_BLOCK_H

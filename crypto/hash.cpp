// The kind-independent part of hashing: checking the calling order, keeping
// the status word, releasing the kind's state, comparing digest blocks.
#include "crypto/hash.h"

#include <cstring>

#include "lib/v3.h"

int v3HashBegin(v3Hash* context, v3HashBeginProc begin, v3HashUpdateProc update,
                v3HashEndProc end) {
  if (context == nullptr || begin == nullptr || update == nullptr || end == nullptr) {
    return kV3HashMissing;
  }
  // The callbacks and the status are stored only once the kind has begun, so after a failure a
  // zeroed context keeps status 0 and both update and end answer kV3HashBadState.
  const int rc = begin(context);
  if (rc != kV3HashOk) return rc;
  context->begin = begin;
  context->update = update;
  context->end = end;
  context->status = kV3HashStarted;
  return kV3HashOk;
}

static bool HashIsRunning(const v3Hash* context) {
  return (context->status == kV3HashStarted || context->status == kV3HashFed) &&
         context->state != nullptr;
}

int v3HashUpdate(v3Hash* context, const void* bytes, uint64_t length) {
  if (context == nullptr || bytes == nullptr) return kV3HashMissing;
  if (!HashIsRunning(context)) return kV3HashBadState;
  context->status = kV3HashFed;
  return context->update(context, bytes, length);
}

int v3HashEnd(v3Digest* digest, v3Hash* context) {
  if (digest == nullptr || context == nullptr) return kV3HashMissing;
  if (!HashIsRunning(context)) return kV3HashBadState;
  const int rc = context->end(digest, context);
  // The state is released even when the kind's end callback failed; the zeroing that follows makes
  // a second end return kV3HashBadState instead of reaching a freed pointer.
  v3MemFree(context->state);
  std::memset(context, 0, sizeof *context);
  return rc;
}

int v3HashCompare(const v3Digest* a, const v3Digest* b) {
  if (a == nullptr || b == nullptr) return 0;
  uint32_t difference = 0;
  for (size_t i = 0; i < kV3DigestSize; i += 4) {
    uint32_t wa;
    uint32_t wb;
    std::memcpy(&wa, a->bytes + i, 4);
    std::memcpy(&wb, b->bytes + i, 4);
    // Differences are gathered over all eight words with no early exit, so the work is the same
    // wherever the blocks differ. Copying into wa and wb avoids any alignment demand on the byte
    // arrays.
    difference |= wa ^ wb;
  }
  return difference == 0 ? 1 : 0;
}

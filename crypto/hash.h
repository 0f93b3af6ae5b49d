// Message digests behind one small interface: a v3Hash context is begun
// with a hash kind (three callbacks), fed byte runs of any length and ended
// into a 32-byte digest block. MD5, SHA-1 and the dual digest (MD5 followed
// by the first 16 bytes of SHA-1, used to check core bundles) are the kinds.
#ifndef TVX_CRYPTO_HASH_H
#define TVX_CRYPTO_HASH_H

#include <cstddef>
#include <cstdint>

// Every kind writes exactly 32 bytes: its digest from byte 0, then zeros.
constexpr size_t kV3DigestSize = 32;
struct v3Digest {
  uint8_t bytes[kV3DigestSize];
};
static_assert(sizeof(v3Digest) == 32);

struct v3Hash;
using v3HashBeginProc = int (*)(v3Hash* context);
using v3HashUpdateProc = int (*)(v3Hash* context, const void* bytes, uint64_t length);
using v3HashEndProc = int (*)(v3Digest* digest, v3Hash* context);

// Context status words (the library-wide object status values).
enum : uint32_t {
  kV3HashStarted = 42,
  kV3HashFed = 43,
  kV3HashFailed = 45,
};

// Result codes of the hash operations.
enum : int {
  kV3HashOk = 0,
  kV3HashBadState = -1,   // not begun, already ended, or begin failed
  kV3HashNoMemory = -3,   // the kind could not allocate its state
  kV3HashMissing = -4,    // a context, callback, digest or bytes pointer is missing
};

// Owned by the caller and zeroed before use. The state belongs to the kind
// and is released (after being wiped) by v3HashEnd, which zeroes the context.
struct v3Hash {
  void* state;
  v3HashBeginProc begin;
  v3HashUpdateProc update;
  v3HashEndProc end;
  uint32_t status;
};

int v3HashBegin(v3Hash* context, v3HashBeginProc begin, v3HashUpdateProc update,
                v3HashEndProc end);
int v3HashUpdate(v3Hash* context, const void* bytes, uint64_t length);
int v3HashEnd(v3Digest* digest, v3Hash* context);
// 1 when the two 32-byte blocks are equal, zero padding included; else 0.
int v3HashCompare(const v3Digest* a, const v3Digest* b);

// The kinds, passed to v3HashBegin as a set of three.
int v3MD5Begin(v3Hash* context);
int v3MD5Update(v3Hash* context, const void* bytes, uint64_t length);
int v3MD5End(v3Digest* digest, v3Hash* context);

int v3SHA1Begin(v3Hash* context);
int v3SHA1Update(v3Hash* context, const void* bytes, uint64_t length);
int v3SHA1End(v3Digest* digest, v3Hash* context);

int v3DualBegin(v3Hash* context);
int v3DualUpdate(v3Hash* context, const void* bytes, uint64_t length);
int v3DualEnd(v3Digest* digest, v3Hash* context);

// A hash owned by a scope: a hash begun and never ended is ended when the
// scope ends, so its state is wiped and released however the scope ends.
class v3HashOwner {
 public:
  v3HashOwner() = default;
  ~v3HashOwner() {
    if (context_.status != 0) {
      v3Digest unused{};
      (void)v3HashEnd(&unused, &context_);
    }
  }
  v3HashOwner(const v3HashOwner&) = delete;
  v3HashOwner& operator=(const v3HashOwner&) = delete;
  bool Begin(v3HashBeginProc begin, v3HashUpdateProc update, v3HashEndProc end) {
    return v3HashBegin(&context_, begin, update, end) == kV3HashOk;
  }
  bool Update(const void* bytes, uint64_t length) {
    return v3HashUpdate(&context_, bytes, length) == kV3HashOk;
  }
  bool End(v3Digest* digest) { return v3HashEnd(digest, &context_) == kV3HashOk; }

 private:
  v3Hash context_{};
};

#endif  // TVX_CRYPTO_HASH_H

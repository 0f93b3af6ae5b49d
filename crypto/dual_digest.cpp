// The dual digest: MD5 and SHA-1 over the same bytes, joined into one
// 32-byte block (all of MD5, then the first 16 bytes of SHA-1). Core
// bundles are signed over this digest.
#include <cstring>

#include "crypto/block_hash.h"

namespace {

constexpr size_t kHalf = 16;

// Only the state pointer of each sub-context is used; the kinds' own
// callbacks are called directly.
struct DualState {
  v3Hash md5;
  v3Hash sha1;
};

void ReleaseSub(v3Hash* sub) {
  v3MemFree(sub->state);
  std::memset(sub, 0, sizeof *sub);
}

}  // namespace

int v3DualBegin(v3Hash* context) {
  if (context == nullptr) return kV3HashMissing;
  auto* s = static_cast<DualState*>(v3MemAlloc(sizeof(DualState), kV3MemOrdinary));
  if (s == nullptr || v3MD5Begin(&s->md5) != kV3HashOk || v3SHA1Begin(&s->sha1) != kV3HashOk) {
    if (s != nullptr) {
      ReleaseSub(&s->md5);
      ReleaseSub(&s->sha1);
      v3MemFree(s);
    }
    context->status = kV3HashFailed;
    return kV3HashNoMemory;
  }
  context->state = s;
  return kV3HashOk;
}

int v3DualUpdate(v3Hash* context, const void* bytes, uint64_t length) {
  if (context == nullptr || context->state == nullptr) return kV3HashBadState;
  auto* s = static_cast<DualState*>(context->state);
  const int rc = v3MD5Update(&s->md5, bytes, length);
  if (rc != kV3HashOk) return rc;
  return v3SHA1Update(&s->sha1, bytes, length);
}

int v3DualEnd(v3Digest* digest, v3Hash* context) {
  if (digest == nullptr || context == nullptr || context->state == nullptr) {
    return kV3HashBadState;
  }
  auto* s = static_cast<DualState*>(context->state);
  v3Digest md5{};
  v3Digest sha1{};
  const int rc_md5 = v3MD5End(&md5, &s->md5);
  const int rc_sha1 = v3SHA1End(&sha1, &s->sha1);
  ReleaseSub(&s->md5);
  ReleaseSub(&s->sha1);
  std::memcpy(digest->bytes, md5.bytes, kHalf);
  std::memcpy(digest->bytes + kHalf, sha1.bytes, kHalf);
  tvxcrypto::WipeMemory(&md5, sizeof md5);
  tvxcrypto::WipeMemory(&sha1, sizeof sha1);
  return rc_md5 != kV3HashOk ? rc_md5 : rc_sha1;
}

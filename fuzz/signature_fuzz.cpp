// Key records, signature records and opening a signature. The input is a
// key record followed by a signature record (where the key record says it
// ends); when the key is refused the whole input is also tried as a
// signature record. Each record is loaded from a heap copy of exactly the
// offered bytes, so that a read past them is caught. A loaded record must
// repeat its head's fields and consume exactly its stated length; an opened
// signature must lie within the key's validity and carry an allowed
// algorithm and marker.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/signature.h"
#include "wire/key_records.h"
#include "fuzz/fuzz_support.h"

namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} << 32 | Load32(p + 4); }

bool LoadKey(const uint8_t* bytes, size_t size, v3Key* key, uint64_t* consumed) {
  const std::vector<uint8_t> exact(bytes, bytes + size);
  const int r = v3KeyLoad(key, consumed, exact.data(), exact.size());
  if (r != kV3SignatureOk) {
    tvxfuzz::Expect(key->modulus.digits == nullptr, "a refused key holds no digits");
    return false;
  }
  tvxfuzz::Expect(*consumed == v3KeyRecordSize(key->bits) && *consumed <= size,
                  "a key consumes its stated length");
  tvxfuzz::Expect(key->type == kV3KeyPublic &&
                      key->bits == Load32(bytes + offsetof(KeyRecordHead, bits)) &&
                      key->key_id == Load64(bytes + offsetof(KeyRecordHead, key_id)) &&
                      key->valid_from ==
                          static_cast<int64_t>(Load64(bytes + offsetof(KeyRecordHead, valid_from))) &&
                      key->valid_until ==
                          static_cast<int64_t>(Load64(bytes + offsetof(KeyRecordHead, valid_until))),
                  "a loaded key repeats its head");
  tvxfuzz::Expect(v3BigNumBitLength(&key->modulus) <= key->bits, "the modulus fits its bits");
  return true;
}

bool LoadSignature(const uint8_t* bytes, size_t size, v3Signature* signature) {
  const std::vector<uint8_t> exact(bytes, bytes + size);
  uint64_t consumed = 0;
  const int r = v3SignatureLoad(signature, &consumed, exact.data(), exact.size());
  if (r != kV3SignatureOk) {
    tvxfuzz::Expect(signature->value.digits == nullptr, "a refused signature holds no digits");
    return false;
  }
  tvxfuzz::Expect(consumed == v3SignatureRecordSize(signature->bits) && consumed <= size,
                  "a signature consumes its stated length");
  tvxfuzz::Expect(signature->type == kV3SignatureType &&
                      signature->bits == Load32(bytes + offsetof(SignatureRecordHead, bits)) &&
                      signature->key_id == Load64(bytes + offsetof(SignatureRecordHead, key_id)) &&
                      signature->signing_time == static_cast<int64_t>(Load64(
                                                     bytes + offsetof(SignatureRecordHead, signing_time))) &&
                      signature->algorithm == bytes[offsetof(SignatureRecordHead, algorithm)] &&
                      signature->marker == bytes[offsetof(SignatureRecordHead, marker)],
                  "a loaded signature repeats its head");
  return true;
}

bool Allowed(uint8_t algorithm, uint8_t marker) {
  const bool algorithm_ok = algorithm == 0 || algorithm == 5 || algorithm == 6 || algorithm == 9 ||
                            algorithm == 10 || algorithm == 15 || algorithm == 255;
  return algorithm_ok && (marker == kV3MarkerLow || marker == kV3MarkerHigh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v3Key key{};
  uint64_t consumed = 0;
  if (!LoadKey(data, size, &key, &consumed)) {
    v3Signature alone{};
    LoadSignature(data, size, &alone);
    v3SignatureFree(&alone);
    return 0;
  }
  v3Signature signature{};
  if (LoadSignature(data + consumed, size - consumed, &signature)) {
    v3Digest digest{};
    v3Time signing_time{};
    uint8_t algorithm = 0;
    uint8_t marker = 0;
    const int r = v3SignatureOpen(&digest, &signing_time, &algorithm, &marker, &signature, &key);
    if (r == kV3SignatureOk) {
      tvxfuzz::Expect(signature.key_id == key.key_id && signature.bits == key.bits &&
                          signature.valid_from == key.valid_from,
                      "only the key's own signatures open");
      tvxfuzz::Expect(signing_time.seconds >= key.valid_from &&
                          signing_time.seconds <= key.valid_until && signing_time.fraction == 0,
                      "an opened signature lies within the key's validity");
      tvxfuzz::Expect(Allowed(algorithm, marker), "an opened block carries allowed bytes");
    }
  }
  v3SignatureFree(&signature);
  v3KeyFree(&key);
  return 0;
}

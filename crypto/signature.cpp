// Loading signature records and opening them with a public key.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "crypto/signature.h"

namespace {

// The algorithm bytes a record may carry; 0 may be stored but is never
// opened.
constexpr uint8_t kStoredAlgorithms[] = {0, 5, 6, 9, 10, 15, 255};
constexpr uint8_t kOpenedAlgorithms[] = {5, 6, 9, 10, 15, 255};
constexpr uint8_t kMarkers[] = {kV3MarkerLow, kV3MarkerHigh};

// The table's length is deduced from the array, so values can be added to a table without a count
// to keep in step.
template <size_t N>
bool OneOf(const uint8_t (&table)[N], uint8_t value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// The opened block is wiped before its memory is released.
class WipedBlock {
 public:
  // The allocation may fail, so the user has to test get() for null before writing; the destructor
  // makes the same test before it wipes.
  explicit WipedBlock(uint64_t size) : block_(size), size_(size) {}
  ~WipedBlock() {
    if (block_) std::memset(block_.get(), 0, size_);
  }
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  uint8_t* get() const { return block_.get(); }

 private:
  v3MemBlock block_;
  uint64_t size_;
};

}  // namespace

// Both outputs are written only on success, and consumed then tells the caller where the record
// ends. The loaded number passes to the caller by plain assignment, so a signature that still
// holds a value must go through v3SignatureFree before it is loaded again.
int v3SignatureLoad(v3Signature* signature, uint64_t* consumed, const void* bytes,
                    uint64_t length) {
  if (signature == nullptr || consumed == nullptr || bytes == nullptr) return kV3SignatureRefused;
  if (length < kSignatureRecordHeadSize) return kV3SignatureRefused;
  SignatureRecordHead head;
  LoadSignatureRecordHead(static_cast<const uint8_t*>(bytes), &head);

  v3Signature loaded{};
  loaded.type = head.type;
  loaded.reserved = head.reserved;
  loaded.bits = head.bits;
  loaded.valid_from = head.valid_from;
  loaded.key_id = head.key_id;
  loaded.signing_time = head.signing_time;
  loaded.algorithm = head.algorithm;
  loaded.marker = head.marker;

  // The fields are checked before bits is used to work out the record size.
  if (loaded.type != kV3SignatureType || loaded.reserved != 0 || loaded.bits < kV3MinKeyBits ||
      !OneOf(kStoredAlgorithms, loaded.algorithm) || !OneOf(kMarkers, loaded.marker)) {
    return kV3SignatureInvalid;
  }
  const uint64_t size = v3SignatureRecordSize(loaded.bits);
  if (length < size) return kV3SignatureRefused;
  if (v3BigNumFromBytes(&loaded.value, static_cast<const uint8_t*>(bytes) + kSignatureRecordHeadSize,
                        loaded.bits) != kV3BigNumOk) {
    // On this path the number never reaches the caller, so it has to be released here.
    v3BigNumFree(&loaded.value);
    return kV3SignatureArithmetic;
  }
  *signature = loaded;
  *consumed = size;
  return kV3SignatureOk;
}

void v3SignatureFree(v3Signature* signature) {
  if (signature == nullptr) return;
  v3BigNumFree(&signature->value);
  *signature = v3Signature{};
}

// Raises the signature value to the public exponent modulo the key's modulus and reads the signed
// fields from the end of the resulting block. The digest is only handed back, so the caller must
// compare it with its own hash. The outputs are filled before the last checks and count only when
// the result is kV3SignatureOk.
int v3SignatureOpen(v3Digest* digest, v3Time* signing_time, uint8_t* algorithm, uint8_t* marker,
                    const v3Signature* signature, const v3Key* key) {
  if (digest == nullptr || signing_time == nullptr || algorithm == nullptr || marker == nullptr ||
      signature == nullptr || key == nullptr || key->bits < kV3MinKeyBits) {
    return kV3SignatureRefused;
  }
  if (key->type != kV3KeyPublic || !OneOf(kOpenedAlgorithms, signature->algorithm)) {
    return kV3SignatureRefused;
  }
  // A signature of another key is refused before any arithmetic.
  if (signature->key_id != key->key_id || signature->valid_from != key->valid_from ||
      signature->bits != key->bits) {
    return kV3SignatureInvalid;
  }

  v3BigNumOwner exponent;
  v3BigNumOwner opened;
  if (v3BigNumSetSmall(&exponent.n, static_cast<int32_t>(kV3PublicExponent)) != kV3BigNumOk ||
      v3BigNumPowerMod(&opened.n, &signature->value, &exponent.n, &key->modulus) != kV3BigNumOk) {
    return kV3SignatureArithmetic;
  }
  // The opened value must fit in bits/8 - 1 bytes: a signer sets the top
  // byte of the block to zero.
  const uint64_t block_bits = key->bits - 8;
  // For a 2048-bit key this reserves 256 bytes, while block_bits is 2040 and the opened value
  // takes 255 of them.
  WipedBlock block(key->bits / 8);
  if (block.get() == nullptr ||
      v3BigNumToBytes(block.get(), &opened.n, block_bits, block_bits) != kV3BigNumOk) {
    return kV3SignatureArithmetic;
  }
  SignedBlockTail tail;
  // The tail is the last part of those bits/8 - 1 bytes. The subtraction is unsigned, so
  // kV3MinKeyBits must leave room for a whole tail or the offset would wrap.
  LoadSignedBlockTail(block.get() + block_bits / 8 - kSignedBlockTailSize, &tail);
  const int64_t seconds = tail.signing_time;
  *signing_time = v3Time{seconds, 0};
  *algorithm = tail.algorithm;
  *marker = tail.marker;
  std::memcpy(digest->bytes, tail.digest, sizeof digest->bytes);

  // Both ends of the key's period are included: with a period of 1000 to 2000, times 1000 and 2000
  // pass and 2001 is invalid. The time tested is the one inside the signed block, not the record's
  // field or the present clock.
  if (seconds < key->valid_from || seconds > key->valid_until) return kV3SignatureInvalid;
  // The tail carries its own algorithm and marker, and these are what the caller receives, so they
  // go through the same tables as the record's bytes did at loading.
  if (!OneOf(kStoredAlgorithms, tail.algorithm) || !OneOf(kMarkers, tail.marker)) {
    return kV3SignatureInvalid;
  }
  return kV3SignatureOk;
}

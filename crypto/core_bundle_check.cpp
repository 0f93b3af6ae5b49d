// Judging a core bundle (see core_bundle_check.h). Nothing a bundle's
// header claims is believed before it has been measured against what the
// bundle really holds.
#include "crypto/core_bundle_check.h"

#include <algorithm>
#include <cstring>

#include "crypto/signature.h"

namespace {

// The payload is hashed through a buffer of this size, so verification
// needs no memory in proportion to the bundle.
constexpr uint64_t kHashPiece = 4096;

// Room kept after the signature record's bytes: the block is zero-filled,
// so a record parser that looks at a fixed-size head finds zeros there
// rather than memory beyond the block.
constexpr uint64_t kSignatureSlack = 1024;

// Reads until size bytes have arrived, the bundle ends or a read fails; the
// number of bytes read goes to *got.
void ReadUpTo(const CoreBundleReader& reader, void* buffer, uint64_t size, uint64_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    uint64_t count = 0;
    if (!reader.read(reader.context, out + *got, size - *got, &count) || count == 0) return;
    *got += count;
  }
}

// Feeds up to `length` bytes from the reader's position to the hash; stops
// early at the end or a failed read. False when the hash refuses a piece.
bool HashPayload(const CoreBundleReader& reader, uint64_t length, v3HashOwner* hash,
                 uint64_t* hashed) {
  uint8_t piece[kHashPiece];
  *hashed = 0;
  while (*hashed < length) {
    const uint64_t wanted = std::min(kHashPiece, length - *hashed);
    uint64_t got = 0;
    ReadUpTo(reader, piece, wanted, &got);
    if (got == 0) return true;
    if (!hash->Update(piece, got)) return false;
    *hashed += got;
    if (got < wanted) return true;
  }
  return true;
}

bool ReadFile(void* context, void* buffer, uint64_t size, uint64_t* got) {
  return v3FileRead(buffer, got, static_cast<v3File*>(context), size) == kV3FileOk;
}

}  // namespace

bool CoreBundleMemory::Read(void* context, void* buffer, uint64_t size, uint64_t* got) {
  auto* self = static_cast<CoreBundleMemory*>(context);
  *got = std::min(size, self->length_ - self->position_);
  if (*got != 0) std::memcpy(buffer, self->data_ + self->position_, *got);
  self->position_ += *got;
  return true;
}

bool CoreBundleFileReader(v3File* file, CoreBundleReader* reader) {
  uint64_t length = 0;
  if (v3FileLength(&length, file) != kV3FileOk) return false;
  *reader = CoreBundleReader{ReadFile, file, length};
  return true;
}

CoreBundleVerdict CheckCoreBundleSignature(const CoreBundleReader& bundle, const uint8_t* key_record,
                                           uint64_t key_record_length, CoreBundleFacts* facts) {
  CoreBundleFacts unused;
  CoreBundleFacts& learnt = facts != nullptr ? *facts : unused;
  learnt = CoreBundleFacts{};

  uint8_t header_bytes[kCoreBundleHeaderSize];
  uint64_t got = 0;
  ReadUpTo(bundle, header_bytes, sizeof header_bytes, &got);
  if (got < sizeof header_bytes || bundle.length < sizeof header_bytes) {
    return CoreBundleVerdict::kShortHeader;
  }
  CoreBundleHeader header;
  DecodeCoreBundleHeader(header_bytes, &header);
  if (header.magic != kCoreBundleMagic) return CoreBundleVerdict::kBadMagic;
  const uint64_t payload_length = header.payload_length;
  const uint64_t signature_length = header.signature_length;
  learnt.payload_length = payload_length;
  learnt.signature_length = signature_length;
  // Both lengths come from the bundle: they are measured against the bytes
  // it really holds before they size a read or an allocation.
  const uint64_t after_header = bundle.length - kCoreBundleHeaderSize;

  v3HashOwner hash;
  uint64_t hashed = 0;
  v3Digest computed{};
  if (!hash.Begin(v3DualBegin, v3DualUpdate, v3DualEnd) ||
      !HashPayload(bundle, std::min(payload_length, after_header), &hash, &hashed) ||
      !hash.End(&computed)) {
    return CoreBundleVerdict::kHashFailed;
  }
  // A payload cut short leaves no room for the signature record either.
  if (hashed != payload_length || signature_length > after_header - payload_length) {
    return CoreBundleVerdict::kShortSignature;
  }

  v3MemBlock record_bytes(signature_length + kSignatureSlack);
  if (record_bytes.get() == nullptr) return CoreBundleVerdict::kNoMemory;
  ReadUpTo(bundle, record_bytes.get(), signature_length, &got);
  if (got != signature_length) return CoreBundleVerdict::kShortSignature;

  v3SignatureOwner signature;
  uint64_t consumed = 0;
  const int loaded =
      v3SignatureLoad(&signature.record, &consumed, record_bytes.get(), signature_length);
  record_bytes.reset();
  if (loaded != kV3SignatureOk) return CoreBundleVerdict::kBadSignatureRecord;
  learnt.signer_key_id = signature.record.key_id;
  learnt.signing_time = signature.record.signing_time;

  v3KeyOwner key;
  if (key_record == nullptr ||
      v3KeyLoad(&key.record, &consumed, key_record, key_record_length) != kV3SignatureOk) {
    return CoreBundleVerdict::kBadKey;
  }
  learnt.key_loaded = true;
  learnt.key_valid_from = key.record.valid_from;
  learnt.key_valid_until = key.record.valid_until;
  learnt.key_id = key.record.key_id;
  learnt.other_key = signature.record.key_id != key.record.key_id ||
                     signature.record.valid_from != key.record.valid_from ||
                     signature.record.bits != key.record.bits;

  v3Digest signed_digest{};
  v3Time signing_time{};
  uint8_t algorithm = 0;
  uint8_t marker = 0;
  const int opened = v3SignatureOpen(&signed_digest, &signing_time, &algorithm, &marker,
                                     &signature.record, &key.record);
  if (opened == kV3SignatureOk || opened == kV3SignatureInvalid) {
    // The block's own time is what the key's window is held against; the
    // record's copy is only a claim.
    if (!learnt.other_key) {
      learnt.signature_opened = true;
      learnt.signing_time = signing_time.seconds;
      learnt.signing_time_known = true;
    }
  }
  if (opened != kV3SignatureOk) return CoreBundleVerdict::kSignatureNotOpened;

  if (v3HashCompare(&signed_digest, &computed) == 1 && algorithm == kCoreBundleAlgorithm &&
      marker == kCoreBundleMarker) {
    return CoreBundleVerdict::kValid;
  }
  return CoreBundleVerdict::kDigestMismatch;
}

CoreBundleUnpack UnpackCoreBundlePayload(const CoreBundleReader& payload,
                                         const v3DecompressSink* sink) {
  v3Decompression decompression;
  v3MemBlock piece(kCoreBundleUnpackRead);
  if (piece.get() == nullptr || !decompression.Init(sink)) return CoreBundleUnpack::kInitFailed;
  // Everything after the header goes to the decompressor, the signature
  // record too: the codec drops what follows the end of the stream within
  // the same piece. A read that fails is a failed step, not the end of the
  // bundle: a core cut short must never pass as complete.
  for (;;) {
    uint64_t got = 0;
    const bool read = payload.read(payload.context, piece.get(), kCoreBundleUnpackRead, &got);
    if (read && got == 0) break;
    if (!read || !decompression.Feed(piece.get(), got)) return CoreBundleUnpack::kStepFailed;
  }
  if (!decompression.End()) return CoreBundleUnpack::kEndFailed;
  return CoreBundleUnpack::kDone;
}

// Checking a core bundle's signature: the dual digest of the payload,
// compared with the digest in the signature record opened with the
// built-in key. Nothing a bundle's header claims is believed before it has
// been checked against what the file really holds.
#include <algorithm>

#include "crypto/hash.h"
#include "crypto/signature.h"
#include "lib/v3.h"
#include "local/log.h"
#include "net/core_bundle.h"
#include "net/core_key.h"

namespace {

// The payload is hashed through a buffer of this size, so verification
// needs no memory in proportion to the bundle.
constexpr uint64_t kHashPiece = 4096;

// Room kept after the signature record's bytes: the block is zero-filled,
// so a record parser that looks at a fixed-size head finds zeros there
// rather than memory beyond the block.
constexpr uint64_t kSignatureSlack = 1024;

// Reads until size bytes have arrived, the file ends or a read fails; the
// number of bytes read goes to *got.
void ReadUpTo(v3File* file, void* buffer, uint64_t size, uint64_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    uint64_t count = 0;
    if (v3FileRead(out + *got, &count, file, size - *got) != kV3FileOk || count == 0) return;
    *got += count;
  }
}

// Feeds up to `length` bytes from the file's position to the hash; stops
// early at the end of the file or a failed read. False when the hash
// refuses a piece.
bool HashPayload(v3File* file, uint64_t length, v3HashOwner* hash, uint64_t* hashed) {
  uint8_t piece[kHashPiece];
  *hashed = 0;
  while (*hashed < length) {
    const uint64_t wanted = std::min(kHashPiece, length - *hashed);
    uint64_t got = 0;
    ReadUpTo(file, piece, wanted, &got);
    if (got == 0) return true;
    if (!hash->Update(piece, got)) return false;
    *hashed += got;
    if (got < wanted) return true;
  }
  return true;
}

}  // namespace

int VerifyCoreBundle(const char* bundle_path) {
  v3File bundle{};
  if (v3FileOpen(&bundle, bundle_path, V3_FILE_READ, V3_LOCK_SHARED) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("Error opening compressed core file\n");
    return kCoreBundleFailed;
  }
  v3FileGuard closer(&bundle);

  uint8_t header_bytes[kCoreBundleHeaderSize];
  uint64_t got = 0;
  uint64_t file_length = 0;
  ReadUpTo(&bundle, header_bytes, sizeof header_bytes, &got);
  if (got < sizeof header_bytes || v3FileLength(&file_length, &bundle) != kV3FileOk ||
      file_length < sizeof header_bytes) {
    if (LogLevel(3)) LogPrintf("Could not read compressed core for verification.\n");
    return kCoreBundleFailed;
  }
  CoreBundleHeader header;
  DecodeCoreBundleHeader(header_bytes, &header);
  if (header.magic != kCoreBundleMagic) {
    if (LogLevel(3)) LogPrintf("Bad file format for downloaded core bundle.\n");
    return kCoreBundleFailed;
  }
  const uint64_t payload_length = header.payload_length;
  const uint64_t signature_length = header.signature_length;
  // Both lengths come from the download: they are measured against the
  // bytes the file really holds before they size a read or an allocation.
  const uint64_t after_header = file_length - kCoreBundleHeaderSize;

  v3HashOwner hash;
  uint64_t hashed = 0;
  v3Digest computed{};
  if (!hash.Begin(v3DualBegin, v3DualUpdate, v3DualEnd) ||
      !HashPayload(&bundle, std::min(payload_length, after_header), &hash, &hashed) ||
      !hash.End(&computed)) {
    if (LogLevel(3)) LogPrintf("Hash error whilst verifying compressed core.\n");
    return kCoreBundleFailed;
  }
  // A payload cut short leaves no room for the signature record either.
  if (hashed != payload_length || signature_length > after_header - payload_length) {
    if (LogLevel(3)) LogPrintf("Error reading signature from downloaded core file.\n");
    return kCoreBundleFailed;
  }

  v3MemBlock record_bytes(signature_length + kSignatureSlack);
  if (record_bytes.get() == nullptr) {
    if (LogLevel(3)) LogPrintf("Memory problems.\n");
    return kCoreBundleFailed;
  }
  ReadUpTo(&bundle, record_bytes.get(), signature_length, &got);
  if (got != signature_length) {
    if (LogLevel(3)) LogPrintf("Error reading signature from downloaded core file.\n");
    return kCoreBundleFailed;
  }
  (void)v3FileClose(&bundle);

  v3SignatureOwner signature;
  uint64_t consumed = 0;
  const int loaded = v3SignatureLoad(&signature.record, &consumed, record_bytes.get(), signature_length);
  record_bytes.reset();
  if (loaded != kV3SignatureOk) {
    if (LogLevel(3)) LogPrintf("Invalid signature in downloaded core file.\n");
    return kCoreBundleFailed;
  }

  v3KeyOwner key;
  if (v3KeyLoad(&key.record, &consumed, kCoreKeyRecord, kCoreKeyRecordSize) != kV3SignatureOk) {
    if (LogLevel(3)) LogPrintf("Fatal: Could not load public key.\n");
    return kCoreBundleFailed;
  }

  v3Digest signed_digest{};
  v3Time signing_time{};
  uint8_t algorithm = 0;
  uint8_t marker = 0;
  if (v3SignatureOpen(&signed_digest, &signing_time, &algorithm, &marker, &signature.record,
                      &key.record) != kV3SignatureOk) {
    if (LogLevel(3)) LogPrintf("Unable to decode signature from downloaded core file.\n");
    return kCoreBundleFailed;
  }

  if (v3HashCompare(&signed_digest, &computed) == 1 && algorithm == kCoreBundleAlgorithm &&
      marker == kCoreBundleMarker) {
    if (LogLevel(3)) LogPrintf("Signature is VALID\n");
    return kCoreBundleOk;
  }
  if (LogLevel(3)) LogPrintf("Signature is _NOT_ valid on given file.\n");
  return kCoreBundleFailed;
}

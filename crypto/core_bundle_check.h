// Judging a core bundle: its signature (header, dual digest of the payload,
// signature record opened with a public key record) and the unpacking of its
// payload through the bzip2 codec in the reads the client makes. The client
// runs these on a downloaded file with its built-in key; the server runs the
// same code at start on the bundles it is to serve, with the project's key
// record, so that it refuses exactly what every client would refuse.
//
// Both read the bundle through a CoreBundleReader: sequential reads from the
// current position, over a file or over bytes already in memory.
#ifndef TVX_CRYPTO_CORE_BUNDLE_CHECK_H
#define TVX_CRYPTO_CORE_BUNDLE_CHECK_H

#include <cstdint>

#include "crypto/compress.h"
#include "crypto/hash.h"
#include "lib/v3.h"
#include "wire/core_bundle_format.h"

struct CoreBundleReader {
  // Reads up to `size` bytes at the current position into `buffer` and
  // moves on; *got says how many (0 at the end). False when the read failed.
  bool (*read)(void* context, void* buffer, uint64_t size, uint64_t* got);
  void* context;
  uint64_t length;  // what the whole bundle holds, header included
};

// A reader over an open file from its current position; `length` is the
// file's length. False when the length cannot be learned.
bool CoreBundleFileReader(v3File* file, CoreBundleReader* reader);

// A reader over bytes in memory from `position` on; the bytes must outlive
// every use of reader().
class CoreBundleMemory {
 public:
  CoreBundleMemory(const uint8_t* data, uint64_t length, uint64_t position = 0)
      : data_(data), length_(length), position_(position < length ? position : length) {}
  CoreBundleMemory(const CoreBundleMemory&) = delete;
  CoreBundleMemory& operator=(const CoreBundleMemory&) = delete;
  CoreBundleReader reader() { return CoreBundleReader{Read, this, length_}; }

 private:
  static bool Read(void* context, void* buffer, uint64_t size, uint64_t* got);
  const uint8_t* data_;
  uint64_t length_;
  uint64_t position_;
};

// Why a bundle's signature was refused, in the order the checks run.
enum class CoreBundleVerdict {
  kValid,
  kShortHeader,          // fewer than 512 bytes
  kBadMagic,             // not a bundle
  kHashFailed,           // the digest could not be computed
  kShortSignature,       // the payload or the signature record is cut short
  kNoMemory,             // no room for the signature record
  kBadSignatureRecord,   // the signature record does not parse
  kBadKey,               // the key record does not load
  kSignatureNotOpened,   // another key's signature, or a signing time outside the key's window
  kDigestMismatch,       // opened, but not this payload's digest, or a wrong algorithm or marker
};

// What the check learnt about the bundle on the way, for the caller's
// messages. Fields are filled as far as the check got.
struct CoreBundleFacts {
  uint64_t payload_length = 0;
  uint64_t signature_length = 0;
  int64_t signing_time = 0;  // seconds since 2000 in the opened block, or the record's claim
  bool signing_time_known = false;
  int64_t key_valid_from = 0;
  int64_t key_valid_until = 0;
  bool key_loaded = false;
  bool other_key = false;       // the record names another key than the one checked against
  uint64_t signer_key_id = 0;   // the key the signature record names
  uint64_t key_id = 0;          // the key record's own id
  bool signature_opened = false;  // the RSA operation ran and gave a block
};

// Reads the bundle from its first byte. `facts` may be null.
CoreBundleVerdict CheckCoreBundleSignature(const CoreBundleReader& bundle, const uint8_t* key_record,
                                           uint64_t key_record_length, CoreBundleFacts* facts);

// Why unpacking stopped.
enum class CoreBundleUnpack {
  kDone,
  kInitFailed,  // no memory for the codec or its read buffer
  kStepFailed,  // a read failed, the stream is damaged, bytes follow it in a later read, or the sink refused
  kEndFailed,   // the stream did not end
};

// Feeds everything from the reader's position (the first payload byte) to
// its end into the decompressor in reads of kCoreBundleUnpackRead bytes, as
// the client does; the core goes to the sink as it is made.
CoreBundleUnpack UnpackCoreBundlePayload(const CoreBundleReader& payload, const v3DecompressSink* sink);

#endif  // TVX_CRYPTO_CORE_BUNDLE_CHECK_H

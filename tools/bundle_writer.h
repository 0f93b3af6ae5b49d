// Making a signed core bundle from a core executable: the bzip2-compressed
// executable as payload, the dual digest of the payload signed with the
// project's private key, and the bundle header (wire/core_bundle_format.h
// lays the file out).
//
// Use:
//   tvxtools::BundleRequest request;
//   request.executable = ...;        // bytes of the core
//   request.private_key_pem = ...;   // contents of the .pem file
//   request.key_record = ...;        // contents of the matching .pub file
//   tvxtools::Bytes bundle; std::string error;
//   if (!tvxtools::MakeCoreBundle(request, &bundle, &error)) { report error }
#ifndef TVX_TOOLS_BUNDLE_WRITER_H
#define TVX_TOOLS_BUNDLE_WRITER_H

#include <cstdint>
#include <string>

#include "tools/signing.h"
#include "wire/core_bundle_format.h"

namespace tvxtools {

struct BundleRequest {
  Bytes executable;
  std::string private_key_pem;
  Bytes key_record;  // the public key record of that private key
  // Seconds since 2000-01-01 UTC; must lie in the key's validity window
  // for the client to accept the bundle. Unset means now.
  bool signing_time_set = false;
  int64_t signing_time = 0;
  // The client accepts only algorithm 5 and marker 0xCC; other values are
  // for making bundles that it must refuse.
  uint8_t algorithm = 5;
  uint8_t marker = 0xCC;
  int block_size = 9;  // bzip2 block size, 1..9
  // The client unpacks a bundle in reads of kCoreBundleUnpackRead bytes from the
  // payload on and refuses it when anything after the compressed stream
  // falls into a later read than the stream's end. When this is set (the
  // default) the writer tries the other block sizes until the signature
  // record shares the stream's last read, so that every bundle it makes can
  // be unpacked; off, it keeps exactly the block size asked for.
  bool fit_unpack_reads = true;
};

// True when a payload of `payload_length` bytes followed by a signature
// record of `signature_length` bytes ends within the read that holds the
// payload's last byte.
bool TailFitsLastRead(uint64_t payload_length, uint64_t signature_length);

bool MakeCoreBundle(const BundleRequest& request, Bytes* bundle, std::string* error);

// Where the client puts a bundle's signing time against the key's validity
// window, judged by the client's own check on the finished bundle: a
// bundle signed outside the window is refused by every client for ever.
// *signing_time gets the time in the opened signature (0 when it did not open).
enum class SigningWindow { kInside, kNotYetValid, kExpired };
SigningWindow JudgeSigningWindow(const Bytes& bundle, const Bytes& key_record,
                                 int64_t* signing_time);

// One bzip2 stream of `data` (block size 1..9).
bool Bzip2Compress(const Bytes& data, int block_size, Bytes* compressed, std::string* error);

// The dual digest of `data`, computed with the client's own hash code.
v3Digest DualDigest(const uint8_t* data, size_t length);

}  // namespace tvxtools

#endif  // TVX_TOOLS_BUNDLE_WRITER_H

// Core bundles: compress, digest, sign, lay out.
#include "tools/bundle_writer.h"

#include <bzlib.h>

#include <cstring>

#include "crypto/core_bundle_check.h"
#include "crypto/signature.h"

namespace tvxtools {

v3Digest DualDigest(const uint8_t* data, size_t length) {
  v3Digest digest{};
  v3Hash hash{};
  static const uint8_t kNothing = 0;
  v3HashBegin(&hash, v3DualBegin, v3DualUpdate, v3DualEnd);
  // An empty vector may hand over a null pointer, so a zero length is hashed from a real one-byte
  // object of which nothing is read.
  v3HashUpdate(&hash, length != 0 ? data : &kNothing, length);
  v3HashEnd(&digest, &hash);
  return digest;
}

bool Bzip2Compress(const Bytes& data, int block_size, Bytes* compressed, std::string* error) {
  if (block_size < 1 || block_size > 9) {
    *error = "the bzip2 block size must be 1 to 9";
    return false;
  }
  // The limit also keeps the buffer size below within an unsigned int: 2147483647 + 21474836 + 600
  // is 2168959083, under 4294967295.
  if (data.size() > 0x7FFFFFFF) {
    *error = "the executable is too large";
    return false;
  }
  // The worst case of bzip2 is 1% larger than the input plus 600 bytes.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(length);
  // The bzip2 call takes a non-const source pointer, though it only reads from it; the cast exists
  // for that signature.
  char* source = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
  static char kNothing = 0;
  // length goes in as the room in out and comes back as the size of the stream, which the resize
  // below relies on.
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                          data.empty() ? &kNothing : source,
                                          static_cast<unsigned int>(data.size()), block_size, 0, 0);
  if (rc != BZ_OK) {
    *error = "bzip2 compression failed (" + std::to_string(rc) + ")";
    return false;
  }
  out.resize(length);
  *compressed = std::move(out);
  return true;
}

bool TailFitsLastRead(uint64_t payload_length, uint64_t signature_length) {
  // With no payload, the signature record starts the first read and has to fit into it alone.
  if (payload_length == 0) return signature_length <= kCoreBundleUnpackRead;
  const uint64_t used = payload_length % kCoreBundleUnpackRead;
  // A remainder of 0 means the payload ends flush with a read, so the record would open the next
  // one. If a read were 1000 bytes, a payload of 2300 with a 290-byte record would fit (300 +
  // 290), while one of 2800 would not (800 + 290).
  return used != 0 && used + signature_length <= kCoreBundleUnpackRead;
}

namespace {

// The signature record's size follows from the key: the record's head plus
// one block of the modulus' size.
uint64_t SignatureRecordSize(const KeyIdentity& identity) {
  // A 2048-bit key gives 34 + 256 = 290 bytes.
  return v3SignatureRecordSize(identity.bits);
}

// Compresses with the block size asked for or, when its stream would end too
// close to the end of an unpack read, with the first other size that fits.
bool CompressToFit(const BundleRequest& request, uint64_t signature_length, Bytes* payload,
                   std::string* error) {
  if (!Bzip2Compress(request.executable, request.block_size, payload, error)) return false;
  if (!request.fit_unpack_reads || TailFitsLastRead(payload->size(), signature_length)) return true;
  // Each attempt compresses the executable again from the start and replaces payload, so up to
  // eight more runs may follow. On failure payload holds the last attempt, not a usable result.
  for (int block_size = 9; block_size >= 1; --block_size) {
    if (block_size == request.block_size) continue;
    if (!Bzip2Compress(request.executable, block_size, payload, error)) return false;
    if (TailFitsLastRead(payload->size(), signature_length)) return true;
  }
  *error = "no bzip2 block size gives a bundle the client can unpack";
  return false;
}

}  // namespace

bool MakeCoreBundle(const BundleRequest& request, Bytes* bundle, std::string* error) {
  KeyIdentity identity;
  // The key record is read first because its modulus size fixes the signature's length, which the
  // choice of block size needs before anything is signed.
  if (!ReadKeyRecord(request.key_record, &identity, error)) return false;
  Bytes payload;
  if (!CompressToFit(request, SignatureRecordSize(identity), &payload, error)) return false;

  SignedBlockFields fields;
  // The time is settled once here; the signed block and the signature record both take it from
  // fields, so they agree even when it is the current time.
  fields.signing_time = request.signing_time_set ? request.signing_time : SecondsSince2000Now();
  fields.algorithm = request.algorithm;
  fields.marker = request.marker;
  // The digest covers the compressed payload, so it must be taken after the block size is final.
  fields.digest = DualDigest(payload.data(), payload.size());
  Bytes value;
  if (!SignBlockRaw(request.private_key_pem, identity, BuildSignedBlock(identity.bits, fields),
                    &value, error)) {
    return false;
  }
  const Bytes signature =
      SignatureRecord(identity, fields.signing_time, fields.algorithm, fields.marker, value);

  CoreBundleHeader header{};
  header.magic = kCoreBundleMagic;
  header.payload_length = payload.size();
  header.signature_length = signature.size();
  // The result is assembled in a local buffer as header, payload, signature, and handed over last,
  // so a failed call leaves the caller's bundle as it was.
  Bytes out(kCoreBundleHeaderSize, 0);
  EncodeCoreBundleHeader(header, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), signature.begin(), signature.end());
  *bundle = std::move(out);
  return true;
}

}  // namespace tvxtools

namespace tvxtools {

SigningWindow JudgeSigningWindow(const Bytes& bundle, const Bytes& key_record,
                                 int64_t* signing_time) {
  CoreBundleMemory bytes(bundle.data(), bundle.size());
  CoreBundleFacts facts;
  const CoreBundleVerdict verdict =
      CheckCoreBundleSignature(bytes.reader(), key_record.data(), key_record.size(), &facts);
  *signing_time = facts.signature_opened ? facts.signing_time : 0;
  // Only a signature that opened with this key and was refused for its time
  // is a matter of the window; other refusals (an algorithm or marker byte
  // asked for on purpose) are not.
  if (verdict != CoreBundleVerdict::kSignatureNotOpened || !facts.signature_opened) {
    return SigningWindow::kInside;
  }
  if (facts.signing_time < facts.key_valid_from) return SigningWindow::kNotYetValid;
  if (facts.signing_time > facts.key_valid_until) return SigningWindow::kExpired;
  return SigningWindow::kInside;
}

}  // namespace tvxtools

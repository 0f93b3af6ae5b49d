// The bundle builders of core_bundle_fixture.h.
#include "core_bundle_fixture.h"

namespace tvxtest {

// Writes core bundles from the inside out: compressed payload, digest, signed block, signature
// record, and a header that holds the lengths. The numbers in header, record and block are
// big-endian and go into strings already sized for them, since PutBE does not grow its target.
// CapturedLog points the global log at a file, so only one can be in use at a time.
void PutBE(std::string* out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*out)[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
}

uint64_t GetBE(const std::string& in, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(in[at + i]);
  return value;
}

std::string ProgramBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const uint32_t word = random();
    // A quarter of the words, on average, give a run and the rest a single byte. The word 260
    // gives 1 + 260 % 64 = 5 bytes of value 1. A run is clipped to the space left, so the result
    // has exactly the length asked for.
    if (word % 4 == 0) {
      out.append(std::min<size_t>(length - out.size(), 1 + word % 64), static_cast<char>(word >> 8));
    } else {
      out.push_back(static_cast<char>(word >> 16));
    }
  }
  return out;
}

std::string Bzip2(const std::string& data) {
  // One percent plus 600 bytes covers the worst growth bzip2 documents for data that does not
  // compress. The call replaces this capacity with the real size, to which the string is then cut.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(length, '\0');
  static char nothing = 0;
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &length,
                                          data.empty() ? &nothing : const_cast<char*>(data.data()),
                                          static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(length);
  return out;
}

std::string DualDigest(const std::string& data) {
  // SHA-1 writes 20 bytes, so the buffer must hold more than the 16 that are kept.
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md5, &n, EVP_md5(), nullptr);
  EVP_Digest(data.data(), data.size(), sha1, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md5), 16) + std::string(reinterpret_cast<char*>(sha1), 16);
}

// Without padding, the block must be as long as the key's modulus, 128 bytes for 1024 bits, and
// smaller than it as a number.
std::string RawSign(const std::string& block) {
  const std::string pem = ReadBytes(kDevKeyPem);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(key, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string value(block.size(), '\0');
  size_t length = value.size();
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(value.data()), &length,
                          reinterpret_cast<const unsigned char*>(block.data()), block.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  value.resize(length);
  return std::string(block.size() - value.size(), '\0') + value;
}

std::string SignatureRecord(const std::string& digest, const Signing& s) {
  std::string block(128, '\x5A');
  // The leading zero byte keeps the block below the modulus, as raw RSA requires.
  block[0] = '\0';
  PutBE(&block, 86, static_cast<uint64_t>(s.time), 8);
  block[94] = static_cast<char>(s.block_algorithm);
  block[95] = static_cast<char>(s.block_marker);
  // The digest must be 32 bytes, filling 96 to 127; another length would change the block's size
  // and the signing would fail.
  block.replace(96, 32, digest);

  const std::string key = ReadBytes(kDevKeyRecord);
  std::string record(34, '\0');
  PutBE(&record, 0, 80, 2);
  PutBE(&record, 4, 1024, 4);
  record.replace(8, 16, key.substr(8, 16));  // valid_from and key_id of the key
  // The time stands both here and in the signed block, from the same field, whereas algorithm and
  // marker have separate fields so that a test can make the two places disagree.
  PutBE(&record, 24, static_cast<uint64_t>(s.time), 8);
  record[32] = static_cast<char>(s.record_algorithm);
  record[33] = static_cast<char>(s.record_marker);
  return record + RawSign(block);
}

std::string BundleOf(const std::string& payload, const std::string& signature) {
  std::string header(512, '\0');
  PutBE(&header, 0, 0xDEAF0FAD, 4);
  PutBE(&header, 16, payload.size(), 8);
  PutBE(&header, 24, signature.size(), 8);
  return header + payload + signature;
}

CapturedLog::CapturedLog(const std::string& path) : path_(path) {
  g_options.Reset();
  g_log.console_echo = false;
  g_log.line_start = true;
  g_log.stream = std::fopen(path.c_str(), "w+");
  EXPECT_NE(g_log.stream, nullptr);
}

// Reopening with w+ empties the file. The options stay as they are, so a verbosity set by a test
// outlasts this call.
void CapturedLog::Clear() {
  std::fflush(g_log.stream);
  g_log.stream = std::freopen(path_.c_str(), "w+", g_log.stream);
  g_log.line_start = true;
}
}  // namespace tvxtest

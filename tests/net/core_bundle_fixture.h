// Fixtures for the core bundle tests: bundles laid out and signed here with
// OpenSSL alone (digests, raw RSA with the development private key), so the
// client's reading of the format is checked against an independent writer;
// and the client log captured into a file of the test's own directory.
#ifndef TVX_TESTS_NET_CORE_BUNDLE_FIXTURE_H
#define TVX_TESTS_NET_CORE_BUNDLE_FIXTURE_H

#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"

namespace tvxtest {

inline constexpr char kDevKeyPem[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pem";
inline constexpr char kDevKeyRecord[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pub";

void PutBE(std::string* out, size_t at, uint64_t value, size_t width);

uint64_t GetBE(const std::string& in, size_t at, size_t width);

// Bytes that look like a program: runs of repeated structure mixed with
// noise, so that they compress about as well as an executable does.
std::string ProgramBytes(size_t length, uint32_t seed);

std::string Bzip2(const std::string& data);

// MD5 of the data, then the first 16 bytes of its SHA-1.
std::string DualDigest(const std::string& data);

// What goes into the signature record and the signed block.
struct Signing {
  int64_t time = 900000000;  // 2028-07-09, inside the development key's window
  uint8_t record_algorithm = 5;
  uint8_t record_marker = 0xCC;
  uint8_t block_algorithm = 5;
  uint8_t block_marker = 0xCC;
};

// s = block^d mod n with the development private key and no padding.
std::string RawSign(const std::string& block);

// A 162-byte signature record over `digest` for the development key: a
// 128-byte block of a zero byte, non-zero padding, then time, algorithm,
// marker and digest.
std::string SignatureRecord(const std::string& digest, const Signing& s);

std::string BundleOf(const std::string& payload, const std::string& signature);

// A bundle of the given payload with a signature over its digest.
inline std::string SignedBundle(const std::string& payload, const Signing& s = Signing{}) {
  return BundleOf(payload, SignatureRecord(DualDigest(payload), s));
}

// The client log goes to a file of the test's directory while this lives;
// Text() is everything logged so far with the time stamps masked.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& path);
  ~CapturedLog() {
    if (g_log.stream != nullptr) std::fclose(g_log.stream);
    g_log.stream = nullptr;
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const {
    std::fflush(g_log.stream);
    return WithoutStamps(ReadBytes(path_));
  }
  // Starts afresh, for tests that run many cases in one directory.
  void Clear();

 private:
  std::string path_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_NET_CORE_BUNDLE_FIXTURE_H

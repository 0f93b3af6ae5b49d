// The operator's side of core signing, on OpenSSL: making an RSA key pair
// (private half as PEM, public half as our key record), laying out a signed
// block and signing it with the raw RSA private operation, and writing the
// signature record. Used by tvx-keygen, tvx-bundle and the reference server.
//
// Every routine returns true on success; on failure it returns false and
// puts a one-line reason into *error.
#ifndef TVX_TOOLS_SIGNING_H
#define TVX_TOOLS_SIGNING_H

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/hash.h"

namespace tvxtools {

using Bytes = std::vector<uint8_t>;

// Seconds since 2000-01-01 00:00:00 UTC, the unit of every stored time.
int64_t SecondsSince2000Now();
// Parses "YYYY-MM-DD" (midnight) or "YYYY-MM-DDTHH:MM:SS", both UTC.
bool ParseUtcDate(const std::string& text, int64_t* seconds, std::string* error);
// The same moment as "YYYY-MM-DDTHH:MM:SS" (UTC), the form ParseUtcDate reads.
std::string FormatUtcDate(int64_t seconds);

struct KeyPairRequest {
  uint32_t bits = 1024;      // at least 512, a multiple of 16
  int64_t valid_from = 0;    // seconds since 2000, first moment of validity
  int64_t valid_until = 0;   // last moment of validity
  uint64_t key_id = 0;       // 0: derived from the modulus (see KeyIdForModulus)
  std::string name;          // at most 15 characters
};

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM, not encrypted: keep the file private
  Bytes key_record;         // 48 + bits/8 bytes
};

// Generates a key with public exponent 65537.
bool MakeKeyPair(const KeyPairRequest& request, KeyPair* pair, std::string* error);

// The first eight bytes of the dual digest of the big-endian modulus.
uint64_t KeyIdForModulus(const Bytes& modulus);

// The fields of a key record that a signature record repeats, and the
// modulus; read with the client's own record loader.
struct KeyIdentity {
  uint32_t bits = 0;
  int64_t valid_from = 0;
  uint64_t key_id = 0;
  int64_t valid_until = 0;
  Bytes modulus;  // bits/8 bytes, big-endian
};
bool ReadKeyRecord(const Bytes& key_record, KeyIdentity* identity, std::string* error);

struct SignedBlockFields {
  int64_t signing_time = 0;
  uint8_t algorithm = 5;
  uint8_t marker = 0xCC;
  v3Digest digest{};
};

// The bits/8-byte block to sign: a zero byte (so the value stays below
// 2^(bits-8)), 0xFF padding, then time, algorithm, marker and digest.
Bytes BuildSignedBlock(uint32_t bits, const SignedBlockFields& fields);

// s = block^d mod n with no padding scheme; the block must be exactly as
// long as the modulus and below it. Refuses a key whose public half is not
// the one in `identity`, so a bundle is never signed with the wrong key.
bool SignBlockRaw(const std::string& private_pem, const KeyIdentity& identity, const Bytes& block,
                  Bytes* value, std::string* error);

// Serialises a signature record (type 80) for the key in `identity`.
Bytes SignatureRecord(const KeyIdentity& identity, int64_t signing_time, uint8_t algorithm,
                      uint8_t marker, const Bytes& value);

}  // namespace tvxtools

#endif  // TVX_TOOLS_SIGNING_H

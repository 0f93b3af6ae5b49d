// Key generation and raw RSA signing on OpenSSL, and the records around
// them. OpenSSL objects are held by owners that free them on every path.
#include "tools/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/signature.h"

namespace tvxtools {

namespace {

// 2000-01-01 00:00:00 UTC in seconds since 1970.
constexpr int64_t kEpoch2000 = 946684800;

// Makes RSA key pairs, reads key records back, and builds and signs the blocks that signature
// records carry. For signing, ReadKeyRecord supplies the KeyIdentity that SignBlockRaw checks the
// private key against and SignatureRecord copies into its head; BuildSignedBlock prepares the
// input in between. Failures in the fallible routines go through Fail, which also empties
// OpenSSL's error queue, except in ParseUtcDate, which sets its own message. Times are seconds
// since 2000, and moduli are handled as big-endian byte strings of bits/8 bytes.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Always returns false, so callers can write "return Fail(...)". The oldest entry in OpenSSL's
// error queue is added in parentheses when there is one.
bool Fail(std::string* error, const std::string& what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char detail[256];
    ERR_error_string_n(code, detail, sizeof detail);
    text += " (";
    text += detail;
    text += ")";
  }
  // Drops the remaining entries, which would otherwise be attached to the next, unrelated failure.
  ERR_clear_error();
  if (error != nullptr) *error = text;
  return false;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before. For 2000-01-01 this gives year 1999, era 4, year_of_era
  // 399, day_of_year 306 and day_of_era 146037, and the result is 10957 days, which times 86400 is
  // kEpoch2000.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // The unsigned sum wraps back into range, giving March 0 and February 11; (153 * m + 2) / 5 is
  // then the number of days before month m.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// The civil date of a day counted from 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  *day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

Bytes BigNumBytes(const BIGNUM* n, size_t length) {
  Bytes out(length);
  // BN_bn2binpad pads with leading zeros and fails if the number needs more than length bytes; the
  // result is then empty.
  if (BN_bn2binpad(n, out.data(), static_cast<int>(length)) < 0) out.clear();
  return out;
}

bool PublicNumbers(const EVP_PKEY* pkey, Bn* n, Bn* e, std::string* error) {
  BIGNUM* raw_n = nullptr;
  BIGNUM* raw_e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &raw_n) == 1 &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &raw_e) == 1;
  // Both pointers are taken over before ok is looked at, so n is freed even when reading e failed.
  // OpenSSL allocates each number because the pointers start as null.
  n->reset(raw_n);
  e->reset(raw_e);
  return ok ? true : Fail(error, "cannot read the RSA key's public numbers");
}

Pkey ReadPrivateKey(const std::string& pem, std::string* error) {
  // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged until
  // the parse is done.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    Fail(error, "out of memory");
    return nullptr;
  }
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) {
    Fail(error, "cannot read the private key PEM");
    return nullptr;
  }
  if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1) {
    Fail(error, "the private key is not an RSA key");
    return nullptr;
  }
  return pkey;
}

}  // namespace

int64_t SecondsSince2000Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() - kEpoch2000;
}

bool ParseUtcDate(const std::string& text, int64_t* seconds, std::string* error) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The trailing %c detects what follows the day: a bare date converts 3 fields, a date with a
  // time converts 4 and leaves 'T' in tail. The length tests refuse short forms such as
  // "2024-1-5".
  const int date_fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail);
  bool ok = false;
  if (date_fields == 3 && text.size() == 10) {
    ok = true;
  } else if (date_fields == 4 && tail == 'T' && text.size() == 19) {
    char end = 0;
    // Offset 11 skips the ten date characters and the 'T'. Exactly 3 conversions mean that nothing
    // follows the seconds.
    ok = std::sscanf(text.c_str() + 11, "%2d:%2d:%2d%c", &hour, &minute, &second, &end) == 3;
  }
  static constexpr unsigned kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The order of the tests matters: month must be known to be 1 to 12 before it indexes the table.
  // 2024-02-29 passes, 2023-02-29 does not, and a leap second of 60 is refused.
  ok = ok && year >= 1000 && month >= 1 && month <= 12 && day >= 1 &&
       static_cast<unsigned>(day) <=
           kDaysInMonth[month - 1] + (month == 2 && IsLeap(year) ? 1u : 0u) &&
       hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (!ok) {
    if (error != nullptr) *error = "not a date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS): " + text;
    return false;
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second - kEpoch2000;
  return true;
}

std::string FormatUtcDate(int64_t seconds) {
  // Far beyond any key's window the arithmetic below would overflow; such
  // a moment is shown as the raw count.
  constexpr int64_t kLimit = int64_t{1} << 50;
  if (seconds > kLimit || seconds < -kLimit) {
    return std::to_string(seconds) + " s after 2000-01-01";
  }
  const int64_t unix_seconds = seconds + kEpoch2000;
  const int64_t days = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 86399) / 86400;
  const int64_t in_day = unix_seconds - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<long long>(year), month, day, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  return text;
}

uint64_t KeyIdForModulus(const Bytes& modulus) {
  // The id depends on the modulus bytes alone, so the same key gets the same id each time. Leading
  // zeros would change the digest, so pass exactly bits/8 bytes.
  const v3Digest digest = [&] {
    v3Digest d{};
    v3Hash hash{};
    v3HashBegin(&hash, v3DualBegin, v3DualUpdate, v3DualEnd);
    v3HashUpdate(&hash, modulus.data(), modulus.size());
    v3HashEnd(&d, &hash);
    return d;
  }();
  uint64_t id = 0;
  v3LoadBE64(&id, digest.bytes);
  return id;
}

bool MakeKeyPair(const KeyPairRequest& request, KeyPair* pair, std::string* error) {
  // The checks come before the costly key generation. They also make bits/8 a whole number and
  // keep the later cast to int in range.
  if (request.bits < kV3MinKeyBits || request.bits % 16 != 0 || request.bits > 16384) {
    return Fail(error, "the key length must be a multiple of 16 from 512 to 16384 bits");
  }
  if (request.name.size() > 15) return Fail(error, "the key name may have at most 15 characters");
  if (request.valid_until < request.valid_from) {
    return Fail(error, "the validity window ends before it starts");
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), kV3PublicExponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(request.bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return Fail(error, "cannot set up RSA key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return Fail(error, "RSA key generation failed");
  // Takes ownership at once, so each return below frees the key.
  Pkey pkey(raw);

  Bn n;
  Bn e;
  if (!PublicNumbers(pkey.get(), &n, &e, error)) return false;
  // With the exact bit length confirmed, the modulus fills bits/8 bytes without padding, and its
  // top bit is set.
  if (static_cast<uint32_t>(BN_num_bits(n.get())) != request.bits) {
    return Fail(error, "the generated modulus has the wrong length");
  }
  const Bytes modulus = BigNumBytes(n.get(), request.bits / 8);

  Bio mem(BIO_new(BIO_s_mem()));
  // The null cipher means that the PEM is written without encryption.
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return Fail(error, "cannot write the private key PEM");
  }
  char* text = nullptr;
  // text points into the BIO's own buffer, so it has to be copied while mem is alive.
  const long length = BIO_get_mem_data(mem.get(), &text);
  pair->private_pem.assign(text, static_cast<size_t>(length));

  KeyRecordHead head{};
  head.type = kV3KeyPublic;
  head.bits = request.bits;
  head.valid_from = request.valid_from;
  head.key_id = request.key_id != 0 ? request.key_id : KeyIdForModulus(modulus);
  head.valid_until = request.valid_until;
  // No terminator is copied; the zeros from head{} supply the rest of the field. The 15-character
  // check above bounds the copy.
  std::memcpy(head.name, request.name.data(), request.name.size());
  pair->key_record.assign(kKeyRecordHeadSize, 0);
  StoreKeyRecordHead(head, pair->key_record.data());
  // The modulus follows the head directly: a 1024-bit key gives 48 + 128 = 176 bytes.
  pair->key_record.insert(pair->key_record.end(), modulus.begin(), modulus.end());
  return true;
}

bool ReadKeyRecord(const Bytes& key_record, KeyIdentity* identity, std::string* error) {
  v3KeyOwner owner;
  v3Key& key = owner.record;
  uint64_t consumed = 0;
  if (v3KeyLoad(&key, &consumed, key_record.data(), key_record.size()) != kV3SignatureOk) {
    return Fail(error, "not a public key record");
  }
  // The loader reports how much it used; a valid record followed by extra bytes is refused, so the
  // input must be one record and nothing else.
  if (consumed != key_record.size()) return Fail(error, "the key record has bytes after its end");
  identity->bits = key.bits;
  identity->valid_from = key.valid_from;
  identity->key_id = key.key_id;
  identity->valid_until = key.valid_until;
  identity->modulus.assign(key.bits / 8, 0);
  // The other fields are already filled in by now, so identity must not be used when this returns
  // false.
  const int rc = v3BigNumToBytes(identity->modulus.data(), &key.modulus, key.bits, key.bits);
  return rc == kV3BigNumOk ? true : Fail(error, "cannot convert the key's modulus");
}

Bytes BuildSignedBlock(uint32_t bits, const SignedBlockFields& fields) {
  const size_t length = bits / 8;
  // For 1024 bits the block is 128 bytes: one zero, then 0xFF up to the tail, which ends at the
  // last byte. bits/8 must exceed kSignedBlockTailSize, or the tail would overwrite the zero byte
  // or start before the block.
  Bytes block(length, 0xFF);
  block[0] = 0x00;
  SignedBlockTail tail{};
  tail.signing_time = fields.signing_time;
  tail.algorithm = fields.algorithm;
  tail.marker = fields.marker;
  std::memcpy(tail.digest, fields.digest.bytes, sizeof tail.digest);
  StoreSignedBlockTail(tail, block.data() + length - kSignedBlockTailSize);
  return block;
}

bool SignBlockRaw(const std::string& private_pem, const KeyIdentity& identity, const Bytes& block,
                  Bytes* value, std::string* error) {
  Pkey pkey = ReadPrivateKey(private_pem, error);
  if (!pkey) return false;
  Bn n;
  Bn e;
  if (!PublicNumbers(pkey.get(), &n, &e, error)) return false;
  if (BN_is_word(e.get(), kV3PublicExponent) != 1) {
    return Fail(error, "the private key's public exponent is not 65537");
  }
  // The lengths are compared first, so the modulus is known to fit when it is converted for the
  // byte comparison.
  if (static_cast<uint32_t>(BN_num_bits(n.get())) != identity.bits ||
      BigNumBytes(n.get(), identity.bits / 8) != identity.modulus) {
    return Fail(error, "the private key does not belong to the key record");
  }
  if (block.size() != identity.bits / 8) return Fail(error, "the block is not as long as the key");

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t length = 0;
  // RSA_NO_PADDING hands the block to RSA as it is, hence the exact length check above. The block
  // must also be below the modulus, which its leading zero byte ensures when the modulus has its
  // top bit set. The call with a null output only asks for the buffer size.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, block.data(), block.size()) != 1) {
    return Fail(error, "cannot set up the RSA private operation");
  }
  Bytes out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) {
    return Fail(error, "the RSA private operation failed");
  }
  // The second call stores the number of bytes it really wrote in length.
  out.resize(length);
  // Left-pad to the modulus length; the record stores exactly bits/8 bytes.
  if (out.size() < block.size()) out.insert(out.begin(), block.size() - out.size(), 0);
  *value = std::move(out);
  return true;
}

Bytes SignatureRecord(const KeyIdentity& identity, int64_t signing_time, uint8_t algorithm,
                      uint8_t marker, const Bytes& value) {
  // The value is appended as given, without a length check; SignBlockRaw delivers the bits/8 bytes
  // that belong here. Time, algorithm and marker come from the caller and are not compared with
  // the signed block.
  SignatureRecordHead head{};
  head.type = kV3SignatureType;
  head.bits = identity.bits;
  head.valid_from = identity.valid_from;
  head.key_id = identity.key_id;
  head.signing_time = signing_time;
  head.algorithm = algorithm;
  head.marker = marker;
  Bytes record(kSignatureRecordHeadSize, 0);
  StoreSignatureRecordHead(head, record.data());
  record.insert(record.end(), value.begin(), value.end());
  return record;
}

}  // namespace tvxtools

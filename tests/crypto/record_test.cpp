// Loading key and signature records: the field checks with their result
// codes as tables, and damaged records (every truncation, random bit
// flips) that must be refused or loaded without reading past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds well-formed key and signature records byte by byte, changes them, and passes them to the
// loaders through wrappers that offer a chosen number of bytes. RunCases applies the tables: make,
// change, cut, load, check, free. The field tests read an intact record back, and the fuzz loop
// mixes flipped bits with cut lengths and opens each signature that still loads. Multi-byte fields
// are stored big-endian, and each record is a fixed head followed by bits / 8 bytes of number, so
// the head's bit count decides the length a loader expects.
void Put16(Bytes& b, size_t at, uint16_t v) { v3StoreBE16(b.data() + at, &v); }
void Put32(Bytes& b, size_t at, uint32_t v) { v3StoreBE32(b.data() + at, &v); }
void Put64(Bytes& b, size_t at, uint64_t v) { v3StoreBE64(b.data() + at, &v); }

Bytes Modulus(size_t length) {
  Bytes m(length);
  // The top bit is set in every byte, so the number has no leading zeros and fills its stated
  // length. The bytes start 0x80, 0xA5, 0xCA, and the variation would expose digits loaded in the
  // wrong order.
  for (size_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(0x80 | (i * 37));
  return m;
}

Bytes KeyRecord(uint32_t bits) {
  // The head is 48 bytes: type at 0, reserved at 2, bits at 4, valid_from at 8, key_id at 16,
  // valid_until at 24 and a 16-byte name at 32. The zero fill supplies the reserved field and the
  // name's terminator.
  Bytes r(48, 0);
  Put16(r, 0, kV3KeyPublic);
  Put32(r, 4, bits);
  Put64(r, 8, 631152000);
  Put64(r, 16, 0x0123456789ABCDEFull);
  Put64(r, 24, 3155759999);
  std::memcpy(r.data() + 32, "test key", 8);
  // 1024 bits add 128 bytes, for a record of 176.
  const Bytes m = Modulus(bits / 8);
  r.insert(r.end(), m.begin(), m.end());
  return r;
}

Bytes SignatureRecord(uint32_t bits) {
  // The same first fields as a key, but byte 24 holds the signing time and the head ends with one
  // byte each for algorithm and marker, so the number starts at 34 and a 1024-bit record has 162
  // bytes.
  Bytes r(34, 0);
  Put16(r, 0, kV3SignatureType);
  Put32(r, 4, bits);
  Put64(r, 8, 631152000);
  Put64(r, 16, 0x0123456789ABCDEFull);
  Put64(r, 24, 900000000);
  r[32] = 5;
  r[33] = kV3MarkerHigh;
  const Bytes value = Modulus(bits / 8);
  r.insert(r.end(), value.begin(), value.end());
  return r;
}

// Loads from a heap copy of exactly the offered bytes, so that a read past
// them is caught by the address sanitizer.
int LoadKey(const Bytes& record, size_t offered, v3Key* key, uint64_t* consumed) {
  // `offered` must not exceed the record's size, or this copy itself would read past the end.
  Bytes exact(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(offered));
  exact.shrink_to_fit();
  // An empty vector may have a null data pointer, which the loader would answer as a missing
  // argument. Passing the record's own address with length 0 tests the length check instead.
  return v3KeyLoad(key, consumed, exact.empty() ? record.data() : exact.data(), offered);
}

int LoadSignature(const Bytes& record, size_t offered, v3Signature* sig, uint64_t* consumed) {
  Bytes exact(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(offered));
  exact.shrink_to_fit();
  return v3SignatureLoad(sig, consumed, exact.empty() ? record.data() : exact.data(), offered);
}

// `bits` sets the size of the record that is built; `change` may then store another bit count in
// the head, which is how the stated and real lengths are made to disagree.
struct RecordCase {
  const char* name;
  uint32_t bits;
  std::function<void(Bytes&)> change;
  long offered_delta;  // bytes offered relative to the record's length
  int expected;
  uint64_t consumed;
};

// Walks a table: builds the record, changes it, offers it and checks the
// result, the consumed length, and that a refused load keeps no digits.
template <typename Record, size_t N, typename Make, typename Load, typename Free, typename Digits>
void RunCases(const RecordCase (&cases)[N], Make make, Load load, Free free, Digits digits) {
  for (const RecordCase& c : cases) {
    Bytes bytes = make(c.bits);
    c.change(bytes);
    Record record{};
    uint64_t consumed = 0;
    // The sum is done in signed arithmetic so that a negative delta works: 176 bytes with -1
    // offers 175. It uses the size after the change, so rows that grow or shrink the record offer
    // all of it with delta 0.
    const size_t offered = static_cast<size_t>(static_cast<long>(bytes.size()) + c.offered_delta);
    EXPECT_EQ(load(bytes, offered, &record, &consumed), c.expected) << c.name;
    // Refused rows expect 0, the value set above, so a loader that reports progress and then fails
    // is caught.
    EXPECT_EQ(consumed, c.consumed) << c.name;
    if (c.expected != kV3SignatureOk) {
      EXPECT_EQ(digits(record), nullptr) << c.name << ": nothing left allocated";
    }
    // Freed after refused loads too, so each row also checks that freeing a record that holds no
    // digits is harmless.
    free(&record);
  }
}

TEST(KeyLoad, FieldChecks) {
  // A good record consumes 48 + bits / 8 bytes: 176 for 1024 bits, 112 for 512. A trailing byte is
  // left unconsumed, so 177 offered bytes still give 176. The huge count 0xFFFFFFF0 is a multiple
  // of 16, so that rule does not reject it and the row tests the length comparison.
  const RecordCase cases[] = {
      {"1024-bit public key", 1024, [](Bytes&) {}, 0, kV3SignatureOk, 176},
      {"bits 512", 512, [](Bytes&) {}, 0, kV3SignatureOk, 112},
      {"bits 511", 1024, [](Bytes& r) { Put32(r, 4, 511); }, 0, kV3SignatureInvalid, 0},
      {"private key type", 1024, [](Bytes& r) { Put16(r, 0, 10); }, 0, kV3SignatureRefused, 0},
      {"type 7", 1024, [](Bytes& r) { Put16(r, 0, 7); }, 0, kV3SignatureInvalid, 0},
      {"reserved 1", 1024, [](Bytes& r) { Put16(r, 2, 1); }, 0, kV3SignatureInvalid, 0},
      {"one byte short", 1024, [](Bytes&) {}, -1, kV3SignatureInvalid, 0},
      {"longer than the record", 1024, [](Bytes& r) { r.push_back(0x5A); }, 0, kV3SignatureOk, 176},
      // A modulus of 1032 bits would be read one byte past a record of
      // 48 + 2 * (1032 / 16) bytes: such lengths are refused.
      {"bits not a multiple of 16", 1024, [](Bytes& r) { Put32(r, 4, 1032); r.push_back(0); }, 0,
       kV3SignatureInvalid, 0},
      {"bits far beyond the bytes", 1024, [](Bytes& r) { Put32(r, 4, 0xFFFFFFF0u); }, 0,
       kV3SignatureInvalid, 0},
      {"head only", 1024, [](Bytes& r) { r.resize(48); }, 0, kV3SignatureInvalid, 0},
      {"shorter than the head", 1024, [](Bytes& r) { r.resize(47); }, 0, kV3SignatureInvalid, 0},
  };
  // The record type must be named because no argument reveals it; the lambda tells RunCases where
  // this type keeps its digits.
  RunCases<v3Key>(cases, KeyRecord, LoadKey, v3KeyFree, [](const v3Key& k) { return k.modulus.digits; });
}

TEST(KeyLoad, LoadsEveryField) {
  const Bytes record = KeyRecord(1024);
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(LoadKey(record, record.size(), &key, &consumed), kV3SignatureOk);
  EXPECT_EQ(key.type, kV3KeyPublic);
  EXPECT_EQ(key.reserved, 0);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_EQ(key.valid_from, 631152000);
  EXPECT_EQ(key.key_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(key.valid_until, 3155759999);
  // The length is bounded by the field, so a name without a terminator cannot lead the read into
  // the next field.
  EXPECT_EQ(std::string(key.name, strnlen(key.name, sizeof key.name)), "test key");
  Bytes modulus(128);
  // Converting back to bytes keeps the check independent of how the digits are laid out in memory.
  ASSERT_EQ(v3BigNumToBytes(modulus.data(), &key.modulus, 1024, 1024), kV3BigNumOk);
  EXPECT_EQ(modulus, Modulus(128));
  v3KeyFree(&key);
  const v3Key zero{};
  EXPECT_EQ(std::memcmp(&key, &zero, sizeof key), 0) << "free zeroes the record";
}

TEST(KeyLoad, NameWithoutTerminatorLoadsEmpty) {
  Bytes record = KeyRecord(1024);
  // Sixteen letters fill the whole field and overwrite the zeros that ended the name. The load
  // still succeeds, but the name must come out as all zeros, not cut short.
  std::memcpy(record.data() + 32, "ABCDEFGHIJKLMNOP", 16);
  v3Key key{};
  uint64_t consumed = 0;
  ASSERT_EQ(LoadKey(record, record.size(), &key, &consumed), kV3SignatureOk);
  EXPECT_EQ(std::string(key.name, sizeof key.name), std::string(16, '\0'));
  v3KeyFree(&key);
}

TEST(SignatureLoad, FieldChecks) {
  // Result codes differ from the key table: a short record is kV3SignatureRefused here but
  // kV3SignatureInvalid for a key, and a bit count that is not whole bytes, such as 1028, gives
  // kV3SignatureArithmetic. Of the algorithm values tried, only 7 is turned down; 0 and 255 load.
  const RecordCase cases[] = {
      {"1024-bit signature", 1024, [](Bytes&) {}, 0, kV3SignatureOk, 162},
      {"one byte short", 1024, [](Bytes&) {}, -1, kV3SignatureRefused, 0},
      {"type 81", 1024, [](Bytes& r) { Put16(r, 0, 81); }, 0, kV3SignatureInvalid, 0},
      {"reserved 1", 1024, [](Bytes& r) { Put16(r, 2, 1); }, 0, kV3SignatureInvalid, 0},
      {"bits 511", 1024, [](Bytes& r) { Put32(r, 4, 511); }, 0, kV3SignatureInvalid, 0},
      {"marker 0x34", 1024, [](Bytes& r) { r[33] = 0x34; }, 0, kV3SignatureInvalid, 0},
      {"marker 0x33", 1024, [](Bytes& r) { r[33] = 0x33; }, 0, kV3SignatureOk, 162},
      {"algorithm 7", 1024, [](Bytes& r) { r[32] = 7; }, 0, kV3SignatureInvalid, 0},
      {"algorithm 0", 1024, [](Bytes& r) { r[32] = 0; }, 0, kV3SignatureOk, 162},
      {"algorithm 255", 1024, [](Bytes& r) { r[32] = 255; }, 0, kV3SignatureOk, 162},
      {"bits not whole bytes", 1024, [](Bytes& r) { Put32(r, 4, 1028); }, 0,
       kV3SignatureArithmetic, 0},
      {"bits far beyond the bytes", 1024, [](Bytes& r) { Put32(r, 4, 0xFFFFFFF8u); }, 0,
       kV3SignatureRefused, 0},
      {"shorter than the head", 1024, [](Bytes& r) { r.resize(33); }, 0, kV3SignatureRefused, 0},
  };
  RunCases<v3Signature>(cases, SignatureRecord, LoadSignature, v3SignatureFree,
           [](const v3Signature& s) { return s.value.digits; });
}

TEST(SignatureLoad, LoadsEveryField) {
  const Bytes record = SignatureRecord(1024);
  v3Signature sig{};
  uint64_t consumed = 0;
  ASSERT_EQ(LoadSignature(record, record.size(), &sig, &consumed), kV3SignatureOk);
  EXPECT_EQ(sig.type, kV3SignatureType);
  EXPECT_EQ(sig.bits, 1024u);
  EXPECT_EQ(sig.valid_from, 631152000);
  EXPECT_EQ(sig.key_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(sig.signing_time, 900000000);
  EXPECT_EQ(sig.algorithm, 5);
  EXPECT_EQ(sig.marker, kV3MarkerHigh);
  Bytes value(128);
  // Checks the number that follows the 34-byte head; a start that is off by one would shift every
  // byte.
  ASSERT_EQ(v3BigNumToBytes(value.data(), &sig.value, 1024, 1024), kV3BigNumOk);
  EXPECT_EQ(value, Modulus(128));
  v3SignatureFree(&sig);
}

// Damaged records: each is either refused or loaded with a consumed length
// inside the offered bytes, and opening whatever loaded must not crash.
TEST(RecordFuzz, TruncatedAndBitFlippedRecordsAreHandledSafely) {
  std::mt19937_64 random(99);
  const Bytes key_record = KeyRecord(1024);
  const Bytes sig_record = SignatureRecord(1024);
  // Stands in whenever a round's damaged key is refused, so that a signature that loaded is opened
  // in every case. It must stay loaded until the rounds are over.
  v3Key good_key{};
  uint64_t consumed = 0;
  ASSERT_EQ(LoadKey(key_record, key_record.size(), &good_key, &consumed), kV3SignatureOk);

  for (int round = 0; round < 600; ++round) {
    Bytes key = key_record;
    Bytes sig = sig_record;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // Bias the flips towards the heads, where the lengths and checks are.
      const size_t kpos = random() % 2 ? random() % 48 : random() % key.size();
      const size_t spos = random() % 2 ? random() % 34 : random() % sig.size();
      // Two flips can hit the same bit and cancel out, so a round may leave a record intact; the
      // checks below therefore do not demand a refusal.
      key[kpos] ^= static_cast<uint8_t>(1u << (random() % 8));
      sig[spos] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    // Rounds take turns: remainder 0 cuts the key, 1 cuts the signature, 2 offers both whole. The
    // + 1 lets the cut length range from nothing to the full record.
    const size_t key_offered = round % 3 == 0 ? random() % (key.size() + 1) : key.size();
    const size_t sig_offered = round % 3 == 1 ? random() % (sig.size() + 1) : sig.size();
    v3Key k{};
    v3Signature s{};
    uint64_t key_used = 0;
    uint64_t sig_used = 0;
    const int key_rc = LoadKey(key, key_offered, &k, &key_used);
    const int sig_rc = LoadSignature(sig, sig_offered, &s, &sig_used);
    if (key_rc == kV3SignatureOk) {
      EXPECT_LE(key_used, key_offered);
    }
    if (sig_rc == kV3SignatureOk) {
      EXPECT_LE(sig_used, sig_offered);
      v3Digest digest{};
      v3Time time{};
      uint8_t algorithm = 0;
      uint8_t marker = 0;
      const int rc = v3SignatureOpen(&digest, &time, &algorithm, &marker, &s,
                                     key_rc == kV3SignatureOk ? &k : &good_key);
      // Opening may fail in many ways, so only the range of the result is fixed: zero or negative,
      // and not below kV3SignatureInvalid.
      EXPECT_LE(rc, 0);
      EXPECT_GE(rc, kV3SignatureInvalid);
    }
    // Both are freed whatever the loads returned, which keeps 600 rounds free of leaks under a
    // leak checker.
    v3KeyFree(&k);
    v3SignatureFree(&s);
  }
  // Every truncation of the intact records.
  for (size_t n = 0; n < key_record.size(); ++n) {
    v3Key k{};
    // The loop stops before the full length, so every n tried is too short. Either refusal code
    // will do here; the tables pin the exact ones.
    EXPECT_NE(LoadKey(key_record, n, &k, &consumed), kV3SignatureOk) << n << " key bytes";
    v3KeyFree(&k);
  }
  for (size_t n = 0; n < sig_record.size(); ++n) {
    v3Signature s{};
    EXPECT_NE(LoadSignature(sig_record, n, &s, &consumed), kV3SignatureOk) << n << " bytes";
    v3SignatureFree(&s);
  }
  v3KeyFree(&good_key);
}

TEST(RecordLoad, MissingArgumentsAreRefused) {
  const Bytes key_record = KeyRecord(1024);
  const Bytes sig_record = SignatureRecord(1024);
  v3Key key{};
  v3Signature sig{};
  uint64_t consumed = 0;
  // The loaders are called directly because LoadKey and LoadSignature put a valid pointer in place
  // of an empty one. A missing argument gives kV3SignatureRefused for keys as well, unlike a key
  // that is too short.
  EXPECT_EQ(v3KeyLoad(nullptr, &consumed, key_record.data(), key_record.size()), kV3SignatureRefused);
  EXPECT_EQ(v3KeyLoad(&key, nullptr, key_record.data(), key_record.size()), kV3SignatureRefused);
  EXPECT_EQ(v3KeyLoad(&key, &consumed, nullptr, key_record.size()), kV3SignatureRefused);
  EXPECT_EQ(v3SignatureLoad(nullptr, &consumed, sig_record.data(), sig_record.size()),
            kV3SignatureRefused);
  EXPECT_EQ(v3SignatureLoad(&sig, nullptr, sig_record.data(), sig_record.size()),
            kV3SignatureRefused);
  EXPECT_EQ(v3SignatureLoad(&sig, &consumed, nullptr, sig_record.size()), kV3SignatureRefused);
}

}  // namespace

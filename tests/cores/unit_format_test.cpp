// The unit and result records shared with the server, and tvx-mkunit.
#include <openssl/hmac.h>

#include <cinttypes>
#include <cmath>

#include "core_harness.h"

namespace {

using tvxtest::Bytes;
using tvxtest::ReadBytes;
using tvxtest::ReadText;

// HMAC-SHA-1 by OpenSSL: the independent oracle for the result's MAC.
Bytes OpensslHmacSha1(const unsigned char* key, size_t key_size, const unsigned char* data, size_t size) {
  // The buffer has room for the longest digest OpenSSL supports. HMAC reports how many bytes it
  // wrote, 20 for SHA-1, and only those are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key, static_cast<int>(key_size), data, size, out, &length);
  return Bytes(out, out + length);
}

// Fills the secret with consecutive values, so a start of 0x40 gives 0x40, 0x41 and so on.
// Neighbouring bytes differ, which makes a shifted or reordered secret show up in a comparison.
void FillSecret(tvxcore::UnitRecord* u, unsigned char first) {
  for (size_t i = 0; i < tvxcore::kUnitSecretSize; ++i) u->secret[i] = static_cast<unsigned char>(first + i);
}

// Published FNV-1a 64 test vectors.
TEST(UnitFormat, DigestIsFnv1a64) {
  struct Row {
    const char* text;
    uint64_t hash;
  };
  const Row rows[] = {{"", 0xcbf29ce484222325ull},
                      {"a", 0xaf63dc4c8601ec8cull},
                      {"foobar", 0x85944171f73967e8ull}};
  for (const Row& row : rows) {
    // The length comes from strlen, so the terminating NUL is not part of the hashed bytes.
    EXPECT_EQ(tvxcore::Fnv1a64(row.text, std::strlen(row.text)), row.hash) << row.text;
  }
}

// Both versions: the shared fields little-endian at the same offsets, the
// secret (version 2 only) before the checksum, the checksum over all bytes
// before it.
TEST(UnitFormat, UnitBytesAreLittleEndianAndDecodeBack) {
  struct Row {
    uint32_t version;
    size_t size;
    // The checksum takes the last eight bytes of either layout: 152 - 8 = 144 and 184 - 8 = 176.
    // The 32 bytes between those two offsets are the version 2 secret.
    size_t checksum_at;
  };
  const Row rows[] = {{1, 152, 144}, {2, 184, 176}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    tvxcore::UnitRecord u = tvxcore::DefaultUnit();
    u.version = row.version;
    u.particles = 0x01020304;  // out of range, still encodable
    // 500 is 0x01f4, so it is stored as f4 01 00 00 in the expected head below.
    u.steps = 500;
    u.seed = 0x1122334455667788ull;
    u.box = 6.0;  // 0x4018000000000000
    u.exit_step = 7;
    u.exit_code = 99;
    std::strcpy(u.name, "name");
    FillSecret(&u, 0x40);
    const tvxcore::UnitBytes b = tvxcore::EncodeUnit(u);
    ASSERT_EQ(b.size(), row.size);

    // The first 24 bytes are the magic, version, particles and steps at four bytes each, then the
    // box as an eight-byte double.
    const Bytes head(b.begin(), b.begin() + 24);
    const Bytes expected_head = {'T', 'V', 'X', 'U', static_cast<unsigned char>(row.version), 0, 0, 0,
                                 4, 3, 2, 1, 0xf4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x40};
    EXPECT_EQ(head, expected_head);
    // The seed starts at 48, the exit step at 56 and the exit code at 60. Bytes 24 to 47 are not
    // spelled out here; the re-encoding further down covers them.
    EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 64),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0, 99, 0, 0, 0}));
    // Comparing five bytes includes the NUL that ends the name.
    EXPECT_EQ(std::memcmp(b.data() + 64, "name\0", 5), 0);
    if (row.version == 2) {
      for (size_t i = 0; i < 32; ++i) EXPECT_EQ(b[144 + i], 0x40 + i) << i;
    }
    uint64_t sum = 0;
    // Starts at the highest byte and shifts downwards, which rebuilds the little-endian value
    // whatever the byte order of the host.
    for (int i = 7; i >= 0; --i) sum = (sum << 8) | b[row.checksum_at + i];
    EXPECT_EQ(sum, tvxcore::Fnv1a64(b.data(), row.checksum_at));

    tvxcore::UnitRecord back{};
    // EncodeUnit does not check ranges and seals the record with a matching checksum, so the
    // decoder has only the particle count to object to and must answer kRange.
    EXPECT_EQ(tvxcore::DecodeUnit(b.data(), b.size(), &back), tvxcore::UnitProblem::kRange);
    u.particles = 108;
    const tvxcore::UnitBytes good = tvxcore::EncodeUnit(u);
    ASSERT_EQ(tvxcore::DecodeUnit(good.data(), good.size(), &back), tvxcore::UnitProblem::kNone);
    if (row.version == 1) FillSecret(&back, 0x40);  // version 1 carries none; the rest must match
    // Encoding the decoded record again compares the stored fields at once, including those that
    // have no expectation of their own.
    EXPECT_EQ(tvxcore::EncodeUnit(back), good);
    EXPECT_EQ(back.seed, u.seed);
    EXPECT_EQ(back.box, 6.0);
    EXPECT_STREQ(back.name, "name");
  }
}

// A file is read in the layout its version names, and no other.
TEST(UnitFormat, UnitOfOneVersionInTheOtherSizeIsRefused) {
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  tvxcore::UnitRecord back{};
  const tvxcore::UnitBytes v2 = tvxcore::EncodeUnit(u);
  // The bytes still name version 2 but the length given is that of version 1, so the size is
  // judged against the version in the file.
  EXPECT_EQ(tvxcore::DecodeUnit(v2.data(), tvxcore::kUnitSizeV1, &back), tvxcore::UnitProblem::kSize);
  u.version = 1;
  tvxcore::UnitBytes v1 = tvxcore::EncodeUnit(u);
  // The opposite case: resize appends zero bytes until a version 1 unit has the full version 2
  // length.
  v1.resize(tvxcore::kUnitSize);
  EXPECT_EQ(tvxcore::DecodeUnit(v1.data(), v1.size(), &back), tvxcore::UnitProblem::kSize);
  u.version = 3;
  const tvxcore::UnitBytes v3 = tvxcore::EncodeUnit(u);
  // A version above the known ones gets its own answer, kNewer, rather than being reported as a
  // wrong size.
  EXPECT_EQ(tvxcore::DecodeUnit(v3.data(), v3.size(), &back), tvxcore::UnitProblem::kNewer);
}

// Builds a finished result whose energies add up: 1.25 - 3.5 = -2.25. The fractions are exact in
// binary, so tests can compare them with plain equality. Value-initialising the record first
// zeroes the tail of the name and keeps the encoding repeatable.
tvxcore::ResultRecord SampleResult(uint32_t version) {
  tvxcore::ResultRecord r{};
  std::memcpy(r.magic, tvxcore::kResultMagic, 4);
  r.version = version;
  r.unit_digest = 0x0102030405060708ull;
  r.particles = 108;
  r.steps_total = 10;
  r.steps_done = 10;
  r.kinetic = 1.25;
  r.potential = -3.5;
  r.total = -2.25;
  r.msd = 0.125;
  std::strcpy(r.name, "result");
  return r;
}

TEST(UnitFormat, ResultRoundTripsAndRefusesDamage) {
  struct Row {
    uint32_t version;
    size_t size;
  };
  // Version 2 adds 24 bytes to the 192 of version 1: a 20-byte MAC and four bytes of padding.
  const Row versions[] = {{1, 192}, {2, 216}};
  tvxcore::UnitRecord unit = tvxcore::DefaultUnit();
  FillSecret(&unit, 0x11);
  for (const Row& v : versions) {
    SCOPED_TRACE(v.version);
    const tvxcore::ResultBytes b = tvxcore::EncodeResult(SampleResult(v.version), unit.secret);
    ASSERT_EQ(b.size(), v.size);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16),
              (Bytes{'T', 'V', 'X', 'R', static_cast<unsigned char>(v.version), 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    uint64_t sum = 0;
    // The checksum sits at 184 in both versions, because what version 2 adds comes after it.
    for (int i = 7; i >= 0; --i) sum = (sum << 8) | b[184 + i];
    EXPECT_EQ(sum, tvxcore::Fnv1a64(b.data(), 184));

    tvxcore::ResultRecord back{};
    ASSERT_EQ(tvxcore::DecodeResult(b.data(), b.size(), &back), tvxcore::ResultProblem::kNone);
    // The secret has to be passed again, since the MAC is computed from it on encoding.
    EXPECT_EQ(tvxcore::EncodeResult(back, unit.secret), b);
    EXPECT_EQ(back.potential, -3.5);
    EXPECT_EQ(back.msd, 0.125);

    struct Damage {
      size_t at;
      size_t size;
      tvxcore::ResultProblem problem;
    };
    // The rows also pin the order of the checks. Changing byte 0 breaks the checksum too, yet
    // kMagic is expected, and the last row has a bad magic as well as a short length but must
    // report kSize. Byte 190 lies inside the stored checksum itself.
    const Damage rows[] = {{0, v.size, tvxcore::ResultProblem::kMagic},
                           {4, v.size, tvxcore::ResultProblem::kVersion},
                           {40, v.size, tvxcore::ResultProblem::kChecksum},
                           {190, v.size, tvxcore::ResultProblem::kChecksum},
                           {0, v.size - 1, tvxcore::ResultProblem::kSize}};
    for (const Damage& row : rows) {
      Bytes bad(b.begin(), b.end());
      // Flipping 0x10 in byte 4 turns version 1 into 17 and version 2 into 18, neither of which is
      // known.
      bad[row.at] ^= 0x10;
      EXPECT_EQ(tvxcore::DecodeResult(bad.data(), row.size, &back), row.problem) << row.at;
    }
  }
}

// The MAC is HMAC-SHA-1 over the first 192 bytes, keyed by the unit's
// secret: OpenSSL agrees, another secret or any changed byte fails it, and
// nothing after the MAC may differ unseen.
TEST(UnitFormat, VersionTwoResultCarriesTheMacOfTheUnitsSecret) {
  tvxcore::UnitRecord unit = tvxcore::DefaultUnit();
  FillSecret(&unit, 0x11);
  const tvxcore::ResultBytes b = tvxcore::EncodeResult(SampleResult(2), unit.secret);
  ASSERT_EQ(b.size(), tvxcore::kResultSize);
  // The 192 bytes include the checksum at 184, so the checksum must be written before the MAC is
  // computed.
  EXPECT_EQ(Bytes(b.begin() + 192, b.begin() + 212), OpensslHmacSha1(unit.secret, 32, b.data(), 192));
  EXPECT_EQ(Bytes(b.begin() + 212, b.end()), Bytes(4, 0));
  EXPECT_TRUE(tvxcore::ResultMacValid(b.data(), b.size(), unit.secret));

  tvxcore::UnitRecord other = unit;
  // One bit in the last byte of the key is enough to show that the whole secret is used.
  other.secret[31] ^= 1;
  EXPECT_FALSE(tvxcore::ResultMacValid(b.data(), b.size(), other.secret));
  // These offsets fall in the unit digest, the body, the checksum, and the first and last byte of
  // the MAC.
  for (size_t at : {size_t{8}, size_t{100}, size_t{185}, size_t{192}, size_t{211}}) {
    Bytes bad(b.begin(), b.end());
    bad[at] ^= 0x01;
    EXPECT_FALSE(tvxcore::ResultMacValid(bad.data(), bad.size(), unit.secret)) << at;
  }
  Bytes padded(b.begin(), b.end());
  // Byte 213 is padding, which neither the checksum nor the MAC covers. The decoder has to look at
  // it separately, and reports it as kChecksum.
  padded[213] = 1;
  tvxcore::ResultRecord back{};
  EXPECT_EQ(tvxcore::DecodeResult(padded.data(), padded.size(), &back), tvxcore::ResultProblem::kChecksum);

  // A version 1 result has no MAC: it never passes the check.
  const tvxcore::ResultBytes v1 = tvxcore::EncodeResult(SampleResult(1), unit.secret);
  EXPECT_FALSE(tvxcore::ResultMacValid(v1.data(), v1.size(), unit.secret));
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string text;
  // Two hex digits and the NUL that snprintf adds.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    text += two;
  }
  return text;
}

std::string DigestLine(const tvxcore::UnitBytes& b) {
  char digest[32];
  // The digest is padded to 16 digits, so leading zeros are kept and the line has a fixed length.
  std::snprintf(digest, sizeof(digest), "%016" PRIx64 "\n", tvxcore::UnitDigest(b.data(), b.size()));
  return digest;
}

// tvx-mkunit writes what EncodeUnit writes and prints the digest, and for
// version 2 the secret; version 1 (asked for) is the old unit, unchanged.
TEST(MakeUnit, WritesTheUnitAndPrintsItsDigest) {
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  std::strcpy(u.name, "demo one");
  u.particles = 64;
  u.steps = 250;
  u.box = 5.0;
  u.cutoff = 2.5;
  u.dt = 0.004;
  u.temperature = 1.2;
  // The largest seed, passed below as 18446744073709551615, fails if the tool reads it through a
  // signed or floating-point type.
  u.seed = UINT64_MAX;
  u.exit_step = 10;
  u.exit_code = 98;
  FillSecret(&u, 0xC0);
  const std::string secret = Hex(u.secret, tvxcore::kUnitSecretSize);
  // These arguments must stay in step with the fields set in the record above, because the
  // expected file is encoded from that record.
  const std::vector<std::string> values = {"--name", "demo one", "--particles", "64", "--steps", "250",
                                           "--box", "5.0", "--cutoff", "2.5", "--dt", "0.004",
                                           "--temperature", "1.2", "--seed", "18446744073709551615",
                                           "--exit-after", "10", "--exit-code", "98"};
  struct Row {
    std::vector<std::string> extra;
    uint32_t version;
  };
  // The first row leaves out --format and still expects version 2, which pins the default.
  const Row rows[] = {{{"--secret", secret}, 2}, {{"--format", "2", "--secret", secret}, 2}, {{"--format", "1"}, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra[1]);
    tvxtest::TempDir dir;
    const std::string out = dir / "stdout";
    std::vector<std::string> argv = {TVX_BIN_DIR "/tvx-mkunit", "unit.dat"};
    argv.insert(argv.end(), values.begin(), values.end());
    argv.insert(argv.end(), row.extra.begin(), row.extra.end());
    tvxtest::Child tool(dir.path(), argv, out);
    // The tool must have exited before its file and its output are read.
    ASSERT_EQ(tool.Wait(), 0);

    // The copy keeps its secret even for version 1, where the encoding has no place for it.
    tvxcore::UnitRecord expected_unit = u;
    expected_unit.version = row.version;
    const tvxcore::UnitBytes expected = tvxcore::EncodeUnit(expected_unit);
    EXPECT_EQ(ReadBytes(dir / "unit.dat"), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(ReadText(out), DigestLine(expected) + (row.version == 2 ? secret + "\n" : ""));
  }
}

// Without --secret every unit gets its own from the random source, and
// the secret printed is the one in the file.
TEST(MakeUnit, MakesARandomSecretByDefault) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    tvxtest::TempDir dir;
    // Only the output name is given, so the built-in defaults must make a unit that DecodeUnit
    // accepts.
    tvxtest::Child tool(dir.path(), {TVX_BIN_DIR "/tvx-mkunit", "unit.dat"}, dir / "stdout");
    ASSERT_EQ(tool.Wait(), 0);
    const Bytes bytes = ReadBytes(dir / "unit.dat");
    tvxcore::UnitRecord back{};
    ASSERT_EQ(tvxcore::DecodeUnit(bytes.data(), bytes.size(), &back), tvxcore::UnitProblem::kNone);
    EXPECT_EQ(back.version, 2u);
    const std::string secret = Hex(back.secret, tvxcore::kUnitSecretSize);
    EXPECT_EQ(ReadText(dir / "stdout"), DigestLine(bytes) + secret + "\n");
    secrets.push_back(secret);
  }
  // Both runs had the same arguments, so a secret that was fixed or derived from them would come
  // out equal.
  EXPECT_NE(secrets[0], secrets[1]);
  EXPECT_NE(secrets[0], std::string(64, '0'));
}

TEST(MakeUnit, RefusesWhatTheCoreWouldRefuse) {
  // Besides values out of range, the rows cover trailing characters (12x), an option without its
  // value (--seed), an unknown option, a secret one digit short, one of the right length with
  // letters that are not hex, and a secret given for version 1, which cannot hold it. The name
  // field has at most 80 bytes, from 64 to 144, so 80 characters leave no room for the NUL.
  const std::vector<std::vector<std::string>> rows = {
      {"--particles", "1"},        {"--cutoff", "3"},         {"--dt", "nan"},
      {"--steps", "0"},            {"--exit-code", "300"},    {"--particles", "12x"},
      {"--name", std::string(80, 'n')}, {"--colour", "red"},  {"--seed"},
      {"--format", "3"},           {"--format", "0"},         {"--secret", std::string(63, 'a')},
      {"--secret", std::string(62, 'a') + "xz"},              {"--format", "1", "--secret", std::string(64, 'a')},
  };
  for (const auto& extra : rows) {
    tvxtest::TempDir dir;
    std::vector<std::string> argv = {TVX_BIN_DIR "/tvx-mkunit", "unit.dat"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    tvxtest::Child tool(dir.path(), argv, dir / "stdout");
    EXPECT_EQ(tool.Wait(), 2) << extra[0];
    // A refusal must come before anything is written, so no partial unit is left behind.
    EXPECT_FALSE(tvxtest::Exists(dir / "unit.dat")) << extra[0];
  }
}

}  // namespace

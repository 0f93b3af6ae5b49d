// The unit and result records shared with the server, and tvx-mkunit.
#include <cinttypes>
#include <cmath>

#include "core_harness.h"

namespace {

using tvxtest::Bytes;
using tvxtest::ReadBytes;
using tvxtest::ReadText;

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
    // The length comes from strlen, so the terminating NUL is not hashed; including it would
    // change every digest in the table.
    EXPECT_EQ(tvxcore::Fnv1a64(row.text, std::strlen(row.text)), row.hash) << row.text;
  }
}

// Pins the byte layout first, then shows that range checks belong to DecodeUnit alone: EncodeUnit
// accepts the oversized particle count without complaint.
TEST(UnitFormat, UnitBytesAreLittleEndianAndDecodeBack) {
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  u.particles = 0x01020304;  // out of range, still encodable
  u.steps = 500;
  u.seed = 0x1122334455667788ull;
  u.box = 6.0;  // 0x4018000000000000
  u.exit_step = 7;
  u.exit_code = 99;
  std::strcpy(u.name, "name");
  const tvxcore::UnitBytes b = tvxcore::EncodeUnit(u);

  // The first 24 bytes hold magic, version, particles, steps and box. Steps 500 is 0x1f4, hence f4
  // 1 0 0, and the high bytes of 6.0 come last as 0x18 0x40.
  const Bytes head(b.begin(), b.begin() + 24);
  const Bytes expected_head = {'T', 'V', 'X', 'U', 1, 0, 0, 0, 4, 3, 2, 1, 0xf4, 1, 0, 0,
                               0, 0, 0, 0, 0, 0, 0x18, 0x40};
  EXPECT_EQ(head, expected_head);
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 64),
            (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0, 99, 0, 0, 0}));
  // Five bytes are compared so that the terminator after the name is checked too.
  EXPECT_EQ(std::memcmp(b.data() + 64, "name\0", 5), 0);
  uint64_t sum = 0;
  // Rebuilds the stored checksum from its highest byte down, without relying on the byte order of
  // the host. It covers everything in front of its own offset.
  for (int i = 7; i >= 0; --i) sum = (sum << 8) | b[tvxcore::kUnitChecksumOffset + i];
  EXPECT_EQ(sum, tvxcore::Fnv1a64(b.data(), tvxcore::kUnitChecksumOffset));

  // The checksum of these bytes is correct, so the refusal can only come from the particle count.
  tvxcore::UnitRecord back{};
  EXPECT_EQ(tvxcore::DecodeUnit(b.data(), b.size(), &back), tvxcore::UnitProblem::kRange);
  u.particles = 108;
  const tvxcore::UnitBytes good = tvxcore::EncodeUnit(u);
  ASSERT_EQ(tvxcore::DecodeUnit(good.data(), good.size(), &back), tvxcore::UnitProblem::kNone);
  // Comparing encodings covers each stored field at once; the single checks below also catch a
  // value that decodes wrongly yet encodes back to the same bytes.
  EXPECT_EQ(tvxcore::EncodeUnit(back), good);
  EXPECT_EQ(back.seed, u.seed);
  EXPECT_EQ(back.box, 6.0);
  EXPECT_STREQ(back.name, "name");
}

TEST(UnitFormat, ResultRoundTripsAndRefusesDamage) {
  tvxcore::ResultRecord r{};
  std::memcpy(r.magic, tvxcore::kResultMagic, 4);
  r.version = tvxcore::kResultVersion;
  r.unit_digest = 0x0102030405060708ull;
  r.particles = 108;
  r.steps_total = 10;
  r.steps_done = 10;
  r.kinetic = 1.25;
  r.potential = -3.5;
  r.total = -2.25;
  r.msd = 0.125;
  std::strcpy(r.name, "result");
  const tvxcore::ResultBytes b = tvxcore::EncodeResult(r);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16),
            (Bytes{'T', 'V', 'X', 'R', 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));

  tvxcore::ResultRecord back{};
  ASSERT_EQ(tvxcore::DecodeResult(b.data(), b.size(), &back), tvxcore::ResultProblem::kNone);
  EXPECT_EQ(tvxcore::EncodeResult(back), b);
  EXPECT_EQ(back.potential, -3.5);
  EXPECT_EQ(back.msd, 0.125);

  // One flipped bit at offset `at`, the length told to the decoder, and the problem it must
  // report.
  struct Damage {
    size_t at;
    size_t size;
    tvxcore::ResultProblem problem;
  };
  // The rows also fix the order of the checks. A damaged magic or version spoils the checksum as
  // well, yet is reported by its own name, and the short record reports its size although its
  // magic is damaged too.
  const Damage rows[] = {{0, tvxcore::kResultSize, tvxcore::ResultProblem::kMagic},
                         {4, tvxcore::kResultSize, tvxcore::ResultProblem::kVersion},
                         {40, tvxcore::kResultSize, tvxcore::ResultProblem::kChecksum},
                         {190, tvxcore::kResultSize, tvxcore::ResultProblem::kChecksum},
                         {0, tvxcore::kResultSize - 1, tvxcore::ResultProblem::kSize}};
  for (const Damage& row : rows) {
    Bytes bad(b.begin(), b.end());
    bad[row.at] ^= 0x10;
    // The buffer keeps its full length; the last row only claims one byte less.
    EXPECT_EQ(tvxcore::DecodeResult(bad.data(), row.size, &back), row.problem) << row.at;
  }
}

// tvx-mkunit writes what EncodeUnit writes and prints the digest.
TEST(MakeUnit, WritesTheUnitAndPrintsItsDigest) {
  tvxtest::TempDir dir;
  const std::string out = dir / "stdout";
  tvxtest::Child tool(dir.path(),
                      {TVX_BIN_DIR "/tvx-mkunit", "unit.dat", "--name", "demo one", "--particles",
                       "64", "--steps", "250", "--box", "5.0", "--cutoff", "2.5", "--dt", "0.004",
                       "--temperature", "1.2", "--seed", "18446744073709551615", "--exit-after",
                       "10", "--exit-code", "98"},
                      out);
  ASSERT_EQ(tool.Wait(), 0);

  // Starting from DefaultUnit means that whatever the command line leaves alone must equal the
  // defaults. The doubles must match bit for bit, since whole files are compared.
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  std::strcpy(u.name, "demo one");
  u.particles = 64;
  u.steps = 250;
  u.box = 5.0;
  u.cutoff = 2.5;
  u.dt = 0.004;
  u.temperature = 1.2;
  u.seed = UINT64_MAX;
  u.exit_step = 10;
  u.exit_code = 98;
  const tvxcore::UnitBytes expected = tvxcore::EncodeUnit(u);
  EXPECT_EQ(ReadBytes(dir / "unit.dat"), Bytes(expected.begin(), expected.end()));
  // Sixteen zero-padded digits, a newline and the terminator take 18 of the 32 bytes.
  char digest[32];
  std::snprintf(digest, sizeof(digest), "%016" PRIx64 "\n",
                tvxcore::UnitDigest(expected.data(), expected.size()));
  EXPECT_EQ(ReadText(out), digest);
}

TEST(MakeUnit, RefusesWhatTheCoreWouldRefuse) {
  // Each row adds one argument or pair to an otherwise plain call, so that addition causes the
  // refusal: values out of range, text that is not wholly a number, an overlong name, an unknown
  // option, and an option without its value.
  const std::vector<std::vector<std::string>> rows = {
      {"--particles", "1"},        {"--cutoff", "3"},         {"--dt", "nan"},
      {"--steps", "0"},            {"--exit-code", "300"},    {"--particles", "12x"},
      {"--name", std::string(80, 'n')}, {"--colour", "red"},  {"--seed"},
  };
  for (const auto& extra : rows) {
    // A new directory for each row keeps a file written by one run from being blamed on the next.
    tvxtest::TempDir dir;
    std::vector<std::string> argv = {TVX_BIN_DIR "/tvx-mkunit", "unit.dat"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    tvxtest::Child tool(dir.path(), argv, dir / "stdout");
    EXPECT_EQ(tool.Wait(), 2) << extra[0];
    EXPECT_FALSE(tvxtest::Exists(dir / "unit.dat")) << extra[0];
  }
}

}  // namespace

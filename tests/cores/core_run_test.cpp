// Whole runs of the real core: the result, its determinism, the physics,
// the log and the progress record.
#include <openssl/hmac.h>

#include <cmath>
#include <cstdio>

#include "core_harness.h"
#include "support/idle_class.h"

namespace {

using tvxtest::Bytes;
using tvxtest::CoreSlot;
using tvxtest::ReadBytes;
using tvxtest::ReadText;
using tvxtest::Unit;

tvxcore::ResultRecord DecodeResultFile(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  tvxcore::ResultRecord r{};
  EXPECT_EQ(tvxcore::DecodeResult(bytes.data(), bytes.size(), &r), tvxcore::ResultProblem::kNone);
  return r;
}

std::string Format(const char* format, double a, double b) {
  char text[128];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

TEST(CoreRun, SmallUnitFinishesWithResultProgressAndLog) {
  CoreSlot slot;
  const tvxcore::UnitBytes unit = slot.Put(Unit("small unit", 32, 4));
  ASSERT_EQ(slot.Run(), 100);

  const tvxcore::ResultRecord r = DecodeResultFile(slot.result());
  EXPECT_EQ(r.unit_digest, tvxcore::UnitDigest(unit.data(), unit.size()));
  EXPECT_EQ(r.particles, 32u);
  EXPECT_EQ(r.steps_total, 4u);
  EXPECT_EQ(r.steps_done, 4u);
  EXPECT_STREQ(r.name, "small unit");
  EXPECT_DOUBLE_EQ(r.total, r.kinetic + r.potential);
  EXPECT_DOUBLE_EQ(r.temperature, 2.0 * r.kinetic / (3.0 * 32 - 3.0));

  const std::string expected =
      "TvxCore 1.0: Lennard-Jones molecular dynamics\n" +
      tvxtest::IdlePriorityLine() + "\n" +
      "Unit: small unit\n"
      "Particles: 32, box 4.4000, cut-off 2.2000, time step 0.00500, steps 4\n"
      "Starting at step 0\n"
      "Completed 1 out of 4 steps (25%)\n"
      "Completed 2 out of 4 steps (50%)\n"
      "Completed 3 out of 4 steps (75%)\n"
      "Completed 4 out of 4 steps (100%)\n" +
      Format("Finished 4 steps: total energy %.6f (at the start %.6f)\n", r.total, r.initial_total);
  EXPECT_EQ(ReadText(slot.log()), expected);

  const auto progress = slot.Progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(ReadBytes(slot.progress()).size(), 512u);
  EXPECT_STREQ(progress->name, "small unit");
  EXPECT_EQ(progress->total_steps, 4u);
  EXPECT_EQ(progress->completed_steps, 4u);
  EXPECT_FALSE(tvxtest::Exists(slot.checkpoint()));
  EXPECT_FALSE(tvxtest::Exists(slot.result() + ".tmp"));
}

// The client hands its command text, newline and all, to /bin/sh -c; the
// shell's exit status is the core's.
TEST(CoreRun, RunsFromTheClientsShellCommand) {
  CoreSlot slot;
  slot.Put(Unit("shell", 32, 3));
  const std::string command = "./TvxCore_78.exe -dir work/ -suffix 04 -checkpoint 15 -lifeline " +
                              std::to_string(getpid()) + " -version 504\n";
  tvxtest::Child shell(slot.root(), {"/bin/sh", "-c", command});
  EXPECT_EQ(shell.Wait(), 100);
  EXPECT_EQ(ReadBytes(slot.result()).size(), tvxcore::kResultSize);
}

// The optional flags of the client's command line change how the core
// runs, never what it computes.
TEST(CoreRun, SameUnitGivesSameResultBytesWhateverTheFlags) {
  const tvxcore::UnitRecord unit = Unit("repeat", 64, 300);
  const Bytes plain = tvxtest::ReferenceResult(unit);
  ASSERT_EQ(plain.size(), tvxcore::kResultSize);

  CoreSlot again;
  again.Put(unit);
  ASSERT_EQ(again.Run(), 100);
  EXPECT_EQ(ReadBytes(again.result()), plain);

  CoreSlot flagged;
  flagged.Put(unit);
  ASSERT_EQ(flagged.Run(flagged.Command({"-priority", "96", "-cpu", "90", "-noassembly",
                                         "-notermcheck", "-forceasm", "-art", "-verbose"})),
            100);
  EXPECT_EQ(ReadBytes(flagged.result()), plain);
  EXPECT_NE(ReadText(flagged.log()).find("\nStep 300: kinetic "), std::string::npos);

  tvxcore::UnitRecord reseeded = unit;
  reseeded.seed = 2;
  EXPECT_NE(tvxtest::ReferenceResult(reseeded), plain);
}

// The result of a version 2 unit carries the HMAC-SHA-1 of its first 192
// bytes keyed by the unit's secret (OpenSSL computes it independently);
// the secret changes the seal and the digest, never the physics. A version
// 1 unit, handed out before units had secrets, still gets the 192-byte
// result of its version.
TEST(CoreRun, ResultIsSealedWithTheUnitsSecret) {
  const tvxcore::UnitRecord unit = Unit("sealed", 32, 20);
  const Bytes sealed = tvxtest::ReferenceResult(unit);
  ASSERT_EQ(sealed.size(), tvxcore::kResultSize);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), unit.secret, sizeof unit.secret, sealed.data(), 192, mac, &mac_size);
  ASSERT_EQ(mac_size, 20u);
  EXPECT_EQ(Bytes(sealed.begin() + 192, sealed.begin() + 212), Bytes(mac, mac + 20));
  EXPECT_TRUE(tvxcore::ResultMacValid(sealed.data(), sealed.size(), unit.secret));

  tvxcore::UnitRecord other = unit;
  other.secret[0] ^= 0x80;
  const Bytes resealed = tvxtest::ReferenceResult(other);
  ASSERT_EQ(resealed.size(), tvxcore::kResultSize);
  EXPECT_FALSE(tvxcore::ResultMacValid(resealed.data(), resealed.size(), unit.secret));
  // Digest (bytes 8..15) and seal differ; the physics (16..183) does not.
  EXPECT_NE(Bytes(resealed.begin() + 8, resealed.begin() + 16), Bytes(sealed.begin() + 8, sealed.begin() + 16));
  EXPECT_EQ(Bytes(resealed.begin() + 16, resealed.begin() + 184), Bytes(sealed.begin() + 16, sealed.begin() + 184));

  tvxcore::UnitRecord old = unit;
  old.version = tvxcore::kUnitVersion1;
  const Bytes plain = tvxtest::ReferenceResult(old);
  ASSERT_EQ(plain.size(), tvxcore::kResultSizeV1);
  tvxcore::ResultRecord r{};
  ASSERT_EQ(tvxcore::DecodeResult(plain.data(), plain.size(), &r), tvxcore::ResultProblem::kNone);
  EXPECT_EQ(r.version, 1u);
  const tvxcore::UnitBytes old_bytes = tvxcore::EncodeUnit(old);
  EXPECT_EQ(r.unit_digest, tvxcore::UnitDigest(old_bytes.data(), old_bytes.size()));
  EXPECT_EQ(Bytes(plain.begin() + 16, plain.begin() + 184), Bytes(sealed.begin() + 16, sealed.begin() + 184));
}

// A wrong force sign, a missing half kick or a wrong time step in either
// update would show as an energy that runs away.
TEST(CoreRun, TotalEnergyIsConservedOverTheRun) {
  CoreSlot slot;
  tvxcore::UnitRecord unit = Unit("energy", 108, 2000);
  unit.temperature = 0.8;
  slot.Put(unit);
  ASSERT_EQ(slot.Run(), 100);
  const tvxcore::ResultRecord r = DecodeResultFile(slot.result());

  const double scale = std::fabs(r.initial_total);
  EXPECT_LT(std::fabs(r.total - r.initial_total) / scale, 5e-3);
  EXPECT_LT(r.max_energy_drift / scale, 1e-2);
  EXPECT_GE(r.max_energy_drift, std::fabs(r.total - r.initial_total));
  // The lattice melts: potential energy turns into heat, the particles move.
  EXPECT_GT(r.mean_temperature, 0.8);
  EXPECT_LT(r.mean_temperature, 3.0);
  EXPECT_GT(r.msd, 0.01);
  EXPECT_TRUE(std::isfinite(r.pressure));
}

}  // namespace

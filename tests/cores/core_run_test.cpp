// Whole runs of the real core: the result, its determinism, the physics,
// the log and the progress record.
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

// Stopping and resuming: SIGTERM, a vanished client, checkpoints that
// belong to another unit or are damaged.
#include <signal.h>

#include "core_harness.h"

namespace {

using namespace std::chrono_literals;
using tvxtest::Bytes;
using tvxtest::CoreSlot;
using tvxtest::Exists;
using tvxtest::ReadBytes;
using tvxtest::ReadText;
using tvxtest::Unit;

// Long enough to be stopped in the middle: the run is throttled with -cpu
// so that it lasts while hardly using the processor.
tvxcore::UnitRecord LongUnit() { return Unit("long unit", 32, 20000); }
const std::vector<std::string> kThrottled = {"-cpu", "5"};

bool HasLine(const std::string& log, const std::string& line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

// Waits until the running core has reported some progress, checking the
// progress record as the client would read it meanwhile.
uint32_t WaitForProgress(const CoreSlot& slot, uint32_t total) {
  uint32_t completed = 0;
  EXPECT_TRUE(tvxtest::WaitUntil([&] {
    const auto p = slot.Progress();
    if (!p) return false;
    EXPECT_STREQ(p->name, "long unit");
    EXPECT_EQ(p->total_steps, total);
    EXPECT_LE(p->completed_steps, total);
    completed = p->completed_steps;
    return completed > 0;
  }));
  return completed;
}

TEST(CoreInterrupt, SigtermCheckpointsAndResumeGivesSameBytes) {
  const tvxcore::UnitRecord unit = LongUnit();
  const Bytes reference = tvxtest::ReferenceResult(unit);

  CoreSlot slot;
  slot.Put(unit);
  {
    tvxtest::Child core = slot.Start(slot.Command(kThrottled));
    const uint32_t seen = WaitForProgress(slot, unit.steps);
    core.Signal(SIGTERM);
    ASSERT_EQ(core.Wait(), 102);
    EXPECT_GE(slot.Progress()->completed_steps, seen);
  }
  const uint32_t stopped_at = slot.Progress()->completed_steps;
  ASSERT_LT(stopped_at, unit.steps);
  EXPECT_TRUE(Exists(slot.checkpoint()));
  EXPECT_FALSE(Exists(slot.result()));
  const std::string stop_lines =
      "Stopped by a signal at step " + std::to_string(stopped_at) + "\nWriting local files\n";
  const std::string stopped_log = ReadText(slot.log());
  ASSERT_GE(stopped_log.size(), stop_lines.size());
  EXPECT_EQ(stopped_log.substr(stopped_log.size() - stop_lines.size()), stop_lines);

  ASSERT_EQ(slot.Run(), 100);
  const std::string log = ReadText(slot.log());
  EXPECT_TRUE(HasLine(log, "Resuming from the checkpoint at step " + std::to_string(stopped_at)));
  EXPECT_EQ(ReadBytes(slot.result()), reference);
  EXPECT_FALSE(Exists(slot.checkpoint()));
  EXPECT_EQ(slot.Progress()->completed_steps, unit.steps);
}

TEST(CoreInterrupt, EndsSoonAfterItsLifelineVanishes) {
  CoreSlot slot;
  slot.Put(LongUnit());
  tvxtest::Child client = tvxtest::Child::Idle();
  tvxtest::Child core = slot.Start(slot.Command(kThrottled, client.pid()));
  WaitForProgress(slot, LongUnit().steps);

  client.Signal(SIGKILL);
  client.Wait();  // reaped: a zombie would still answer the probe
  const auto gone = std::chrono::steady_clock::now();
  const std::optional<int> status = core.WaitFor(30s);
  ASSERT_TRUE(status.has_value()) << "the core outlived its lifeline";
  EXPECT_EQ(*status, 102);
  // Generous against a loaded machine; the core probes four times a second.
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 5s);
  EXPECT_TRUE(HasLine(ReadText(slot.log()),
                      "Client process " + std::to_string(client.pid()) + " has gone; stopping at step " +
                          std::to_string(slot.Progress()->completed_steps)));
  EXPECT_TRUE(Exists(slot.checkpoint()));
}

// Each row leaves a checkpoint in the slot that must not be resumed for
// the unit that is there now. The first unit asks to stop with 102 at step
// 30, which leaves its checkpoint behind.
struct StaleCheckpoint {
  const char* name;
  bool other_unit;     // a new unit in the slot; else the same unit, checkpoint damaged
  const char* logged;
};

void PrintTo(const StaleCheckpoint& row, std::ostream* os) { *os << row.name; }

class CoreStaleCheckpoint : public testing::TestWithParam<StaleCheckpoint> {};

TEST_P(CoreStaleCheckpoint, IsNotResumed) {
  const StaleCheckpoint& row = GetParam();
  tvxcore::UnitRecord first = Unit("first", 32, 50);
  first.exit_code = 102;
  first.exit_step = 30;
  tvxcore::UnitRecord second = Unit("second", 32, 50);
  second.seed = 7;
  const tvxcore::UnitRecord& now = row.other_unit ? second : first;
  // Started afresh, the first unit stops at step 30 again before it ends.
  const int first_status = row.other_unit ? 100 : 102;

  CoreSlot fresh;
  fresh.Put(now);
  if (first_status != 100) {
    ASSERT_EQ(fresh.Run(), first_status);
  }
  ASSERT_EQ(fresh.Run(), 100);

  CoreSlot slot;
  slot.Put(first);
  ASSERT_EQ(slot.Run(), 102);
  ASSERT_TRUE(Exists(slot.checkpoint()));
  if (row.other_unit) {
    slot.Put(second);
  } else {
    Bytes damaged = ReadBytes(slot.checkpoint());
    damaged[100] ^= 1;
    tvxtest::WriteBytes(slot.checkpoint(), damaged.data(), damaged.size());
  }
  std::filesystem::remove(slot.log());

  ASSERT_EQ(slot.Run(), first_status);
  const std::string log = ReadText(slot.log());
  EXPECT_TRUE(HasLine(log, row.logged));
  EXPECT_TRUE(HasLine(log, "Starting at step 0"));
  EXPECT_EQ(log.find("Resuming"), std::string::npos);
  if (first_status != 100) {
    ASSERT_EQ(slot.Run(), 100);
  }
  EXPECT_EQ(ReadBytes(slot.result()), ReadBytes(fresh.result()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoreStaleCheckpoint,
    testing::Values(StaleCheckpoint{"OtherUnit", true, "Ignoring a checkpoint left by another unit"},
                    StaleCheckpoint{"Damaged", false, "Ignoring a damaged checkpoint"}),
    [](const testing::TestParamInfo<StaleCheckpoint>& info) { return std::string(info.param.name); });

}  // namespace

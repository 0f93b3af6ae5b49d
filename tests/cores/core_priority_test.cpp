// The reference core lowers its own priority as the volunteer chose: with
// no -priority (the default "idle") the idle scheduling class where the
// system has it, else nice 19; with -priority 96 ("low") or any other
// non-zero value, nice 10. The core's log says which it took, and the
// running core's priority, read from outside, agrees.
#include <sched.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "core_harness.h"
#include "support/idle_class.h"

namespace {

using tvxtest::CoreSlot;
using tvxtest::ReadText;

bool HasLine(const std::string& log, const std::string& line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

TEST(CorePriority, CoreRunsAtThePriorityTheVolunteerChose) {
  struct Row {
    std::vector<std::string> extra;
    bool idle;  // the idle priority, else low
  };
  const Row rows[] = {
      {{}, true},
      {{"-priority", "96"}, false},
      {{"-priority", "5"}, false},
  };
  const bool idle_class = tvxtest::IdleClassAvailable();
  const int own_nice = tvxtest::OwnNice();
  const int own_policy = sched_getscheduler(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra.empty() ? "no -priority" : row.extra[1]);
    CoreSlot slot;
    // Long and throttled: it is still running when it is looked at.
    slot.Put(tvxtest::Unit("long unit", 32, 1000000));
    std::vector<std::string> extra = row.extra;
    extra.insert(extra.end(), {"-cpu", "1"});
    tvxtest::Child core = slot.Start(slot.Command(extra));
    ASSERT_TRUE(tvxtest::WaitUntil([&] { return HasLine(ReadText(slot.log()), "Starting at step 0"); }))
        << ReadText(slot.log());

    const int policy = sched_getscheduler(core.pid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(core.pid()));
    ASSERT_EQ(errno, 0);
    const std::string log = ReadText(slot.log());
    if (row.idle && idle_class) {
      EXPECT_EQ(policy, SCHED_IDLE);
      EXPECT_EQ(nice, own_nice);
      EXPECT_TRUE(HasLine(log, "Running at idle priority")) << log;
    } else {
      const int wanted = row.idle ? 19 : 10;
      EXPECT_EQ(policy, own_policy);
      EXPECT_EQ(nice, own_nice > wanted ? own_nice : wanted);
      EXPECT_TRUE(HasLine(log, "Running at nice " + std::to_string(nice))) << log;
    }
    EXPECT_EQ(log.rfind("TvxCore 1.0: Lennard-Jones molecular dynamics\n", 0), 0u) << log;

    core.Signal(SIGTERM);
    EXPECT_EQ(core.Wait(), 102);
  }
}

}  // namespace

// Later starts of the real tvx5 in a directory that has run before: the log
// goes on, the user ID and the core are kept; -configonly configures and
// ends without a benchmark; and the one-shot modes on a queue left with
// finished units (-queueinfo, -delete 2, -send all).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "e2e/e2e_harness.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::WithoutStamps;
using tvxtest::Volunteer;

const std::string kShutdown = "\nTarvex Client Shutdown.\n";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Slot states as queue.dat stores them: the version word, the current
// index, then ten 712-byte slots that each begin with their state.
uint32_t SlotState(const std::string& queue, uint32_t slot) {
  uint32_t state = ~0u;
  const size_t at = 8 + 712 * size_t{slot};
  if (queue.size() == 7168) std::memcpy(&state, queue.data() + at, sizeof state);
  return state;
}

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kDone = 2;

TEST(SecondStartTest, ContinuesTheLogKeepsTheIdAndFindsTheCore) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  Volunteer home;
  home.Write("client.cfg", tvxtest::ConfiguredSettings(3, deployment));

  std::string first;
  ASSERT_EQ(home.Run({"-oneunit"}, &first), 0) << first;
  const std::string first_log = home.Read("TVXlog.txt");
  const std::string id = home.Read("machinedependent.dat");
  ASSERT_EQ(deployment.IssuedIds().size(), 1u);

  std::string second;
  ASSERT_EQ(home.Run({"-oneunit"}, &second), 0) << second;
  const std::string log = home.Read("TVXlog.txt");
  ASSERT_EQ(log.substr(0, first_log.size()), first_log);
  const std::string second_part = WithoutStamps(log.substr(first_log.size()));
  EXPECT_TRUE(InOrder(second_part, {"\n\n--- Opening Log file [D] \n\n",
                                    "[T] - User ID: " + deployment.IssuedIds()[0] + "\n",
                                    "[T] + Processing work unit\n", "[T] Core found.\n",
                                    "[T] + Number of Units Completed: 2\n\n"}));
  EXPECT_EQ(second_part.find("Core not found."), std::string::npos);
  EXPECT_EQ(second_part.find("User ID not found locally"), std::string::npos);
  EXPECT_TRUE(EndsWith(second_part, kShutdown));
  EXPECT_EQ(home.Read("machinedependent.dat"), id);
  EXPECT_EQ(deployment.IssuedIds().size(), 1u);
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":2"}));

  // -configonly: the dialogue with every default kept, then the end, with
  // neither a benchmark nor work.
  tvxtest::Pty pty;
  ASSERT_TRUE(home.Start(&pty, {"-configonly"}));
  for (const char* prompt : {"User name [Anonymous]? ", "Team Number [0]? ", "[no]? ", "[no]? ", "[no]? ",
                             "Change advanced options (yes/no) [no]? "}) {
    ASSERT_TRUE(pty.WaitFor(prompt)) << pty.output();
    ASSERT_TRUE(pty.Write("\n"));
  }
  EXPECT_EQ(pty.Wait(), 128 + 15);
  ASSERT_TRUE(pty.ReadToEnd());
  const std::string configured = WithoutStamps(tvxtest::OffScreen(pty.output()));
  EXPECT_TRUE(EndsWith(configured, "[T] - Machine ID: 3\n[T] \n[T] -configonly flag given, so exiting.\n"))
      << configured;
  EXPECT_EQ(configured.find("Benchmarking"), std::string::npos);
  EXPECT_EQ(configured.find("Processing work unit"), std::string::npos);
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"results_accepted\":2"}));
  EXPECT_TRUE(deployment.Stop());
}

TEST(SecondStartTest, OneShotModesOnAQueueWithFinishedUnits) {
  Deployment refusing;
  // Every result upload is turned away, so the finished units stay queued.
  ASSERT_TRUE(refusing.Start({"--fault", "result * status 503", "--fault", "collect * status 503"}));
  Volunteer home;
  home.Write("client.cfg", tvxtest::ConfiguredSettings(4, refusing));
  std::string screen;
  ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
  ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
  std::string queue = home.Read("queue.dat");
  ASSERT_EQ(SlotState(queue, 1), kDone);
  ASSERT_EQ(SlotState(queue, 2), kDone);

  std::string info;
  EXPECT_EQ(home.Run({"-queueinfo"}, &info), 0);
  EXPECT_TRUE(EndsWith(info, kShutdown)) << info;
  EXPECT_EQ(info.find("Benchmarking"), std::string::npos);
  EXPECT_EQ(home.Read("queue.dat"), queue);

  std::string deleted;
  EXPECT_EQ(home.Run({"-delete", "2"}, &deleted), 0);
  EXPECT_TRUE(InOrder(WithoutStamps(deleted), {"[T] Deleting work unit #2 from work queue...\n", kShutdown})) << deleted;
  EXPECT_EQ(deleted.find("Benchmarking"), std::string::npos);
  queue = home.Read("queue.dat");
  EXPECT_EQ(SlotState(queue, 1), kDone);
  EXPECT_EQ(SlotState(queue, 2), kEmpty);
  EXPECT_FALSE(home.Has("work/wuresults_02.dat"));
  EXPECT_TRUE(home.Has("work/wuresults_01.dat"));

  // The same server again, on the same ports and state, now taking results.
  const uint16_t primary = refusing.primary();
  const uint16_t secondary = refusing.secondary();
  ASSERT_TRUE(refusing.Stop());
  ASSERT_TRUE(refusing.Start({"--primary", std::to_string(primary), "--secondary", std::to_string(secondary)}));
  std::string sent;
  EXPECT_EQ(home.Run({"-send", "all"}, &sent), 0);
  EXPECT_TRUE(InOrder(WithoutStamps(sent), {"[T] Attempting to return result(s) to server...\n", kShutdown})) << sent;
  EXPECT_EQ(sent.find("Benchmarking"), std::string::npos);
  EXPECT_EQ(SlotState(home.Read("queue.dat"), 1), kEmpty);
  EXPECT_FALSE(home.Has("work/wuresults_01.dat"));
  EXPECT_TRUE(InOrder(refusing.Status(), {"\"results_accepted\":1"}));
  EXPECT_TRUE(refusing.Stop());
}

}  // namespace

// Crash-safety checks: a child process repeats a write step for ever and is
// killed with SIGKILL at a random moment, many times over; after each kill
// the test checks what the child left behind.
#ifndef TVX_TESTS_SUPPORT_KILL_LOOP_H
#define TVX_TESTS_SUPPORT_KILL_LOOP_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "support/child_process.h"

namespace tvxtest {

// step(n) runs for n = 0, 1, 2, ... in the child, which reports each
// finished step; the parent lets a random number of them (0..3) finish,
// spins for a random few microseconds and kills the child, so that the
// kills fall all over a step. check(round) then looks at what is left.
inline void KillAtRandomMoments(int rounds, uint32_t seed, const std::function<void(uint32_t)>& step,
                                const std::function<void(int)>& check) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    ChildProcess writer([&](ChildProcess& self) {
      for (uint32_t n = 0;; ++n) {
        step(n);
        self.Send('s');
      }
      return 0;
    });
    ASSERT_TRUE(writer.started());
    const int steps = static_cast<int>(rng() % 4);
    for (int k = 0; k < steps; ++k) ASSERT_EQ(writer.Receive(), 's') << "round " << round;
    const auto spin = std::chrono::microseconds(rng() % 300);
    for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < spin;) {
    }
    writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(writer.Wait())) << "the writer stopped by itself in round " << round;
    check(round);
  }
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_KILL_LOOP_H

// Runs one call per side on threads of its own, all let go at the same
// moment once every thread is ready, and waits for them: for tests of two
// requests that must race (the same upload to two processes at once).
#ifndef TVX_TESTS_SUPPORT_RELEASED_TOGETHER_H
#define TVX_TESTS_SUPPORT_RELEASED_TOGETHER_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tvxtest {

template <typename Call>
void RunReleasedTogether(int sides, const Call& call) {
  std::mutex mutex;  // guards ready
  std::condition_variable go;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int side = 0; side < sides; ++side) {
    threads.emplace_back([&, side] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++ready == sides) go.notify_all();
        go.wait(lock, [&] { return ready == sides; });
      }
      call(side);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_RELEASED_TOGETHER_H

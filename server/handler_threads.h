// The threads that run the request handlers which wait until their change
// is committed (state_store.h): each such request holds a thread for as
// long as its commit takes, so that the I/O threads never do. Threads are
// started as requests need them, up to a maximum, and then stay: a server
// that never waits for a commit has none, a busy one as many as wait at
// once (which is what makes the group commits large).
#ifndef TVX_SERVER_HANDLER_THREADS_H
#define TVX_SERVER_HANDLER_THREADS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tvxserver {

class HandlerThreads {
 public:
  explicit HandlerThreads(unsigned max_threads) : max_threads_(max_threads) {}
  // Runs what is queued still, then ends the threads.
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Queues the job; a thread is started for it when every thread is busy
  // and there are fewer than the maximum.
  void Post(std::function<void()> job);

  // Threads started so far.
  size_t started();

 private:
  void Run();

  const unsigned max_threads_;
  // Guards everything below; taken by the posting I/O threads and by the
  // handler threads.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_HANDLER_THREADS_H

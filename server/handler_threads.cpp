// Handler threads (see handler_threads.h).
#include "server/handler_threads.h"

namespace tvxserver {

HandlerThreads::~HandlerThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HandlerThreads::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread that was woken for an earlier job still counts as waiting
    // until it takes that job, and that job is still queued: so more jobs
    // than waiting threads means this one has no thread yet.
    if (jobs_.size() > waiting_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Run(); });
      return;
    }
  }
  // Woken after the lock is let go, the thread does not wake only to wait
  // for the lock.
  wake_.notify_one();
}

size_t HandlerThreads::started() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void HandlerThreads::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace tvxserver

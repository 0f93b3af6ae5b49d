// Mutual exclusion for records that start life zero-filled. The std::mutex
// inside every v3Mutex is constructed with the record, so the lazy set-up in
// v3MutexLock only has to raise the marker and cannot race with a second
// thread locking the same mutex. The owner word turns misuse that the
// platform mutex would leave undefined (unlocking a mutex one does not hold,
// locking it twice from the same thread) into a plain failure.
#include <mutex>
#include <thread>

#include "lib/v3.h"

namespace {

bool HeldByCaller(const v3Mutex* m) {
  return m->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace

int v3MutexLock(v3Mutex* m, uint32_t mode) {
  if (m == nullptr) return -1;
  if (m->marker.load() != kV3MutexReady) m->marker.store(kV3MutexReady);
  if (mode != kV3MutexTry && mode != kV3MutexWait) return -1;
  // Taking it again would never return (wait) or is undefined (try).
  if (HeldByCaller(m)) return -1;
  if (mode == kV3MutexTry) {
    if (!m->mutex.try_lock()) return -1;
  } else {
    m->mutex.lock();
  }
  m->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return 0;
}

int v3MutexUnlock(v3Mutex* m) {
  if (m == nullptr || m->marker.load() != kV3MutexReady || !HeldByCaller(m)) return -1;
  m->owner.store(std::thread::id{}, std::memory_order_relaxed);
  m->mutex.unlock();
  return 0;
}

int v3MutexFree(v3Mutex* m) {
  if (m == nullptr || m->marker.load() != kV3MutexReady) return 0;
  // Nothing to tear down: the std::mutex lives as long as the record and is
  // ready for the next first lock.
  m->marker.store(0);
  return 0;
}

// Detached worker threads. Callers name the stack they need; a thread gets
// that much or the platform's default, whichever is larger, because the
// callers' figures (4 KiB for the autosend thread, for one) are smaller than
// what their work actually uses.
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "lib/v3.h"

namespace {

static_assert(sizeof(pthread_t) <= sizeof(v3Thread), "a thread id must fit in a handle");

struct StartRecord {
  v3ThreadProc start;
  void* argument;
};

extern "C" void* RunThread(void* record) {
  // Released before the work starts: a thread that runs until the process
  // ends must not keep it alive.
  const StartRecord copy = *static_cast<StartRecord*>(record);
  delete static_cast<StartRecord*>(record);
  copy.start(copy.argument);
  return nullptr;
}

// Owns a pthread_attr_t for the duration of one v3ThreadBegin.
class ThreadAttributes {
 public:
  ThreadAttributes() : ready_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ready_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  // Detached, with a stack of at least `requested` bytes.
  bool Configure(uint64_t requested) {
    if (!ready_ || pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) != 0) return false;
    size_t current = 0;
    if (pthread_attr_getstacksize(&attr_, &current) != 0) return false;
    if (requested <= current) return true;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (requested > SIZE_MAX - page) return false;
    const uint64_t rounded = (requested + page - 1) / page * page;
    return pthread_attr_setstacksize(&attr_, static_cast<size_t>(rounded)) == 0;
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ready_;
};

}  // namespace

int v3ThreadBegin(v3Thread* handle, v3ThreadProc start, void* argument, uint64_t stack_size) {
  if (handle != nullptr) *handle = 0;
  if (start == nullptr) return -1;
  ThreadAttributes attributes;
  if (!attributes.Configure(stack_size)) return -1;
  auto record = std::make_unique<StartRecord>(StartRecord{start, argument});
  pthread_t id{};
  if (pthread_create(&id, attributes.get(), RunThread, record.get()) != 0) return -1;
  record.release();  // the thread owns it now
  if (handle != nullptr) {
    v3Thread value = 0;
    std::memcpy(&value, &id, sizeof id);
    *handle = value;
  }
  return 0;
}

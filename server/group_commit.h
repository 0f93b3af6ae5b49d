// Group commit: request threads hand their state changes to one writer
// thread, which commits everything pending in one transaction and only then
// lets each of those requests go on to answer. A durable commit (a full
// sync of the log) costs about the same for one change as for a thousand,
// so under load the sync is paid once per batch instead of once per request.
//
// The request handlers are synchronous functions, so a handler that
// changes state blocks its thread until its batch is durable: the simplest
// design that keeps every handler as it is and still answers only after
// the commit. Those handlers run on handler threads of their own, so the
// blocked ones do not starve the I/O threads; reads never go through here
// and so never wait for a commit.
//
// The writer is what bounds the server's rate of changes, so it does as
// little as it can besides committing: it lets only the first request of
// a committed batch go on, and each request let go lets two more go
// before it answers, a tree of wake-ups spread over the request threads
// (a batch of 64 is out in seven steps) instead of 64 wake-ups in a row
// on the writer's thread.
#ifndef TVX_SERVER_GROUP_COMMIT_H
#define TVX_SERVER_GROUP_COMMIT_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/metrics.h"
#include "server/storage.h"

namespace tvxserver {

class GroupCommit {
 public:
  // metrics may be nullptr. The writer thread starts here.
  GroupCommit(Storage& storage, Metrics* metrics);
  // Commits what is still pending, then stops the writer.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues the change and waits until its batch is committed (or failed);
  // returns the change's outcome, also left in change->outcome.
  ChangeOutcome Apply(StoreChange* change);

  // At most this many changes go into one transaction, so that one commit
  // stays short even when thousands are waiting.
  static constexpr size_t kMaxBatch = 1024;

 private:
  struct Waiter;
  using Batch = std::vector<Waiter*>;
  // One request waiting for its commit, on its own thread's stack. It
  // leaves only once it was let go under its own mutex, so whoever lets it
  // go may still use it until that mutex is released.
  struct Waiter {
    StoreChange* change = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    // Guarded by mutex: set by whoever lets it go.
    bool done = false;
    std::shared_ptr<const Batch> batch;
    size_t index = 0;
  };
  void Run();
  // Lets the waiter at `index` of the committed batch go on.
  static void LetGo(const std::shared_ptr<const Batch>& batch, size_t index);

  Storage& storage_;
  Histogram* commit_seconds_ = nullptr;
  Histogram* batch_size_ = nullptr;

  // Guards queue_ and stopping_: request threads add to the queue, the
  // writer takes from it.
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::vector<Waiter*> queue_;
  bool stopping_ = false;
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace tvxserver

#endif  // TVX_SERVER_GROUP_COMMIT_H

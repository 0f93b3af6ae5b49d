// Group commit: request threads hand their state changes to one writer
// thread, which commits everything pending in one transaction and only then
// lets each of those requests go on to answer. A durable commit (a full
// sync of the log) costs about the same for one change as for a thousand,
// so under load the sync is paid once per batch instead of once per request.
//
// The request handlers are synchronous functions on the I/O threads, so a
// handler that changes state blocks its thread until its batch is durable:
// the simplest design that keeps every handler as it is and still answers
// only after the commit. The server runs enough I/O threads that the
// blocked ones do not starve the others (ServerConfig::threads); reads
// never go through here and so never wait for a commit.
#ifndef TVX_SERVER_GROUP_COMMIT_H
#define TVX_SERVER_GROUP_COMMIT_H

#include <condition_variable>
#include <cstddef>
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
  struct Waiter {
    StoreChange* change = nullptr;
    bool done = false;
    std::condition_variable finished;
  };
  void Run();

  Storage& storage_;
  Histogram* commit_seconds_ = nullptr;
  Histogram* batch_size_ = nullptr;

  // Guards queue_ and stopping_ and every Waiter's done flag: request
  // threads add to the queue, the writer takes from it.
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::vector<Waiter*> queue_;
  bool stopping_ = false;
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace tvxserver

#endif  // TVX_SERVER_GROUP_COMMIT_H

// The group-commit writer (see group_commit.h).
#include "server/group_commit.h"

#include <algorithm>
#include <chrono>

namespace tvxserver {
namespace {

// Batch sizes in powers of two up to the largest batch.
const std::vector<double>& BatchBounds() {
  static const std::vector<double> bounds = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
  return bounds;
}

}  // namespace

GroupCommit::GroupCommit(Storage& storage, Metrics* metrics) : storage_(storage) {
  if (metrics != nullptr) {
    commit_seconds_ = &metrics->HistogramFor("tvx_store_seconds", "Storage operations by kind.",
                                             {{"op", "commit"}});
    batch_size_ = &metrics->HistogramFor("tvx_store_batch_size",
                                         "State changes committed together in one transaction.",
                                         {}, BatchBounds());
  }
  writer_ = std::thread([this] { Run(); });
}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

ChangeOutcome GroupCommit::Apply(StoreChange* change) {
  Waiter waiter;
  waiter.change = change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      change->outcome = ChangeOutcome::kFailed;
      return change->outcome;
    }
    queue_.push_back(&waiter);
    // Only the first of a batch needs to wake the writer; the others find
    // it awake or committing.
    if (queue_.size() == 1) wake_writer_.notify_one();
  }
  std::shared_ptr<const Batch> batch;
  size_t index = 0;
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.finished.wait(lock, [&waiter] { return waiter.done; });
    batch = std::move(waiter.batch);
    index = waiter.index;
  }
  // The two after this one in the tree are still waiting (nobody else
  // lets them go), so they are there to be let go.
  for (size_t next : {2 * index + 1, 2 * index + 2}) {
    if (next < batch->size()) LetGo(batch, next);
  }
  return change->outcome;
}

void GroupCommit::LetGo(const std::shared_ptr<const Batch>& batch, size_t index) {
  Waiter* w = (*batch)[index];
  std::lock_guard<std::mutex> lock(w->mutex);
  w->batch = batch;
  w->index = index;
  w->done = true;
  w->finished.notify_one();
}

void GroupCommit::Run() {
  std::vector<StoreChange*> changes;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is waiting any more
    const size_t take = std::min(queue_.size(), kMaxBatch);
    auto batch = std::make_shared<Batch>(
        queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    lock.unlock();

    // Whatever arrives while this batch commits waits for the next one.
    changes.clear();
    for (Waiter* w : *batch) changes.push_back(w->change);
    const auto start = std::chrono::steady_clock::now();
    storage_.Commit(changes);
    if (commit_seconds_ != nullptr) {
      commit_seconds_->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      batch_size_->Observe(static_cast<double>(batch->size()));
    }
    // The batch's first request lets the others go (see Apply), none of
    // which touches this object any more: the writer may stop meanwhile.
    LetGo(batch, 0);
    batch.reset();
    lock.lock();
  }
}

}  // namespace tvxserver

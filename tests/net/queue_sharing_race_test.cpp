// The conversations on the shared queue: the queue mutex is free whenever a
// server is handling one of their requests (it is never held across a
// conversation), and every write they make to the queue is under it while
// another thread keeps copying and saving the queue (ThreadSanitizer checks
// this run).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conv_harness.h"
#include "net/assignment.h"
#include "net/result_upload.h"
#include "net/work_download.h"

namespace {

using convtest::AssignmentFields;
using convtest::AssignmentReplyBytes;
using convtest::HttpReply;
using convtest::LoadBE32;
using convtest::Request;
using convtest::Respond;
using convtest::ScriptedServer;
using convtest::TransformedAnswer;
using convtest::WorkAssignmentBytes;
using convtest::WorkFields;

// Whether the queue mutex could be taken while each request was handled.
std::vector<bool> g_mutex_free;
// The test's own queue user steps aside (and says so) while the mutex is
// probed, so that only the client could be holding it then.
std::atomic<bool> g_pause{false};
std::atomic<bool> g_paused{false};

// Called on the server's thread while the client waits for the answer.
void NoteMutex() {
  g_pause = true;
  while (!g_paused) std::this_thread::yield();
  const bool free = v3MutexLock(&g_work_queue.mutex, kV3MutexTry) == 0;
  if (free) v3MutexUnlock(&g_work_queue.mutex);
  g_mutex_free.push_back(free);
  g_pause = false;
}

class QueueSharingTest : public convtest::ConversationTest {};

TEST_F(QueueSharingTest, ConversationsNeverHoldTheQueueMutexAndWriteOnlyUnderIt) {
  g_mutex_free.clear();
  WorkFields work;
  work.payload_length = 4;
  std::string ack(512, '\0');
  convtest::PutBE(&ack, 0, 400, 4);
  ScriptedServer server({{Respond([](const Request& r) {
                           NoteMutex();
                           AssignmentFields f;
                           f.answer = TransformedAnswer(LoadBE32(r.body, 204));
                           return HttpReply(AssignmentReplyBytes(f));
                         })},
                         {Respond([work](const Request&) {
                           NoteMutex();
                           return HttpReply(WorkAssignmentBytes(work) + "unit");
                         })},
                         {Respond([ack](const Request&) {
                           NoteMutex();
                           return HttpReply(ack);
                         })}});
  tvxtest::RefusingPort secondary;
  PointAt(server.port(), secondary.port());

  {
    QueueLock lock(&g_work_queue);
    g_work_queue = WorkQueue{};
    g_work_queue.version = kQueueVersion;
    g_work_queue.slots[3].status = kSlotFetching;
  }
  std::atomic<bool> done{false};
  std::thread other([&done] {
    auto copy = std::make_unique<WorkQueue>();
    while (!done.load()) {
      if (g_pause) {
        g_paused = true;
        while (g_pause && !done) std::this_thread::yield();
        g_paused = false;
        continue;
      }
      // Never waits for the mutex, so that it always comes back to step
      // aside, even when the mutex is wrongly held across a conversation.
      if (v3MutexLock(&g_work_queue.mutex, kV3MutexTry) != 0) {
        std::this_thread::yield();
        continue;
      }
      *copy = g_work_queue;
      (void)QueueSave(&g_work_queue);
      v3MutexUnlock(&g_work_queue.mutex);
    }
  });

  const int fetched = GetWork(&g_work_queue.slots[3], "wudata_03.dat", &g_work_queue);
  {
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[3].status = kSlotDone;
    g_work_queue.slots[3].assignment.ws_port = server.port();
  }
  tvxtest::WriteBytes("wuresults_03.dat", "result");
  const int sent = SendResultsToWorkServer(&g_work_queue.slots[3], "wuresults_03.dat", &g_work_queue);
  done = true;
  other.join();
  server.WaitDone();

  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(g_mutex_free, std::vector<bool>({true, true, true}));
  QueueLock lock(&g_work_queue);
  EXPECT_EQ(g_work_queue.download_samples, 1u);
  EXPECT_EQ(g_work_queue.upload_samples, 1u);
}

}  // namespace

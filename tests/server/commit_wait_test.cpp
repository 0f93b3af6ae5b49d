// Requests that wait for their change to be committed hold no I/O thread:
// while the database's write lock is held elsewhere (a slow disk, a backup
// taking the lock), more of them than the server has I/O threads are read
// and wait, and a request that only reads is still answered at once; when
// the lock goes, every one of the waiting requests gets its answer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "server_fixture.h"

namespace tvxtest {
namespace {

// The value of one series of the server's /metrics; -1 when it is missing.
double MetricValue(uint16_t admin, const std::string& series) {
  std::istringstream text(Get(admin, "/metrics").body);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// The database's write lock, held by a connection of the test's own.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~WriteLock() { Release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (db_ == nullptr) return;
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST_F(ServerTest, RequestsWaitingForACommitLeaveTheIoThreadsToOthers) {
  StartServer();  // two I/O threads
  const uint64_t user = NewUserId();
  ASSERT_NE(user, 0u);

  WriteLock lock(dir_ / "state/state.db");
  ASSERT_TRUE(lock.held());
  // Twice as many user-ID requests as I/O threads, each of which must wait
  // for its commit.
  constexpr int kWaiting = 4;
  std::vector<Socket> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(Connect(port()));
    ASSERT_TRUE(SendAll(waiting.back().fd(), PostRequest(AssignmentRequestBytes(11, 0, 0))));
  }
  // Every one of them has been read (its body is held in the memory
  // budget), so none is stuck behind a thread that waits for a commit.
  const double held = kWaiting * 432.0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (MetricValue(server_.admin, "tvx_buffered_bytes") != held &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(MetricValue(server_.admin, "tvx_buffered_bytes"), held);

  // An assignment only reads: it is answered while the lock is still held.
  const auto asked = std::chrono::steady_clock::now();
  const Response a = Post(port(), AssignmentRequestBytes(10, user, 0x1234));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 272u);
  // Well within the store's own wait for the lock (ten seconds), after
  // which the waiting requests would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));

  lock.Release();
  std::set<uint64_t> issued = {user};
  for (Socket& s : waiting) {
    const Response r = ParseResponse(ReadToClose(s.fd()));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 8u);
    EXPECT_TRUE(issued.insert(Get64(r.body, 0)).second) << "an ID issued twice";
  }
  EXPECT_EQ(issued.size(), kWaiting + 1u);
}

}  // namespace
}  // namespace tvxtest

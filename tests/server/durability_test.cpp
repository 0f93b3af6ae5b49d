// A result the server acknowledged is durable before the acknowledgment:
// tvx-server killed with SIGKILL while many uploads are in flight, then
// restarted on the same state, still knows every result a client saw
// accepted, and its database holds exactly the results it now reports as
// already received.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace tvxtest {
namespace {

constexpr int kUnits = 240;
constexpr int kUploaders = 48;

// One number asked of the database with the library directly (not through
// the server's code); -1 when the database cannot answer.
int64_t AskDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

int64_t ResultsInDatabase(const std::string& path) {
  return AskDatabase(path, "SELECT count(*) FROM results");
}

TEST_F(ServerTest, KilledDuringUploadsLosesNoAcknowledgedResult) {
  // Many I/O threads, so that many uploads wait in one batch at once; no
  // rate limit on work requests, which this test makes by the hundred.
  StartServer({"--threads", "64", "--work-rate", "0"});
  const uint64_t user = NewUserId();
  std::vector<WorkUnit> units(kUnits);
  {
    std::vector<std::thread> makers;
    for (int t = 0; t < 8; ++t) {
      makers.emplace_back([&, t] {
        for (int i = t; i < kUnits; i += 8) units[i] = NewUnit(user);
      });
    }
    for (std::thread& t : makers) t.join();
  }
  for (const WorkUnit& u : units) ASSERT_EQ(u.type, 200u);

  // Every uploader records which of its units got ack 400; the test kills
  // the server once a quarter of them did, with the rest still going.
  std::mutex mutex;  // guards acked and acked_count (uploaders and the test)
  std::condition_variable progress;
  std::vector<bool> acked(kUnits, false);
  int acked_count = 0;
  std::atomic<bool> killed{false};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kUploaders; ++t) {
    uploaders.emplace_back([&, t] {
      for (int i = t; i < kUnits && !killed; i += kUploaders) {
        if (Upload(300, units[i], user, ReferenceResultFor(units[i].data)) != 400u) continue;
        std::lock_guard<std::mutex> lock(mutex);
        acked[i] = true;
        ++acked_count;
        progress.notify_all();
      }
    });
  }
  bool quarter_acked = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    quarter_acked = progress.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return acked_count >= kUnits / 4; });
  }
  server_.Crash();
  killed = true;
  for (std::thread& t : uploaders) t.join();
  ASSERT_TRUE(quarter_acked) << "only " << acked_count << " uploads were acknowledged\n"
                             << server_.Output();
  ASSERT_LT(acked_count, kUnits) << "the kill came after every upload: nothing was in flight";

  StartServer({"--work-rate", "0"});
  const std::string db = dir_ / "state/state.db";
  // Nothing half-written: the database is whole, and every result it holds
  // belongs to a unit it holds.
  EXPECT_EQ(AskDatabase(db, "SELECT count(*) FROM pragma_integrity_check"
                            " WHERE integrity_check <> 'ok'"),
            0);
  EXPECT_EQ(AskDatabase(db, "SELECT count(*) FROM results"
                            " WHERE unit_id NOT IN (SELECT id FROM units)"),
            0);
  EXPECT_EQ(AskDatabase(db, "SELECT count(*) FROM units"), kUnits);
  const int64_t stored = ResultsInDatabase(db);
  ASSERT_GE(stored, acked_count);
  EXPECT_NE(Status().find("\"results_accepted\":" + std::to_string(stored) + ","),
            std::string::npos);
  // Every unit once more: exactly those in the database are already
  // received, every acknowledged one among them; the rest are taken now.
  int64_t already = 0;
  for (int i = 0; i < kUnits; ++i) {
    const uint32_t ack = Upload(300, units[i], user, ReferenceResultFor(units[i].data));
    if (acked[i]) {
      EXPECT_EQ(ack, 434u) << "unit " << i << " was acknowledged before the kill";
    }
    if (ack == 434u) {
      ++already;
    } else {
      EXPECT_EQ(ack, 400u) << "unit " << i;
    }
  }
  EXPECT_EQ(already, stored);
  EXPECT_EQ(ResultsInDatabase(db), kUnits);
}

}  // namespace
}  // namespace tvxtest

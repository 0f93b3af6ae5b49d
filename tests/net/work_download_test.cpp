// The work download against a scripted assignment-and-work server: the work
// request byte for byte, the slot and the data file it leaves, and every
// way the work server's answer can be refused.
#include "net/work_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conv_harness.h"
#include "net/assignment.h"

namespace {

using convtest::AssignmentFields;
using convtest::AssignmentReplyBytes;
using convtest::AwaitClose;
using convtest::HttpReply;
using convtest::LoadBE32;
using convtest::PutBE;
using convtest::PutText;
using convtest::ReadRequest;
using convtest::Request;
using convtest::Respond;
using convtest::Script;
using convtest::ScriptedServer;
using convtest::Send;
using convtest::TransformedAnswer;
using convtest::WorkAssignmentBytes;
using convtest::WorkFields;

// The right answer depends on the word at offset 204 of the client's request, so the reply can't
// be prepared in advance; it is built when the request arrives. The fields are captured by value
// because the script outlives this call, and copied again because the captured copy is const
// inside the lambda.
Script GenuineAssignment(AssignmentFields f = {}) {
  return {Respond([f](const Request& r) {
    AssignmentFields g = f;
    g.answer = TransformedAnswer(LoadBE32(r.body, 204));
    return HttpReply(AssignmentReplyBytes(g));
  })};
}
// The payload is appended as given and payload_length is left alone, so the caller must set it to
// match, or deliberately not.
Script WorkReply(const WorkFields& f, const std::string& payload) {
  return {ReadRequest(), Send(HttpReply(WorkAssignmentBytes(f) + payload))};
}

// The assignment as a slot keeps it: the words the client reads in host
// order, the type replaced by 500, everything else as received.
std::string StoredAssignment(const WorkFields& f, uint32_t ws_port) {
  // Starts from the bytes as sent, big-endian, and overwrites the converted words in place. The
  // port is a separate parameter because a work server may send 0, in which case the slot holds a
  // port that was never in the reply.
  std::string b = WorkAssignmentBytes(f);
  const auto host = [&b](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  host(0, 500);
  host(4, f.core_number);
  host(8, f.word_8);
  host(12, f.payload_length);
  host(88, f.ws_ip);
  host(92, ws_port);
  host(320, static_cast<uint32_t>(f.deadline_seconds));
  host(344, f.cs_ip);
  return b;
}

// Whole seconds only; the fraction is dropped, so tests that compare times must allow for a second
// boundary passing in between.
int64_t Now() {
  v3Time t{};
  v3TimeNow(&t);
  return t.seconds;
}

// Fixture with an otherwise zeroed queue held in memory, separate from any queue.dat on disk. The
// refusing secondary means that a test whose primary is rejected fails at once instead of being
// served from elsewhere.
class WorkDownloadTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_server_port = kInitialServerPort;
    queue_ = std::make_unique<WorkQueue>();
    queue_->version = kQueueVersion;
  }
  // The shared queue's slot 3, marked as the filling policy leaves it.
  QueueEntry& Slot() { return queue_->slots[3]; }
  std::unique_ptr<WorkQueue> queue_;
  tvxtest::RefusingPort secondary_;
};

// One server plays both parts: its first request is the assignment, its second the work request.
// The test compares that second request, the data file, the slot and the log in full.
TEST_F(WorkDownloadTest, AUnitIsFetchedAndStoredWithTheRequestMatchingTheTable) {
  SetConfig("settings", "username", "alice");
  g_settings.user_id = 1000;
  g_settings.machine_id = 2;
  g_settings.smp = 8;
  g_options.benchmark_result = 0xBEEF;
  // queue.dat on disk holds two finished results for this work server and
  // one for another: the request reports two.
  {
    auto saved = std::make_unique<WorkQueue>();
    saved->version = kQueueVersion;
    for (const uint32_t i : {0u, 5u, 7u}) {
      saved->slots[i].status = kSlotDone;
      SetAssignmentWord(&saved->slots[i], kAssignWsIp, i == 7 ? 0x0A000001 : 0x7F000001);
    }
    ASSERT_EQ(QueueSave(saved.get()), 0);
  }
  // The request carries the age of this time rather than the time itself, so setting it 1000
  // seconds back gives a value that can be bounded below.
  queue_->last_cs_upload.seconds = Now() - 1000;
  Slot().status = kSlotFetching;

  WorkFields work;
  // CR LF inside the payload shows that the unit is stored byte for byte, without text conversion
  // or line handling.
  const std::string payload = "unit data \r\n with anything in it";
  work.payload_length = static_cast<uint32_t>(payload.size());
  AssignmentFields assignment;
  assignment.core_url = std::string(127, 'h');  // fills its field: no NUL
  assignment.core_url_flags = 0x10;
  ScriptedServer server({GenuineAssignment(assignment), WorkReply(work, payload)});
  PointAt(server.port(), secondary_.port());

  // The two readings bracket the call, giving the limits for the download time and for the age
  // sent in the request.
  const int64_t before = Now();
  ASSERT_EQ(GetWork(&Slot(), Path("work_03.dat").c_str(), queue_.get()), 0);
  const int64_t after = Now();
  server.WaitDone();

  ASSERT_EQ(server.Requests().size(), 2u);
  const std::string body = server.Requests()[1].body;
  ASSERT_EQ(body.size(), 512u);
  // The age is the one word that depends on the clock. It is range-checked first and then copied
  // into the expected body, so the rest can still be compared exactly.
  const uint32_t since = LoadBE32(body, 348);
  EXPECT_GE(since, 1000u);
  // The extra second covers a tick between setting last_cs_upload and reading before: if the clock
  // moves from T to T+1 there, the age is 1001 while after - before is still 0.
  EXPECT_LE(since, 1000u + static_cast<uint32_t>(after - before) + 1);
  // Starts as zeros, so each offset not set below is asserted to be zero in the request. A field
  // added to the packet will fail here until it is listed.
  std::string want(512, '\0');
  PutBE(&want, 0, 100, 4);
  PutBE(&want, 4, 101, 4);
  PutBE(&want, 8, 504, 4);
  PutBE(&want, 84, 2, 4);
  PutBE(&want, 88, 0x7F000001, 4);
  PutText(&want, 160, "alice");
  PutText(&want, 224, "0");
  // An 8-byte value, 1002, which is user_id 1000 plus machine_id 2.
  PutBE(&want, 288, 1002, 8);
  PutBE(&want, 296, 0xBEEF, 8);
  PutBE(&want, 304, 1, 4);
  PutBE(&want, 308, 4, 4);
  PutBE(&want, 324, 2, 4);
  PutBE(&want, 332, 1, 4);
  PutBE(&want, 336, 0xA1B2C3D4, 4);
  PutBE(&want, 340, 0x01020304, 4);
  PutBE(&want, 348, since, 4);
  PutBE(&want, 352, 5, 4);
  PutBE(&want, 356, 6, 4);
  PutBE(&want, 368, 8, 4);
  EXPECT_EQ(body, want);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.Requests()[1].head, "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                           "\r\nConnection: Keep-Alive\r\nContent-Length: 512\r\n\r\n");

  EXPECT_EQ(tvxtest::ReadBytes(Path("work_03.dat")), payload);
  EXPECT_EQ(Slot().status, kSlotFetching);  // the caller's to change
  // The field has no terminator when 127 characters fill it, so the string is built with an
  // explicit length; reading it as a C string would run on into whatever follows.
  EXPECT_EQ(std::string(Slot().core_url, 127), std::string(127, 'h'));
  EXPECT_EQ(Slot().core_url_flags, 0x10);
  EXPECT_GE(Slot().download_time.seconds, before);
  EXPECT_LE(Slot().download_time.seconds, after);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Slot().assignment), 512),
            StoredAssignment(work, work.ws_port));
  EXPECT_EQ(Slot().has_deadline, 1u);
  // The deadline is counted from the moment of download on the client's clock: the unit's 86400
  // seconds, one day, are added to download_time.
  EXPECT_EQ(Slot().deadline.seconds, Slot().download_time.seconds + 86400);
  EXPECT_EQ(Slot().deadline.fraction, 0u);
  EXPECT_EQ(Slot().packet_limit, kPacketLimitSmall);
  EXPECT_EQ(Slot().failed_uploads, 0u);
  EXPECT_EQ(queue_->download_samples, 1u);
  EXPECT_EQ(Log(),
            "[T] + Attempting to get work packet\n"
            "[T] - Connecting to assignment server\n"
            "[T] - Successful: assigned to (127.0.0.1).\n"
            "[T] + News From Tarvex: hello\n"
            "[T] Loaded queue successfully.\n");
}

// Each row: what the work server answers, and what becomes of the download.
TEST_F(WorkDownloadTest, TheWorkServersAnswerIsCheckedBeforeTheUnitIsStored) {
  // At this level the "+ Received work." line appears; the test above, which leaves the level
  // alone, does not see it. Several rows rely on it to show how far the download got before
  // failing.
  g_options.verbosity = 4;
  const uint32_t limit = kPacketLimitSmall;
  struct Row {
    const char* name;
    std::function<Script(uint16_t port)> work;  // the work server's script
    int want;
    std::string want_tail;  // the log after the assignment's lines
    bool stored;            // data file written
  };
  // Sets payload_length from the real payload before applying the change, so a row starts from a
  // consistent reply and alters just the field it is about.
  const auto reply = [](std::function<void(WorkFields*)> change, std::string payload) {
    return [change, payload](uint16_t) {
      WorkFields f;
      f.payload_length = static_cast<uint32_t>(payload.size());
      change(&f);
      return WorkReply(f, payload);
    };
  };
  // Sends the 512-byte record but none of the announced payload, then waits for the client to
  // close. The row can finish only if the client refuses on the record alone, without waiting for
  // the data.
  const auto head_only = [](uint32_t type, uint32_t payload_length) {
    return [type, payload_length](uint16_t) {
      WorkFields f;
      f.type = type;
      f.payload_length = payload_length;
      // The ull suffix makes the sum 64 bits wide, so a large payload_length cannot wrap the
      // announced Content-Length.
      return Script{ReadRequest(),
                    Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(512ull + payload_length) +
                         "\r\n\r\n" + WorkAssignmentBytes(f)),
                    AwaitClose()};
    };
  };
  const Row rows[] = {
      {"not authenticated", head_only(460, 16), -1,
       "[T] - Error: Server could not authenticate request.\n", false},
      {"another packet type", head_only(300, 16), -1,
       "[T] - Error: Bad packet type from server, expected work assignment\n", false},
      {"one byte over the limit", head_only(200, limit + 1), -1,
       "[T] - Error: Work packet too large\n", false},
      {"exactly the limit", reply([](WorkFields*) {}, std::string(limit, 'u')), 0,
       "[T] + Received work.\n", true},
      {"no deadline", reply([](WorkFields* f) { f->deadline_seconds = 0; }, "d"), 0,
       "[T] - Deadline time not received.\n[T] + Received work.\n", true},
      {"negative deadline", reply([](WorkFields* f) { f->deadline_seconds = -5; }, "d"), 0,
       "[T] - Deadline time not received.\n[T] + Received work.\n", true},
      {"no result address", reply([](WorkFields* f) { f->ws_ip = 0; }, "d"), -1,
       "[T] + Received work.\n[T] + Work Unit has an invalid address\n", false},
      {"payload cut short",
       [](uint16_t) {
         // Content-Length is 612, the 512-byte record plus 100, but 40 payload bytes arrive. The
         // record itself is acceptable, so the failure comes while reading the unit.
         WorkFields f;
         f.payload_length = 100;
         return Script{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 612\r\n\r\n" +
                                           WorkAssignmentBytes(f) + std::string(40, 'p'))};
       },
       -1, "[T] + Could not get Work unit data from Work Server\n", false},
      {"work server fails", [](uint16_t) { return convtest::Answer(HttpReply("", "503 Busy")); }, -1,
       "[T] - Couldn't send HTTP request to server\n[T]   (Got status 503)\n"
       "[T] + Could not connect to Work Server\n",
       false},
      // No unit at all is a failed write of the data file (left empty).
      {"empty unit", reply([](WorkFields*) {}, ""), -2, "[T] + Received work.\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    // Some rows leave a data file behind. Without the removal, a refusing row that follows a
    // stored one would find the old file and fail its check.
    std::remove("wudata_03.dat");
    // Clears what the previous row left in the slot, such as its deadline, so that rows do not
    // depend on their order.
    Slot() = QueueEntry{};
    ScriptedServer server({GenuineAssignment(), row.work(0)});
    PointAt(server.port(), secondary_.port());
    EXPECT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), row.want);
    EXPECT_EQ(Log(),
              "[T] + Attempting to get work packet\n"
              "[T] - Connecting to assignment server\n"
              "[T] - Successful: assigned to (127.0.0.1).\n"
              "[T] + News From Tarvex: hello\n" + row.want_tail);
    v3FileStat info{};
    // A return of 0 from v3FileInfo means the file exists. The check is about existence, not
    // content: the empty unit returns -2 and still leaves a file.
    EXPECT_EQ(v3FileInfo(&info, "wudata_03.dat") == 0, row.stored);
    server.WaitDone();
  }
}

// Client type 2 asks for the other core family; the big packet limit is
// announced as 500 MiB.
TEST_F(WorkDownloadTest, TheClientTypeAndThePacketLimitShapeTheWorkRequest) {
  g_settings.client_type = 2;
  g_settings.packet_limit = kPacketLimitBig;
  WorkFields work;
  work.payload_length = 1;
  ScriptedServer server({GenuineAssignment(), WorkReply(work, "x")});
  PointAt(server.port(), secondary_.port());
  ASSERT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), 0);
  server.WaitDone();
  const std::string body = server.Requests()[1].body;
  // Type 1 in the first test gives 101 here, type 2 gives 201.
  EXPECT_EQ(LoadBE32(body, 4), 201u);
  EXPECT_EQ(LoadBE32(body, 328), 2u);
  // The limit travels as a count of MiB, whereas the slot keeps the kPacketLimitBig value itself.
  EXPECT_EQ(LoadBE32(body, 352), 500u);
  EXPECT_EQ(Slot().packet_limit, kPacketLimitBig);
}

TEST_F(WorkDownloadTest, DeadlinesBelowOneSecondLeaveTheUnitWithoutADeadline) {
  WorkFields work;
  work.deadline_seconds = 0;
  work.payload_length = 1;
  ScriptedServer server({GenuineAssignment(), WorkReply(work, "x")});
  PointAt(server.port(), secondary_.port());
  // Set beforehand so that the test proves the flag is actively cleared; in a zeroed slot the
  // expectation would hold even if the download never touched it.
  Slot().has_deadline = 1;
  ASSERT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), 0);
  EXPECT_EQ(Slot().has_deadline, 0u);
}

// ws_port 0: results go to the port of the assignment server that answered,
// here the secondary, which also served the work.
TEST_F(WorkDownloadTest, AMissingResultPortBecomesTheServerPortOfTheSecondary) {
  WorkFields work;
  work.ws_port = 0;
  work.payload_length = 1;
  AssignmentFields wrong;
  // A fixed answer instead of one computed from the request makes the client reject the primary
  // although it replied properly over HTTP, and move on to the secondary.
  wrong.answer = 1;  // the primary's answer does not match
  ScriptedServer primary({{ReadRequest(), Send(HttpReply(AssignmentReplyBytes(wrong)))}});
  ScriptedServer secondary({GenuineAssignment(), WorkReply(work, "x")});
  PointAt(primary.port(), secondary.port());
  ASSERT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), 0);
  secondary.WaitDone();
  EXPECT_EQ(secondary.Requests().size(), 2u);  // assignment, then work
  // The port has to be that of the server whose assignment was accepted. Falling back to the
  // primary's port would send results to a server that was turned down.
  EXPECT_EQ(AssignmentWord(Slot(), kAssignWsPort), secondary.port());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Slot().assignment), 512),
            StoredAssignment(work, secondary.port()));
}

TEST_F(WorkDownloadTest, NoWorkServerOrNoAssignmentEndsBeforeAnyWorkRequest) {
  AssignmentFields none;
  none.work_server_ip = 0;
  ScriptedServer server({GenuineAssignment(none)});
  PointAt(server.port(), secondary_.port());
  EXPECT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), -1);
  server.WaitDone();
  EXPECT_EQ(server.Connections(), 1);

  // For the second half both assignment servers refuse, so each is tried and reported in turn
  // before GetWork gives up.
  tvxtest::RefusingPort primary;
  PointAt(primary.port(), secondary_.port());
  EXPECT_EQ(GetWork(&Slot(), "wudata_03.dat", queue_.get()), -1);
  // The log is not cleared between the two calls, so this text covers both: the first six lines
  // belong to the zero address, the rest to the refused connections.
  EXPECT_EQ(Log(),
            "[T] + Attempting to get work packet\n"
            "[T] - Connecting to assignment server\n"
            "[T] - Successful: assigned to (0.0.0.0).\n"
            "[T] + News From Tarvex: hello\n"
            "[T] Work Unit has an invalid address.\n"
            "[T] + Attempting to get work packet\n"
            "[T] - Connecting to assignment server\n"
            "[T] - Couldn't send HTTP request to server\n"
            "[T] + Could not connect to Assignment Server\n"
            "[T] - Couldn't send HTTP request to server\n"
            "[T] + Could not connect to Assignment Server 2\n"
            "[T] + Couldn't get work instructions.\n");
}

}  // namespace

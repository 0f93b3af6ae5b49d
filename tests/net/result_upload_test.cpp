// The result upload against a scripted work or collection server: the
// upload byte for byte, every acknowledgment code with its messages and
// result, the repaired packet limit, and unusable result files.
#include "net/result_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_harness.h"

namespace {

using namespace std::string_literals;
using convtest::Answer;
using convtest::HttpReply;
using convtest::PutBE;
using convtest::PutText;
using convtest::ScriptedServer;

constexpr uint32_t kWorkServer = 0x7F000001;
constexpr uint32_t kCollectionServer = 0x7F000002;

// An acknowledgment is a 512-byte block whose first four bytes hold its type, high byte first. The
// rest stays zero, so Ack(0) is an all-zero block.
std::string Ack(uint32_t type) {
  std::string b(512, '\0');
  PutBE(&b, 0, type, 4);
  return b;
}

class ResultUploadTest : public convtest::ConversationTest {
 protected:
  // UploadHeader repeats the values set here, so the two must change together: user ID 0x10 plus
  // machine ID 4 gives the 0x14 it expects at offset 288, and the 4 alone stands at offset 84. The
  // queue has to exist before Slot() is used, because Slot() refers into it.
  void SetUp() override {
    ConversationTest::SetUp();
    g_settings.user_id = 0x10;
    g_settings.machine_id = 4;
    queue_ = std::make_unique<SharedQueue>();
    Slot().status = kSlotDone;
    Slot().packet_limit = kPacketLimitSmall;
    Slot().assignment.core_number = 0x78;
    Slot().assignment.ws_ip = kWorkServer;
    Slot().assignment.cs_ip = kCollectionServer;
    result_ = Path("wuresults_02.dat");
    // The s suffix keeps the bytes after the embedded zero; a plain C string would end at
    // "RESULT". The content is 6 + 1 + 5 + 2 = 14 bytes, the length the upload headers are
    // expected to carry.
    tvxtest::WriteBytes(result_, "RESULT\0bytes\r\n"s);
  }
  // A scripted server's port is known only once it is constructed, so each test calls this after
  // making its server and before sending. Uploads to the collection server use this same port
  // field.
  void Port(uint16_t port) { Slot().assignment.ws_port = port; }
  QueueEntry& Slot() { return queue_->slots[2]; }
  std::unique_ptr<SharedQueue> queue_;
  std::string result_;
};

// The expected header for a slot as SetUp leaves it and the user name "bob". Only the type and the
// result length vary; each byte not written here must be zero on the wire. With no team
// configured, the team field at offset 224 holds "0".
std::string UploadHeader(uint32_t type, uint32_t length) {
  std::string h(512, '\0');
  PutBE(&h, 0, type, 4);
  PutBE(&h, 4, 0x78, 4);
  PutBE(&h, 8, 504, 4);
  PutBE(&h, 12, length, 4);
  PutBE(&h, 84, 4, 4);
  PutBE(&h, 88, kWorkServer, 4);
  PutText(&h, 160, "bob");
  PutText(&h, 224, "0");
  PutBE(&h, 288, 0x14, 8);
  PutBE(&h, 304, 1, 4);
  PutBE(&h, 308, 4, 4);
  PutBE(&h, 344, kCollectionServer, 4);
  PutBE(&h, 356, 6, 4);
  return h;
}

TEST_F(ResultUploadTest, TheUploadIsTheHeaderThenTheResultAndAnAcceptedUnitIsCounted) {
  SetConfig("settings", "username", "bob");
  // The stored count is the text "7", and one accepted unit with completed_ok set must bring
  // completed_units to 8.
  SetConfig("settings", "local", "7");
  Slot().completed_ok = 1;
  ScriptedServer server({Answer(HttpReply(Ack(400)))});
  Port(server.port());
  ASSERT_EQ(SendResultsToWorkServer(&Slot(), result_.c_str(), queue_.get()), 0);
  server.WaitDone();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, UploadHeader(300, 14) + "RESULT\0bytes\r\n"s);
  EXPECT_EQ(g_settings.completed_units, 8u);
  EXPECT_EQ(queue_->upload_samples, 1u);
  EXPECT_EQ(Log(),
            "\n\n[T] + Attempting to send results\n"
            "[T] + Results successfully sent\n"
            "[T] Thank you for your contribution to Tarvex.\n"
            "[T] + Number of Units Completed: 8\n\n");
}

TEST_F(ResultUploadTest, EveryAcknowledgmentHasItsMessagesAndResult) {
  // The wanted results fall into three groups: 0 for an accepted unit, 22 when the server turns
  // the unit down for good, and -1 when the result may be sent again. Types that are not an
  // acknowledgment, such as 200 and 0, belong to the last group.
  struct Row {
    uint32_t type;
    int want;
    std::string messages;
  };
  const std::string corruption =
      "[T]   (May be due to corruption during network transmission or a corrupted file.)\n";
  const Row rows[] = {
      {400, 0, "[T] + Results successfully sent\n[T] Thank you for your contribution to Tarvex.\n"},
      {404, 22, "[T] - Server reports problem with unit.\n"},
      {420, 22, "[T] - Core version used on unit below what server demands.\n"},
      {430, 22, "[T] - Core type used on unit not what server demands.\n"},
      {434, 22, "[T] - Server has already received unit.\n"},
      {440, 22, "[T] - Server reports deadline for unit has passed.\n"},
      {444, -1, "[T] - Server reports digital signature does not match.\n" + corruption},
      {450, -1, "[T] - Server reports packet it received specified a data size of 0.\n" + corruption},
      {454, -1,
       "[T] - Server reports packet it received an incomplete payload.\n"
       "[T]   (May be due to packet loss during network transmission or a corrupted file.)\n"},
      {464, -1, "[T] - Server does not have record of this unit. Will try again later.\n"},
      {200, -1, "[T] - Unknown packet returned from server, expected ACK for results\n"},
      {0, -1, "[T] - Unknown packet returned from server, expected ACK for results\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    ClearLog();
    // Each script answers one connection, so each row needs its own server, and the slot must be
    // pointed at the new port.
    ScriptedServer server({Answer(HttpReply(Ack(row.type)))});
    Port(server.port());
    // completed_ok 0: an accepted unit is not counted.
    EXPECT_EQ(SendResults(&Slot(), result_.c_str(), queue_.get(), kWorkServer, 300), row.want);
    EXPECT_EQ(Log(), "\n\n[T] + Attempting to send results\n" + row.messages);
  }
  // The 400 row was accepted, yet the count stays at zero because completed_ok was never set.
  EXPECT_EQ(g_settings.completed_units, 0u);
}

TEST_F(ResultUploadTest, AStoredLimitOutOfRangeIsRepairedToTheLargeLimit) {
  // The values lie just outside both ends of the range, plus zero. For example, 5241855 is one
  // below the small limit and is replaced by 524286976, not by the nearer small limit. The repair
  // is logged before the attempt, and the upload then goes ahead.
  for (const uint32_t stored : {0u, kPacketLimitSmall - 1, kPacketLimitBig + 1}) {
    SCOPED_TRACE(stored);
    ClearLog();
    Slot().packet_limit = stored;
    ScriptedServer server({Answer(HttpReply(Ack(434)))});
    Port(server.port());
    EXPECT_EQ(SendResultsToWorkServer(&Slot(), result_.c_str(), queue_.get()), 22);
    EXPECT_EQ(Log(), "[T] - Read packet limit of " + std::to_string(stored) +
                         "... Set to 524286976.\n\n\n[T] + Attempting to send results\n"
                         "[T] - Server has already received unit.\n");
  }
}

// Result files that cannot be sent: no network use, and -2 for a file that
// can never be sent, -1 for one over the limit.
TEST_F(ResultUploadTest, UnusableResultFilesAreRefusedBeforeAnyConnection) {
  // Both the missing and the empty file have "" as content, so the create flag tells them apart.
  // The logs also show the order of the checks: a missing or oversized file is reported before the
  // "Attempting" line, an empty file or a zero target after it.
  struct Row {
    const char* name;
    std::string file;  // "" = no file
    bool create;
    uint32_t target;
    int want;
    std::string log;
  };
  const std::string path = Path("r.dat");
  const Row rows[] = {
      {"missing", "", false, kWorkServer, -2,
       "[T] - Error: Could not get length of results file " + path + "\n"},
      {"empty", "", true, kWorkServer, -2,
       "\n\n[T] + Attempting to send results\n"
       "[T] - Error: Could not read results file " + path + " from disk\n"},
      {"over the limit", std::string(kPacketLimitSmall + 1, 'r'), true, kWorkServer, -1,
       "[T] - Error: Length of " + path + " (5241857) exceeds packet limit set (5241856)\n"},
      {"no target", "x", true, 0, -2,
       "\n\n[T] + Attempting to send results\n[T] - Error: Results file corrupt\n"},
  };
  tvxtest::RefusingPort nobody;  // a connection attempt would fail loudly
  Port(nobody.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    // Clears the file left by the previous row, so that a row with create false really finds none.
    std::remove(path.c_str());
    if (row.create) tvxtest::WriteBytes(path, row.file);
    EXPECT_EQ(SendResults(&Slot(), path.c_str(), queue_.get(), row.target, 300), row.want);
    EXPECT_EQ(Log(), row.log);
  }
  // A result exactly at the limit is sent.
  ClearLog();
  // The limit is inclusive and covers the result alone: 5241856 bytes pass, and the body on the
  // wire is 512 bytes longer.
  tvxtest::WriteBytes(path, std::string(kPacketLimitSmall, 'r'));
  ScriptedServer server({Answer(HttpReply(Ack(400)))});
  Port(server.port());
  EXPECT_EQ(SendResults(&Slot(), path.c_str(), queue_.get(), kWorkServer, 300), 0);
  server.WaitDone();
  EXPECT_EQ(server.Requests()[0].body.size(), 512u + kPacketLimitSmall);
}

TEST_F(ResultUploadTest, AnUnreachableServerIsNamedWithItsAddressAndPort) {
  tvxtest::RefusingPort nobody;
  Port(nobody.port());
  // The result file is usable here, so the failure comes from the connection itself. A failed
  // upload must not add a sample to the queue's upload figures.
  EXPECT_EQ(SendResultsToWorkServer(&Slot(), result_.c_str(), queue_.get()), -1);
  EXPECT_EQ(Log(), "\n\n[T] + Attempting to send results\n"
                   "[T] - Couldn't send HTTP request to server\n"
                   "[T] + Could not connect to Work Server (results)\n"
                   "[T]     (127.0.0.1:" + std::to_string(nobody.port()) + ")\n");
  EXPECT_EQ(queue_->upload_samples, 0u);
}

// The collection server is reached at its own address on the work server's
// port; an accepted upload there records the time of it.
TEST_F(ResultUploadTest, TheCollectionServerTakesType600OnTheWorkServersPort) {
  SetConfig("settings", "username", "bob");
  ScriptedServer collection({Answer(HttpReply(Ack(400)))}, kCollectionServer);
  ASSERT_NE(collection.port(), 0);
  Port(collection.port());
  // An old time with a nonzero fraction shows which parts the upload overwrites. Readings taken
  // before and after the call bound the new seconds without relying on an exact clock value.
  queue_->last_cs_upload = v3Time{5, 0x8000};
  v3Time before{};
  v3TimeNow(&before);
  ASSERT_EQ(SendResultsToCollectionServer(&Slot(), result_.c_str(), queue_.get()), 0);
  v3Time after{};
  v3TimeNow(&after);
  collection.WaitDone();
  EXPECT_EQ(collection.Requests()[0].body, UploadHeader(600, 14) + "RESULT\0bytes\r\n"s);
  EXPECT_GE(queue_->last_cs_upload.seconds, before.seconds);
  EXPECT_LE(queue_->last_cs_upload.seconds, after.seconds);
  EXPECT_EQ(queue_->last_cs_upload.fraction, 0x8000u);  // only the seconds are set

  // A refusal there leaves the time alone.
  ScriptedServer refusing({Answer(HttpReply(Ack(464)))}, kCollectionServer);
  Port(refusing.port());
  // The accepted upload above changed the time, so it is set back to a known 5 before the refusal
  // is tried.
  queue_->last_cs_upload = v3Time{5, 0};
  EXPECT_EQ(SendResultsToCollectionServer(&Slot(), result_.c_str(), queue_.get()), -1);
  EXPECT_EQ(queue_->last_cs_upload.seconds, 5);
}

TEST_F(ResultUploadTest, AUnitWithoutACollectionServerIsNotSentThere) {
  g_options.verbosity = 8;
  // A zero address means the unit has no collection server. The call returns -1 before the
  // "Attempting" line is logged, and the log holds just the notice, expected here at verbosity 8.
  Slot().assignment.cs_ip = 0;
  EXPECT_EQ(SendResultsToCollectionServer(&Slot(), result_.c_str(), queue_.get()), -1);
  EXPECT_EQ(Log(), "[T] No collection server specified for work unit.\n");
}

}  // namespace

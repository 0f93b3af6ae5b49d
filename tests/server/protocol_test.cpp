// tvx-server speaks the project protocol: user IDs, authentic assignments
// with tickets, work units with checked requests, results accepted once.
#include <gtest/gtest.h>

#include <regex>

#include "server_fixture.h"

namespace tvxtest {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST_F(ServerTest, UserIdsAreFreshEachTime) {
  StartServer();
  uint64_t first = NewUserId();
  uint64_t second = NewUserId();
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
}

TEST_F(ServerTest, AssignmentAnswersTheChallengeAndPointsAtItself) {
  StartServer({"--news", "Hello volunteers"});
  uint64_t user = NewUserId();
  // Each challenge needs its own answer, so a reply that ignored the challenge would fail on some
  // round. The list includes both ends of the 32-bit range.
  for (uint32_t challenge : {0u, 0x12345678u, 0xFFFFFFFFu, 0xECA86420u}) {
    Response r = Post(port(), AssignmentRequestBytes(10, user, challenge));
    ASSERT_EQ(r.status, 200);
    // This must be an ASSERT: the parsing and the look at byte 131 below rely on a reply of full
    // length.
    ASSERT_EQ(r.body.size(), 272u);
    Assignment a = ParseAssignment(r.body);
    EXPECT_TRUE(AnswerAuthentic(challenge, a.answer)) << std::hex << challenge;
    EXPECT_EQ(a.work_server_ip, kLoopback);
    EXPECT_EQ(a.core_url, "127.0.0.1:" + std::to_string(port()) + "/cores");
    // The URL field starts at offset 4 and holds 127 bytes, so 4 + 127 = 131 is the byte right
    // after it, which has to stay zero.
    EXPECT_EQ(static_cast<uint8_t>(r.body[131]), 0);
    EXPECT_EQ(a.news, "Hello volunteers");
  }
}

TEST_F(ServerTest, PortsFileNamesThePortsTaken) {
  StartServer({"--ports-file", dir_ / "ports"});
  std::FILE* f = std::fopen((dir_ / "ports").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[64] = {};
  // Three ports of at most five digits, two spaces and a newline make 18 bytes, so 63 are enough
  // to show unwanted extra text as well. The string is built from the count read, which makes the
  // comparison cover the whole content.
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, n),
            std::to_string(server_.primary) + " " + std::to_string(server_.secondary) + " " +
                std::to_string(server_.admin) + "\n");
}

TEST_F(ServerTest, SecondaryPortIsAnAssignmentServerToo) {
  StartServer();
  // Only a user ID the server issued is assigned a work server.
  Response r = Post(server_.secondary, AssignmentRequestBytes(10, NewUserId(), 77));
  ASSERT_EQ(r.body.size(), 272u);
  Assignment a = ParseAssignment(r.body);
  EXPECT_TRUE(AnswerAuthentic(77, a.answer));
  EXPECT_EQ(a.work_server_ip, kLoopback);
  // The URL carries the port the client reached, here the secondary one, not always the primary.
  EXPECT_EQ(a.core_url, "127.0.0.1:" + std::to_string(server_.secondary) + "/cores");
}

TEST_F(ServerTest, WorkUnitNamesThisServerForResults) {
  StartServer({"--deadline", "600"});
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user, 3);
  EXPECT_EQ(unit.type, 200u);
  EXPECT_EQ(unit.core_number, 0x78u);
  EXPECT_EQ(unit.ws_ip, kLoopback);
  EXPECT_EQ(unit.ws_port, port());
  EXPECT_EQ(unit.cs_ip, kLoopback);
  EXPECT_EQ(unit.deadline_seconds, 600);
  EXPECT_EQ(unit.core_name, "Tarvex MD reference core");
  // The decoder below is given the size of the data received, so the length stated in the header
  // has to agree with it first.
  ASSERT_EQ(unit.payload_length, unit.data.size());
  tvxcore::UnitRecord decoded{};
  EXPECT_EQ(tvxcore::DecodeUnit(unit.data.data(), unit.data.size(), &decoded),
            tvxcore::UnitProblem::kNone);
  EXPECT_NE(NewUnit(user).data, unit.data);  // every unit is its own
}

// Each row spoils one field of an otherwise good work request.
struct BadWorkField {
  const char* what;
  // Byte position in the finished packet where Put32 overwrites four bytes. It has to follow the
  // request layout, or the row spoils some other field than the one it names.
  size_t offset;
  uint32_t value;
};

TEST_F(ServerTest, WorkRequestWithBadFieldOrTicketIsNotAuthenticated) {
  StartServer();
  uint64_t user = NewUserId();
  const BadWorkField rows[] = {
      {"core_number", 4, 102},     {"client_version", 8, 503}, {"payload_length", 12, 1},
      {"machine_id 0", 84, 0},     {"machine_id 9", 84, 9},    {"ws_ip", 88, 0x7F000002},
      {"fixed_a", 304, 2},         {"fixed_b", 308, 5},        {"work_marker", 332, 0},
      {"ticket1", 336, 0},         {"ticket2", 340, 0},
  };
  // Taken after the user ID is issued, so that the only changes it could miss are those of the
  // refused requests. The assignments fetched below do not show in the status either.
  const std::string before = Status();
  for (const BadWorkField& row : rows) {
    // A new assignment for each row keeps the rest of the packet good, so a refusal can only come
    // from the spoiled field.
    Assignment a = NewAssignment(user);
    std::string packet = WorkRequestBytes(user, 1, a);
    Put32(&packet, row.offset, row.value);
    Response r = Post(port(), packet);
    ASSERT_EQ(r.status, 200) << row.what;
    // A refusal still travels as HTTP 200. The verdict is the first word of a 512-byte body, 460
    // here, and all the other bytes must be zero.
    EXPECT_EQ(r.body, [] {
      std::string refusal(512, '\0');
      Put32(&refusal, 0, 460);
      return refusal;
    }()) << row.what;
  }
  // Tickets bind the user: another user's tickets do not check.
  Assignment theirs = NewAssignment(user + 1);
  EXPECT_EQ(ParseWorkUnit(Post(port(), WorkRequestBytes(user, 1, theirs)).body).type, 460u);
  EXPECT_EQ(Status(), before);
}

TEST_F(ServerTest, TicketsOutliveTheirHourNoMore) {
  StartServer();
  uint64_t user = NewUserId();
  Assignment a = NewAssignment(user);
  // One second past 3600. The restart keeps the ticket key, so it is the shifted clock that makes
  // the tickets fail, not a new key.
  RestartServer({"--clock-offset", "3601"});
  EXPECT_EQ(ParseWorkUnit(Post(port(), WorkRequestBytes(user, 1, a)).body).type, 460u);
}

TEST_F(ServerTest, ResultIsAcceptedOnceThenDuplicate) {
  StartServer();
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  std::string result = ReferenceResultFor(unit.data);
  EXPECT_EQ(Upload(300, unit, user, result), 400u);
  EXPECT_EQ(Upload(300, unit, user, result), 434u);
  // Acceptance is remembered for the unit, not for the way it came in: a result taken as 300 is
  // also a duplicate when sent as 600.
  EXPECT_EQ(Upload(600, unit, user, result), 434u);
}

TEST_F(ServerTest, CollectionServerAcceptsTheResult) {
  StartServer();
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  EXPECT_EQ(Upload(600, unit, user, ReferenceResultFor(unit.data)), 400u);
  EXPECT_NE(Status().find("\"accepted_via\":600"), std::string::npos);
}

TEST_F(ServerTest, ResultRefusals) {
  StartServer();
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  const std::string good = ReferenceResultFor(unit.data);
  std::string damaged = good;
  // Flips a single bit and keeps the length, so the refusal is for the content (444) and not for
  // the size (454).
  damaged[40] ^= 1;
  std::string foreign = good;
  foreign[0] = 'X';
  struct Row {
    const char* what;
    // The whole packet, not just the result, so that the short payload row can cut the finished
    // upload down to 600 bytes.
    std::string upload;
    uint32_t ack;
  } rows[] = {
      {"unknown unit", ResultUploadBytes(300, 0x78, user, 1, kLoopback, ReferenceResultFor("other unit")), 464},
      {"damaged", ResultUploadBytes(300, 0x78, user, 1, kLoopback, damaged), 444},
      {"foreign", ResultUploadBytes(300, 0x78, user, 1, kLoopback, foreign), 404},
      // One byte short of its format (one byte past the longest is refused
      // as a body over the limit, before it is read).
      {"wrong size", ResultUploadBytes(300, 0x78, user, 1, kLoopback, good.substr(0, good.size() - 1)), 454},
      {"wrong core", ResultUploadBytes(300, 0x79, user, 1, kLoopback, good), 430},
      {"no data", ResultUploadBytes(300, 0x78, user, 1, kLoopback, ""), 450},
      {"short payload", ResultUploadBytes(300, 0x78, user, 1, kLoopback, good).substr(0, 600), 454},
  };
  const std::string before = Status();
  for (const Row& row : rows) {
    Response r = Post(port(), row.upload);
    ASSERT_EQ(r.status, 200) << row.what;
    std::string ack(512, '\0');
    Put32(&ack, 0, row.ack);
    EXPECT_EQ(r.body, ack) << row.what;
  }
  EXPECT_EQ(Status(), before);
  EXPECT_EQ(Upload(300, unit, user, good), 400u);  // the refusals left the unit open
}

TEST_F(ServerTest, ResultPastItsDeadlineIsRefused) {
  StartServer({"--deadline", "100"});
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  // 101 seconds is one past the deadline of 100. The unit survives the restart, so the answer is
  // 440 for lateness and not 464 for an unknown unit.
  RestartServer({"--clock-offset", "101"});
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 440u);
}

TEST_F(ServerTest, StatusCountsUnitsPerUser) {
  StartServer();
  uint64_t alice = NewUserId();
  uint64_t bob = NewUserId();
  WorkUnit a1 = NewUnit(alice);
  NewUnit(alice);
  WorkUnit b1 = NewUnit(bob, 2);
  ASSERT_EQ(Upload(300, a1, alice, ReferenceResultFor(a1.data)), 400u);
  // The last argument repeats the 2 that this unit was requested with.
  ASSERT_EQ(Upload(300, b1, bob, ReferenceResultFor(b1.data), 2), 400u);
  std::string status = Status();
  // Two units for alice and one for bob make 3, with one result accepted from each. The comma
  // after the last number keeps 2 from matching 20 or more.
  EXPECT_NE(status.find("\"users_issued\":2,\"units_issued\":3,\"results_accepted\":2,"), std::string::npos)
      << status;
  // The row comes to 81 characters, so 128 leaves room. The search is for exact text, so it also
  // fixes the order of the keys and the lack of blanks.
  char alice_row[128];
  std::snprintf(alice_row, sizeof alice_row,
                "{\"id\":\"%016llX\",\"registered\":true,\"units_issued\":2,\"results_accepted\":1}",
                static_cast<unsigned long long>(alice));
  EXPECT_NE(status.find(alice_row), std::string::npos) << status;
}

TEST_F(ServerTest, LogsOneLinePerRequestAndStopsOnSignal) {
  StartServer();
  uint64_t user = NewUserId();
  NewAssignment(user, 0xABCD);
  Get(port(), "/nowhere");
  // Waits until the last request is logged before the server is told to stop, so that its line is
  // sure to come ahead of the stopping lines.
  ASSERT_TRUE(server_.WaitForText(" GET /nowhere other 404 "));
  ASSERT_TRUE(server_.Stop());
  // Only the times and the clients' ports vary from run to run.
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
  const std::string peer = "127\\.0\\.0\\.1:\\d+";
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(user));
  // regex_match has to cover the entire output, so one extra or missing log line fails the test.
  // The two numbers after each request kind are the HTTP status and the body size, such as 200 and
  // 272 for an assignment.
  const std::regex expected(
      "tvx-server listening on 127\\.0\\.0\\.1 primary \\d+ secondary \\d+ admin \\d+\n" +
      stamp + " " + peer + " primary POST / userid 200 8 user " + id + "\n" +
      stamp + " " + peer + " primary POST / assignment 200 272 user " + id + " challenge 0000ABCD\n" +
      stamp + " " + peer + " primary GET /nowhere other 404 0 no such path\n" +
      stamp + " signal 15: stopping\n" + stamp + " stopped\n");
  EXPECT_TRUE(std::regex_match(server_.Output(), expected)) << server_.Output();
}

TEST_F(ServerTest, ClientWaitingForLeaveToSendItsBodyGetsIt) {
  StartServer();
  const std::string body = AssignmentRequestBytes(11, 0, 0);
  Socket s = Connect(port());
  // Only the headers go out here. The body is held back until the interim reply has arrived, and
  // Connection: close lets ReadToClose below find the end of the final reply.
  ASSERT_TRUE(SendAll(s.fd(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                                  "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got(interim.size(), '\0');
  // MSG_WAITALL gathers the interim reply even if it arrives in pieces, and asking for exactly its
  // size leaves any later bytes for ReadToClose.
  ASSERT_EQ(recv(s.fd(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, interim);
  ASSERT_TRUE(SendAll(s.fd(), body));
  Response r = ParseResponse(ReadToClose(s.fd()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 8u);
}

}  // namespace
}  // namespace tvxtest

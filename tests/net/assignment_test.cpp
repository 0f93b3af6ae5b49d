// The assignment servers: the request bytes of both kinds, the challenge and
// its answer, the fall-back from the primary to the secondary and the server
// port that results, and the user-ID retries.
#include "net/assignment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conv_harness.h"
#include "net/backoff.h"

namespace {

using convtest::Answer;
using convtest::AssignmentFields;
using convtest::AssignmentReplyBytes;
using convtest::HttpReply;
using convtest::LoadBE32;
using convtest::PutBE;
using convtest::PutText;
using convtest::ReadRequest;
using convtest::Request;
using convtest::Respond;
using convtest::ScriptedServer;
using convtest::TransformedAnswer;

// The waits asked for, in milliseconds and in order. RecordSleep stores them instead of sleeping,
// so the retry tests finish at once and can compare the exact schedule.
std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }
// Zero jitter makes each back-off wait an exact number that can be compared.
uint32_t NoJitter() { return 0; }

// Answers with the challenge transformed, as a genuine server does.
std::string Genuine(const Request& r) {
  AssignmentFields f;
  // The challenge is the big-endian 32-bit word at offset 204 of the request body. It changes from
  // run to run, so the answer has to be computed from the request received rather than scripted in
  // advance.
  f.answer = TransformedAnswer(LoadBE32(r.body, 204));
  return HttpReply(AssignmentReplyBytes(f));
}
std::string WrongAnswer(const Request& r) {
  AssignmentFields f;
  // One more than the right answer, so the reply is well formed and fails on authentication alone.
  f.answer = TransformedAnswer(LoadBE32(r.body, 204)) + 1;
  return HttpReply(AssignmentReplyBytes(f));
}

// The hooks go in after the base class has set up, and the back-off is reset so that the first
// wait of each test is the shortest one. TearDown takes the jitter hook out before the base class
// cleans up.
class AssignmentTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_server_port = kInitialServerPort;
    g_sleeps.clear();
    v3SleepSetHook(RecordSleep);
    BackoffSetRandom(NoJitter);
    BackoffReset();
  }
  void TearDown() override {
    BackoffSetRandom(nullptr);
    ConversationTest::TearDown();
  }
  // Zeroed, so the request fields taken from the queue are zero unless a test sets them.
  SharedQueue queue_{};
};

int64_t Now() {
  v3Time t{};
  v3TimeNow(&t);
  return t.seconds;
}

TEST(ReplyAuthentic, AcceptsTheFixedValueAndTheTransformedChallengeOnly) {
  struct Row {
    uint32_t challenge, answer;
    bool want;
  };
  // The fixed value passes whatever the challenge was. Otherwise the answer must be (challenge +
  // 0x13579BDF) ^ 0x2468ACE0: challenge 0 gives 0x373F373F and 0x12345678 gives 0x01E35EB7. For
  // 0xF0000000 the sum wraps to 0x03579BDF and the answer is 0x273F373F. Echoing the challenge
  // back or being off by one is refused.
  const Row rows[] = {
      {0, 0x54565835, true},
      {0xFFFFFFFF, 0x54565835, true},
      {0, 0x13579BDF ^ 0x2468ACE0, true},
      {0x12345678, ((0x12345678u + 0x13579BDFu) ^ 0x2468ACE0u), true},
      // The addition wraps modulo 2^32.
      {0xF0000000, ((0xF0000000u + 0x13579BDFu) ^ 0x2468ACE0u), true},
      {0x12345678, 0x12345678, false},
      {0x12345678, ((0x12345678u + 0x13579BDFu) ^ 0x2468ACE0u) + 1, false},
      {0, 0, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ReplyAuthentic(row.challenge, row.answer), row.want) << std::hex << row.challenge;
  }
}

TEST_F(AssignmentTest, TheAssignmentRequestMatchesTheTableByteForByte) {
  g_options.verbosity = 6;
  SetConfig("settings", "username", "alice");
  // The team field runs from offset 112 to 175, so 64 characters would leave no room for the
  // terminating NUL; 63 is the longest text that fits.
  SetConfig("settings", "team", std::string(64, 't').c_str());  // too long: sent empty
  g_options.benchmark_result = 0x1122334455667788;
  g_settings.user_id = 0x0123456789ABCDEF;
  g_settings.indicated_memory_mib = 512;
  g_settings.client_type = 3;
  g_settings.smp = 2;
  g_settings.packet_limit = kPacketLimitSmall;
  queue_.perf_fraction = 0.75f;  // bits 0x3F400000
  // The rates are sent divided by 1024: 0x5000 is 20480 and goes out as 20, or 0x14, and 0x3400 is
  // 13312 and goes out as 13, or 0x0D.
  queue_.upload_rate = 0x5000;
  queue_.download_rate = 0x3400;

  ScriptedServer server({{Respond(Genuine)}});
  // The first port is the primary's and the second the secondary's. The primary answers properly
  // here, so the secondary port is never needed.
  PointAt(server.port(), 1);
  AssignmentReply reply{};
  // The challenge is the clock time in seconds, so its exact value is unknown. Reading the clock
  // on both sides of the call gives the range it must lie in.
  const int64_t before = Now();
  ASSERT_EQ(GetAssignment(&reply, &queue_), 0);
  const int64_t after = Now();
  server.WaitDone();
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string body = server.Requests()[0].body;
  ASSERT_EQ(body.size(), 432u);

  const uint32_t challenge = LoadBE32(body, 204);
  EXPECT_GE(challenge, static_cast<uint32_t>(before));
  EXPECT_LE(challenge, static_cast<uint32_t>(after));
  // PutBE takes offset, value and width in bytes. Starting from zeros means that the gaps between
  // fields are compared too: a stray byte in padding, or after the end of a text, fails the test.
  std::string want(432, '\0');
  PutBE(&want, 0, 10, 4);
  PutBE(&want, 8, 0x1122334455667788, 8);
  PutBE(&want, 16, 0x0123456789ABCDEF, 8);
  PutText(&want, 24, "5.04");
  PutBE(&want, 32, 1, 4);
  PutBE(&want, 40, 4, 4);
  PutText(&want, 48, "alice");
  // The memory setting is in MiB but is sent in bytes, so 512 becomes 536870912 in an eight-byte
  // field.
  PutBE(&want, 176, 512ull * 1048576, 8);
  PutBE(&want, 184, 3, 2);
  PutBE(&want, 186, 6, 2);
  PutBE(&want, 188, 0x3F400000, 4);
  PutBE(&want, 192, 0x14, 4);
  PutBE(&want, 196, 0x0D, 4);
  PutBE(&want, 200, 1, 4);
  // This value was read from the body itself, so the comparison cannot fail on it; the range check
  // above is what tests it.
  PutBE(&want, 204, challenge, 4);
  PutBE(&want, 208, 5, 4);
  PutBE(&want, 224, 2, 4);
  EXPECT_EQ(body, want);

  EXPECT_EQ(reply.work_server_ip, 0x7F000001u);
  EXPECT_STREQ(reply.core_url, "127.0.0.1/cores");
  EXPECT_EQ(reply.ticket1, 0xA1B2C3D4u);
  EXPECT_EQ(reply.ticket2, 0x01020304u);
  // The port that answered is kept for later conversations, so it must be the primary's here.
  EXPECT_EQ(g_server_port, server.port());
  EXPECT_EQ(Log(), "[T] - Will indicate memory of 512 MB\n"
                   "[T] - Connecting to assignment server\n"
                   "[T] Connecting to http://127.0.0.1:" + std::to_string(server.port()) + "/\n"
                   "[T] - Successful: assigned to (127.0.0.1).\n"
                   "[T] + News From Tarvex: hello\n");
}

TEST_F(AssignmentTest, TheUserIdRequestCarriesOnlyTheFixedFieldsAndTheNames) {
  SetConfig("settings", "username", std::string(63, 'u').c_str());
  SetConfig("settings", "team", "Team Q");
  g_options.benchmark_result = 77;  // not sent with a user-ID request
  g_settings.indicated_memory_mib = 512;
  std::string id(8, '\0');
  PutBE(&id, 0, 0xFEDCBA9876543210, 8);
  // The reply to a user-ID request is just the ID, eight bytes with the most significant first.
  ScriptedServer server({Answer(HttpReply(id))});
  PointAt(server.port(), 1);
  char text[100];
  ASSERT_EQ(GetUserID(text), 0);
  // The text is upper-case hexadecimal without a prefix. It and g_settings.user_id are both filled
  // from the same reply.
  EXPECT_STREQ(text, "FEDCBA9876543210");
  EXPECT_EQ(g_settings.user_id, 0xFEDCBA9876543210u);
  server.WaitDone();
  // The offsets left at zero matter here: the benchmark result at 8, the memory at 176 and the
  // challenge at 204 must all be absent, even though the first two have values set. The kind of
  // request is told by the first word, 11 instead of 10.
  std::string want(432, '\0');
  PutBE(&want, 0, 11, 4);
  PutText(&want, 24, "5.04");
  PutBE(&want, 32, 1, 4);
  PutBE(&want, 40, 4, 4);
  // 63 characters and their NUL fill the field from 48 to 111 exactly, so the name is sent whole
  // and the team starts right behind it.
  PutText(&want, 48, std::string(63, 'u'));
  PutText(&want, 112, "Team Q");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, want);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(Log(), "");
}

// The fall-back table: each way the primary can fail, and what the
// secondary then does. The secondary must be asked with the same challenge,
// and the port of whichever server answered becomes the server port.
TEST_F(AssignmentTest, ThePrimaryFailsOverToTheSecondaryWithTheSameChallenge) {
  enum Kind { kRefused, kWrong, kGenuine, kStatus500, kCutShort, kStrayCRLF };
  struct Row {
    const char* name;
    Kind primary, secondary;
    int want;
    bool secondary_port;  // the server port afterwards
    std::string want_log;
  };
  // The log tells the failures apart. A refused connection or an error status logs a failed HTTP
  // request first, a short body logs only that the server could not be reached, and a wrong answer
  // logs that authentication failed. In the stray CR LF row the secondary is down, so success
  // proves that the primary's reply itself was accepted.
  const Row rows[] = {
      {"primary down", kRefused, kGenuine, 0, true,
       "[T] - Connecting to assignment server\n[T] - Couldn't send HTTP request to server\n"
       "[T] + Could not connect to Assignment Server\n"
       "[T] - Successful: assigned to (127.0.0.1).\n[T] + News From Tarvex: hello\n"},
      {"primary wrong", kWrong, kGenuine, 0, true,
       "[T] - Connecting to assignment server\n"
       "[T] + Could not authenticate Assignment Server response\n"
       "[T] - Successful: assigned to (127.0.0.1).\n[T] + News From Tarvex: hello\n"},
      {"primary status 500", kStatus500, kGenuine, 0, true,
       "[T] - Connecting to assignment server\n[T] - Couldn't send HTTP request to server\n"
       "[T]   (Got status 500)\n[T] + Could not connect to Assignment Server\n"
       "[T] - Successful: assigned to (127.0.0.1).\n[T] + News From Tarvex: hello\n"},
      {"primary cut short", kCutShort, kGenuine, 0, true,
       "[T] - Connecting to assignment server\n[T] + Could not connect to Assignment Server\n"
       "[T] - Successful: assigned to (127.0.0.1).\n[T] + News From Tarvex: hello\n"},
      {"both down", kRefused, kRefused, -1, false,
       "[T] - Connecting to assignment server\n[T] - Couldn't send HTTP request to server\n"
       "[T] + Could not connect to Assignment Server\n[T] - Couldn't send HTTP request to server\n"
       "[T] + Could not connect to Assignment Server 2\n"},
      {"both wrong", kWrong, kWrong, -1, false,
       "[T] - Connecting to assignment server\n"
       "[T] + Could not authenticate Assignment Server response\n"
       "[T] + Could not authenticate Assignment Server 2 response\n"},
      {"stray CR LF before the primary's reply", kStrayCRLF, kRefused, 0, false,
       "[T] - Connecting to assignment server\n"
       "[T] - Successful: assigned to (127.0.0.1).\n[T] + News From Tarvex: hello\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    g_server_port = 1234;  // whatever an earlier conversation left
    auto script = [](Kind k) -> convtest::Script {
      switch (k) {
        case kWrong: return {Respond(WrongAnswer)};
        case kGenuine: return {Respond(Genuine)};
        case kStatus500: return convtest::Answer(HttpReply("", "500 Oops"));
        // The header promises 272 bytes but only 100 follow, so the client has to notice the
        // shortfall rather than use a partial reply.
        case kCutShort:
          return convtest::Answer("HTTP/1.1 200 OK\r\nContent-Length: 272\r\n\r\n" +
                                  AssignmentReplyBytes({}).substr(0, 100));
        case kStrayCRLF:
          return {Respond([](const Request& r) {
            AssignmentFields f;
            f.answer = TransformedAnswer(LoadBE32(r.body, 204));
            return HttpReply("\r\n" + AssignmentReplyBytes(f));
          })};
        // A refused server has no script. This branch only completes the switch, since the loop
        // below builds no server for that kind.
        case kRefused: break;
      }
      return {};
    };
    // Both ports start out as refusing ones, and a scripted server's port takes the place of one
    // where the row calls for an answer.
    tvxtest::RefusingPort refused_primary, refused_secondary;
    std::unique_ptr<ScriptedServer> primary, secondary;
    uint16_t primary_port = refused_primary.port(), secondary_port = refused_secondary.port();
    if (row.primary != kRefused) {
      primary = std::make_unique<ScriptedServer>(std::vector<convtest::Script>{script(row.primary)});
      primary_port = primary->port();
    }
    if (row.secondary != kRefused) {
      secondary = std::make_unique<ScriptedServer>(std::vector<convtest::Script>{script(row.secondary)});
      secondary_port = secondary->port();
    }
    PointAt(primary_port, secondary_port);
    AssignmentReply reply{};
    EXPECT_EQ(GetAssignment(&reply, &queue_), row.want);
    // When both servers fail, the old port 1234 must stay untouched; otherwise the port is that of
    // the server whose reply was accepted.
    const uint32_t want_port = row.want != 0 ? 1234u : row.secondary_port ? secondary_port : primary_port;
    EXPECT_EQ(g_server_port, want_port);
    EXPECT_EQ(Log(), row.want_log);
    // The bodies can be compared only where both servers were scripted. Equality of the whole body
    // covers the challenge at offset 204, so a client that made a fresh challenge for the
    // secondary would fail once the clock had moved on.
    if (primary && secondary) {
      primary->WaitDone();
      secondary->WaitDone();
      ASSERT_EQ(primary->Requests().size(), 1u);
      ASSERT_EQ(secondary->Requests().size(), 1u);
      EXPECT_EQ(secondary->Requests()[0].body, primary->Requests()[0].body);
    }
  }
}

TEST_F(AssignmentTest, AUserIdThatOnlyTheSecondaryGivesLeavesItsPortAsTheServerPort) {
  std::string id(8, '\0');
  PutBE(&id, 0, 42, 8);
  tvxtest::RefusingPort primary;
  ScriptedServer secondary({Answer(HttpReply(id))});
  PointAt(primary.port(), secondary.port());
  uint64_t got = 0;
  // RequestUserID makes a single round, primary then secondary, without the retries that GetUserID
  // adds. The log therefore shows the primary's failure and no retry line.
  ASSERT_EQ(RequestUserID(&got), 0);
  EXPECT_EQ(got, 42u);
  EXPECT_EQ(g_server_port, secondary.port());
  EXPECT_EQ(Log(), "[T] - Couldn't send HTTP request to server\n"
                   "[T] + Could not connect to Primary Assignment Server for ID\n");
}

// Ten failed attempts with a back-off wait after each, and the eleventh
// succeeds: the ID is taken. The secondary hangs up without an answer on
// the first ten connections.
TEST_F(AssignmentTest, TheEleventhUserIdAttemptStillCounts) {
  std::string id(8, '\0');
  PutBE(&id, 0, 0xABC, 8);
  // One script serves one connection. The primary refuses each time, so each attempt reaches the
  // secondary once and uses up one script, and the eleventh attempt gets the only answer.
  std::vector<convtest::Script> scripts(10, convtest::Script{ReadRequest()});
  scripts.push_back(Answer(HttpReply(id)));
  tvxtest::RefusingPort primary;
  ScriptedServer secondary(scripts);
  PointAt(primary.port(), secondary.port());
  char text[100];
  ASSERT_EQ(GetUserID(text), 0);
  EXPECT_STREQ(text, "ABC");
  // The wait starts at 5 seconds and doubles: 5000 times 2 to the ninth is 2560000 for the tenth.
  // Together that is over 85 minutes, which is why the sleep hook is needed.
  const std::vector<uint32_t> want_sleeps = {5000,   10000,  20000,  40000,   80000,
                                             160000, 320000, 640000, 1280000, 2560000};
  EXPECT_EQ(g_sleeps, want_sleeps);
  std::string attempt =
      "[T] - Couldn't send HTTP request to server\n"
      "[T] + Could not connect to Primary Assignment Server for ID\n"
      "[T] - Couldn't send HTTP request to server\n"
      "[T] + Could not connect to Secondary Assignment Server for ID\n"
      "[T] \n+ Could not get ID from server. Retrying...\n";
  std::string want_log;
  for (int i = 0; i < 10; ++i) want_log += attempt;
  // The eleventh attempt still logs the primary's failure, but the secondary's success adds no
  // line of its own.
  want_log +=
      "[T] - Couldn't send HTTP request to server\n"
      "[T] + Could not connect to Primary Assignment Server for ID\n";
  EXPECT_EQ(Log(), want_log);
}

TEST_F(AssignmentTest, ElevenFailedUserIdAttemptsGiveUp) {
  tvxtest::RefusingPort primary, secondary;
  PointAt(primary.port(), secondary.port());
  char text[100] = "untouched";
  EXPECT_EQ(GetUserID(text), -1);
  // Eleven attempts give only ten waits, because the last failure returns at once instead of
  // sleeping before giving up.
  EXPECT_EQ(g_sleeps.size(), 10u);
  // On failure the caller's buffer keeps its content, so callers must check the result before
  // using the text.
  EXPECT_STREQ(text, "untouched");
}

}  // namespace

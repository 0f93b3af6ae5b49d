// Text a server sends reaches the log and the console only as one line of
// plain characters: a news line or a core name carrying terminal control
// sequences (a window title, a cleared screen) or a line break that starts a
// forged log line is logged with every control byte replaced by '?'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "conv_harness.h"
#include "local/queue.h"
#include "net/assignment.h"
#include "net/work_download.h"

namespace {

using convtest::AssignmentFields;
using convtest::AssignmentReplyBytes;
using convtest::HttpReply;
using convtest::LoadBE32;
using convtest::ReadRequest;
using convtest::Request;
using convtest::Respond;
using convtest::Script;
using convtest::ScriptedServer;
using convtest::Send;
using convtest::TransformedAnswer;
using convtest::WorkAssignmentBytes;
using convtest::WorkFields;

Script Assignment(const std::string& news) {
  return {Respond([news](const Request& r) {
    AssignmentFields f;
    f.news = news;
    f.answer = TransformedAnswer(LoadBE32(r.body, 204));
    return HttpReply(AssignmentReplyBytes(f));
  })};
}

struct TextCase {
  const char* name;
  std::string sent;     // what the server puts into its text field
  std::string printed;  // what the log shows of it
};

// Every control byte there is, and 0x7F; bytes above it are printed as sent.
std::string AllControlBytes() {
  std::string s;
  for (int b = 1; b < 0x20; ++b) s += static_cast<char>(b);
  return s + "\x7F";
}

const TextCase kCases[] = {
    {"window title and cleared screen", "\x1B]0;owned\x07\x1B[2J\x1B[H", "?]0;owned??[2J?[H"},
    {"forged log line", "hi\n[12:00:00] + Core successfully engaged\r",
     "hi?[T] + Core successfully engaged?"},
    {"every control byte", AllControlBytes(), std::string(32, '?')},
    {"plain text and bytes above 0x7F", "Caf\xC3\xA9 news: 42% done!", "Caf\xC3\xA9 news: 42% done!"},
};

class ServerTextTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_server_port = kInitialServerPort;
  }
  tvxtest::RefusingPort secondary_;
};

TEST_F(ServerTextTest, TheNewsLineIsLoggedAsOnePlainLine) {
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    ScriptedServer server({Assignment(c.sent)});
    PointAt(server.port(), secondary_.port());
    WorkQueue queue{};
    AssignmentReply reply{};
    ASSERT_EQ(GetAssignment(&reply, &queue), 0);
    EXPECT_EQ(Log(), "[T] - Connecting to assignment server\n"
                     "[T] - Successful: assigned to (127.0.0.1).\n"
                     "[T] + News From Tarvex: " + c.printed + "\n");
  }
}

// A news field filled to its end without a NUL is logged within it.
TEST_F(ServerTextTest, ANewsLineWithoutItsEndIsLoggedWithinItsField) {
  ScriptedServer server({Assignment(std::string(127, 'n') + "\n")});
  PointAt(server.port(), secondary_.port());
  WorkQueue queue{};
  AssignmentReply reply{};
  ASSERT_EQ(GetAssignment(&reply, &queue), 0);
  EXPECT_EQ(Log(), "[T] - Connecting to assignment server\n"
                   "[T] - Successful: assigned to (127.0.0.1).\n"
                   "[T] + News From Tarvex: " + std::string(127, 'n') + "?\n");
}

// The core name a work server gives is stored as received, and the queue
// listing prints it plain.
TEST_F(ServerTextTest, TheCoreNameIsListedAsPlainText) {
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_unique<WorkQueue>();
    queue->version = kQueueVersion;
    queue->slots[0].status = kSlotFetching;
    WorkFields work;
    work.core_name = c.sent;
    work.payload_length = 4;  // an empty unit is refused before anything is stored
    ScriptedServer server({Assignment("hello"), {ReadRequest(), Send(HttpReply(WorkAssignmentBytes(work) + "unit"))}});
    PointAt(server.port(), secondary_.port());
    ASSERT_EQ(GetWork(&queue->slots[0], Path("wudata_00.dat").c_str(), queue.get()), 0);
    EXPECT_EQ(std::memcmp(queue->slots[0].assignment + kAssignCoreName, c.sent.data(), c.sent.size()), 0);
    queue->slots[0].status = kSlotReady;
    ClearLog();
    g_options.verbosity = 2;  // the listing alone, without its stamped title
    ASSERT_EQ(QueuePrint(queue.get()), 0);
    g_options.verbosity = 3;
    const std::string log = Log();
    const std::string name = "\"" + std::string(c.printed.size() < 10 ? 10 - c.printed.size() : 0, ' ') +
                             c.printed + "\" (78) 127.0.0.1:4321  ";
    EXPECT_NE(log.find("00 *READY     " + name), std::string::npos) << log;
    // The listing is its eleven lines and nothing else.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11);
  }
}

}  // namespace

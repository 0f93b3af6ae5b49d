// The HTTP side of a conversation against a scripted loopback server: what
// goes out (the whole request), which statuses count as sent, the stray
// CR LF, short replies, and the hand-over of a kept connection.
#include "net/server_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"

namespace {

using convtest::Answer;
using convtest::AwaitClose;
using convtest::HttpReply;
using convtest::ReadRequest;
using convtest::ScriptedServer;
using convtest::Send;

// Fixture whose helper sizes the read by the reply string: the caller fills it to the number of
// bytes it wants, and the exchange writes straight into it. An empty string would therefore ask
// for nothing.
class ServerExchangeTest : public convtest::ConversationTest {
 protected:
  int Exchange(uint16_t port, const std::string& request, std::string* reply, bool keep = false,
               ServerConnection* kept = nullptr) {
    return ServerExchange("127.0.0.1", port, request.data(), request.size(), reply->data(),
                          reply->size(), keep, kept);
  }
};

// The request head is rebuilt whole and compared as one string, so a missing, additional or
// reordered header fails the test. The request line carries the absolute URL, not just the path.
std::string PostHead(uint16_t port, size_t length) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(ServerExchangeTest, PostsThePacketToTheRootAndReadsTheReplyFromTheBody) {
  // Level 9 brings out the "Posted data" and "Initial" lines; the status table below runs without
  // it and expects an empty log on success.
  g_options.verbosity = 9;
  // The logged 4552 comes from 'R' (0x52) as the low byte and 'E' (0x45) as the high byte, so the
  // expected text assumes a little-endian machine.
  ScriptedServer server({Answer(HttpReply("REPLY-8B"))});
  std::string reply(8, '\0');
  // The explicit length 8 keeps the embedded NUL: 3 bytes, the NUL, then 4 more. Built from the
  // bare literal, the string would stop at "pkt" and no longer prove that the length, not a
  // terminator, bounds the body.
  ASSERT_EQ(Exchange(server.port(), std::string("pkt\0data", 8), &reply), 0);
  EXPECT_EQ(reply, "REPLY-8B");
  server.WaitDone();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].head, PostHead(server.port(), 8));
  EXPECT_EQ(server.Requests()[0].body, std::string("pkt\0data", 8));
  // "RE" read as a 16-bit number in this machine's order.
  EXPECT_EQ(Log(), "[T] Connecting to http://127.0.0.1:" + std::to_string(server.port()) +
                       "/\n[T] Posted data.\n[T] Initial: 4552; ");
}

// Statuses 200 and 100 count as sent; any other fails naming the status; a
// reply that is cut short, or an answer that never comes, fails silently.
TEST_F(ServerExchangeTest, FailuresOfTheExchange) {
  // One scripted answer with the return value and the exact log it must produce; an empty want_log
  // asserts silence.
  struct Row {
    const char* name;
    std::string response;
    int want;
    std::string want_log;
  };
  const Row rows[] = {
      {"status 100", HttpReply("12345678", "100 Continue"), 0, ""},
      {"status 404", HttpReply("12345678", "404 Not Found"), -1,
       "[T] - Couldn't send HTTP request to server\n[T]   (Got status 404)\n"},
      {"status 500", HttpReply("", "500 Oops"), -1,
       "[T] - Couldn't send HTTP request to server\n[T]   (Got status 500)\n"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n1234", -1, ""},
      {"no answer", "", -1, "[T] - Couldn't send HTTP request to server\n"},
      {"stray CR LF", HttpReply("\r\n12345678"), 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log accumulates over the rows, so it is emptied before each one to make the exact
    // comparison below possible.
    ClearLog();
    ScriptedServer server({Answer(row.response)});
    std::string reply(8, '\0');
    EXPECT_EQ(Exchange(server.port(), "x", &reply), row.want);
    // The buffer's content is checked just on success. In the stray CR LF row the body is 10
    // bytes: the first 2 are dropped and the remaining 8 fill the reply.
    if (row.want == 0) {
      EXPECT_EQ(reply, "12345678");
    }
    EXPECT_EQ(Log(), row.want_log);
  }
}

TEST_F(ServerExchangeTest, ARefusedConnectionAndABadHostFail) {
  g_options.verbosity = 5;
  tvxtest::RefusingPort refusing;
  std::string reply(8, '\0');
  EXPECT_EQ(Exchange(refusing.port(), "x", &reply), -1);
  // A port beyond 65535 makes the URL itself unusable.
  EXPECT_EQ(ServerExchange("127.0.0.1:99999", 80, "x", 1, reply.data(), 8, false, nullptr), -1);
  EXPECT_EQ(Log(), "[T] Connecting to http://127.0.0.1:" + std::to_string(refusing.port()) +
                       "/\n[T] - Couldn't send HTTP request to server\n"
                       "[T] Connecting to http://127.0.0.1:99999:80/\n[T] - Could not v3HTTPOpen\n");
}

TEST_F(ServerExchangeTest, AKeptConnectionHandsTheRestOfTheBodyToDoReadBytes) {
  ScriptedServer server({Answer(HttpReply("HEADrest-of-body"))});
  // The size 4 ends the first read after "HEAD", leaving 12 of the 16 body bytes on the connection
  // for the two reads that follow.
  std::string reply(4, '\0');
  ServerConnection kept;
  ASSERT_EQ(Exchange(server.port(), "x", &reply, true, &kept), 0);
  EXPECT_EQ(reply, "HEAD");
  ASSERT_NE(kept.connection, nullptr);
  std::string rest(4, '\0');
  // The last argument decides what happens to the connection after the read: true leaves it in the
  // record for another call, false closes it and sets the pointer to null.
  EXPECT_EQ(doReadBytes(&kept, rest.data(), 4, true), 0);
  EXPECT_EQ(rest, "rest");
  ASSERT_NE(kept.connection, nullptr);
  std::string more(8, '\0');
  EXPECT_EQ(doReadBytes(&kept, more.data(), 8, false), 0);
  EXPECT_EQ(more, "-of-body");
  EXPECT_EQ(kept.connection, nullptr);  // closed and freed
  // Keeping without a record to keep it in fails.
  ScriptedServer second({Answer(HttpReply("HEAD"))});
  EXPECT_EQ(Exchange(second.port(), "x", &reply, true, nullptr), -1);
}

TEST_F(ServerExchangeTest, DoReadBytesFailsOnAShortBodyAndClosesTheConnection) {
  // Content-Length promises 10 bytes but 6 are sent. The exchange takes 4 of them, so the later
  // read asks for 6 and finds 2.
  ScriptedServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHEADab")});
  std::string reply(4, '\0');
  ServerConnection kept;
  ASSERT_EQ(Exchange(server.port(), "x", &reply, true, &kept), 0);
  std::string rest(6, '\0');
  EXPECT_EQ(doReadBytes(&kept, rest.data(), 6, false), -1);
  // A failed read must also clear the record, or the caller would be left holding a connection
  // that has already ended.
  EXPECT_EQ(kept.connection, nullptr);
  EXPECT_EQ(Log(), "");
}

TEST_F(ServerExchangeTest, AbandoningAKeptConnectionClosesItWithoutReading) {
  // 1000 bytes are announced and 4 sent, so a client that tried to drain the body would not get
  // the other 996. The last step holds the script until the client closes.
  ScriptedServer server({{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nHEAD"),
                          AwaitClose()}});
  std::string reply(4, '\0');
  ServerConnection kept;
  ASSERT_EQ(Exchange(server.port(), "x", &reply, true, &kept), 0);
  // A zero count with keep false is the way to drop a kept connection: no buffer is needed, and it
  // counts as success.
  EXPECT_EQ(doReadBytes(&kept, nullptr, 0, false), 0);
  EXPECT_EQ(kept.connection, nullptr);
  server.WaitDone();  // the server saw the close
  EXPECT_EQ(server.Leftovers(), std::vector<std::string>{""});
}

TEST_F(ServerExchangeTest, DoReadBytesRefusesRecordsItCannotUse) {
  char buffer[4];
  EXPECT_EQ(doReadBytes(nullptr, buffer, 4, false), -1);
  // A default record has the accepted kind, as the third case shows by getting past the kind check
  // and failing on its null connection instead. Changing kind alone therefore isolates the second
  // check.
  ServerConnection wrong_kind;
  wrong_kind.kind = 1;
  EXPECT_EQ(doReadBytes(&wrong_kind, buffer, 4, false), -1);
  ServerConnection empty;
  EXPECT_EQ(doReadBytes(&empty, buffer, 4, false), -1);
  EXPECT_EQ(Log(),
            "[T] Empty connection\n[T] Bad connection type received by doReadBytes\n"
            "[T] Connection not vaild for doReadBytes\n");
}

TEST_F(ServerExchangeTest, CliHTTPRecvSkipsOneStrayCRLFAndReadsTheFullCount) {
  g_options.verbosity = 9;
  // The body is 10 bytes and 8 are requested, so dropping one CR LF leaves exactly enough.
  // Dropping both would leave 6 and the read would come up short.
  ScriptedServer server({Answer(HttpReply("\r\n\r\nABCDEF"))});
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  v3HTTPConnection c{};
  ASSERT_EQ(v3HTTPOpen(&c, url.c_str(), 0, 0, nullptr, nullptr), 0);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPPost(&c, &status, "/", "x", 1, 5000), 0);
  char buffer[8] = {};
  uint64_t got = 0;
  // Only the first CR LF is dropped; the second belongs to the reply.
  EXPECT_EQ(CliHTTPRecv(buffer, &got, &c, 8, 5000), 0);
  // The count covers the bytes delivered, not the two that were dropped.
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(std::string(buffer, 8), "\r\nABCDEF");
  // The connection was opened here by hand and not through ServerExchange, so the test has to
  // close it itself.
  v3HTTPClose(&c);
  EXPECT_EQ(Log(), "[T] Initial: 0A0D; CliHTTPRecv: Got extra CRLF, ignoring\n");
}

}  // namespace

// The asknet prompt and the end-of-network notice. Standard input is a pipe
// the test writes the volunteer's keys into; the keys after the "c" must
// still be unread afterwards.
#include "net/asknet.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"

namespace {

class AsknetTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_connection_open = false;
    saved_stdin_ = dup(0);
    ASSERT_GE(saved_stdin_, 0);
  }
  void TearDown() override {
    dup2(saved_stdin_, 0);
    close(saved_stdin_);
    g_connection_open = false;
    ConversationTest::TearDown();
  }
  // Standard input becomes a pipe holding keys; closed for writing when
  // `ended`, so that reading past them finds the end of the input.
  void Type(const std::string& keys, bool ended) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    dup2(p[0], 0);
    close(p[0]);
    if (ended) {
      close(p[1]);
    } else {
      writer_ = p[1];
    }
  }
  std::string Unread() {
    if (writer_ >= 0) {
      close(writer_);
      writer_ = -1;
    }
    std::string rest;
    char c;
    while (read(0, &c, 1) == 1) rest += c;
    return rest;
  }
  int saved_stdin_ = -1;
  int writer_ = -1;
};

TEST_F(AsknetTest, WaitsForCAndAsksAgainOnlyAfterTheConnectionsClosed) {
  g_settings.ask_before_connect = true;
  Type("xyCz", false);
  AskBeforeConnect();
  EXPECT_TRUE(g_connection_open);
  AskBeforeConnect();  // allowed already: no second question
  ConnectionsClosed();
  EXPECT_FALSE(g_connection_open);
  EXPECT_EQ(Unread(), "z");
  EXPECT_EQ(Log(),
            "[T] > Press \"c\" to connect to the server\n"
            "[T] - Establishing connection\n"
            "[T] + Connections closed: You may now disconnect\n");
}

TEST_F(AsknetTest, WithAsknetOffNothingIsAskedAndTheFlagStays) {
  Type("c", false);
  AskBeforeConnect();
  EXPECT_TRUE(g_connection_open);
  ConnectionsClosed();
  EXPECT_TRUE(g_connection_open);
  EXPECT_EQ(Unread(), "c");
  EXPECT_EQ(Log(), "[T] + Closed connections\n");
}

// Nobody can ever press "c" once the console input has ended; the client
// goes ahead rather than stop for good.
TEST_F(AsknetTest, EndedInputGoesAheadAsIfAllowed) {
  g_settings.ask_before_connect = true;
  Type("ab", true);
  AskBeforeConnect();
  EXPECT_TRUE(g_connection_open);
  EXPECT_EQ(Log(), "[T] > Press \"c\" to connect to the server\n[T] - Establishing connection\n");
}

}  // namespace

// The address the server advertises: what the assignment reply and the
// work assignment carry, byte for byte, with and without --public-address
// and --core-url; the work request and its tickets checked against the
// advertised address; and the start refused when there is nothing sound to
// advertise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/network_namespace.h"

namespace tvxtest {
namespace {

std::string BigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string LittleEndian(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
// A text field as the wire holds it: the text, then NULs to its size.
std::string Field(const std::string& text, size_t size) { return text + std::string(size - text.size(), '\0'); }

struct AdvertisingRow {
  const char* what;
  std::vector<std::string> args;
  uint32_t ip;            // the work and collection server named
  std::string url_host;   // core_url's host part, before its port
  uint16_t fixed_port;    // the advertised port; 0: the port the client reached
  std::string core_url;   // a configured core_url, or empty
};

class PublicAddressTest : public ServerTest {
 protected:
  // One client's assignment and unit from the given port: the reply bytes
  // are checked against the row, field by field at its offsets.
  void ExpectAdvertised(const AdvertisingRow& row, uint16_t reached) {
    SCOPED_TRACE(std::string(row.what) + " via port " + std::to_string(reached));
    const uint64_t user = NewUserId();
    const Response a = Post(reached, AssignmentRequestBytes(10, user, 0x12345678));
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body.size(), 272u);
    const uint16_t port = row.fixed_port != 0 ? row.fixed_port : reached;
    const std::string url =
        row.core_url.empty() ? row.url_host + ":" + std::to_string(port) + "/cores" : row.core_url;
    EXPECT_EQ(a.body.substr(0, 4), BigEndian(row.ip));
    EXPECT_EQ(a.body.substr(4, 127), Field(url, 127));
    EXPECT_EQ(a.body[131], '\0');

    const Response w = Post(reached, WorkRequestBytes(user, 2, ParseAssignment(a.body)));
    ASSERT_EQ(w.status, 200);
    ASSERT_GT(w.body.size(), 512u);
    EXPECT_EQ(w.body.substr(0, 4), BigEndian(200));
    EXPECT_EQ(w.body.substr(88, 4), LittleEndian(row.ip));
    EXPECT_EQ(w.body.substr(92, 4), LittleEndian(port));
    EXPECT_EQ(w.body.substr(344, 4), LittleEndian(row.ip));
  }
};

TEST_F(PublicAddressTest, RepliesNameTheAdvertisedAddressAndPort) {
  const AdvertisingRow rows[] = {
      {"where the client reached us", {}, 0x7F000001, "127.0.0.1", 0, ""},
      {"public address alone", {"--public-address", "127.1.2.3"}, 0x7F010203, "127.1.2.3", 0, ""},
      {"public address and port", {"--public-address", "127.1.2.3:4567"}, 0x7F010203, "127.1.2.3", 4567, ""},
      {"a core host of its own",
       {"--public-address", "127.200.0.9:65535", "--core-url", "cores.tarvex.example:8000/signed/cores"},
       0x7FC80009, "", 65535, "cores.tarvex.example:8000/signed/cores"},
      {"a core URL without a public address",
       {"--core-url", "127.0.0.7/c"}, 0x7F000001, "", 0, "127.0.0.7/c"},
  };
  for (const AdvertisingRow& row : rows) {
    StartServer(row.args);
    ExpectAdvertised(row, server_.primary);
    ExpectAdvertised(row, server_.secondary);
    ASSERT_TRUE(server_.Stop()) << server_.Output();
  }
}

// The client sends its work request with the work server it was assigned
// in ws_ip; the tickets are bound to that same address, so tickets minted
// while advertising one address are no good at another.
TEST_F(PublicAddressTest, WorkRequestsMustNameTheAdvertisedAddress) {
  StartServer({"--public-address", "127.1.2.3"});
  const uint64_t user = NewUserId();
  Assignment a = NewAssignment(user);
  ASSERT_EQ(a.work_server_ip, 0x7F010203u);

  Assignment listening = a;
  listening.work_server_ip = 0x7F000001;  // where the socket really is
  Response r = Post(port(), WorkRequestBytes(user, 1, listening));
  ASSERT_EQ(r.body.size(), 512u);
  EXPECT_EQ(Get32(r.body, 0), 460u);
  EXPECT_TRUE(server_.WaitForText("refused: bad ws_ip")) << server_.Output();

  r = Post(port(), WorkRequestBytes(user, 1, a));
  EXPECT_EQ(Get32(r.body, 0), 200u);

  // Same state (same ticket key), another advertised address.
  RestartServer({"--public-address", "127.4.5.6"});
  Assignment moved = a;
  moved.work_server_ip = 0x7F040506;
  r = Post(port(), WorkRequestBytes(user, 1, moved));
  ASSERT_EQ(r.body.size(), 512u);
  EXPECT_EQ(Get32(r.body, 0), 460u);
  EXPECT_TRUE(server_.WaitForText("refused: tickets do not check")) << server_.Output();
  EXPECT_EQ(Get32(Post(port(), WorkRequestBytes(user, 1, NewAssignment(user))).body, 0), 200u);
}

TEST_F(PublicAddressTest, UnsoundAdvertisingStopsTheStart) {
  const std::string bad = "tvx-server: bad value for ";
  const std::string no_one = "; give the address clients reach this server at";
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--public-address", "0.0.0.0"},
       "tvx-server: cannot advertise --public-address 0.0.0.0: a wildcard address names no machine" + no_one},
      {{"--public-address", "0.1.2.3:8080"},
       "tvx-server: cannot advertise --public-address 0.1.2.3: a wildcard address names no machine" + no_one},
      {{"--public-address", "224.0.0.1"},
       "tvx-server: cannot advertise --public-address 224.0.0.1: a multicast address names no one server" + no_one},
      {{"--public-address", "255.255.255.255"},
       "tvx-server: cannot advertise --public-address 255.255.255.255: a reserved or broadcast address "
       "names no one server" + no_one},
      // The packets carry the address as an IPv4 word: no names.
      {{"--public-address", "tvx.example.org"}, bad + "--public-address: tvx.example.org"},
      {{"--public-address", "127.0.0.010"}, bad + "--public-address: 127.0.0.010"},
      {{"--public-address", "127.0.0"}, bad + "--public-address: 127.0.0"},
      {{"--public-address", "127.0.0.256"}, bad + "--public-address: 127.0.0.256"},
      {{"--public-address", "127.0.0.1.5"}, bad + "--public-address: 127.0.0.1.5"},
      {{"--public-address", "127.0.0.1:0"}, bad + "--public-address: 127.0.0.1:0"},
      {{"--public-address", "127.0.0.1:65536"}, bad + "--public-address: 127.0.0.1:65536"},
      {{"--public-address", "127.0.0.1:+80"}, bad + "--public-address: 127.0.0.1:+80"},
      {{"--public-address", " 127.0.0.1"}, bad + "--public-address:  127.0.0.1"},
      {{"--core-url", ""}, bad + "--core-url: "},
      {{"--core-url", "http://cores.example/c"},
       "tvx-server: bad --core-url http://cores.example/c: it names a scheme: give HOST[:PORT]/PATH, "
       "the client adds http:// itself"},
      {{"--core-url", "cores.example/c/"},
       "tvx-server: bad --core-url cores.example/c/: it ends in \"/\": the client adds \"/Core_%x.tvx\" itself"},
      {{"--core-url", "/cores"}, "tvx-server: bad --core-url /cores: it has no host"},
      {{"--core-url", "cores.example:0/c"},
       "tvx-server: bad --core-url cores.example:0/c: it has a port that is not 1 to 65535"},
      {{"--core-url", "cores example/c"},
       "tvx-server: bad --core-url cores example/c: it holds a blank, control or non-ASCII character"},
      {{"--core-url", "cores.example/c?core="},
       "tvx-server: bad --core-url cores.example/c?core=: it has a path with a character a URL path cannot hold"},
      {{"--core-url", "cores_example/c"},
       "tvx-server: bad --core-url cores_example/c: it has a host that is not a name or a dotted quad"},
      {{"--core-url", std::string(101, 'h') + "/c"},
       "tvx-server: bad --core-url " + std::string(101, 'h') +
           "/c: it has a host part longer than the 100 characters the client uses"},
      {{"--core-url", "h/" + std::string(125, 'p')},
       "tvx-server: bad --core-url h/" + std::string(125, 'p') +
           ": it is longer than the 126 characters the reply holds"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--state", dir_ / "state"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_FALSE(server_.Start(args)) << row.message;
    EXPECT_NE(server_.Output().find(row.message + " (tvx-server --help lists the options)\n"),
              std::string::npos)
        << server_.Output();
  }
  // The longest of each still starts: the limits are where they say.
  StartServer({"--core-url", std::string(100, 'h') + "/" + std::string(25, 'p')});
  const uint64_t user = NewUserId();
  EXPECT_EQ(NewAssignment(user).core_url, std::string(100, 'h') + "/" + std::string(25, 'p'));
}

// Listening on every address, the server cannot know which of them clients
// can reach: it must be told. Run in a network of the test's own, so that
// a server that wrongly started is reachable from nowhere else.
TEST_F(PublicAddressTest, WildcardListeningNeedsAPublicAddress) {
  PrivateNetwork network;
  if (!network.available()) GTEST_SKIP() << network.Failure();
  EXPECT_FALSE(server_.Start({"--state", dir_ / "state", "--listen", "0.0.0.0"}));
  EXPECT_NE(server_.Output().find("tvx-server: listening on 0.0.0.0 needs --public-address: the address "
                                  "clients are sent to (tvx-server --help lists the options)\n"),
            std::string::npos)
      << server_.Output();

  StartServer({"--listen", "0.0.0.0", "--public-address", "127.0.0.3"});
  ExpectAdvertised({"wildcard with a public address", {}, 0x7F000003, "127.0.0.3", 0, ""}, server_.primary);
  ASSERT_TRUE(server_.Stop()) << server_.Output();
}

}  // namespace
}  // namespace tvxtest

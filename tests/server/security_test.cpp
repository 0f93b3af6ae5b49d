// What an outsider gets from the public ports without having been sent a
// unit: no list of user IDs or unit digests, and no tickets under a user
// ID the server never issued.
//
// These tests also run against another server binary (TVX_SERVER_BIN): one
// that lists its state on the public ports or mints tickets for any
// non-zero user ID fails them.
#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>

#include "server_fixture.h"

namespace tvxtest {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// With users, a unit handed out and one accepted, nothing any public port
// answers to a GET names a user ID or a unit digest.
TEST_F(ServerTest, PublicPortsListNoUserIdOrUnitDigest) {
  StartServer();
  const uint64_t victim = NewUserId();
  const uint64_t other = NewUserId();
  const WorkUnit open_unit = NewUnit(victim);
  const WorkUnit done_unit = NewUnit(other);
  ASSERT_EQ(open_unit.type, 200u);
  ASSERT_EQ(done_unit.type, 200u);
  ASSERT_EQ(Upload(300, done_unit, other, ReferenceResultFor(done_unit.data)), 400u);

  std::vector<std::string> secrets;
  // IDs as the server writes them (16 digits: the client's shorter form of
  // a small ID would be found in any page).
  for (uint64_t id : {victim, other}) secrets.push_back(Hex16(id));
  for (const WorkUnit* u : {&open_unit, &done_unit}) {
    secrets.push_back(Hex16(tvxcore::UnitDigest(u->data.data(), u->data.size())));
  }

  for (uint16_t port : {server_.primary, server_.secondary}) {
    for (const char* path : {"/status", "/status.json", "/", "/metrics", "/health", "/users", "/units"}) {
      SCOPED_TRACE(std::to_string(port) + " " + path);
      const Response r = Get(port, path);
      const std::string seen = Lower(r.head + r.body);
      for (const std::string& s : secrets) {
        EXPECT_EQ(seen.find(s), std::string::npos) << s << " in\n" << r.head << r.body;
      }
    }
  }
}

// User IDs the server never issued get no tickets: an authentic reply (so
// the client logs its news instead of calling the server unreachable) that
// names no work server, and a work request under such an ID is refused
// whatever tickets it carries. The way out the news names works: a new ID
// gets tickets and a unit at once.
TEST_F(ServerTest, TicketsAskedForUnderANeverIssuedUserIdAreRefused) {
  StartServer();
  const uint64_t issued = NewUserId();
  const Assignment good = NewAssignment(issued);
  EXPECT_EQ(good.work_server_ip, kLoopback);
  EXPECT_NE(good.ticket2, 0u);

  for (uint64_t made_up : {issued + 1, issued + 0x100, issued - 1, uint64_t{0xDEADBEEF}, UINT64_MAX}) {
    SCOPED_TRACE(made_up);
    const uint32_t challenge = 0xC0FFEE00u;
    const Response r = Post(port(), AssignmentRequestBytes(10, made_up, challenge));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 272u);
    const Assignment a = ParseAssignment(r.body);
    EXPECT_TRUE(AnswerAuthentic(challenge, a.answer));
    EXPECT_EQ(a.work_server_ip, 0u);
    EXPECT_EQ(a.ticket1, 0u);
    EXPECT_EQ(a.ticket2, 0u);
    EXPECT_EQ(a.news,
              "This user ID is unknown here. Stop the client, delete machinedependent.dat and start it "
              "again for a new ID.");

    // With the tickets it was given, an issued user's, or none: no unit.
    for (const Assignment& tickets : {a, good, Assignment{}}) {
      Assignment aimed = tickets;
      aimed.work_server_ip = kLoopback;
      const Response w = Post(port(), WorkRequestBytes(made_up, 1, aimed));
      ASSERT_EQ(w.status, 200);
      EXPECT_EQ(ParseWorkUnit(w.body).type, 460u);
    }
  }

  const uint64_t fresh = NewUserId();
  EXPECT_EQ(NewUnit(fresh).type, 200u);
}

}  // namespace
}  // namespace tvxtest

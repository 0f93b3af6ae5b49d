// One deployment of separate role processes on one PostgreSQL database:
// an assignment server on 127.0.0.1, a work server that listens on
// 127.0.0.2 only and a collection server on 127.0.0.3 only, all on one
// port number as clients reach them. A client's whole road crosses all
// three: its user ID and assignment from the first (which sends it to the
// second), its unit from the second, its result taken by the third; the
// same result sent to the work server afterwards is already received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/proxy.h"
#include "support/pg_cluster.h"

namespace tvxtest {
namespace {

TEST_F(ServerTest, RoleProcessesOnOneDatabaseCarryAUnitFromAssignmentToResult) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string port_text = std::to_string(port);

  ServerProcess work;
  ServerProcess collection;
  ASSERT_TRUE(work.Start({"--db", url, "--threads", "2", "--role", "work", "--collection-server",
                          "127.0.0.3", "--listen", "127.0.0.2", "--primary", port_text}))
      << work.Output();
  ASSERT_TRUE(collection.Start({"--db", url, "--threads", "2", "--role", "collection", "--listen",
                                "127.0.0.3", "--primary", port_text}))
      << collection.Output();
  ASSERT_TRUE(server_.Start({"--db", url, "--threads", "2", "--role", "assignment", "--core-url",
                             "127.0.0.1:1/cores", "--work-server", "127.0.0.2", "--primary",
                             port_text}))
      << server_.Output();

  const Response id = Post(port, AssignmentRequestBytes(11, 0, 0));
  ASSERT_EQ(id.status, 200);
  ASSERT_EQ(id.body.size(), 8u);
  const uint64_t user = Get64(id.body, 0);
  const Response assigned = Post(port, AssignmentRequestBytes(10, user, 0x2468));
  ASSERT_EQ(assigned.status, 200) << server_.Output();
  ASSERT_EQ(assigned.body.size(), 272u);
  const Assignment a = ParseAssignment(assigned.body);
  EXPECT_EQ(a.work_server_ip, 0x7F000002u);
  EXPECT_EQ(a.core_url, "127.0.0.1:1/cores");

  const Response w = PostTo("127.0.0.2", port, WorkRequestBytes(user, 3, a));
  ASSERT_EQ(w.status, 200) << work.Output();
  const WorkUnit unit = ParseWorkUnit(w.body);
  ASSERT_EQ(unit.type, 200u) << work.Output();
  EXPECT_EQ(unit.ws_ip, 0x7F000002u);
  EXPECT_EQ(unit.ws_port, port);
  EXPECT_EQ(unit.cs_ip, 0x7F000003u);

  // As the client does when the work server does not answer: the same
  // upload as type 600 to cs_ip on the work server's port.
  const std::string result = ReferenceResultFor(unit.data);
  const Response collected = PostTo("127.0.0.3", static_cast<uint16_t>(unit.ws_port),
                                    ResultUploadBytes(600, unit.core_number, user, 3, unit.ws_ip, result));
  ASSERT_EQ(collected.body.size(), 512u) << collection.Output();
  EXPECT_EQ(Get32(collected.body, 0), 400u);

  const Response again = PostTo("127.0.0.2", static_cast<uint16_t>(unit.ws_port),
                                ResultUploadBytes(300, unit.core_number, user, 3, unit.ws_ip, result));
  ASSERT_EQ(again.body.size(), 512u) << work.Output();
  EXPECT_EQ(Get32(again.body, 0), 434u);

  EXPECT_TRUE(work.Stop()) << work.Output();
  EXPECT_TRUE(collection.Stop()) << collection.Output();
}

}  // namespace
}  // namespace tvxtest

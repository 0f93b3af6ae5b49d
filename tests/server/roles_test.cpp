// Server roles: a process answers only the requests of the roles it has
// (the others get a 404 that names the missing role, counted like every
// refusal), and refuses to start when a role it lacks is not named
// elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"

namespace tvxtest {
namespace {

const char kCore[] = TVX_BIN_DIR "/TvxCore";
const char kKey[] = TVX_SOURCE_DIR "/deploy/dev-core-key.pem";

// One request of each kind the public listeners serve, each of a form its
// handler answers with 200 (a packet, a refusal inside a packet, a bundle).
struct KindCase {
  const char* kind;  // as the request metrics name it
  const char* role;  // the role that serves it
  bool post;
  std::string body_or_path;
};

std::vector<KindCase> KindCases() {
  const uint64_t user = 0x1234;
  return {
      {"userid", "assignment", true, AssignmentRequestBytes(11, 0, 0)},
      {"assignment", "assignment", true, AssignmentRequestBytes(10, user, 0x5555)},
      {"work", "work", true, WorkRequestBytes(user, 1, Assignment{})},
      {"result", "work", true, ResultUploadBytes(300, 0x78, user, 1, 0x7F000001, std::string(16, 'r'))},
      {"collect", "collection", true,
       ResultUploadBytes(600, 0x78, user, 1, 0x7F000001, std::string(16, 'r'))},
      {"core", "core", false, "/cores/Core_78.tvx"},
      {"page", "web", false, "/download.html"},
      {"health", "", false, "/health"},
  };
}

TEST_F(ServerTest, EachRoleServesItsOwnRequestsOnly) {
  struct Row {
    const char* roles;
    std::vector<std::string> args;
    std::vector<std::string> served;  // roles whose requests are answered
  } rows[] = {
      {"assignment",
       {"--role", "assignment", "--core-url", "127.0.0.9/c", "--work-server", "127.0.0.2"},
       {"assignment"}},
      {"work", {"--role", "work", "--collection-server", "127.0.0.3"}, {"work"}},
      {"collection", {"--role", "collection"}, {"collection"}},
      {"core", {"--role", "core", "--core", kCore, "--key", kKey}, {"core"}},
      {"work,collection", {"--role", "work,collection"}, {"work", "collection"}},
      {"web", {"--role", "web"}, {"web"}},
      {"all (the default)", {"--core", kCore, "--key", kKey},
       {"assignment", "work", "collection", "core", "web"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.roles);
    StartServer(row.args);
    for (const KindCase& k : KindCases()) {
      SCOPED_TRACE(k.kind);
      const Response r = k.post ? Post(port(), k.body_or_path) : Get(port(), k.body_or_path);
      bool served = std::string(k.role).empty();
      for (const std::string& role : row.served) served = served || role == k.role;
      if (served) {
        EXPECT_EQ(r.status, 200) << r.head << r.body;
      } else {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "not served here: this process has no " + std::string(k.role) + " role\n");
        EXPECT_TRUE(server_.WaitForText(std::string(k.kind) + " 404 "));
      }
      // Refused or not, each request counts once under its kind and status.
      const std::string counted = "tvx_requests_total{kind=\"" + std::string(k.kind) +
                                  "\",status=\"" + (served ? "200" : "404") + "\",";
      EXPECT_NE(Get(server_.admin, "/metrics").body.find(counted), std::string::npos) << counted;
    }
    ASSERT_TRUE(server_.Stop()) << server_.Output();
  }
}

// A process without the core role makes no bundle: what --core and --key
// name is not even read, and core downloads are not served.
TEST_F(ServerTest, WithoutTheCoreRoleNoBundleIsLoaded) {
  StartServer({"--role", "work,collection", "--core", dir_ / "absent", "--key", dir_ / "absent.pem"});
  const Response r = Get(port(), "/cores/Core_78.tvx");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not served here: this process has no core role\n");
}

TEST_F(ServerTest, RolesWithoutTheirPartnersStopTheStart) {
  const std::string tail = " (tvx-server --help lists the options)";
  const std::string no_core_url =
      "tvx-server: the assignment role without the core role needs --core-url: where replies send "
      "clients for cores" + tail;
  const std::string no_work_server =
      "tvx-server: the assignment role without the work role needs at least one --work-server: "
      "where assignments send clients" + tail;
  const std::string no_collection_server =
      "tvx-server: the work role without the collection role needs --collection-server: where "
      "units send results the work server did not take" + tail;
  const std::string bad_role = "tvx-server: bad value for --role: ";
  const std::string role_form =
      " (expected roles from assignment, work, collection, core, web, all, comma-separated)" + tail;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--role", "assignment"}, no_core_url},
      {{"--role", "assignment", "--work-server", "127.0.0.2"}, no_core_url},
      {{"--role", "assignment,core"}, no_work_server},
      {{"--role", "assignment", "--core-url", "cores.example/c"}, no_work_server},
      {{"--role", "work"}, no_collection_server},
      {{"--role", "work,core"}, no_collection_server},
      {{"--role", "assignment,work", "--core-url", "cores.example/c"}, no_collection_server},
      {{"--role", "www"}, bad_role + "www" + role_form},
      {{"--role", "Work"}, bad_role + "Work" + role_form},
      {{"--role", "work,"}, bad_role + "work," + role_form},
      {{"--role", ""}, bad_role + role_form},
      {{"--work-server", "127.0.0.2", "--work-server", "127.0.0.2,weight=2"},
       "tvx-server: --work-server 127.0.0.2 given twice" + tail},
      {{"--work-server", "127.0.0.2,weight=0"},
       "tvx-server: bad value for --work-server: 127.0.0.2,weight=0 (expected "
       "IP[,weight=1..1000][,health=ADDR:PORT], IP one clients can be sent to)" + tail},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--state", dir_ / "state"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_FALSE(server_.Start(args));
    EXPECT_EQ(server_.refusal_status(), 1);
    EXPECT_NE(server_.Output().find(row.message + "\n"), std::string::npos) << server_.Output();
  }
}

}  // namespace
}  // namespace tvxtest

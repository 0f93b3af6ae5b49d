// A state store that cannot answer (its disk fails under the running
// server) must get "try later" from every handler, never a verdict: an
// "unknown user" makes the client throw its user ID away, and an "unknown
// unit" acknowledgment makes it drop a result the store may well hold a
// unit for. Once the store answers again, the same requests are taken. For
// each backend: the embedded database whose disk fails its reads, and a
// PostgreSQL server that goes down and comes back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/admin_views.h"
#include "server/server_context.h"
#include "server_harness.h"
#include "sqlite_file_shim.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"

namespace tvxtest {
namespace {

using tvxserver::Reply;
using tvxserver::RequestInfo;
using tvxserver::RequestKind;
using tvxserver::ServerContext;

constexpr uint32_t kLoopback = 0x7F000001;

RequestInfo Info(RequestKind kind) {
  RequestInfo info;
  info.kind = kind;
  info.local_ip = kLoopback;
  info.local_port = 8080;
  return info;
}

struct Backend {
  const char* name;
  bool postgres;
};

const Backend kBackends[] = {{"Sqlite", false}, {"Postgres", true}};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class StoreOutageTest : public ::testing::TestWithParam<Backend> {};

TEST_P(StoreOutageTest, AStoreThatCannotAnswerGetsTryLaterNotAVerdict) {
  std::unique_ptr<SqliteFileShim> disk;
  std::unique_ptr<tvxtest::PgCluster> pg;
  TempDir dir;
  ServerContext ctx;
  if (GetParam().postgres) {
    TVX_NEED_OWN_POSTGRES(cluster);
    pg = std::move(cluster);
    ctx.config.db_url = pg->NewDatabase();
    ASSERT_FALSE(ctx.config.db_url.empty());
  } else {
    disk = std::make_unique<SqliteFileShim>();  // before the store opens its database
    ASSERT_TRUE(disk->registered());
    ctx.config.state_dir = dir.path();
  }
  std::string error;
  ASSERT_TRUE(ctx.state.Open(tvxserver::StoreLocation{ctx.config.state_dir, ctx.config.db_url},
                             &error))
      << error;
  // The outage: reads failing on the disk, or the database server down.
  auto outage = [&](bool on) {
    if (disk) {
      disk->FailReads(on);
    } else if (on) {
      ASSERT_TRUE(pg->Crash());
    } else {
      std::string why;
      ASSERT_TRUE(pg->Restart(&why)) << why;
    }
  };

  // A user with a unit in hand, and that unit's result.
  const Reply id = tvxserver::HandleUserId(ctx, Info(RequestKind::kUserId),
                                           AssignmentRequestBytes(11, 0, 0));
  ASSERT_EQ(id.body.size(), 8u);
  const uint64_t user = Get64(id.body, 0);
  const std::string asking = AssignmentRequestBytes(10, user, 7);
  const Reply assigned = tvxserver::HandleAssignment(ctx, Info(RequestKind::kAssignment), asking);
  ASSERT_EQ(assigned.body.size(), 272u);
  const std::string work = WorkRequestBytes(user, 1, ParseAssignment(assigned.body));
  const Reply sent = tvxserver::HandleWork(ctx, Info(RequestKind::kWork), work);
  ASSERT_EQ(sent.status, 200u);
  const WorkUnit unit = ParseWorkUnit(sent.body);
  const std::string upload =
      ResultUploadBytes(300, unit.core_number, user, 1, unit.ws_ip, ReferenceResultFor(unit.data));

  struct Case {
    const char* what;
    std::function<Reply()> ask;
  };
  const std::vector<Case> cases = {
      {"assignment", [&] { return tvxserver::HandleAssignment(ctx, Info(RequestKind::kAssignment), asking); }},
      {"work", [&] { return tvxserver::HandleWork(ctx, Info(RequestKind::kWork), work); }},
      {"result", [&] { return tvxserver::HandleResult(ctx, Info(RequestKind::kResult), upload); }},
      {"health", [&] { return tvxserver::HandleHealth(ctx); }},
  };

  outage(true);
  for (const Case& c : cases) {
    const Reply r = c.ask();
    EXPECT_EQ(r.status, 503u) << c.what << ": " << r.note;
  }

  outage(false);
  for (const Case& c : cases) {
    const Reply r = c.ask();
    EXPECT_EQ(r.status, 200u) << c.what << ": " << r.note;
  }
  // The result was taken once the store answered.
  const Reply again = tvxserver::HandleResult(ctx, Info(RequestKind::kResult), upload);
  ASSERT_EQ(again.body.size(), 512u);
  EXPECT_EQ(Get32(again.body, 0), 434u) << again.note;  // already received
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreOutageTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tvxtest

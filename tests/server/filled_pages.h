// A web-role server whose store holds the results of a small, known plan
// (the page tests' figures): 114 user names in three teams, one of them
// a name that needs escaping everywhere.
#ifndef TVX_TESTS_SERVER_FILLED_PAGES_H
#define TVX_TESTS_SERVER_FILLED_PAGES_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "server_fixture.h"
#include "stats_fill.h"
#include "support/pg_cluster.h"

namespace tvxtest {

// Credit of one valid result of the filled workunits: steps * particles / 1000.
inline constexpr uint64_t kCreditEach = 1000 * 64 / 1000;
inline constexpr char kOddName[] = "<b>Tom & \"Jerry\"</b> 'x' +";

// 114 user names in three teams. By credit: the odd name (5 valid, 320),
// the referee (1 valid of its own and 2 that outvote the odd name's
// invalid ones: 3, 192), alice and the umpire (the referee's partner in
// those votes: 2 each, 128, alice first by name), then u000..u109 (1 each,
// 64) by name: ranks 5..114. Teams: 9 (110 members, 7040), 7 (the odd
// name and alice, 448), 1 (the referee and the umpire, 320).
inline FillPlan PagesPlan() {
  FillPlan plan;
  plan.users.push_back({"referee", 1, 1, 0, 0});
  plan.users.push_back({"umpire", 1, 0, 0, 0});
  plan.users.push_back({kOddName, 7, 5, 2, 1});
  plan.users.push_back({"alice", 7, 2, 0, 0});
  for (int i = 0; i < 110; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "u%03d", i);
    plan.users.push_back({name, 9, 1, 0, 0});
  }
  plan.referee = 0;
  plan.second_referee = 1;
  return plan;
}

class FilledPagesTest : public ServerTest {
 protected:
  // Extra options of the web server (a download directory, say).
  virtual std::vector<std::string> WebOptions() { return {}; }
  // The store: the state directory's SQLite, or a PostgreSQL database.
  virtual bool OnPostgres() { return false; }

  void SetUp() override {
    std::vector<std::string> where = {"--role", "web"};
    std::string url;
    if (OnPostgres()) {
      TVX_NEED_POSTGRES(pg);
      url = pg->NewDatabase();
      ASSERT_FALSE(url.empty());
      where = {"--role", "web", "--db", url};
    }
    // The server makes its state; the results go in through the store's
    // own commits while it is stopped.
    StartServer(where);
    ASSERT_TRUE(server_.Stop()) << server_.Output();
    std::string error;
    std::unique_ptr<tvxserver::Storage> store =
        url.empty() ? tvxserver::OpenSqliteStore(dir_ / "state/state.db", &error)
                    : tvxserver::OpenPostgresStore(url, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(FillStore(*store, PagesPlan(), &error)) << error;
    store.reset();
    for (const std::string& o : WebOptions()) where.push_back(o);
    StartServer(where);
  }
};

// The same pages on each store.
class FilledPagesOn : public FilledPagesTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool OnPostgres() override { return GetParam(); }
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SERVER_FILLED_PAGES_H

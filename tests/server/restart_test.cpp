// tvx-server keeps its state in its directory: a restart between a work
// download and the result upload loses neither the unit nor the user, and
// the result is still accepted exactly once; an older server's files are
// imported once (into the state directory's database, or into a shared
// PostgreSQL one), and damaged state, old or new, stops the start with the
// reason instead of being taken for no state.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/file_bytes.h"
#include "support/pg_cluster.h"

namespace tvxtest {
namespace {

TEST_F(ServerTest, RestartBetweenDownloadAndUploadKeepsTheUnit) {
  StartServer();
  uint64_t user = NewUserId();
  WorkUnit unit = NewUnit(user);
  ASSERT_EQ(unit.type, 200u);
  const std::string before = Status();

  RestartServer();
  EXPECT_EQ(Status(), before);
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 400u);
  const std::string accepted = Status();

  RestartServer();
  EXPECT_EQ(Status(), accepted);
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 434u);
  // New IDs and units continue after the old ones instead of repeating them.
  EXPECT_GT(NewUserId(), user);
  EXPECT_NE(NewUnit(user).data, unit.data);
}

TEST_F(ServerTest, TicketsFromBeforeARestartStillCheck) {
  StartServer();
  uint64_t user = NewUserId();
  Assignment a = NewAssignment(user);
  RestartServer();
  EXPECT_EQ(ParseWorkUnit(Post(port(), WorkRequestBytes(user, 1, a)).body).type, 200u);
}

// The state directory of an older server: one key=value file per user
// and per unit, named by the ID in hexadecimal, and the ticket key.
struct OldFile {
  const char* path;  // under the state directory
  std::string bytes;
};

std::vector<OldFile> OldState() {
  return {
      {"users/0000000000001001", "id=0000000000001001\nissued_at=1700000000\n"},
      {"users/0000000000001005", "id=0000000000001005\nissued_at=1700000100\n"},
      // An unfinished write the old server left: never state.
      {"users/0000000000001009.tmp-4242-1", "id=0000000000001009\nissued_at=17"},
      {"units/0000000000000001",
       "id=0000000000000001\nuser=0000000000001001\nmachine=1\ncore=120\nissued_at=1700000010\n"
       "deadline_at=1700259210\ndigest=00112233445566778899aabbccddeeff00112233\n"
       "result_size=728\nstate=issued\naccepted_at=0\naccepted_via=0\n"},
      {"units/0000000000000003",
       "id=0000000000000003\nuser=0000000000001001\nmachine=2\ncore=120\nissued_at=1700000020\n"
       "deadline_at=1700259220\ndigest=ffeeddccbbaa99887766554433221100ffeeddcc\n"
       "result_size=728\nstate=accepted\naccepted_at=1700000500\naccepted_via=600\n"},
      {"ticket.key", std::string(32, 'k')},
  };
}

// What the server reports of OldState() once it is imported.
const char kImportedStatus[] =
    "{\"users_issued\":2,\"units_issued\":2,\"results_accepted\":1,\"users\":["
    "{\"id\":\"0000000000001001\",\"registered\":true,\"units_issued\":2,\"results_accepted\":1},"
    "{\"id\":\"0000000000001005\",\"registered\":true,\"units_issued\":0,\"results_accepted\":0}],"
    "\"units\":["
    "{\"id\":1,\"user\":\"0000000000001001\",\"machine\":1,\"core\":120,\"issued_at\":1700000010,"
    "\"deadline_at\":1700259210,\"digest\":\"00112233445566778899aabbccddeeff00112233\","
    "\"result_size\":728,\"state\":\"issued\"},"
    "{\"id\":3,\"user\":\"0000000000001001\",\"machine\":2,\"core\":120,\"issued_at\":1700000020,"
    "\"deadline_at\":1700259220,\"digest\":\"ffeeddccbbaa99887766554433221100ffeeddcc\","
    "\"result_size\":728,\"state\":\"accepted\",\"accepted_at\":1700000500,\"accepted_via\":600}"
    "]}\n";

void WriteOldState(const std::string& state_dir, const std::vector<OldFile>& files) {
  for (const OldFile& f : files) {
    const std::filesystem::path path = std::filesystem::path(state_dir) / f.path;
    std::filesystem::create_directories(path.parent_path());
    WriteBytes(path, f.bytes);
  }
}

// Every file under dir (the database's own aside) with its bytes, and
// every directory: what an operator would find there.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    if (name.rfind("state.db", 0) == 0) continue;
    files[name] = e.is_directory() ? "<directory>" : ReadBytes(e.path());
  }
  return files;
}

TEST_F(ServerTest, OldStateFilesAreImportedOnceAndMovedAside) {
  const std::string state = dir_ / "state";
  WriteOldState(state, OldState());
  StartServer();
  EXPECT_EQ(Status(), kImportedStatus);
  // Numbering goes on after the old records instead of repeating them.
  EXPECT_EQ(NewUserId(), 0x1006u);
  const std::string with_new_user = Status();

  // The old files are kept, byte for byte, out of the way.
  for (const OldFile& f : OldState()) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(state) / f.path)) << f.path;
    EXPECT_EQ(ReadBytes(state + "/legacy-files/" + f.path), f.bytes) << f.path;
  }
  EXPECT_FALSE(std::filesystem::exists(state + "/users"));
  EXPECT_FALSE(std::filesystem::exists(state + "/units"));
  // A later start imports nothing again.
  RestartServer();
  EXPECT_EQ(Status(), with_new_user);

  // A start that stopped after the import but before every old file was
  // moved aside: the next one only finishes the move.
  ASSERT_TRUE(server_.Stop());
  std::filesystem::rename(state + "/legacy-files/units", state + "/units");
  std::filesystem::rename(state + "/legacy-files/ticket.key", state + "/ticket.key");
  StartServer();
  EXPECT_EQ(Status(), with_new_user);
  for (const OldFile& f : OldState()) {
    EXPECT_EQ(ReadBytes(state + "/legacy-files/" + f.path), f.bytes) << f.path;
  }
  EXPECT_FALSE(std::filesystem::exists(state + "/units"));

  // Without its database the directory is not taken for a new one: the
  // old files show it held state. Moved back, they are imported again.
  ASSERT_TRUE(server_.Stop());
  std::filesystem::remove(state + "/state.db");
  EXPECT_FALSE(server_.Start({"--state", state}));
  EXPECT_NE(server_.Output().find("tvx-server: the state database " + state +
                                  "/state.db is missing, yet " + state +
                                  "/legacy-files shows that it held the state: restore it, or "
                                  "move the old files back to import them again\n"),
            std::string::npos)
      << server_.Output();
  EXPECT_FALSE(std::filesystem::exists(state + "/state.db"));
  for (const char* name : {"users", "units", "ticket.key"}) {
    std::filesystem::rename(state + "/legacy-files/" + name, state + "/" + name);
  }
  std::filesystem::remove(state + "/legacy-files");
  StartServer();
  EXPECT_EQ(Status(), kImportedStatus);
}

TEST_F(ServerTest, OldStateFilesAreImportedOnceIntoASharedDatabase) {
  TVX_NEED_POSTGRES(pg);
  const std::string url = pg->NewDatabase();
  const std::string state = dir_ / "state";
  WriteOldState(state, OldState());
  StartServer({"--db", url});
  EXPECT_EQ(Status(), kImportedStatus);
  EXPECT_EQ(NewUserId(), 0x1006u);
  const std::string with_new_user = Status();
  for (const OldFile& f : OldState()) {
    EXPECT_EQ(ReadBytes(state + "/legacy-files/" + f.path), f.bytes) << f.path;
  }
  // The state is in the database alone: the directory holds no database.
  EXPECT_FALSE(std::filesystem::exists(state + "/state.db"));
  EXPECT_EQ(pg->Psql(url, "SELECT count(*) FROM tvx_units"), "2\n");
  // Another process on the same database imports nothing again.
  ServerProcess second;
  ASSERT_TRUE(second.Start({"--db", url})) << second.Output();
  EXPECT_EQ(Get(second.admin, "/status").body, with_new_user);
  EXPECT_TRUE(second.Stop()) << second.Output();

  // A second old server's files are not moved aside unread: the start
  // stops, and they stay where they are.
  const std::string other = dir_ / "other";
  WriteOldState(other, OldState());
  EXPECT_FALSE(second.Start({"--state", other, "--db", url}));
  EXPECT_NE(second.Output().find("tvx-server: " + url +
                                 " holds another directory's state files already; those in " +
                                 other + " were never imported into it"),
            std::string::npos)
      << second.Output();
  for (const OldFile& f : OldState()) {
    EXPECT_EQ(ReadBytes(other + "/" + f.path), f.bytes) << f.path;
  }
  EXPECT_FALSE(std::filesystem::exists(other + "/legacy-files"));
  EXPECT_EQ(Get(server_.admin, "/status").body, with_new_user);
}

TEST_F(ServerTest, DamagedOldStateStopsTheImportAndLosesNothing) {
  struct Row {
    const char* what;
    std::function<void(const std::string& state)> damage;
    std::string message;
  };
  const std::string state = dir_ / "state";
  const std::string db = state + "/state.db";
  auto rewrite = [](const char* path, std::string bytes) {
    return [path, bytes](const std::string& state) { WriteBytes(state + "/" + path, bytes); };
  };
  const std::string unit3 = OldState()[4].bytes;
  const std::vector<Row> rows = {
      {"a torn unit record",
       rewrite("units/0000000000000003", unit3.substr(0, unit3.size() - 1)),
       "tvx-server: unreadable unit record units/0000000000000003\n"},
      {"a user record with a line that is no key=value",
       rewrite("users/0000000000001005", "id=0000000000001005\nissued_at\n"),
       "tvx-server: unreadable user record users/0000000000001005\n"},
      {"a unit in no state the old server wrote",
       rewrite("units/0000000000000001",
               std::regex_replace(OldState()[3].bytes, std::regex("state=issued"), "state=done")),
       "tvx-server: unreadable unit record units/0000000000000001\n"},
      {"a record far longer than any record",
       rewrite("units/0000000000000001", OldState()[3].bytes + "note=" + std::string(5000, 'x') +
                                             "\n"),
       "tvx-server: unreadable unit record units/0000000000000001\n"},
      {"a second unit with the first one's digest",
       rewrite("units/0000000000000007",
               std::regex_replace(OldState()[3].bytes, std::regex("id=0000000000000001"),
                                  "id=0000000000000007")),
       "tvx-server: cannot import the state files into " + db +
           ": unit 7: UNIQUE constraint failed: units.digest\n"},
      {"a users directory that cannot be listed",
       [](const std::string& state) {
         std::filesystem::remove_all(state + "/users");
         WriteBytes(state + "/users", "not a directory\n");
       },
       "tvx-server: cannot list the old state directory users: Not a directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(state);
    WriteOldState(state, OldState());
    row.damage(state);
    const std::map<std::string, std::string> before = Snapshot(state);

    EXPECT_FALSE(server_.Start({"--state", state}));
    EXPECT_NE(server_.Output().find(row.message), std::string::npos) << server_.Output();
    // Nothing moved, nothing rewritten: the operator finds the old files
    // as they were and nothing marked imported.
    EXPECT_EQ(Snapshot(state), before);

    // Mended, the next start imports all of it.
    std::filesystem::remove_all(state + "/users");
    std::filesystem::remove_all(state + "/units");
    WriteOldState(state, OldState());
    StartServer();
    EXPECT_EQ(Status(), kImportedStatus);
    ASSERT_TRUE(server_.Stop());
  }
}

// A database that is there is the state: when it is damaged, or is no
// database of ours, the server says so and leaves it as it is, instead of
// starting afresh and handing out every ID again.
TEST_F(ServerTest, DamagedDatabaseStopsTheStartInsteadOfStartingEmpty) {
  const std::string state = dir_ / "state";
  const std::string db = state + "/state.db";
  StartServer();
  const uint64_t user = NewUserId();
  ASSERT_EQ(NewUnit(user).type, 200u);
  const std::string status = Status();
  ASSERT_TRUE(server_.Stop());
  // A clean stop leaves everything in the database file itself.
  ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
  const std::string good = ReadBytes(db);
  ASSERT_GT(good.size(), 4096u);

  std::string foreign;
  {
    const std::string path = dir_ / "other.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE users(name TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    foreign = ReadBytes(path);
  }
  struct Row {
    const char* what;
    std::string bytes;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"text", "users_issued=1\n", "file is not a database"},
      {"a damaged header", "XXXX" + good.substr(4), "file is not a database"},
      {"its first page only", good.substr(0, 4096), "database disk image is malformed"},
      {"an empty file", "", "the file is empty"},
      {"another program's database", foreign, "its tables are not a tvx-server state"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBytes(db, row.bytes);
    EXPECT_FALSE(server_.Start({"--state", state}));
    EXPECT_NE(server_.Output().find("tvx-server: cannot use database " + db + ": " + row.why +
                                    "\n"),
              std::string::npos)
        << server_.Output();
    EXPECT_EQ(ReadBytes(db), row.bytes);
  }
  WriteBytes(db, good);
  StartServer();
  EXPECT_EQ(Status(), status);
}

}  // namespace
}  // namespace tvxtest

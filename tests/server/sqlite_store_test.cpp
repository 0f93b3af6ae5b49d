// What the embedded backend promises beyond the storage suite, seen from
// the database library's side: the file is in write-ahead-log mode, and a
// commit has synced the log by the time it returns, so a batch whose
// requests are then answered survives a killed process and a power cut.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqlite_file_shim.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tvxserver {
namespace {

TEST(SqliteStoreTest, DatabaseIsInWriteAheadLogModeAndEveryCommitSyncsTheLog) {
  tvxtest::TempDir dir;
  tvxtest::SqliteFileShim vfs;
  ASSERT_TRUE(vfs.registered());
  const std::string path = dir / kSqliteFileName;
  std::string error;
  std::unique_ptr<Storage> store = OpenSqliteStore(path, &error);
  ASSERT_NE(store, nullptr) << error;

  // The mode is kept in the file: bytes 18 and 19 of its header are 2 for
  // a write-ahead log (1 for the rollback journal).
  const std::string header = tvxtest::ReadBytes(path).substr(0, 100);
  ASSERT_EQ(header.size(), 100u);
  EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(other);
  }

  // Each commit of a batch syncs the log before it returns, not only a
  // later checkpoint: an answered request's change is on the disk.
  for (int i = 0; i < 5; ++i) {
    StoreChange add;
    add.kind = StoreChange::Kind::kAddUser;
    add.user.id = store->ReserveUserId();
    add.user.issued_at = 1700000000 + i;
    const int before = vfs.log_syncs();
    store->Commit({&add});
    EXPECT_EQ(add.outcome, ChangeOutcome::kApplied);
    EXPECT_GT(vfs.log_syncs(), before) << "commit " << i;
  }
}

}  // namespace
}  // namespace tvxserver

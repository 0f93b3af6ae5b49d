// What the embedded backend promises beyond the storage suite, seen from
// the database library's side: the file is in write-ahead-log mode, and a
// commit has synced the log by the time it returns, so a batch whose
// requests are then answered survives a killed process and a power cut.
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tvxserver {
namespace {

// The library's default file layer, with every sync of a write-ahead log
// counted. Registered as the default while it lives, so that the store
// opens its database through it without knowing.
class SyncCountingVfs {
 public:
  SyncCountingVfs() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "tvx-sync-counting";
    vfs_.xOpen = &Open;
    instance_ = this;
    registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  ~SyncCountingVfs() {
    if (registered_) {
      sqlite3_vfs_unregister(&vfs_);
      sqlite3_vfs_register(real_, 1);
    }
    instance_ = nullptr;
  }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  bool registered() const { return registered_; }
  int log_syncs() const { return log_syncs_; }

 private:
  // A log file keeps the real file object and methods; only its method
  // table is swapped for a copy whose sync counts first.
  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    SyncCountingVfs* self = instance_;
    const int rc = self->real_->xOpen(self->real_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return rc;
    std::lock_guard<std::mutex> lock(self->mutex_);
    std::unique_ptr<Methods>& m = self->counting_[file->pMethods];
    if (!m) {
      m = std::make_unique<Methods>();
      m->real = file->pMethods;
      m->counting = *file->pMethods;
      m->counting.xSync = &Sync;
      self->real_of_[&m->counting] = m->real;
    }
    file->pMethods = &m->counting;
    return rc;
  }

  static int Sync(sqlite3_file* file, int flags) {
    SyncCountingVfs* self = instance_;
    const sqlite3_io_methods* real = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      real = self->real_of_.at(file->pMethods);
    }
    ++self->log_syncs_;
    return real->xSync(file, flags);
  }

  struct Methods {
    const sqlite3_io_methods* real = nullptr;
    sqlite3_io_methods counting{};
  };

  static inline SyncCountingVfs* instance_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
  std::atomic<int> log_syncs_{0};
  // Guards counting_ and real_of_ (whatever thread the library opens or
  // syncs a file on).
  std::mutex mutex_;
  std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>> counting_;
  std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> real_of_;
};

TEST(SqliteStoreTest, DatabaseIsInWriteAheadLogModeAndEveryCommitSyncsTheLog) {
  tvxtest::TempDir dir;
  SyncCountingVfs vfs;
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

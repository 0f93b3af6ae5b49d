// The database library's default file layer with two hooks for tests: every
// sync of a write-ahead log is counted, and on demand every read of a
// database or its log fails, and so does every read lock on the log's
// index, as they do when the disk under a running server gives out.
// Registered as the default while it lives, so that a store opens its
// database through it without knowing.
#ifndef TVX_TESTS_SERVER_SQLITE_FILE_SHIM_H
#define TVX_TESTS_SERVER_SQLITE_FILE_SHIM_H

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace tvxtest {

class SqliteFileShim {
 public:
  SqliteFileShim() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "tvx-test-shim";
    vfs_.xOpen = &Open;
    instance_ = this;
    registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  ~SqliteFileShim() {
    if (registered_) {
      sqlite3_vfs_unregister(&vfs_);
      sqlite3_vfs_register(real_, 1);
    }
    instance_ = nullptr;
  }
  SqliteFileShim(const SqliteFileShim&) = delete;
  SqliteFileShim& operator=(const SqliteFileShim&) = delete;

  bool registered() const { return registered_; }
  int log_syncs() const { return log_syncs_; }
  void FailReads(bool on) { failing_ = on; }

 private:
  // A file keeps the real file object and methods; only its method table
  // is swapped for a copy whose hooks run first.
  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    SqliteFileShim* self = instance_;
    const int rc = self->real_->xOpen(self->real_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) return rc;
    std::lock_guard<std::mutex> lock(self->mutex_);
    std::unique_ptr<Methods>& m = self->hooked_[{file->pMethods, (flags & SQLITE_OPEN_WAL) != 0}];
    if (!m) {
      m = std::make_unique<Methods>();
      m->real = file->pMethods;
      m->hooked = *file->pMethods;
      m->hooked.xRead = &Read;
      if ((flags & SQLITE_OPEN_WAL) != 0) m->hooked.xSync = &Sync;
      if (m->hooked.iVersion >= 2 && m->hooked.xShmLock != nullptr) m->hooked.xShmLock = &ShmLock;
      self->real_of_[&m->hooked] = m->real;
    }
    file->pMethods = &m->hooked;
    return rc;
  }

  static const sqlite3_io_methods* RealOf(sqlite3_file* file) {
    std::lock_guard<std::mutex> lock(instance_->mutex_);
    return instance_->real_of_.at(file->pMethods);
  }

  static int Sync(sqlite3_file* file, int flags) {
    ++instance_->log_syncs_;
    return RealOf(file)->xSync(file, flags);
  }

  static int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    if (instance_->failing_) return SQLITE_IOERR_READ;
    return RealOf(file)->xRead(file, out, amount, offset);
  }

  // Only the taking of a lock fails: a lock must always be let go.
  static int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    if (instance_->failing_ && (flags & SQLITE_SHM_LOCK) != 0) return SQLITE_IOERR_SHMLOCK;
    return RealOf(file)->xShmLock(file, offset, n, flags);
  }

  struct Methods {
    const sqlite3_io_methods* real = nullptr;
    sqlite3_io_methods hooked{};
  };

  static inline SqliteFileShim* instance_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
  std::atomic<int> log_syncs_{0};
  std::atomic<bool> failing_{false};
  // Guards hooked_ and real_of_ (whatever thread the library opens or uses
  // a file on).
  std::mutex mutex_;
  std::map<std::pair<const sqlite3_io_methods*, bool>, std::unique_ptr<Methods>> hooked_;
  std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> real_of_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SERVER_SQLITE_FILE_SHIM_H

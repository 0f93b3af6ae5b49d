// A lock on a file held by another process for as long as the holder object
// lives: the child opens the file with the given mode and lock, reports the
// result, and keeps the file open until the holder is destroyed.
#ifndef TVX_TESTS_SUPPORT_LOCK_HOLDER_H
#define TVX_TESTS_SUPPORT_LOCK_HOLDER_H

#include <string>

#include "lib/v3.h"
#include "support/child_process.h"

namespace tvxtest {

class LockHolder {
 public:
  LockHolder(const std::string& path, uint32_t mode, uint32_t lock)
      : child_([path, mode, lock](ChildProcess& self) {
          v3File file{};
          const int opened = v3FileOpen(&file, path.c_str(), mode, lock);
          self.Send(static_cast<char>(-opened));
          self.Receive();  // holds on until the parent lets go
          if (opened == 0) v3FileClose(&file);
          return 0;
        }) {
    const int reported = child_.Receive();
    result_ = reported < 0 ? 1 : -reported;  // 1: the child never reported
  }
  ~LockHolder() {
    child_.Send('x');
    child_.Wait();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child's v3FileOpen result; 0 means the lock is held.
  int result() const { return result_; }

 private:
  ChildProcess child_;
  int result_ = 1;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_LOCK_HOLDER_H

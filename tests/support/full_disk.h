// A real full file system for tests of what the client does when its disk
// is full: a small tmpfs mounted on a fresh directory, in a mount namespace
// private to the calling thread (so nothing outside the test ever sees it),
// then filled with one filler file until the file system refuses more.
// Needs the right to mount (root); Mount() says why when it cannot, and the
// test skips with that reason.
#ifndef TVX_TESTS_SUPPORT_FULL_DISK_H
#define TVX_TESTS_SUPPORT_FULL_DISK_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace tvxtest {

class FullDisk {
 public:
  FullDisk() = default;
  ~FullDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Mounts a tmpfs of `bytes` on path(). False with reason() set when the
  // test may not mount.
  bool Mount(uint64_t bytes) {
    if (dir_.path().empty()) return Fail("no temporary directory");
    // The mount namespace is per thread here: only this test's thread (and
    // what it starts later) sees the mount.
    if (unshare(CLONE_NEWNS) != 0) return Fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Fail(std::string("making mounts private: ") + std::strerror(errno));
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tvx-full-disk", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return Fail(std::string("mounting tmpfs: ") + std::strerror(errno));
    }
    mounted_ = true;
    return true;
  }

  // Writes the filler until the file system is full. True when it ended
  // with "no space left".
  bool Fill() {
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    int error = 0;
    for (;;) {
      const ssize_t n = write(fd, block, sizeof block);
      if (n > 0) continue;
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    // The last partial page too, byte by byte.
    while (error == ENOSPC && write(fd, block, 1) == 1) {
    }
    close(fd);
    return error == ENOSPC;
  }

  // Gives the space back.
  void Free() { unlink(Filler().c_str()); }

  const std::string& path() const { return dir_.path(); }
  const std::string& reason() const { return reason_; }

 private:
  std::string Filler() const { return dir_ / ".filler"; }
  bool Fail(const std::string& why) {
    reason_ = why;
    return false;
  }

  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_FULL_DISK_H

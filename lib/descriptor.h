// A system file descriptor owned for the length of a scope. Shared by the
// library's own sources that work on descriptors directly.
#ifndef TVX_LIB_DESCRIPTOR_H
#define TVX_LIB_DESCRIPTOR_H

#include <unistd.h>

namespace file_descriptor {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; it is no longer closed here.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace file_descriptor

#endif  // TVX_LIB_DESCRIPTOR_H

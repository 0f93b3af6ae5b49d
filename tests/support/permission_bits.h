// The permission bits of a file, read through the C library so that checks
// never depend on the code under test; all bits set when the path is
// missing.
#ifndef TVX_TESTS_SUPPORT_PERMISSION_BITS_H
#define TVX_TESTS_SUPPORT_PERMISSION_BITS_H

#include <sys/stat.h>

namespace tvxtest {

inline unsigned PermissionBits(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_PERMISSION_BITS_H

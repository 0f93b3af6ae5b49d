// Opening a file record with a choice about symbolic links. Shared by the
// library's file sources; everything else uses v3FileOpen, which follows
// links.
#ifndef TVX_LIB_FILE_OPEN_H
#define TVX_LIB_FILE_OPEN_H

#include "lib/v3.h"

namespace file_open {

enum class Links {
  kFollow,
  kRefuse,  // the last part of the path must not be a symbolic link
  // Not a symbolic link either, and what is opened must be a regular file
  // of the effective user that no other name shares.
  kOwnPlainFile,
};

// Returned, with Links::kRefuse or kOwnPlainFile only, when the path names a
// symbolic link. Never leaves the library.
constexpr int kSymbolicLink = -100;
// Returned, with Links::kOwnPlainFile only, when the path names anything but
// a regular file of ours with one link. Never leaves the library.
constexpr int kNotPlainFile = -101;

int Open(v3File* file, const char* path, uint32_t mode, uint32_t lock, Links links);

}  // namespace file_open

#endif  // TVX_LIB_FILE_OPEN_H

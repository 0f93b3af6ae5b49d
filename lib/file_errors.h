// How system failures of the file layer become its result codes. Shared by
// the file, replacement and directory sources of the library only.
#ifndef TVX_LIB_FILE_ERRORS_H
#define TVX_LIB_FILE_ERRORS_H

#include <cerrno>

#include "lib/v3.h"

namespace file_errors {

// A failed open: the two failures callers act on get their own codes,
// everything else (access denied included) is a plain failure.
inline int OpenFailure(int error) {
  if (error == ENOENT) return kV3FileNotFound;
  if (error == EROFS) return kV3FileReadOnlyFs;
  return kV3FileFailed;
}

// A failed read, write or flush.
inline int IoFailure(int error) { return error == EACCES ? kV3FileFailed : kV3FileIoFailed; }

}  // namespace file_errors

#endif  // TVX_LIB_FILE_ERRORS_H

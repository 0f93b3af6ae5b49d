// Crash-safe replacement with a choice of how the new file's permission bits
// are set. Shared by the library's own sources; everything else uses
// v3FileReplace, which sets the bits exactly.
#ifndef TVX_LIB_FILE_REPLACE_H
#define TVX_LIB_FILE_REPLACE_H

#include "lib/v3.h"

namespace file_replace {

enum class Bits {
  kExact,      // exactly the bits given: keeps those of a file being replaced
  kLessUmask,  // the bits given less the umask, as for any newly created file
};

int Replace(const char* path, const void* data, uint64_t size, uint32_t permission_bits,
            Bits how);

}  // namespace file_replace

#endif  // TVX_LIB_FILE_REPLACE_H

// Path conversion: the one place where a library path becomes a system path.
// Paths may carry "|" marks for directory creation; the system never sees
// them.
#include <cstring>

#include "lib/v3.h"

int v3PathConvert(char* out, const char* path) {
  if (out == nullptr || path == nullptr) return kV3PathTooLong;
  // Only the first kV3PathMax bytes are ever looked at, so a path without a
  // terminator within reach cannot make us read on.
  const size_t length = strnlen(path, kV3PathMax);
  if (length >= kV3PathMax) return kV3PathTooLong;
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] != '|') out[used++] = path[i];
  }
  out[used] = '\0';
  return kV3FileOk;
}

// Whole-file reads and writes for the command-line tools. Outputs appear
// under their final name only once complete, and a private key is never
// readable by anyone but its owner, not even while it is being written.
#ifndef TVX_TOOLS_FILE_IO_H
#define TVX_TOOLS_FILE_IO_H

#include <cstdint>
#include <string>
#include <vector>

namespace tvxtools {

// Refuses files larger than `limit` bytes.
bool ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* bytes,
                   std::string* error);

enum class FileAccess { kOwnerOnly, kEveryoneReads };

// True when nothing is at `path`; else false with the refusal to replace it.
bool RefuseExisting(const std::string& path, std::string* error);

// Writes into a fresh file beside `path` (created readable by its owner
// only), syncs it, renames it into place and syncs the directory. Refuses to replace an existing file
// unless `replace` is set.
bool WriteWholeFile(const std::string& path, const void* data, size_t length, FileAccess access,
                    bool replace, std::string* error);

}  // namespace tvxtools

#endif  // TVX_TOOLS_FILE_IO_H

// Files the operator hands the server at start (a core executable, a key,
// a key record, core bundles): read whole, bounded in size, with a reason
// that names the file when one cannot be taken.
#ifndef TVX_SERVER_INPUT_FILE_H
#define TVX_SERVER_INPUT_FILE_H

#include <cstdint>
#include <string>

namespace tvxserver {

// Reads the regular file at `path` (links followed) of at most `limit`
// bytes into *content. On failure *error is "cannot read WHAT PATH (REASON)".
bool ReadInputFile(const std::string& path, uint64_t limit, const char* what, std::string* content,
                   std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_INPUT_FILE_H

// Crash-safe files for the server's state directory: a file is replaced by
// writing a temporary beside it, flushing it to disk, renaming it over the
// old one and flushing the directory, so that after a crash either the old
// or the new content is found, never a torn mix.
#ifndef TVX_SERVER_DURABLE_FILE_H
#define TVX_SERVER_DURABLE_FILE_H

#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// Replaces dir/name with content; false (with the reason in *error) when any
// step failed, in which case the old file, if any, is still in place.
bool WriteFileDurably(const std::string& dir, const std::string& name, std::string_view content,
                      std::string* error);

// Reads a whole file of at most max_size bytes; false when it is missing,
// unreadable or larger.
bool ReadSmallFile(const std::string& path, size_t max_size, std::string* content);

// Creates the directory (and its parents) when missing.
bool EnsureDirectory(const std::string& path, std::string* error);

// Names of the regular files in dir (no order), skipping temporaries.
std::vector<std::string> ListFiles(const std::string& dir);

}  // namespace tvxserver

#endif  // TVX_SERVER_DURABLE_FILE_H

// The server's configuration file: "key = value" lines, where a key is the
// name of a command-line option without its leading "--". This module only
// reads and splits the file; the meaning of each key is the option table's
// (options.cpp), so every option is a key without a second list to keep.
//
// The file is bounded (kConfigFileLimit bytes, kConfigLineLimit bytes a
// line), and every complaint names the file and the line.
#ifndef TVX_SERVER_CONFIG_FILE_H
#define TVX_SERVER_CONFIG_FILE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// A configuration of this size or more is refused: no real one comes near.
constexpr size_t kConfigFileLimit = 1u << 20;
// A line of this length or more (without its LF) is refused.
constexpr size_t kConfigLineLimit = 4096;

struct ConfigEntry {
  std::string key;
  std::string value;
  unsigned line = 0;  // counted from 1
};

// Splits the text of a configuration file into its entries, in file order.
// Blank lines and lines whose first non-blank character is "#" are skipped;
// a "#" later in a line belongs to the value. Blanks around the key and the
// value are dropped, as is a CR before the LF. False with "FILE:LINE: why"
// in *error for a line that is not "key = value", has an empty key or
// value, holds a control character, or is too long.
bool ParseConfigText(std::string_view text, const std::string& file_name,
                     std::vector<ConfigEntry>* entries, std::string* error);

// Reads the file (refusing one that is unreadable or too large) and splits it.
bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries,
                    std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_CONFIG_FILE_H

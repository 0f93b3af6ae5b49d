// Reading and splitting the configuration file (see config_file.h).
#include "server/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tvxserver {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Where(const std::string& file_name, unsigned line) {
  return file_name + ":" + std::to_string(line) + ": ";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ParseConfigText(std::string_view text, const std::string& file_name,
                     std::vector<ConfigEntry>* entries, std::string* error) {
  unsigned number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() >= kConfigLineLimit) {
      *error = Where(file_name, number) + "line of " + std::to_string(kConfigLineLimit) +
               " bytes or more: refused";
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      // A NUL or another control character would be cut off or reach the
      // log and the packets unseen; no value of ours needs one.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        *error = Where(file_name, number) + "control character in the line";
        return false;
      }
    }
    std::string_view content = Trim(line);
    if (content.empty() || content.front() == '#') continue;
    size_t eq = content.find('=');
    if (eq == std::string_view::npos) {
      *error = Where(file_name, number) + "expected \"key = value\"";
      return false;
    }
    std::string_view key = Trim(content.substr(0, eq));
    std::string_view value = Trim(content.substr(eq + 1));
    if (key.empty()) {
      *error = Where(file_name, number) + "no key before \"=\"";
      return false;
    }
    if (value.empty()) {
      *error = Where(file_name, number) + "no value for " + std::string(key);
      return false;
    }
    entries->push_back(ConfigEntry{std::string(key), std::string(value), number});
  }
  return true;
}

bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries,
                    std::string* error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = "cannot read configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the limit tells a file at the limit from a larger one
  // without reading all of a huge (or endless) one.
  std::string text(kConfigFileLimit + 1, '\0');
  size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) {
    *error = "cannot read configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (got >= kConfigFileLimit) {
    *error = "configuration file " + path + " is " + std::to_string(kConfigFileLimit) +
             " bytes or more: refused";
    return false;
  }
  text.resize(got);
  return ParseConfigText(text, path, entries, error);
}

}  // namespace tvxserver

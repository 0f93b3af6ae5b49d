// Crash-safe replacement of small state files (see durable_file.h), on the
// library's whole-file replacement.
#include "server/durable_file.h"

#include <filesystem>
#include <fstream>

#include "lib/v3.h"

namespace tvxserver {
namespace {

// The file layer's temporaries are "<target>.tmp-<process>-<sequence>".
constexpr char kTempMark[] = ".tmp-";

}  // namespace

bool WriteFileDurably(const std::string& dir, const std::string& name, std::string_view content,
                      std::string* error) {
  const std::string final_path = dir + "/" + name;
  // Temporary beside the file, flushed, renamed over it, directory flushed.
  if (v3FileReplace(final_path.c_str(), content.data(), content.size(), 0600) != 0) {
    if (error) *error = "cannot replace " + final_path;
    return false;
  }
  return true;
}

bool ReadSmallFile(const std::string& path, size_t max_size, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<size_t>(in.gcount()));
    if (data.size() > max_size) return false;
  }
  if (in.bad()) return false;
  *content = std::move(data);
  return true;
}

bool EnsureDirectory(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    if (error) *error = "cannot create directory " + path;
    return false;
  }
  return true;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    // A temporary left by a crash is an unfinished write: never state.
    if (name.find(kTempMark) != std::string::npos) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tvxserver

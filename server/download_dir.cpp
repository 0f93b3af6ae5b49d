// Listing and serving the client packages (see download_dir.h).
#include "server/download_dir.h"

#include <algorithm>
#include <filesystem>

#include "server/input_file.h"
#include "server/validation.h"

namespace tvxserver {
namespace {

namespace fs = std::filesystem;

bool AllOf(std::string_view text, bool (*ok)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ok);
}

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool PackageChar(char c) { return LowerOrDigit(c) || c == '+' || c == '-' || c == '.'; }
bool VersionChar(char c) {
  return LowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.' || c == '~';
}
bool ArchChar(char c) { return LowerOrDigit(c) || c == '-'; }

}  // namespace

bool IsPackageFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".deb";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  name.remove_suffix(kSuffix.size());
  const size_t first = name.find('_');
  const size_t last = name.rfind('_');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view package = name.substr(0, first);
  const std::string_view version = name.substr(first + 1, last - first - 1);
  const std::string_view arch = name.substr(last + 1);
  return LowerOrDigit(package[0]) && AllOf(package, PackageChar) && AllOf(version, VersionChar) &&
         AllOf(arch, ArchChar);
}

bool DownloadDir::Open(const std::string& dir, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = "cannot read download directory " + dir + " (not a directory)";
    return false;
  }
  dir_ = dir;
  return true;
}

bool DownloadDir::List(std::vector<PackageFile>* packages) {
  packages->clear();
  if (dir_.empty()) return true;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return false;
  std::vector<std::pair<std::string, Known>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (!IsPackageFileName(name) || !it->is_regular_file(ec)) continue;
    const uintmax_t size = it->file_size(ec);
    if (ec || size > kMaxPackageBytes) continue;
    const auto modified = it->last_write_time(ec);
    if (ec) continue;
    Known known;
    known.size = size;
    known.modified = static_cast<int64_t>(modified.time_since_epoch().count());
    found.emplace_back(name, known);
    if (found.size() == kMaxListedPackages) break;
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  for (auto& [name, now] : found) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto cached = known_.find(name);
      if (cached != known_.end() && cached->second.size == now.size &&
          cached->second.modified == now.modified) {
        now.sha256 = cached->second.sha256;
      }
    }
    if (now.sha256.empty()) {
      // Hashed outside the lock: a large package must not hold up another
      // listing. Two threads may hash the same new file once each.
      std::string bytes;
      std::string error;
      if (!ReadInputFile(dir_ + "/" + name, kMaxPackageBytes, "package", &bytes, &error) ||
          bytes.size() != now.size) {
        continue;  // changing under us: listed at the next request
      }
      now.sha256 = Sha256Hex(bytes);
      if (now.sha256.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      known_[name] = now;
    }
    packages->push_back(PackageFile{name, now.size, now.sha256});
  }
  return true;
}

bool DownloadDir::Read(std::string_view name, std::string* bytes) {
  if (dir_.empty() || !IsPackageFileName(name)) return false;
  std::string error;
  return ReadInputFile(dir_ + "/" + std::string(name), kMaxPackageBytes, "package", bytes, &error);
}

}  // namespace tvxserver

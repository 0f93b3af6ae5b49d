// Whole-file reads and writes for the command-line tools.
#include "tools/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tvxtools {

namespace fs = std::filesystem;

// Moves whole files between disk and memory for the tools, returning false with a one-line reason
// when a step fails. Reading asks for the size first, so an oversized file is refused before a
// buffer is allocated. Writing goes through a temporary file that takes the target's name as the
// last step.
bool ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* bytes,
                   std::string* error) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    *error = "cannot read " + path + ": " + ec.message();
    return false;
  }
  if (size > limit) {
    *error = path + " is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->assign(static_cast<size_t>(size), 0);
  if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

namespace {

// A private key whose file is lost with the machine's power after the tool
// said it was made is a project without its key: the bytes reach the disk
// before the name does, and the name before the tool reports success.
bool SyncDirectory(const fs::path& directory) {
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = fsync(descriptor) == 0;
  return close(descriptor) == 0 && synced;
}

}  // namespace

bool RefuseExisting(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  *error = path + " exists already; it is not replaced";
  return false;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t length, FileAccess access,
                    bool replace, std::string* error) {
  std::error_code ec;
  if (!replace && !RefuseExisting(path, error)) return false;
  const fs::path target(path);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600 in one step.
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    *error = "cannot create a file in " + directory.string();
    return false;
  }
  FILE* out = fdopen(descriptor, "wb");
  if (out == nullptr) close(descriptor);
  bool ok = out != nullptr && std::fwrite(data, 1, length, out) == length && std::fflush(out) == 0 &&
            fsync(descriptor) == 0;
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  if (ok && access == FileAccess::kEveryoneReads) {
    fs::permissions(temporary,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace, ec);
    ok = !ec;
  }
  if (ok) {
    fs::rename(temporary, target, ec);
    ok = !ec;
    if (ok) {
      if (SyncDirectory(directory)) return true;
      *error = "cannot make the new name " + path + " durable";
      return false;
    }
  }
  fs::remove(temporary, ec);
  *error = "cannot write " + path;
  return false;
}

}  // namespace tvxtools

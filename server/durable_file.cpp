// Crash-safe replacement of small state files (see durable_file.h). This is
// the server's one place that talks to the file system directly: the
// client's file layer has no rename and no flush of a directory.
#include "server/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tvxserver {
namespace {

constexpr char kTempMark[] = ".tmp.";

// Owns one descriptor; closes it on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen; the destructor then does nothing.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool WriteFileDurably(const std::string& dir, const std::string& name, std::string_view content,
                      std::string* error) {
  // Temporaries carry a per-process counter so concurrent writers of
  // different files (or the same file) never share one.
  static std::atomic<uint64_t> counter{0};
  const std::string final_path = dir + "/" + name;
  const std::string temp_path = final_path + kTempMark + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1));
  {
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(error, "create " + temp_path);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(error, "write " + temp_path);
        ::unlink(temp_path.c_str());
        return false;
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || !fd.Close()) {
      Fail(error, "flush " + temp_path);
      ::unlink(temp_path.c_str());
      return false;
    }
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    Fail(error, "rename " + temp_path);
    ::unlink(temp_path.c_str());
    return false;
  }
  // The rename is durable only once the directory itself is flushed.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return Fail(error, "flush " + dir);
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

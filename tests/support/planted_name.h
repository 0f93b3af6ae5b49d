// A name planted in a directory by somebody else, for tests of code that
// writes there: a symbolic link or a hard link to a file of the volunteer's
// elsewhere, or a file that another user owns (which needs root to hand
// over). A descriptor on the data the name leads to lets a test read that
// data back after the name itself has gone.
#ifndef TVX_TESTS_SUPPORT_PLANTED_NAME_H
#define TVX_TESTS_SUPPORT_PLANTED_NAME_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/file_bytes.h"

namespace tvxtest {

enum class Plant { kSymbolicLink, kHardLink, kOtherUsersFile };

inline constexpr Plant kPlants[] = {Plant::kSymbolicLink, Plant::kHardLink, Plant::kOtherUsersFile};
inline constexpr uid_t kOtherUser = 65534;
inline const std::string kVictimText = "the volunteer's own text\n";

inline const char* PlantName(Plant plant) {
  switch (plant) {
    case Plant::kSymbolicLink: return "symbolic link";
    case Plant::kHardLink: return "hard link";
    case Plant::kOtherUsersFile: return "another user's file";
  }
  return "";
}

// Handing a file to another user needs root.
inline bool CanPlant(Plant plant) { return plant != Plant::kOtherUsersFile || geteuid() == 0; }

class PlantedName {
 public:
  // `victim` is a path outside the directory under test.
  PlantedName(Plant plant, const std::string& name, const std::string& victim) {
    switch (plant) {
      case Plant::kSymbolicLink:
        WriteBytes(victim, kVictimText);
        ok_ = symlink(victim.c_str(), name.c_str()) == 0;
        break;
      case Plant::kHardLink:
        WriteBytes(victim, kVictimText);
        ok_ = link(victim.c_str(), name.c_str()) == 0;
        break;
      case Plant::kOtherUsersFile:
        WriteBytes(name, kVictimText);
        ok_ = chown(name.c_str(), kOtherUser, kOtherUser) == 0 && chmod(name.c_str(), 0666) == 0;
        break;
    }
    fd_ = open(plant == Plant::kOtherUsersFile ? name.c_str() : victim.c_str(), O_RDONLY);
    ok_ = ok_ && fd_ >= 0;
  }
  ~PlantedName() {
    if (fd_ >= 0) close(fd_);
  }
  PlantedName(const PlantedName&) = delete;
  PlantedName& operator=(const PlantedName&) = delete;

  bool ok() const { return ok_; }
  // The bytes the planted name led to, as they are now.
  std::string Data() const {
    std::string data;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return data;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A regular file of the effective user that no other name shares.
inline bool OwnPlainFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == geteuid();
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_PLANTED_NAME_H

// A fresh temporary directory as the working directory for the length of a
// test: the client keeps its files in the directory it runs in, so each test
// that exercises them gets a directory of its own.
#ifndef TVX_TESTS_SUPPORT_WORK_DIR_H
#define TVX_TESTS_SUPPORT_WORK_DIR_H

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace tvxtest {

class WorkDir {
 public:
  WorkDir() {
    if (getcwd(old_, sizeof old_) == nullptr || dir_.path().empty() || chdir(dir_.path().c_str()) != 0) {
      std::abort();  // a test outside its own directory could damage others
    }
  }
  ~WorkDir() {
    if (chdir(old_) != 0) std::abort();
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  char old_[4096] = {};
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_WORK_DIR_H

// Headless Chromium (Debian's chromium package) for tests that open pages
// in a real browser: the DOM as the browser built it, and a screenshot.
// Every run has a new empty profile directory, reaches nothing but the
// address it is given (no proxy, no background traffic, no updates) and is
// waited for until it and its helpers have ended.
#ifndef TVX_TESTS_SUPPORT_CHROMIUM_H
#define TVX_TESTS_SUPPORT_CHROMIUM_H

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tvxtest {

class Chromium {
 public:
  // The chromium program on PATH; empty when there is none.
  static std::string Find();

  explicit Chromium(std::string program) : program_(std::move(program)) {}

  // The serialized DOM of the page at url; false (with the browser's
  // standard error in *error) when the browser failed.
  bool DumpDom(const std::string& url, std::string* dom, std::string* error);

  // A PNG of the page at url in a window of width x height CSS pixels.
  bool Screenshot(const std::string& url, const std::string& png_path, int width, int height,
                  std::string* error);

 private:
  bool Run(const std::string& url, const std::vector<std::string>& actions, std::string* out,
           std::string* error);

  std::string program_;
  TempDir home_;  // HOME and the profiles: nothing of the machine's user is read
  int runs_ = 0;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_CHROMIUM_H

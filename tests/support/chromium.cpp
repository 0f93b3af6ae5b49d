// Running headless Chromium for the page tests (see chromium.h).
#include "support/chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/run_program.h"

namespace tvxtest {

std::string Chromium::Find() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t colon = dirs.find(':', at);
    const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

bool Chromium::Run(const std::string& url, const std::vector<std::string>& actions,
                   std::string* out, std::string* error) {
  const std::string profile = home_ / ("profile-" + std::to_string(runs_++));
  std::vector<std::string> argv = {program_,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-breakpad",
                                   "--no-proxy-server",
                                   "--user-data-dir=" + profile};
  // The browser's sandbox refuses to start as root; as any other user it
  // stays on.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), actions.begin(), actions.end());
  argv.push_back(url);
  ProgramOptions options;
  options.capture_err = true;
  options.null_input = true;
  options.extra_env = {"HOME=" + home_.path()};
  // RunProgram returns once the browser has exited and every helper that
  // shared its output has closed it.
  ProgramResult result = RunProgram(argv, options);
  *out = std::move(result.out);
  if (error != nullptr) *error = result.err;
  return result.status == 0;
}

bool Chromium::DumpDom(const std::string& url, std::string* dom, std::string* error) {
  return Run(url, {"--dump-dom"}, dom, error) && !dom->empty();
}

bool Chromium::Screenshot(const std::string& url, const std::string& png_path, int width, int height,
                          std::string* error) {
  std::error_code ec;
  std::filesystem::remove(png_path, ec);
  std::string ignored;
  if (!Run(url,
           {"--hide-scrollbars", "--window-size=" + std::to_string(width) + "," + std::to_string(height),
            "--screenshot=" + png_path},
           &ignored, error)) {
    return false;
  }
  const auto size = std::filesystem::file_size(png_path, ec);
  return !ec && size > 0;
}

}  // namespace tvxtest

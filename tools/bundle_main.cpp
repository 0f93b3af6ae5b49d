// tvx-bundle: makes a signed core bundle from a core executable.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/bundle_writer.h"
#include "tools/command_line.h"
#include "tools/file_io.h"

namespace {

constexpr const char* kUsage =
    "usage: tvx-bundle [options] EXECUTABLE PRIVATE_KEY.pem BUNDLE\n"
    "  --key-record FILE    the private key's public record (default: the key path\n"
    "                       with .pem replaced by .pub)\n"
    "  --time DATE          signing time, UTC (default: now); must lie in the key's\n"
    "                       validity window, or every client refuses the bundle\n"
    "  --block-size N       bzip2 block size 1..9 (default 9)\n"
    "  --algorithm N        algorithm byte (default 5; the client accepts only 5)\n"
    "  --marker N           marker byte (default 204 = 0xCC; the client accepts only it)\n"
    "  --force              replace an existing bundle, and make one whose signing\n"
    "                       time lies outside the key's window (for tests)\n"
    "  --help               show this text and exit\n"
    "  --version            show the program's version and exit\n"
    "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.\n"
    "Exit status: 0 made, 1 failed, 2 bad command line, 3 signing time outside\n"
    "the key's validity window (nothing written).\n";

// A core is a program, not an archive: anything larger is a mistake.
constexpr uint64_t kMaxExecutable = uint64_t{1} << 30;
// 1 MiB, applied to the private key and to its public record alike.
constexpr uint64_t kMaxKeyFile = 1 << 20;

// A byte value for an option, with the option's complaint when it is not.
auto ByteOption(uint8_t* target, uint8_t low, uint8_t high, const char* complaint) {
  // The lambda copies its captures, but target is a copied pointer: the byte it names must outlive
  // the option table. In main both are locals of the same function.
  return [=](const std::string& text, std::string* error) {
    char* end = nullptr;
    // Base 0 lets the prefix choose the base, so 204 and 0xCC give the same marker, and a leading
    // zero means octal: 010 is 8.
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test because strtoul then leaves end at the terminator, as after a
    // good number. Trailing characters as in 5x are refused, and so is 256 for a limit of 255,
    // before the cast could turn it into 0.
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) {
      *error = complaint;
      return false;
    }
    *target = static_cast<uint8_t>(parsed);
    return true;
  };
}

// Exit status 2 stands for a wrong command line, the same status RunToolCommandLine gives; Fail
// returns 1 for work that could not be done.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "tvx-bundle: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// A bundle signed outside the key's window would be refused by every
// client, and nothing on the download host would show why.
constexpr int kOutsideWindow = 3;

int Fail(const std::string& error, int status = 1) {
  std::fprintf(stderr, "tvx-bundle: %s\n", error.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tvxtools::BundleRequest request;
  std::string key_record_path;
  bool force = false;
  uint8_t block_size = 9;
  const std::vector<tvxtools::CommandOption> options = {
      {"--force", false, [&](const std::string&, std::string*) { return force = true; }},
      {"--key-record", true,
       [&](const std::string& v, std::string*) {
         key_record_path = v;
         return true;
       }},
      {"--time", true,
       [&](const std::string& v, std::string* error) {
         return request.signing_time_set = tvxtools::ParseUtcDate(v, &request.signing_time, error);
       }},
      {"--block-size", true, ByteOption(&block_size, 1, 9, "--block-size needs a number from 1 to 9")},
      {"--algorithm", true, ByteOption(&request.algorithm, 0, 255, "--algorithm needs 0..255")},
      {"--marker", true, ByteOption(&request.marker, 0, 255, "--marker needs 0..255")},
  };
  std::vector<std::string> paths;
  const int status = tvxtools::RunToolCommandLine("tvx-bundle", kUsage, argc, argv, options, 3, &paths);
  if (status >= 0) return status;
  std::string error;
  request.block_size = block_size;
  const std::string& executable_path = paths[0];
  const std::string& key_path = paths[1];
  const std::string& bundle_path = paths[2];
  if (key_record_path.empty()) {
    const std::string suffix = ".pem";
    if (key_path.size() <= suffix.size() ||
        key_path.compare(key_path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return Usage("the private key does not end in .pem; name its record with --key-record");
    }
    key_record_path = key_path.substr(0, key_path.size() - suffix.size()) + ".pub";
  }

  std::vector<uint8_t> pem;
  if (!tvxtools::ReadWholeFile(executable_path, kMaxExecutable, &request.executable, &error) ||
      !tvxtools::ReadWholeFile(key_path, kMaxKeyFile, &pem, &error) ||
      !tvxtools::ReadWholeFile(key_record_path, kMaxKeyFile, &request.key_record, &error)) {
    return Fail(error);
  }
  request.private_key_pem.assign(pem.begin(), pem.end());

  tvxtools::Bytes bundle;
  if (!tvxtools::MakeCoreBundle(request, &bundle, &error)) return Fail(error);
  int64_t signed_at = 0;
  const tvxtools::SigningWindow window =
      tvxtools::JudgeSigningWindow(bundle, request.key_record, &signed_at);
  if (window != tvxtools::SigningWindow::kInside) {
    tvxtools::KeyIdentity identity;
    if (!tvxtools::ReadKeyRecord(request.key_record, &identity, &error)) return Fail(error);
    const char* format = window == tvxtools::SigningWindow::kNotYetValid
                             ? "signing time %s is before the key's validity window (%s to %s): "
                               "every client would refuse the bundle"
                             : "signing time %s is after the key's validity window (%s to %s): "
                               "every client would refuse the bundle";
    char text[256];
    std::snprintf(text, sizeof text, format, tvxtools::FormatUtcDate(signed_at).c_str(),
                  tvxtools::FormatUtcDate(identity.valid_from).c_str(),
                  tvxtools::FormatUtcDate(identity.valid_until).c_str());
    const std::string problem = text;
    if (!force) return Fail(problem + "; not written (--force makes it anyway)", kOutsideWindow);
    std::fprintf(stderr, "tvx-bundle: warning: %s; made anyway (--force)\n", problem.c_str());
  }
  if (!tvxtools::WriteWholeFile(bundle_path, bundle.data(), bundle.size(),
                                tvxtools::FileAccess::kEveryoneReads, force, &error)) {
    return Fail(error);
  }
  std::printf("%s: %zu bytes\n", bundle_path.c_str(), bundle.size());
  return 0;
}

// tvx-bundle: makes a signed core bundle from a core executable.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/bundle_writer.h"
#include "tools/file_io.h"

namespace {

constexpr const char* kUsage =
    "usage: tvx-bundle [options] EXECUTABLE PRIVATE_KEY.pem BUNDLE\n"
    "  --key-record FILE    the private key's public record (default: the key path\n"
    "                       with .pem replaced by .pub)\n"
    "  --time DATE          signing time, UTC (default: now); must lie in the key's\n"
    "                       validity window\n"
    "  --block-size N       bzip2 block size 1..9 (default 9)\n"
    "  --algorithm N        algorithm byte (default 5; the client accepts only 5)\n"
    "  --marker N           marker byte (default 204 = 0xCC; the client accepts only it)\n"
    "  --force              replace an existing bundle\n"
    "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.\n";

// A core is a program, not an archive: anything larger is a mistake.
constexpr uint64_t kMaxExecutable = uint64_t{1} << 30;
constexpr uint64_t kMaxKeyFile = 1 << 20;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tvx-bundle: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseByte(const std::string& text, uint8_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || parsed > 255) return false;
  *value = static_cast<uint8_t>(parsed);
  return true;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "tvx-bundle: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tvxtools::BundleRequest request;
  std::string key_record_path;
  bool force = false;
  std::string paths[3];
  int path_count = 0;
  std::string error;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--force") {
      force = true;
    } else if (arg == "--key-record" && has_value) {
      key_record_path = argv[++i];
    } else if (arg == "--time" && has_value) {
      if (!tvxtools::ParseUtcDate(argv[++i], &request.signing_time, &error)) return Usage(error);
      request.signing_time_set = true;
    } else if (arg == "--block-size" && has_value) {
      uint8_t size = 0;
      if (!ParseByte(argv[++i], &size) || size < 1 || size > 9) {
        return Usage("--block-size needs a number from 1 to 9");
      }
      request.block_size = size;
    } else if (arg == "--algorithm" && has_value) {
      if (!ParseByte(argv[++i], &request.algorithm)) return Usage("--algorithm needs 0..255");
    } else if (arg == "--marker" && has_value) {
      if (!ParseByte(argv[++i], &request.marker)) return Usage("--marker needs 0..255");
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown or incomplete option " + arg);
    } else if (path_count < 3) {
      paths[path_count++] = arg;
    } else {
      return Usage("too many arguments");
    }
  }
  if (path_count != 3) return Usage("");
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
  if (!tvxtools::MakeCoreBundle(request, &bundle, &error) ||
      !tvxtools::WriteWholeFile(bundle_path, bundle.data(), bundle.size(),
                                tvxtools::FileAccess::kEveryoneReads, force, &error)) {
    return Fail(error);
  }
  std::printf("%s: %zu bytes\n", bundle_path.c_str(), bundle.size());
  return 0;
}

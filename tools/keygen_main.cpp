// tvx-keygen: makes a core-signing key pair. The private key is written as
// PEM (readable by its owner only), the public half as the key record that
// the client is built with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/file_io.h"
#include "tools/signing.h"

namespace {

constexpr const char* kUsage =
    "usage: tvx-keygen [options] PRIVATE_KEY.pem PUBLIC_KEY.pub\n"
    "  --name TEXT          key name stored in the record (at most 15 characters)\n"
    "  --key-id HEX         key identifier (default: derived from the modulus)\n"
    "  --valid-from DATE    first moment of validity, UTC (default: today 00:00:00)\n"
    "  --valid-until DATE   last moment of validity, UTC (default: 25 years later)\n"
    "  --bits N             modulus length (default 1024, the client's key length)\n"
    "  --force              replace existing output files\n"
    "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.\n";

constexpr int64_t kDay = 86400;
constexpr int64_t kDefaultYears = 25;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tvx-keygen: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseHex64(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0' && text[0] != '-' && text[0] != '+';
}

}  // namespace

int main(int argc, char** argv) {
  tvxtools::KeyPairRequest request;
  request.name = "tarvex-core";
  bool from_set = false;
  bool until_set = false;
  bool force = false;
  std::string paths[2];
  int path_count = 0;
  std::string error;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--force") {
      force = true;
    } else if (arg == "--name" && has_value) {
      request.name = argv[++i];
    } else if (arg == "--key-id" && has_value) {
      if (!ParseHex64(argv[++i], &request.key_id) || request.key_id == 0) {
        return Usage("--key-id needs a non-zero hexadecimal number of up to 16 digits");
      }
    } else if (arg == "--valid-from" && has_value) {
      if (!tvxtools::ParseUtcDate(argv[++i], &request.valid_from, &error)) return Usage(error);
      from_set = true;
    } else if (arg == "--valid-until" && has_value) {
      if (!tvxtools::ParseUtcDate(argv[++i], &request.valid_until, &error)) return Usage(error);
      until_set = true;
    } else if (arg == "--bits" && has_value) {
      char* end = nullptr;
      const unsigned long bits = std::strtoul(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || bits > 16384) return Usage("--bits needs a number");
      request.bits = static_cast<uint32_t>(bits);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown or incomplete option " + arg);
    } else if (path_count < 2) {
      paths[path_count++] = arg;
    } else {
      return Usage("too many arguments");
    }
  }
  if (path_count != 2) return Usage("");

  if (!from_set) {
    const int64_t now = tvxtools::SecondsSince2000Now();
    request.valid_from = now - (now % kDay + kDay) % kDay;
  }
  if (!until_set) request.valid_until = request.valid_from + kDefaultYears * 36525 * kDay / 100 - 1;

  tvxtools::KeyPair pair;
  if (!tvxtools::MakeKeyPair(request, &pair, &error) ||
      !tvxtools::WriteWholeFile(paths[0], pair.private_pem.data(), pair.private_pem.size(),
                                tvxtools::FileAccess::kOwnerOnly, force, &error) ||
      !tvxtools::WriteWholeFile(paths[1], pair.key_record.data(), pair.key_record.size(),
                                tvxtools::FileAccess::kEveryoneReads, force, &error)) {
    std::fprintf(stderr, "tvx-keygen: %s\n", error.c_str());
    return 1;
  }
  tvxtools::KeyIdentity identity;
  if (!tvxtools::ReadKeyRecord(pair.key_record, &identity, &error)) {
    std::fprintf(stderr, "tvx-keygen: %s\n", error.c_str());
    return 1;
  }
  std::printf("key id %016llx, %u bits, valid from %lld to %lld (seconds since 2000-01-01 UTC)\n",
              static_cast<unsigned long long>(identity.key_id), identity.bits,
              static_cast<long long>(identity.valid_from),
              static_cast<long long>(identity.valid_until));
  return 0;
}

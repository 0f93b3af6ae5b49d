// tvx-keygen: makes a core-signing key pair. The private key is written as
// PEM (readable by its owner only), the public half as the key record that
// the client is built with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/command_line.h"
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
    "  --force              replace existing output files, and make a key whose\n"
    "                       window has already ended (for tests)\n"
    "  --help               show this text and exit\n"
    "  --version            show the program's version and exit\n"
    "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS. The window includes both ends.\n"
    "Exit status: 0 made, 1 failed, 2 bad command line (a window that ends\n"
    "before it starts), 3 the window has already ended (nothing written).\n";

constexpr int64_t kDay = 86400;
constexpr int64_t kDefaultYears = 25;
// A key whose window is over can sign only bundles dated in the past; that
// is a test's business, never a project's.
constexpr int kWindowOver = 3;

bool ParseHex64(const std::string& text, uint64_t* value) {
  // Sixteen hex digits are exactly 64 bits, so the conversion cannot overflow. A leading sign is
  // refused because strtoull would accept it and turn "-1" into the largest value.
  if (text.empty() || text.size() > 16 || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  tvxtools::KeyPairRequest request;
  request.name = "tarvex-core";
  bool from_set = false;
  bool until_set = false;
  bool force = false;
  const std::vector<tvxtools::CommandOption> options = {
      {"--force", false, [&](const std::string&, std::string*) { return force = true; }},
      {"--name", true,
       [&](const std::string& v, std::string*) {
         request.name = v;
         return true;
       }},
      {"--key-id", true,
       [&](const std::string& v, std::string* error) {
         if (ParseHex64(v, &request.key_id) && request.key_id != 0) return true;
         *error = "--key-id needs a non-zero hexadecimal number of up to 16 digits";
         return false;
       }},
      {"--valid-from", true,
       [&](const std::string& v, std::string* error) {
         return from_set = tvxtools::ParseUtcDate(v, &request.valid_from, error);
       }},
      {"--valid-until", true,
       [&](const std::string& v, std::string* error) {
         return until_set = tvxtools::ParseUtcDate(v, &request.valid_until, error);
       }},
      {"--bits", true,
       [&](const std::string& v, std::string* error) {
         char* end = nullptr;
         const unsigned long bits = std::strtoul(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || bits > 16384) {
           *error = "--bits needs a number";
           return false;
         }
         request.bits = static_cast<uint32_t>(bits);
         return true;
       }},
  };
  std::vector<std::string> paths;
  const int status = tvxtools::RunToolCommandLine("tvx-keygen", kUsage, argc, argv, options, 2, &paths);
  if (status >= 0) return status;
  std::string error;

  if (!from_set) {
    const int64_t now = tvxtools::SecondsSince2000Now();
    request.valid_from = now - (now % kDay + kDay) % kDay;
  }
  if (!until_set) request.valid_until = request.valid_from + kDefaultYears * 36525 * kDay / 100 - 1;

  // The client holds a bundle's signing time against this window, both ends
  // included; tvx-bundle signs with the time it runs.
  if (request.valid_until < request.valid_from) {
    std::fprintf(stderr, "tvx-keygen: the validity window ends (%s) before it starts (%s)\n%s",
                 tvxtools::FormatUtcDate(request.valid_until).c_str(),
                 tvxtools::FormatUtcDate(request.valid_from).c_str(), kUsage);
    return 2;
  }
  const int64_t now = tvxtools::SecondsSince2000Now();
  if (request.valid_until < now) {
    if (!force) {
      std::fprintf(stderr,
                   "tvx-keygen: the validity window ended on %s: no bundle signed from now on "
                   "would be accepted; not written (--force makes it anyway)\n",
                   tvxtools::FormatUtcDate(request.valid_until).c_str());
      return kWindowOver;
    }
    std::fprintf(stderr, "tvx-keygen: warning: the validity window ended on %s; made anyway (--force)\n",
                 tvxtools::FormatUtcDate(request.valid_until).c_str());
  } else if (request.valid_from > now) {
    std::fprintf(stderr,
                 "tvx-keygen: note: the validity window begins on %s; bundles signed before then "
                 "will be refused\n",
                 tvxtools::FormatUtcDate(request.valid_from).c_str());
  }

  // Both names are free before either file is written: a new private key
  // beside an old record that was kept would be a pair that does not belong
  // together.
  if (!force && (!tvxtools::RefuseExisting(paths[0], &error) || !tvxtools::RefuseExisting(paths[1], &error))) {
    std::fprintf(stderr, "tvx-keygen: %s\n", error.c_str());
    return 1;
  }

  tvxtools::KeyPair pair;
  tvxtools::KeyIdentity identity;
  if (!tvxtools::MakeKeyPair(request, &pair, &error) ||
      !tvxtools::ReadKeyRecord(pair.key_record, &identity, &error) ||
      !tvxtools::WriteWholeFile(paths[0], pair.private_pem.data(), pair.private_pem.size(),
                                tvxtools::FileAccess::kOwnerOnly, force, &error) ||
      !tvxtools::WriteWholeFile(paths[1], pair.key_record.data(), pair.key_record.size(),
                                tvxtools::FileAccess::kEveryoneReads, force, &error)) {
    std::fprintf(stderr, "tvx-keygen: %s\n", error.c_str());
    return 1;
  }
  std::printf("key id %016llx, %u bits, valid from %lld to %lld (seconds since 2000-01-01 UTC)\n",
              static_cast<unsigned long long>(identity.key_id), identity.bits,
              static_cast<long long>(identity.valid_from),
              static_cast<long long>(identity.valid_until));
  return 0;
}

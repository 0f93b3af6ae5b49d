// tvx-mkunit: writes a work unit for TvxCore from command-line values, and
// prints the unit's digest (the one a result for it must carry) and, for a
// version 2 unit, its secret (the key of the result's MAC), which whoever
// checks the result needs.
//
//   tvx-mkunit FILE [--name TEXT] [--particles N] [--box L] [--cutoff R]
//              [--steps N] [--dt T] [--temperature T] [--seed N]
//              [--exit-after STEP --exit-code CODE] [--format 1|2]
//              [--secret HEX]
//   tvx-mkunit --help | --version
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "cores/md/system.h"
#include "cores/md/unit_format.h"
#include "lib/v3.h"

namespace {

using tvxcore::UnitRecord;

enum class Kind { kText, kU32, kU64, kDouble, kSecret };

struct Option {
  const char* name;
  Kind kind;
  uint32_t UnitRecord::*u32;
  uint64_t UnitRecord::*u64;
  double UnitRecord::*real;
};

constexpr Option kOptions[] = {
    {"--name", Kind::kText, nullptr, nullptr, nullptr},
    {"--particles", Kind::kU32, &UnitRecord::particles, nullptr, nullptr},
    {"--steps", Kind::kU32, &UnitRecord::steps, nullptr, nullptr},
    {"--box", Kind::kDouble, nullptr, nullptr, &UnitRecord::box},
    {"--cutoff", Kind::kDouble, nullptr, nullptr, &UnitRecord::cutoff},
    {"--dt", Kind::kDouble, nullptr, nullptr, &UnitRecord::dt},
    {"--temperature", Kind::kDouble, nullptr, nullptr, &UnitRecord::temperature},
    {"--seed", Kind::kU64, nullptr, &UnitRecord::seed, nullptr},
    {"--exit-after", Kind::kU32, &UnitRecord::exit_step, nullptr, nullptr},
    {"--exit-code", Kind::kU32, &UnitRecord::exit_code, nullptr, nullptr},
    {"--format", Kind::kU32, &UnitRecord::version, nullptr, nullptr},
    {"--secret", Kind::kSecret, nullptr, nullptr, nullptr},
};

// Exactly 2 * kUnitSecretSize hexadecimal digits.
bool ParseSecret(const char* text, unsigned char (&out)[tvxcore::kUnitSecretSize]) {
  if (std::strlen(text) != 2 * tvxcore::kUnitSecretSize) return false;
  for (size_t i = 0; i < tvxcore::kUnitSecretSize; ++i) {
    const auto [ptr, ec] = std::from_chars(text + 2 * i, text + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || ptr != text + 2 * i + 2) return false;
  }
  return true;
}

// The type of the field sets the rules: for a uint32_t, "-1", "1.5" and "4294967296" are all
// refused rather than cut short or wrapped.
template <typename T>
bool ParseWhole(const char* text, T* out) {
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end && ptr != text;
}

bool SetOption(const Option& option, const char* value, UnitRecord* unit, bool* secret_given) {
  switch (option.kind) {
    case Kind::kText:
      if (std::strlen(value) >= tvxcore::kNameSize) return false;
      std::memset(unit->name, 0, tvxcore::kNameSize);
      std::memcpy(unit->name, value, std::strlen(value));
      return true;
    case Kind::kU32: return ParseWhole(value, &(unit->*option.u32));
    case Kind::kU64: return ParseWhole(value, &(unit->*option.u64));
    case Kind::kDouble: return ParseWhole(value, &(unit->*option.real));
    case Kind::kSecret:
      *secret_given = true;
      return ParseSecret(value, unit->secret);
  }
  return false;
}

constexpr char kUsage[] =
    "usage: tvx-mkunit FILE [--name TEXT] [--particles N] [--box L] [--cutoff R]\n"
    "                  [--steps N] [--dt T] [--temperature T] [--seed N]\n"
    "                  [--exit-after STEP --exit-code CODE] [--format 1|2]\n"
    "                  [--secret HEX]\n"
    "       tvx-mkunit --help | --version\n";

// The text goes to stderr because stdout is kept for the digest; returning the status lets main
// end with it in one statement.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tvx-mkunit %s\n", TVX_VERSION);
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') return Usage();
  const std::string path = argv[1];
  UnitRecord unit = tvxcore::DefaultUnit();
  std::memcpy(unit.name, "unit", 5);
  bool secret_given = false;
  for (int i = 2; i < argc; i += 2) {
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      if (std::strcmp(argv[i], o.name) == 0) option = &o;
    }
    if (option == nullptr || i + 1 >= argc) return Usage();
    if (!SetOption(*option, argv[i + 1], &unit, &secret_given)) {
      std::fprintf(stderr, "tvx-mkunit: bad value for %s: %s\n", argv[i], argv[i + 1]);
      return 2;
    }
  }
  const tvxcore::UnitLayout* layout = tvxcore::UnitLayoutFor(unit.version);
  if (layout == nullptr) {
    std::fprintf(stderr, "tvx-mkunit: bad value for --format: %u\n", unit.version);
    return 2;
  }
  if (secret_given && !layout->has_secret) {
    std::fputs("tvx-mkunit: a version 1 unit has no secret\n", stderr);
    return 2;
  }
  // A secret that anybody could guess would seal nothing.
  if (layout->has_secret && !secret_given && v3RandomBytes(unit.secret, sizeof unit.secret) != 0) {
    std::fputs("tvx-mkunit: no random bytes for the unit's secret\n", stderr);
    return 1;
  }
  if (!tvxcore::UnitValuesValid(unit)) {
    std::fputs("tvx-mkunit: the values are outside what the core accepts\n", stderr);
    return 2;
  }
  const tvxcore::UnitBytes bytes = tvxcore::EncodeUnit(unit);
  if (!tvxcore::WriteFileAtomically(path, bytes.data(), bytes.size(), true)) {
    std::fprintf(stderr, "tvx-mkunit: cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("%016" PRIx64 "\n", tvxcore::UnitDigest(bytes.data(), bytes.size()));
  if (layout->has_secret) {
    for (unsigned char byte : unit.secret) std::printf("%02x", byte);
    std::printf("\n");
  }
  return 0;
}

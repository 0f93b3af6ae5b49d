// The formatted-output engine with the input as its format text. The text
// is cut after each conversion, and each piece is formatted with exactly the
// arguments its conversion takes (found by reading the piece the way the
// engine's grammar reads it), so every argument is of the right type and
// every pointer is valid: "%s" gets a terminated text, "%b" a byte block at
// least as long as any output. Each piece is formatted twice, into a large
// buffer and into one of a size the input picks; the short result must be
// the start of the long one, terminated, and never longer than its buffer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

constexpr size_t kLargeOutput = 8192;

enum class Arg { kNone, kU32, kS32, kU64, kS64, kU128, kS128, kText, kBytes, kChar, kDouble };

// The argument each conversion letter takes, as the library header states;
// "%%" and the letters the engine drops take none.
struct LetterArg {
  char letter;
  Arg arg;
};
constexpr LetterArg kLetterArgs[] = {
    {'u', Arg::kU32},   {'X', Arg::kU32},   {'p', Arg::kU32},  {'i', Arg::kS32},
    {'v', Arg::kU64},   {'Y', Arg::kU64},   {'j', Arg::kS64},  {'w', Arg::kU128},
    {'Z', Arg::kU128},  {'k', Arg::kS128},  {'s', Arg::kText}, {'b', Arg::kBytes},
    {'c', Arg::kChar},  {'f', Arg::kDouble}, {'F', Arg::kDouble},
};

Arg ArgOf(char letter) {
  for (const LetterArg& row : kLetterArgs) {
    if (row.letter == letter) return row.arg;
  }
  return Arg::kNone;
}

struct Piece {
  std::string_view text;
  uint32_t stars = 0;  // "*" widths and precisions, each an unsigned argument
  Arg arg = Arg::kNone;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads from `at` through the end of the next conversion (or to the end).
Piece NextPiece(std::string_view format, size_t at) {
  enum class State { kText, kConversion, kWidth, kPrecision } state = State::kText;
  Piece piece;
  size_t i = at;
  while (i < format.size()) {
    const char c = format[i];
    if (state == State::kText) {
      ++i;
      if (c == '%') state = State::kConversion;
    } else if (state == State::kConversion) {
      if (c >= '1' && c <= '9') {
        state = State::kWidth;
        continue;
      }
      ++i;
      if (c == '0' || c == '-') {
        state = State::kWidth;
      } else if (c == '*') {
        ++piece.stars;
      } else if (c == '.') {
        state = State::kPrecision;
      } else {
        piece.arg = ArgOf(c);
        break;
      }
    } else if (state == State::kWidth) {
      if (IsDigit(c)) {
        ++i;
      } else {
        state = State::kConversion;
      }
    } else {
      if (IsDigit(c)) {
        ++i;
      } else if (c == '*') {
        ++i;
        ++piece.stars;
        state = State::kConversion;
      } else {
        state = State::kConversion;
      }
    }
  }
  piece.text = format.substr(at, i - at);
  return piece;
}

// Fixed argument values, taken in turn: edges of each type.
constexpr uint32_t kStarValues[] = {0, 7, 40, 300, 0xFFFFFFFFu};
constexpr uint32_t kU32Values[] = {0, 1, 0x7FFFFFFFu, 0xFFFFFFFFu};
constexpr int32_t kS32Values[] = {0, -1, std::numeric_limits<int32_t>::min(), 123456};
constexpr uint64_t kU64Values[] = {0, 10, ~uint64_t{0}, 0x123456789ABCDEFull};
constexpr int64_t kS64Values[] = {0, -1, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max()};
constexpr v3U128 kU128Values[] = {{0, 0}, {~uint64_t{0}, ~uint64_t{0}}, {1, 0}, {0, 99}};
constexpr v3S128 kS128Values[] = {{0, 0},
                                  {-1, ~uint64_t{0}},
                                  {std::numeric_limits<int64_t>::min(), 0},
                                  {std::numeric_limits<int64_t>::max(), ~uint64_t{0}}};
const double kDoubleValues[] = {0.0, -0.0, 5.04, -123.456, 1e308, 5e-324, 0.1,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
constexpr int kCharValues[] = {'A', 0, 0xFF, '%'};
constexpr char kText[] = "fuzz text, terminated";

template <typename T, size_t N>
T Pick(const T (&values)[N], size_t n) {
  return values[n % N];
}

class Formatter {
 public:
  explicit Formatter(const uint8_t* bytes) : bytes_(bytes) {}

  // Formats piece number n into buffer (size bytes) with its arguments.
  uint64_t Format(char* buffer, uint64_t size, const Piece& piece, const char* format, size_t n) {
    const uint32_t s0 = Pick(kStarValues, n);
    const uint32_t s1 = Pick(kStarValues, n + 2);
    const uint32_t s2 = Pick(kStarValues, n + 3);
    switch (piece.stars) {
      case 0:
        return WithArg(piece.arg, n,
                       [&](auto... a) { return v3Snprintf(buffer, size, format, a...); });
      case 1:
        return WithArg(piece.arg, n,
                       [&](auto... a) { return v3Snprintf(buffer, size, format, s0, a...); });
      case 2:
        return WithArg(piece.arg, n,
                       [&](auto... a) { return v3Snprintf(buffer, size, format, s0, s1, a...); });
      default:
        return WithArg(piece.arg, n, [&](auto... a) {
          return v3Snprintf(buffer, size, format, s0, s1, s2, a...);
        });
    }
  }

 private:
  template <typename Call>
  uint64_t WithArg(Arg arg, size_t n, Call call) {
    switch (arg) {
      case Arg::kNone:
        return call();
      case Arg::kU32:
        return call(Pick(kU32Values, n));
      case Arg::kS32:
        return call(Pick(kS32Values, n));
      case Arg::kU64:
        return call(Pick(kU64Values, n));
      case Arg::kS64:
        return call(Pick(kS64Values, n));
      case Arg::kU128:
        return call(Pick(kU128Values, n));
      case Arg::kS128:
        return call(Pick(kS128Values, n));
      case Arg::kText:
        return call(static_cast<const char*>(kText));
      case Arg::kBytes:
        return call(static_cast<const void*>(bytes_));
      case Arg::kChar:
        return call(Pick(kCharValues, n));
      case Arg::kDouble:
        return call(Pick(kDoubleValues, n));
    }
    return 0;
  }
  const uint8_t* bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint64_t short_size = 1 + in.Byte() % 64;
  // The format text ends at its first zero byte for the engine as well.
  std::string_view format = in.RestText();
  format = format.substr(0, format.find('\0'));

  // "%b" may read as many bytes as the large output holds.
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(kLargeOutput);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
  }();
  Formatter formatter(block.data());

  std::vector<char> large(kLargeOutput);
  size_t n = 0;
  for (size_t at = 0; at < format.size(); ++n) {
    const Piece piece = NextPiece(format, at);
    at += piece.text.size();
    if (piece.stars > 3) continue;  // more "*" than the calls below pass
    const std::string text(piece.text);

    const uint64_t full = formatter.Format(large.data(), large.size(), piece, text.c_str(), n);
    tvxfuzz::Expect(full < large.size() && large[full] == '\0',
                    "the output is terminated in its buffer");
    // A buffer of exactly the asked size: a write past it is an overflow.
    std::vector<char> small(short_size);
    const uint64_t cut = formatter.Format(small.data(), small.size(), piece, text.c_str(), n);
    const uint64_t expected = full < short_size - 1 ? full : short_size - 1;
    tvxfuzz::Expect(cut == expected, "a short buffer holds the start of the output");
    tvxfuzz::Expect(std::memcmp(small.data(), large.data(), cut) == 0 && small[cut] == '\0',
                    "the short output is the start of the long one");
  }
  return 0;
}

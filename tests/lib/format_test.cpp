// The formatted-output engine through its buffer and console front ends:
// every conversion, the flags, truncation at the limit, and the C library's
// printf and the compiler's 128-bit integers as oracles where they agree.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/v3.h"

namespace {

using u128 = unsigned __int128;

// Passes its arguments through the va_list front end into a buffer large enough for the longest
// row, the 311 characters of the largest double. The string is built from the returned count and
// not from the terminator, so zero bytes written by "%b" survive. The compiler does not check the
// arguments against the format: each must have the width its letter takes.
std::string Fmt(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const uint64_t n = v3VSnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_LT(n, sizeof buffer);
  EXPECT_EQ(buffer[n], '\0');
  return std::string(buffer, n);
}

// The output is already formatted when a row is built; the format is kept only to name the row in
// a failure message.
struct Row {
  const char* format;
  std::string got;
  std::string want;
};

// The expected text comes first. __VA_OPT__ adds the comma only when there are arguments, so a row
// such as "100%%" needs none.
#define ROW(want, format, ...) Row{format, Fmt(format __VA_OPT__(, ) __VA_ARGS__), want}

// EXPECT is used so that one wrong row does not hide the ones after it.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << "format \"" << row.format << "\"";
}

TEST(Format, TextAndStrings) {
  const char bytes[4] = {'a', '\0', 'b', '\0'};
  // There is no terminator in this array, so reading a fourth character would leave it.
  const char unterminated[3] = {'x', 'y', 'z'};
  // A "%s" needs a precision to write anything; without one it only takes its argument. A "%b"
  // copies exactly as many bytes as its precision says, zeros included. For "%c" only the low byte
  // counts: 0x142 gives 0x42, which is 'B'.
  ExpectRows({
      ROW("plain text", "plain text"),
      ROW("[abcde]", "[%.5s]", "abcdefg"),
      ROW("[ab]", "[%.5s]", "ab"),
      ROW("[]", "[%s]", "abcdefg"),
      ROW("5", "%s%u", "abc", 5),              // the text is still taken
      ROW("abc", "%10.3s", "abcdef"),          // width is not applied
      ROW("abc", "%.*s", 3, "abcdef"),
      ROW("", "%.5s", static_cast<const char*>(nullptr)),
      ROW("xyz", "%.3s", unterminated),         // never reads past the precision
      ROW(std::string("a\0b\0", 4), "%.4b", bytes),
      ROW("", "%b", bytes),
      ROW("", "%.4b", static_cast<const void*>(nullptr)),
      ROW("A", "%c", 65),
      ROW("A", "%5c", 65),
      ROW("B", "%c", 0x142),                   // the low byte
      ROW("100%", "100%%"),
      ROW("%", "%5%"),
  });
}

TEST(Format, DroppedAndUnfinishedConversions) {
  // A dropped letter takes no argument, so the next conversion reads the one that seems to belong
  // to it. An unfinished conversion at the end of the format writes nothing.
  ExpectRows({
      ROW("10", "%d%u", 10),   // "%d" takes nothing; the 10 is for "%u"
      ROW("ab", "a%db", 10),
      ROW("u", "%lu", 5),      // "l" is dropped, then "u" is plain text
      ROW("x", "%xx"),
      ROW("abc", "abc%"),
      ROW("", "%5"),
      ROW("", "%.3"),
      ROW("", "%-"),
      ROW("    12", "%5u%u", 1, 2),  // each conversion starts clean
      ROW("1|2", "%-u|%0u", 1, 2),  // flags without a width pad nothing
  });
}

// Width, flags and precision are cleared only by a conversion that wrote
// something; one that wrote nothing (a text without a precision, an empty
// text, a dropped letter) hands them on to the next.
TEST(Format, SettingsOutliveAConversionThatWroteNothing) {
  // In "%-4.0s%u|" the precision of 0 makes the text write nothing, so '-' and width 4 pass to
  // "%u" and give "7   " before the bar. Plain text between two conversions does not clear the
  // settings: "[%5.3s]%u" still pads the 9 to five places. A precision is handed on as well, so
  // "%.2s%f" prints 0.50.
  ExpectRows({
      ROW("   42", "%5s%u", "abc", 42),
      ROW("   10", "%5d%u", 10),
      ROW("00042", "%05d%u", 42),
      ROW("7   |", "%-4.0s%u|", "abc", 7),
      ROW("[]    9", "[%5.3s]%u", "", 9),
      ROW("0.50", "%.2s%f", "", 0.5),
      ROW("   -3", "%5.4b%i", static_cast<const void*>(nullptr), -3),
      ROW("ab3", "%5.2s%u", "abc", 3),  // "ab" was written: the width is gone
      ROW("%7", "%5%%u", 7),            // "%%" always starts the next one clean
      ROW("A8", "%5c%u", 65, 8),
  });
}

TEST(Format, IntegersWidthsAndFlags) {
  // A sign counts towards the width and stands before padding zeros but after padding spaces. The
  // most negative values are included because they have no positive counterpart in their own type,
  // so plain negation would overflow. "%p" takes 32 bits and shows at least eight digits, so a
  // width of 10 adds two spaces even for 0.
  ExpectRows({
      ROW("   42", "%5u", 42),
      ROW("42   |", "%-5u|", 42),
      ROW("000FF", "%05X", 255),
      ROW("123456789ABCDEF0", "%Y", uint64_t{0x123456789ABCDEF0}),
      ROW("0", "%u", 0),
      ROW("0", "%X", 0),
      ROW("0", "%Y", uint64_t{0}),
      ROW("4294967295", "%u", 0xFFFFFFFFu),
      ROW("-2147483648", "%i", std::numeric_limits<int32_t>::min()),
      ROW("  -42", "%5i", -42),
      ROW("-0042", "%05i", -42),
      ROW("-42  |", "%-5i|", -42),
      ROW("-42", "%2i", -42),
      ROW("18446744073709551615", "%v", ~uint64_t{0}),
      ROW("-9223372036854775808", "%j", std::numeric_limits<int64_t>::min()),
      ROW("FFFFFFFFFFFFFFFF", "%Y", ~uint64_t{0}),
      ROW("DEADBEEF", "%X", 0xDEADBEEFu),
      ROW("00001234", "%p", 0x1234u),
      ROW("DEADBEEF", "%p", 0xDEADBEEFu),
      ROW("  00000000", "%10p", 0u),
      ROW("    42", "%*u", 6, 42),
      ROW("42", "%*u", 0, 42),
      ROW("42", "%.3u", 42),  // precision does not limit integer digits
      ROW("12345", "%3u", 12345),
  });
}

TEST(Format, OneHundredTwentyEightBitConversions) {
  // The high half comes first in both structures: {1, 0} is 2 to the power of 64, printed in
  // hexadecimal as a 1 and sixteen zeros. min is therefore the lowest signed value, and {-1, all
  // ones} is -1.
  const v3U128 max{~uint64_t{0}, ~uint64_t{0}};
  const v3S128 min{std::numeric_limits<int64_t>::min(), 0};
  ExpectRows({
      ROW("340282366920938463463374607431768211455", "%w", max),
      ROW("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "%Z", max),
      ROW("-170141183460469231731687303715884105728", "%k", min),
      ROW("-1", "%k", v3S128{-1, ~uint64_t{0}}),
      ROW("0", "%w", v3U128{0, 0}),
      ROW("0", "%Z", v3U128{0, 0}),
      ROW("10000000000000000", "%Z", v3U128{1, 0}),
      ROW("  -5|", "%4k|", v3S128FromS32(-5)),
      ROW("7 8", "%w %u", v3U128{0, 7}, 8),  // the 16 bytes are taken whole
  });
}

// Digits come out lowest first, so each goes in at the front: 42 yields '2', then '4' before it.
// The loop tests at its end so that zero still gives "0".
std::string DecimalOracle(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// Works like DecimalOracle in base 16, with capital letters and no leading zeros, which is the
// layout of "%Z".
std::string HexOracle(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789ABCDEF"[static_cast<int>(v % 16)]);
    v /= 16;
  } while (v != 0);
  return s;
}

TEST(Format, WideConversionsAgreeWithNativeOracle) {
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 5000; ++i) {
    // Each half is shifted right by 0 to 63 places, so short and long numbers both occur;
    // unshifted random values would nearly always use the full length.
    const v3U128 x{rng() >> (rng() % 64), rng() >> (rng() % 64)};
    const u128 native = (u128{x.hi} << 64) | x.lo;
    const auto signed_native = static_cast<__int128>(native);
    // The magnitude is computed by unsigned subtraction, which wraps and stays correct for the
    // lowest value, where negating the signed number would overflow.
    const std::string magnitude =
        DecimalOracle(signed_native < 0 ? u128{0} - native : native);
    ASSERT_EQ(Fmt("%w", x), DecimalOracle(native));
    ASSERT_EQ(Fmt("%Z", x), HexOracle(native));
    ASSERT_EQ(Fmt("%k", v3AsS128(x)), (signed_native < 0 ? "-" : "") + magnitude);
  }
}

// For the integer letters of 64 bits and fewer, with width, zero-pad and
// left-justify, the C library's printf lays numbers out the same way.
TEST(Format, NarrowConversionsAgreeWithCLibrary) {
  std::mt19937_64 rng(7);
  const char* flags[] = {"", "0", "-"};
  char ours[64];
  char theirs[64];
  for (int i = 0; i < 3000; ++i) {
    const uint64_t bits = rng() >> (rng() % 64);
    // Widths run from 0 to 24, past the 20 characters of the longest 64-bit number, so padding and
    // overlong numbers are both covered. With the brackets the text has at most 26 characters,
    // well within 64.
    const int width = static_cast<int>(rng() % 25);
    const char* flag = flags[rng() % 3];
    struct Pair {
      const char* ours;
      const char* theirs;
    };
    // The signed letter is "%i" on one side and "%d" on the other because the engine drops "%d".
    const Pair letters[] = {{"u", "u"}, {"i", "d"}, {"X", "X"},
                            {"v", PRIu64}, {"j", PRId64}, {"Y", PRIX64}};
    for (const Pair& letter : letters) {
      const std::string our_format = std::string("[%") + flag + std::to_string(width) + letter.ours + "]";
      const std::string their_format = std::string("[%") + flag + std::to_string(width) + letter.theirs + "]";
      // The argument must be passed in the size its letter reads, 64 bits for these three and 32
      // for the rest; with the wrong size both functions would misread the argument list.
      const bool wide = letter.ours[0] == 'v' || letter.ours[0] == 'j' || letter.ours[0] == 'Y';
      if (wide) {
        v3Snprintf(ours, sizeof ours, our_format.c_str(), bits);
        std::snprintf(theirs, sizeof theirs, their_format.c_str(), bits);
      } else {
        // The same 32 bits also serve the signed letter, so 0xFFFFFFFF is expected as -1 from both
        // sides.
        const auto narrow = static_cast<uint32_t>(bits);
        v3Snprintf(ours, sizeof ours, our_format.c_str(), narrow);
        std::snprintf(theirs, sizeof theirs, their_format.c_str(), narrow);
      }
      ASSERT_STREQ(ours, theirs) << our_format << " of " << bits;
    }
  }
}

TEST(Format, FixedPointCutsFromShortestDecimal) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Digits are taken from the shortest decimal that identifies the double, then cut. 1e-7 is
  // stored slightly below its name, so cutting the exact binary value to ten places would give
  // 0.0000000999 and not 0.0000001000. The sign survives when every digit is cut off, as in -0.00.
  // The default precision is six.
  ExpectRows({
      ROW("5.04", "%.2f", 5.04),
      ROW("5.040000", "%f", 5.04),
      ROW("0.100000", "%f", 0.1),
      ROW("100000000000000000000.000000", "%f", 1e20),
      ROW("2.67", "%.2f", 2.675),  // cut, not rounded
      ROW("0.9", "%.1f", 0.96),
      ROW("7", "%.0f", 7.9),
      ROW("-2.500", "%.3f", -2.5),
      ROW("-0.00", "%.2f", -0.001),
      ROW("0.000000", "%f", 0.0),
      ROW("0.000000", "%f", 1e-7),
      ROW("0.0000001000", "%.10f", 1e-7),
      ROW("123.456", "%.3f", 123.456),
      ROW("   -1.50", "%8.2f", -1.5),
      ROW("-0001.50", "%08.2f", -1.5),
      ROW("1.50   |", "%-7.2f|", 1.5),
      ROW("3.14", "%.*f", 2, 3.14159),
      ROW("NaN", "%f", nan),
      ROW("00NaN", "%05f", nan),  // zero padding applies to the words too
      ROW("  NaN", "%5f", nan),
      ROW("NaN  |", "%-5f|", nan),
      ROW("0inf", "%04f", kInf),
      ROW("inf", "%f", kInf),
      ROW("-inf", "%f", -kInf),
      ROW("-00inf", "%06f", -kInf),
      ROW("17976931348623157" + std::string(292, '0') + ".0",
          "%.1f", std::numeric_limits<double>::max()),
  });
}

TEST(Format, ExponentForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // "%F" is the exponent form here, unlike in C, and the exponent has neither a plus sign nor
  // leading zeros: 123456 is cut to 1.23E5. Infinity carries a sign in both directions, and zero
  // padding goes before it ("0+Inf"), while "%f" puts the zeros after the sign ("-00inf").
  ExpectRows({
      ROW("5.040000E0", "%F", 5.04),
      ROW("1.23E5", "%.2F", 123456.0),
      ROW("1.230000E-3", "%F", 0.00123),
      ROW("-5.000E-1", "%.3F", -0.5),
      ROW("0.000000E0", "%F", 0.0),
      ROW("1.797E308", "%.3F", std::numeric_limits<double>::max()),
      ROW("5.0E-324", "%.1F", std::numeric_limits<double>::denorm_min()),
      ROW("NaN", "%F", std::nan("")),
      ROW("0000NaN", "%07F", std::nan("")),
      ROW("0+Inf", "%05F", kInf),
      ROW("+Inf", "%F", kInf),
      ROW("-Inf", "%F", -kInf),
      ROW("   -2.5E1", "%9.1F", -25.0),
  });
}

TEST(Format, SnprintfTruncatesAndNeverWritesPastSize) {
  char buffer[8];
  // The '#' filling makes each byte beyond the allowed size visible when the whole buffer is
  // compared.
  std::memset(buffer, '#', sizeof buffer);
  // Size 5 leaves room for four characters and the terminator. The result is the number of
  // characters stored, not the 6 that C's snprintf would return, so comparing it with the size
  // does not reveal a cut.
  EXPECT_EQ(v3Snprintf(buffer, 5, "%u", 123456), 4u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("1234\0###", 8));

  std::memset(buffer, '#', sizeof buffer);
  // A size of 1 has room only for the terminator, which is still written.
  EXPECT_EQ(v3Snprintf(buffer, 1, "%u", 123456), 0u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("\0#######", 8));

  std::memset(buffer, '#', sizeof buffer);
  // With size 0 not even the terminator may be stored.
  EXPECT_EQ(v3Snprintf(buffer, 0, "%u", 123456), 0u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "########");

  EXPECT_EQ(v3Snprintf(nullptr, 8, "%u", 123456), 0u);

  std::memset(buffer, '#', sizeof buffer);
  // A null format behaves like an empty one: the buffer is terminated, so the caller can use it as
  // a string.
  EXPECT_EQ(v3Snprintf(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');

  // Cut in the middle of a wide conversion and of padding.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(v3Snprintf(buffer, 4, "%w", v3U128{~uint64_t{0}, ~uint64_t{0}}), 3u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("340\0####", 8));
  std::memset(buffer, '#', sizeof buffer);
  // Of the hundred decimals only three fit behind "1.", as the last of the six bytes is the
  // terminator.
  EXPECT_EQ(v3Snprintf(buffer, 6, "%.100f", 1.0), 5u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("1.000\0##", 8));
}

// Collects what the engine emits, so the tests below see its output without a buffer or terminator
// in between.
struct Recorder {
  std::string seen;
};

// The engine calls this once for each character and passes the recorder back as the untyped
// context.
void Record(void* context, char c) { static_cast<Recorder*>(context)->seen += c; }

// Calls the engine directly with a limit chosen by the test. Here the limit counts characters
// only, with no place reserved for a terminator as in v3Snprintf.
uint64_t Core(Recorder* recorder, uint64_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t n = v3FormatCore(&Record, recorder, limit, format, args);
  va_end(args);
  return n;
}

TEST(Format, EngineStopsAtTheLimitEvenMidConversion) {
  Recorder r;
  // The number alone would be four spaces and a 7; after "ab" only two of those spaces fit into
  // the limit of 4.
  EXPECT_EQ(Core(&r, 4, "ab%5u", 7), 4u);
  EXPECT_EQ(r.seen, "ab  ");

  Recorder zero;
  EXPECT_EQ(Core(&zero, 0, "abc"), 0u);
  EXPECT_EQ(zero.seen, "");

  Recorder none;
  EXPECT_EQ(Core(&none, kV3Unlimited, nullptr), 0u);
  EXPECT_EQ(none.seen, "");

  // A huge width into a bounded sink costs only the limit.
  Recorder wide;
  // The star argument is taken as unsigned, so this is a width of 4294967295 and not the -1 that C
  // would read as left-justified.
  EXPECT_EQ(Core(&wide, 10, "%*u", 0xFFFFFFFFu, 1), 10u);
  EXPECT_EQ(wide.seen, std::string(10, ' '));

  Recorder all;
  EXPECT_EQ(Core(&all, kV3Unlimited, "%.3s|%u", "abcdef", 9), 5u);
  EXPECT_EQ(all.seen, "abc|9");
}

TEST(Format, PrintfWritesToStandardOutput) {
  // Capturing has to start before the first v3Printf and end before the checks, so that all three
  // calls land in one string.
  testing::internal::CaptureStdout();
  const uint64_t short_count = v3Printf("x=%u %.2s\n", 7, "yes");
  // Longer than one output block.
  const uint64_t long_count = v3Printf("%*u|", 1500, 3);
  // A null format prints nothing and counts 0, so the captured text ends with the bar of the call
  // before it.
  const uint64_t none = v3Printf(nullptr);
  const std::string captured = testing::internal::GetCapturedStdout();
  EXPECT_EQ(short_count, 7u);
  // The padding is 1499 spaces plus the 3, and the bar makes 1501.
  EXPECT_EQ(long_count, 1501u);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(captured, "x=7 ye\n" + std::string(1499, ' ') + "3|");
}

}  // namespace

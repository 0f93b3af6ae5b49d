// The library's formatted-output engine and its console and buffer front
// ends. Its conversions are its own: "%s" prints only with a precision, there
// is no "%d", and there are 64- and 128-bit conversions. One engine serves
// every destination through a character sink; it stops the moment the
// character limit is reached, even in the middle of a conversion.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/v3.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint64_t kMax64 = ~uint64_t{0};

// The settings gathered for one conversion; a fresh value is the reset state.
struct ConversionSpec {
  uint64_t width = 0;
  bool width_given = false;
  bool left_justify = false;
  bool zero_pad = false;
  uint64_t precision = 6;
  bool precision_given = false;
};

// The variadic arguments, held so that helpers can take from them in order.
struct ArgList {
  va_list ap;
};

class Output {
 public:
  Output(v3CharSink sink, void* context, uint64_t limit)
      : sink_(sink), context_(context), limit_(limit) {}

  // Writes one character. False once the limit is reached: the caller stops
  // at once, wherever it is.
  bool Put(char c) {
    sink_(context_, c);
    ++count_;
    return count_ < limit_;
  }
  bool Repeat(char c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!Put(c)) return false;
    }
    return true;
  }
  bool Text(const char* text, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!Put(text[i])) return false;
    }
    return true;
  }
  uint64_t count() const { return count_; }

 private:
  v3CharSink sink_;
  void* context_;
  uint64_t limit_;
  uint64_t count_ = 0;
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > kMax64 - a ? kMax64 : a + b; }

// Lays out one number: padding before it (zeros after the sign, blanks before
// it), the sign, the body of `length` characters that `body` writes, then
// blanks when left-justified. A negative number gives one place of the width
// to its sign.
template <typename Body>
bool LayOut(Output& out, const ConversionSpec& spec, bool negative, uint64_t length, Body body) {
  uint64_t width = spec.width;
  if (negative && spec.width_given && width > 0) --width;
  const uint64_t fill = spec.width_given && width > length ? width - length : 0;
  if (!spec.left_justify && !spec.zero_pad && !out.Repeat(' ', fill)) return false;
  if (negative && !out.Put('-')) return false;
  if (!spec.left_justify && spec.zero_pad && !out.Repeat('0', fill)) return false;
  if (!body(out)) return false;
  return !spec.left_justify || out.Repeat(' ', fill);
}

// ----- Integers -----

enum class IntegerArg { kU32, kS32, kU64, kS64, kU128, kS128 };

struct IntegerLetter {
  char letter;
  IntegerArg arg;
  uint32_t base;
  uint32_t min_digits;  // leading zeros are kept up to this many digits
};

constexpr IntegerLetter kIntegerLetters[] = {
    {'u', IntegerArg::kU32, 10, 1},  {'i', IntegerArg::kS32, 10, 1},
    {'v', IntegerArg::kU64, 10, 1},  {'j', IntegerArg::kS64, 10, 1},
    {'w', IntegerArg::kU128, 10, 1}, {'k', IntegerArg::kS128, 10, 1},
    {'X', IntegerArg::kU32, 16, 1},  {'Y', IntegerArg::kU64, 16, 1},
    {'Z', IntegerArg::kU128, 16, 1}, {'p', IntegerArg::kU32, 16, 8},
};

struct SignedMagnitude {
  v3U128 magnitude;
  bool negative;
};

SignedMagnitude FromSigned64(int64_t v) {
  const uint64_t bits = static_cast<uint64_t>(v);
  return {v3U128FromU64(v < 0 ? 0 - bits : bits), v < 0};
}

SignedMagnitude TakeInteger(ArgList& args, IntegerArg kind) {
  switch (kind) {
    case IntegerArg::kU32: return {v3U128FromU32(va_arg(args.ap, unsigned)), false};
    case IntegerArg::kS32: return FromSigned64(va_arg(args.ap, int));
    case IntegerArg::kU64: return {v3U128FromU64(va_arg(args.ap, uint64_t)), false};
    case IntegerArg::kS64: return FromSigned64(va_arg(args.ap, int64_t));
    case IntegerArg::kU128: return {va_arg(args.ap, v3U128), false};
    case IntegerArg::kS128: {
      const v3S128 v = va_arg(args.ap, v3S128);
      const v3U128 bits = v3AsU128(v);
      if (v.hi >= 0) return {bits, false};
      return {v3U128Add(v3U128Not(bits), v3U128FromU32(1)), true};
    }
  }
  return {v3U128{0, 0}, false};
}

// A 128-bit value has at most 39 decimal digits.
constexpr size_t kDigitBufferSize = 40;

// Writes the digits least significant first; returns how many. The wide
// division is only needed while the high half is not zero.
uint32_t ToDigits(v3U128 value, uint32_t base, char* digits) {
  uint32_t n = 0;
  const v3U128 wide_base = v3U128FromU32(base);
  while (value.hi != 0) {
    digits[n++] = kHexDigits[v3U128Mod(value, wide_base).lo];
    value = v3U128Div(value, wide_base);
  }
  uint64_t v = value.lo;
  do {
    digits[n++] = kHexDigits[v % base];
    v /= base;
  } while (v != 0);
  return n;
}

bool ConvertInteger(Output& out, const ConversionSpec& spec, const IntegerLetter& letter,
                    ArgList& args) {
  const SignedMagnitude number = TakeInteger(args, letter.arg);
  char digits[kDigitBufferSize];
  uint32_t n = ToDigits(number.magnitude, letter.base, digits);
  while (n < letter.min_digits) digits[n++] = '0';
  return LayOut(out, spec, number.negative, n, [&](Output& o) {
    for (uint32_t i = n; i-- > 0;) {
      if (!o.Put(digits[i])) return false;
    }
    return true;
  });
}

// ----- Floating point -----

// The shortest decimal text that reads back as the same double, as digits
// d0 d1 d2 ... meaning d0.d1d2... x 10^exponent. Fraction digits are cut from
// this text, not from the binary value: 5.04 is stored as 5.03999..., yet
// "%.2f" of it must give 5.04.
struct Decimal {
  char digits[32];
  uint32_t count;
  int32_t exponent;

  char DigitAtPower(int64_t power) const {
    const int64_t index = exponent - power;
    return index >= 0 && index < count ? digits[index] : '0';
  }
  char DigitAtIndex(uint64_t index) const { return index < count ? digits[index] : '0'; }
};

Decimal ShortestDecimal(double magnitude) {
  Decimal d{{'0'}, 1, 0};
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  if (ec != std::errc{}) return d;
  const char* p = text;
  d.count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.' && d.count < sizeof d.digits) d.digits[d.count++] = *p;
  }
  if (p < end) ++p;  // the 'e'
  bool negative_exponent = false;
  if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
  int32_t exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  d.exponent = negative_exponent ? -exponent : exponent;
  return d;
}

// The special values are laid out as numbers are, zero padding included.
bool ConvertSpecial(Output& out, const ConversionSpec& spec, bool negative, const char* text) {
  const uint64_t length = std::strlen(text);
  return LayOut(out, spec, negative, length, [&](Output& o) { return o.Text(text, length); });
}

// The fraction position `i` (1 for tenths) as a power of ten; far beyond any
// digit a double has, every position is zero.
int64_t FractionPower(uint64_t i) { return i < 1000 ? -static_cast<int64_t>(i) : -1000; }

bool ConvertFixed(Output& out, const ConversionSpec& spec, double value) {
  if (v3DoubleIsNaN(value)) return ConvertSpecial(out, spec, false, "NaN");
  if (const int inf = v3DoubleIsInf(value); inf != 0) return ConvertSpecial(out, spec, inf < 0, "inf");
  const bool negative = value < 0;
  const Decimal d = ShortestDecimal(negative ? -value : value);
  const uint64_t integer_digits = d.exponent > 0 ? static_cast<uint64_t>(d.exponent) + 1 : 1;
  const bool point = !(spec.precision_given && spec.precision == 0);
  const uint64_t length =
      point ? SaturatingAdd(integer_digits + 1, spec.precision) : integer_digits;
  return LayOut(out, spec, negative, length, [&](Output& o) {
    for (uint64_t i = integer_digits; i-- > 0;) {
      if (!o.Put(d.DigitAtPower(static_cast<int64_t>(i)))) return false;
    }
    if (!point) return true;
    if (!o.Put('.')) return false;
    for (uint64_t i = 1; i <= spec.precision && i != 0; ++i) {
      if (!o.Put(d.DigitAtPower(FractionPower(i)))) return false;
    }
    return true;
  });
}

bool ConvertExponent(Output& out, const ConversionSpec& spec, double value) {
  if (v3DoubleIsNaN(value)) return ConvertSpecial(out, spec, false, "NaN");
  if (const int inf = v3DoubleIsInf(value); inf != 0) {
    return ConvertSpecial(out, spec, false, inf < 0 ? "-Inf" : "+Inf");
  }
  const bool negative = value < 0;
  const Decimal d = ShortestDecimal(negative ? -value : value);
  char exponent_digits[kDigitBufferSize];
  const uint32_t exponent_count = ToDigits(
      v3U128FromU32(static_cast<uint32_t>(d.exponent < 0 ? -d.exponent : d.exponent)), 10,
      exponent_digits);
  const uint64_t tail = 1 + (d.exponent < 0 ? 1 : 0) + exponent_count;
  const uint64_t length = SaturatingAdd(2 + tail, spec.precision);
  return LayOut(out, spec, negative, length, [&](Output& o) {
    if (!o.Put(d.digits[0]) || !o.Put('.')) return false;
    for (uint64_t i = 1; i <= spec.precision && i != 0; ++i) {
      if (!o.Put(d.DigitAtIndex(i))) return false;
    }
    if (!o.Put('E')) return false;
    if (d.exponent < 0 && !o.Put('-')) return false;
    for (uint32_t i = exponent_count; i-- > 0;) {
      if (!o.Put(exponent_digits[i])) return false;
    }
    return true;
  });
}

// ----- Texts, bytes, characters -----

bool ConvertText(Output& out, const ConversionSpec& spec, ArgList& args) {
  const char* text = va_arg(args.ap, const char*);
  if (!spec.precision_given || text == nullptr) return true;
  // Never looks past the precision: the text need not be terminated there.
  uint64_t n = 0;
  while (n < spec.precision && text[n] != '\0') ++n;
  return out.Text(text, n);
}

bool ConvertBytes(Output& out, const ConversionSpec& spec, ArgList& args) {
  const void* bytes = va_arg(args.ap, const void*);
  if (!spec.precision_given || bytes == nullptr) return true;
  return out.Text(static_cast<const char*>(bytes), spec.precision);
}

// Produces the conversion for `letter`, taking its argument. Letters the
// engine does not know are dropped without taking an argument. False when
// the limit stops the run.
bool Convert(Output& out, char letter, const ConversionSpec& spec, ArgList& args) {
  for (const IntegerLetter& row : kIntegerLetters) {
    if (row.letter == letter) return ConvertInteger(out, spec, row, args);
  }
  switch (letter) {
    case 's': return ConvertText(out, spec, args);
    case 'b': return ConvertBytes(out, spec, args);
    case 'c': return out.Put(static_cast<char>(va_arg(args.ap, int)));
    case 'f': return ConvertFixed(out, spec, va_arg(args.ap, double));
    case 'F': return ConvertExponent(out, spec, va_arg(args.ap, double));
    default: return true;
  }
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

enum class State { kText, kConversion, kWidth, kPrecision };

void Run(Output& out, const char* format, ArgList& args) {
  State state = State::kText;
  ConversionSpec spec;
  for (const char* p = format; *p != '\0';) {
    const char c = *p;
    switch (state) {
      case State::kText:
        ++p;
        if (c == '%') {
          state = State::kConversion;
        } else if (!out.Put(c)) {
          return;
        }
        break;
      case State::kConversion:
        if (c >= '1' && c <= '9') {  // the width state reads this digit
          spec.width_given = true;
          state = State::kWidth;
          break;
        }
        ++p;
        if (c == '0' || c == '-') {
          if (c == '0') spec.zero_pad = true;
          if (c == '-') spec.left_justify = true;
          spec.width_given = true;
          state = State::kWidth;
        } else if (c == '*') {
          spec.width = va_arg(args.ap, unsigned);
          if (spec.width != 0) spec.width_given = true;
        } else if (c == '.') {
          spec.precision = 0;
          state = State::kPrecision;
        } else {
          // "%%", a conversion letter, or a character the engine drops: each
          // ends the conversion. Only one that wrote something clears width,
          // flags and precision; after one that wrote nothing (a text
          // without a precision, a dropped letter) they hold for the next.
          const uint64_t before = out.count();
          if (!(c == '%' ? out.Put('%') : Convert(out, c, spec, args))) return;
          if (out.count() != before) spec = ConversionSpec{};
          state = State::kText;
        }
        break;
      case State::kWidth:
        if (IsDecimalDigit(c)) {
          spec.width = spec.width * 10 + static_cast<uint64_t>(c - '0');
          ++p;
        } else {
          state = State::kConversion;
        }
        break;
      case State::kPrecision:
        if (IsDecimalDigit(c)) {
          spec.precision = spec.precision * 10 + static_cast<uint64_t>(c - '0');
          spec.precision_given = true;
          ++p;
        } else if (c == '*') {
          spec.precision = va_arg(args.ap, unsigned);
          spec.precision_given = true;
          state = State::kConversion;
          ++p;
        } else {
          state = State::kConversion;
        }
        break;
    }
  }
}

// ----- Destinations -----

struct BufferSink {
  char* buffer;
  uint64_t used;
};

void PutToBuffer(void* context, char c) {
  auto* sink = static_cast<BufferSink*>(context);
  sink->buffer[sink->used++] = c;
}

// Console output is gathered into blocks so that a long line costs a few
// writes rather than one per character.
class ConsoleSink {
 public:
  ConsoleSink() = default;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;
  ~ConsoleSink() {
    Flush();
    std::fflush(stdout);
  }
  static void Put(void* context, char c) {
    auto* sink = static_cast<ConsoleSink*>(context);
    sink->block_[sink->used_++] = c;
    if (sink->used_ == sizeof sink->block_) sink->Flush();
  }

 private:
  // A failed console write is not reported: there is nowhere to report it.
  void Flush() {
    if (used_ > 0) std::fwrite(block_, 1, used_, stdout);
    used_ = 0;
  }
  char block_[512];
  size_t used_ = 0;
};

}  // namespace

uint64_t v3FormatCore(v3CharSink sink, void* context, uint64_t limit, const char* format,
                      va_list args) {
  if (sink == nullptr || limit == 0 || format == nullptr) return 0;
  Output out(sink, context, limit);
  ArgList list;
  va_copy(list.ap, args);
  Run(out, format, list);
  va_end(list.ap);
  return out.count();
}

uint64_t v3VPrintf(const char* format, va_list args) {
  if (format == nullptr) return 0;
  ConsoleSink console;
  return v3FormatCore(&ConsoleSink::Put, &console, kV3Unlimited, format, args);
}

uint64_t v3Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t n = v3VPrintf(format, args);
  va_end(args);
  return n;
}

uint64_t v3VSnprintf(char* buffer, uint64_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  BufferSink sink{buffer, 0};
  const uint64_t n = v3FormatCore(&PutToBuffer, &sink, size - 1, format, args);
  buffer[n] = '\0';
  return n;
}

uint64_t v3Snprintf(char* buffer, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t n = v3VSnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

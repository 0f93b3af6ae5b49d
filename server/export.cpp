// tvx-server export (see export.h).
#include "server/export.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "cores/md/unit_format.h"
#include "server/db_url.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "server/storage.h"

namespace tvxserver {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is first lowered by 399 to round down; yoe
  // then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; the unsigned sum with -3 wraps round to the right
  // small number. For 1970-01-01 the month is 10 and doy is 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, which add up to 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at the given place, with no sign or space allowed. The value is
// written only on success; callers ask for at most four digits, so it cannot overflow.
bool Digits(std::string_view text, size_t at, size_t n, unsigned* value) {
  if (at + n > text.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = v;
  return true;
}

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// 17 significant digits are enough to read back the same double. JSON has no NaN or infinity, so
// those give an empty string, which FieldsOf turns into an absent field.
std::string Number(double v) {
  if (!std::isfinite(v)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, v);
  return text;
}

// The length of the UTF-8 sequence at s[i], or 0 when none starts there.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms. Leaving them out here is why the overlong
  // check below has no case for n == 2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and the check keeps the loop
  // below inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The field names, in the order every record gives them.
constexpr const char* kFields[] = {
    "unit_id",     "workunit_id", "user_id",   "user_name",   "team",
    "machine_id",  "accepted_at", "accepted_via", "state",    "credit",
    "result_digest", "blob_hash", "particles", "steps_total", "steps_done",
    "kinetic",     "potential",   "total",     "temperature", "pressure",
    "mean_temperature", "initial_total", "max_energy_drift", "msd", "name",
};

// When absent is set, ExportRecord ignores the value.
struct Field {
  std::string value;
  bool text = false;  // a JSON string rather than a number
  bool absent = false;  // no kept bytes to report from: null / empty
};

// ExportRecord pairs these fields with kFields by position alone, so a field added, removed or
// moved here needs the same change there.
std::vector<Field> FieldsOf(const KeptResult& r, const std::string& bytes) {
  std::vector<Field> f;
  auto num = [&f](std::string v) { f.push_back(Field{std::move(v), false, false}); };
  auto text = [&f](std::string v) { f.push_back(Field{std::move(v), true, false}); };
  num(std::to_string(r.unit_id));
  num(std::to_string(r.workunit_id));
  text(Hex16(r.user_id));
  text(r.user_name);
  num(std::to_string(r.team));
  num(std::to_string(r.machine_id));
  num(std::to_string(r.accepted_at));
  num(std::to_string(r.accepted_via));
  text(ResultStateName(r.state));
  num(std::to_string(r.credit));
  text(r.digest);
  text(r.blob_hash);
  tvxcore::ResultRecord report{};
  const bool decoded =
      !bytes.empty() &&
      tvxcore::DecodeResult(bytes.data(), bytes.size(), &report) == tvxcore::ResultProblem::kNone;
  const double reals[] = {report.kinetic,          report.potential,     report.total,
                          report.temperature,      report.pressure,      report.mean_temperature,
                          report.initial_total,    report.max_energy_drift, report.msd};
  num(std::to_string(report.particles));
  num(std::to_string(report.steps_total));
  num(std::to_string(report.steps_done));
  for (double v : reals) num(Number(v));
  // The name may fill its array without a terminating zero, so the length is bounded by the
  // array's size.
  text(std::string(report.name, ::strnlen(report.name, sizeof report.name)));
  // Index 12 is particles, the first field taken from the decoded report; the twelve before it
  // come from the kept row and are present even when decoding fails. After a good decode, a number
  // that was not finite is absent, but an empty name stays an empty string.
  for (size_t i = 12; i < f.size(); ++i) {
    if (!decoded || (!f[i].text && f[i].value.empty())) f[i].absent = true;
  }
  return f;
}

}  // namespace

// A dash anywhere selects the date form, so negative seconds such as -5 are refused by the length
// check. The result is written only on success.
bool ParseSince(std::string_view text, int64_t* seconds) {
  if (text.empty()) return false;
  if (text.find('-') == std::string_view::npos) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: 12x stops at the x and is refused, as is a number too large
    // for 64 bits.
    if (ec != std::errc() || ptr != text.data() + text.size()) return false;
    *seconds = v;
    return true;
  }
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!(text.size() == 10 || text.size() == 19)) return false;
  // The length check above makes the fixed positions safe to index.
  if (!Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) || text[7] != '-' ||
      !Digits(text, 8, 2, &d)) {
    return false;
  }
  if (text.size() == 19 && (text[10] != 'T' || !Digits(text, 11, 2, &h) || text[13] != ':' ||
                            !Digits(text, 14, 2, &mi) || text[16] != ':' ||
                            !Digits(text, 17, 2, &s))) {
    return false;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  // The month was checked first because it indexes the table. February 2024 gets 28 + 1 = 29 days,
  // so 2024-02-30 is refused.
  const unsigned month_days = kDays[mo - 1] + (mo == 2 && LeapYear(y) ? 1 : 0);
  if (d > month_days || h > 23 || mi > 59 || s > 59) return false;
  *seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const size_t n = Utf8Length(bytes, i);
    if (n > 1) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F || n == 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out.append(esc);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string CsvField(std::string_view text) {
  // Text without these characters goes out unchanged; otherwise a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string CsvHeader() {
  std::string line;
  for (const char* name : kFields) {
    if (!line.empty()) line += ",";
    line += name;
  }
  return line + "\r\n";
}

std::string ExportRecord(const KeptResult& result, const std::string& bytes, ExportFormat format) {
  const std::vector<Field> fields = FieldsOf(result, bytes);
  static_assert(std::size(kFields) == 25);
  std::string line = format == ExportFormat::kJsonLines ? "{" : "";
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (format == ExportFormat::kJsonLines) {
      if (i != 0) line += ",";
      line += "\"" + std::string(kFields[i]) + "\":";
      line += f.absent ? "null" : f.text ? JsonString(f.value) : f.value;
    } else {
      if (i != 0) line += ",";
      // The comma is written even for an absent field, so the columns stay aligned with the
      // header.
      if (!f.absent) line += CsvField(f.value);
    }
  }
  return line + (format == ExportFormat::kJsonLines ? "}\n" : "\r\n");
}

int RunExport(int argc, char** argv, std::FILE* out, std::FILE* err) {
  static constexpr char kUsage[] =
      "usage: tvx-server export --since TIME [--format jsonl|csv] [--db URL | --state DIR]\n";
  auto fail = [err](const std::string& message) {
    std::fprintf(err, "tvx-server export: %s\n", message.c_str());
    return 1;
  };
  std::string since_text;
  std::string format_text = "jsonl";
  std::string db;
  std::string state;
  // A repeated option keeps its last value, and the argument after an option is taken as its value
  // even if it begins with a dash.
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, out);
      return 0;
    }
    std::string* value = name == "--since"    ? &since_text
                         : name == "--format" ? &format_text
                         : name == "--db"     ? &db
                         : name == "--state"  ? &state
                                              : nullptr;
    if (value == nullptr) return fail("unknown option " + std::string(name));
    if (i + 1 >= argc) return fail("option " + std::string(name) + " needs a value");
    *value = argv[++i];
  }
  int64_t since = 0;
  if (since_text.empty()) return fail("--since TIME is needed");
  if (!ParseSince(since_text, &since)) {
    return fail("bad --since " + since_text + ": Unix seconds or YYYY-MM-DD[THH:MM:SS] (UTC)");
  }
  ExportFormat format;
  if (format_text == "jsonl") {
    format = ExportFormat::kJsonLines;
  } else if (format_text == "csv") {
    format = ExportFormat::kCsv;
  } else {
    return fail("bad --format " + format_text + ": jsonl or csv");
  }
  // The two are equal when both or neither were given, and both cases are refused.
  if (db.empty() == state.empty()) return fail("one of --db URL and --state DIR is needed");

  std::string error;
  std::unique_ptr<Storage> store;
  if (!db.empty()) {
    if (!IsPostgresUrl(db)) return fail("unknown database " + MaskedDbUrl(db));
    store = OpenPostgresStore(db, &error);
  } else {
    // Only a database that is there: an export must not make an empty one.
    const std::string path = state + "/" + kSqliteFileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("no state database " + path);
    store = OpenSqliteStore(path, &error);
  }
  if (!store) return fail(error);

  // The header waits until the store is open, so a failure before this point leaves the output
  // empty.
  if (format == ExportFormat::kCsv) std::fputs(CsvHeader().c_str(), out);
  bool written = true;
  const bool listed = store->ListResults(since, [&](const KeptResult& r, const std::string& bytes) {
    const std::string line = ExportRecord(r, bytes, format);
    // After the first short write nothing more is written, though the listing still runs on.
    written = written && std::fwrite(line.data(), 1, line.size(), out) == line.size();
  });
  // Records may already be out by now, so the exit status is what tells a partial export from a
  // full one.
  if (!listed) return fail("the results could not be read to the end");
  // Output is buffered, so a full disk may show only at the flush.
  if (!written || std::fflush(out) != 0) return fail("cannot write the records");
  return 0;
}

}  // namespace tvxserver

// The export's pieces against independent oracles: --since against the C
// library's calendar, JSON strings read back by Python's parser and CSV
// fields by Python's csv module; and the subcommand's refusals.
#include "server/export.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tvxserver {
namespace {

TEST(Export, SinceTakesUnixSecondsOrAUtcDate) {
  struct Row {
    const char* text;
    int y, mo, d, h, mi, s;  // y 0: the text is Unix seconds
    int64_t seconds;
  };
  const Row rows[] = {
      {"0", 0, 0, 0, 0, 0, 0, 0},
      {"1767225600", 0, 0, 0, 0, 0, 0, 1767225600},
      {"1970-01-01", 1970, 1, 1, 0, 0, 0, 0},
      {"2026-12-31T23:59:59", 2026, 12, 31, 23, 59, 59, 0},
      {"2024-02-29", 2024, 2, 29, 0, 0, 0, 0},
      {"2000-02-29T12:00:00", 2000, 2, 29, 12, 0, 0, 0},
      {"2100-03-01T00:00:01", 2100, 3, 1, 0, 0, 1, 0},
      {"1969-12-31T23:59:59", 1969, 12, 31, 23, 59, 59, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int64_t got = -1;
    ASSERT_TRUE(ParseSince(row.text, &got));
    int64_t want = row.seconds;
    if (row.y != 0) {
      std::tm tm{};
      tm.tm_year = row.y - 1900;
      tm.tm_mon = row.mo - 1;
      tm.tm_mday = row.d;
      tm.tm_hour = row.h;
      tm.tm_min = row.mi;
      tm.tm_sec = row.s;
      want = static_cast<int64_t>(timegm(&tm));
    }
    EXPECT_EQ(got, want);
  }
  for (const char* bad : {"", "2023-02-29", "2026-13-01", "2026-00-10", "2026-01-32",
                          "2026-01-01T24:00:00", "2026-01-01 10:00:00", "2026-1-1", "12x",
                          "2026-01-01T10:00", "yesterday"}) {
    int64_t got = 0;
    EXPECT_FALSE(ParseSince(bad, &got)) << bad;
  }
}

// Python reads each JSON string and each CSV field back to the bytes they
// came from (as their hex, so that the comparison is of bytes).
TEST(Export, JsonStringsAndCsvFieldsReadBackToTheirText) {
  const std::vector<std::string> texts = {
      "plain", "q\"uo,te <&> x", "back\\slash", "line\nbreak\r", std::string("nul\0in", 6),
      "tab\tbell\x07", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "del\x7f", ""};
  tvxtest::TempDir dir;
  std::string json;
  std::string csv;
  for (const std::string& t : texts) {
    json += JsonString(t) + "\n";
    csv += CsvField(t) + ",x\r\n";
  }
  std::ofstream(dir / "strings.jsonl", std::ios::binary) << json;
  std::ofstream(dir / "fields.csv", std::ios::binary) << csv;
  const char* script =
      "import csv, json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    print(json.loads(line).encode('utf-8').hex())\n"
      "for row in csv.reader(open(sys.argv[2], newline='', encoding='utf-8')):\n"
      "    assert row[1] == 'x', row\n"
      "    print(row[0].encode('utf-8').hex())\n";
  tvxtest::ProgramResult read = tvxtest::RunProgram(
      {"python3", "-c", script, dir / "strings.jsonl", dir / "fields.csv"},
      tvxtest::ProgramOptions{true, true, {}});
  ASSERT_EQ(read.status, 0) << read.err;
  std::string want;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& t : texts) {
      for (unsigned char c : t) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        want += two;
      }
      want += "\n";
    }
  }
  EXPECT_EQ(read.out, want);
  // Bytes that are no UTF-8 still make valid JSON: each byte as its code point.
  EXPECT_EQ(JsonString("a\xff\xc3"), "\"a\\u00ff\\u00c3\"");
}

TEST(Export, TheSubcommandRefusesWhatItCannotDo) {
  tvxtest::TempDir dir;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{}, "tvx-server export: --since TIME is needed\n"},
      {{"--since", "soon", "--state", dir.path()},
       "tvx-server export: bad --since soon: Unix seconds or YYYY-MM-DD[THH:MM:SS] (UTC)\n"},
      {{"--since", "0", "--format", "xml", "--state", dir.path()},
       "tvx-server export: bad --format xml: jsonl or csv\n"},
      {{"--since", "0"}, "tvx-server export: one of --db URL and --state DIR is needed\n"},
      {{"--since", "0", "--state", dir.path()},
       "tvx-server export: no state database " + dir.path() + "/state.db\n"},
      {{"--since", "0", "--colour"}, "tvx-server export: unknown option --colour\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {TVX_HOST_BIN_DIR "/tvx-server", "export"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    tvxtest::ProgramResult r = tvxtest::RunProgram(argv, tvxtest::ProgramOptions{true, true, {}});
    EXPECT_EQ(r.status, 1) << row.message;
    EXPECT_EQ(r.err, row.message);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tvxserver

// The key's validity window, end to end through the real tools: tvx-keygen
// makes keys whose windows begin tomorrow, ended yesterday or have fixed
// edges; tvx-bundle refuses (status 3, nothing written) a signing time that
// the client would refuse, makes it with --force, and makes what lies
// inside. Every bundle written is judged by the client's own check
// (crypto/core_bundle_check.h, what VerifyCoreBundle runs), and the dates
// in the messages by the C library's gmtime_r.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/core_bundle_check.h"
#include "support/temp_dir.h"
#include "support/tool_dates.h"
#include "tool_run.h"
#include "tools/signing.h"

namespace tvxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// How the client judges the bundle file with the key record.
CoreBundleVerdict ClientVerdict(const std::string& bundle_path, const Bytes& key_record,
                                CoreBundleFacts* facts) {
  const Bytes bundle = ReadByteVector(bundle_path);
  CoreBundleMemory memory(bundle.data(), bundle.size());
  return CheckCoreBundleSignature(memory.reader(), key_record.data(), key_record.size(), facts);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(SigningDates, FormatMatchesTheCLibraryAndParsesBack) {
  for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{59}, int64_t{86399}, int64_t{86400},
                    int64_t{5097599} /* 2000-02-29T23:59:59 */, int64_t{-946684800},
                    int64_t{852163200}, int64_t{2855822400}, int64_t{3155759999}}) {
    const std::string text = tvxtools::FormatUtcDate(t);
    EXPECT_EQ(text, Utc(t)) << t;
    int64_t back = 0;
    std::string error;
    ASSERT_TRUE(tvxtools::ParseUtcDate(text, &back, &error)) << text << ": " << error;
    EXPECT_EQ(back, t) << text;
  }
}

// A key with fixed edges; bundles signed at and around each edge.
TEST(SigningWindow, BundleRefusesExactlyWhatTheClientRefuses) {
  TempDir dir;
  const int64_t from = 820540800;   // 2026-01-01T00:00:00
  const int64_t until = 2840227199;  // 2089-12-31T23:59:59
  const ToolRun keygen = RunTool("tvx-keygen",
                                 {"--valid-from", Utc(from), "--valid-until", Utc(until),
                                  dir / "k.pem", dir / "k.pub"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_EQ(keygen.err, "");
  const Bytes record = ReadByteVector(dir / "k.pub");
  std::ofstream(dir / "exe") << "#!/bin/sh\necho core\n";

  struct Row {
    const char* name;
    int64_t signing_time;
    bool client_accepts;
    const char* side;  // the word in the refusal
  };
  const Row rows[] = {
      {"a second before the window", from - 1, false, "before"},
      {"the window's first second", from, true, ""},
      {"the window's last second", until, true, ""},
      {"a second after the window", until + 1, false, "after"},
      {"a year before", from - 365 * kDay, false, "before"},
      {"long after", until + 40 * 365 * kDay, false, "after"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bundle = dir / ("Core_" + std::to_string(++n) + ".tvx");
    const std::string forced = dir / ("Forced_" + std::to_string(n) + ".tvx");
    const std::string problem = "signing time " + Utc(row.signing_time) + " is " + row.side +
                                " the key's validity window (" + Utc(from) + " to " + Utc(until) +
                                "): every client would refuse the bundle";

    const ToolRun plain = RunTool("tvx-bundle",
                                  {"--time", Utc(row.signing_time), dir / "exe", dir / "k.pem", bundle});
    CoreBundleFacts facts;
    if (row.client_accepts) {
      EXPECT_EQ(plain.status, 0) << plain.err;
      EXPECT_EQ(plain.err, "");
      EXPECT_EQ(ClientVerdict(bundle, record, &facts), CoreBundleVerdict::kValid);
      EXPECT_EQ(facts.signing_time, row.signing_time);
      continue;
    }
    EXPECT_EQ(plain.status, 3);
    EXPECT_EQ(plain.err, "tvx-bundle: " + problem + "; not written (--force makes it anyway)\n");
    EXPECT_EQ(plain.out, "");
    EXPECT_FALSE(Exists(bundle));

    const ToolRun force = RunTool("tvx-bundle",
                                  {"--force", "--time", Utc(row.signing_time), dir / "exe",
                                   dir / "k.pem", forced});
    EXPECT_EQ(force.status, 0) << force.err;
    EXPECT_EQ(force.err, "tvx-bundle: warning: " + problem + "; made anyway (--force)\n");
    EXPECT_EQ(ClientVerdict(forced, record, &facts), CoreBundleVerdict::kSignatureNotOpened);
    EXPECT_TRUE(facts.signature_opened);
    EXPECT_EQ(facts.signing_time, row.signing_time);
  }
}

// Windows relative to today, with the signing time the tool takes by
// default (now).
TEST(SigningWindow, KeysThatBeginTomorrowOrEndedYesterday) {
  TempDir dir;
  std::ofstream(dir / "exe") << "core";
  const int64_t tomorrow = Midnight(1);
  const int64_t yesterday_end = Midnight(0) - 1;

  // Begins tomorrow: made, with a note; a bundle signed now is refused.
  const ToolRun early = RunTool("tvx-keygen", {"--valid-from", Utc(tomorrow), dir / "t.pem", dir / "t.pub"});
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(early.err, "tvx-keygen: note: the validity window begins on " + Utc(tomorrow) +
                           "; bundles signed before then will be refused\n");
  const ToolRun now_early = RunTool("tvx-bundle", {dir / "exe", dir / "t.pem", dir / "a.tvx"});
  EXPECT_EQ(now_early.status, 3);
  EXPECT_NE(now_early.err.find(" is before the key's validity window (" + Utc(tomorrow) + " to "),
            std::string::npos)
      << now_early.err;
  EXPECT_FALSE(Exists(dir / "a.tvx"));
  const ToolRun forced = RunTool("tvx-bundle", {"--force", dir / "exe", dir / "t.pem", dir / "a.tvx"});
  EXPECT_EQ(forced.status, 0);
  CoreBundleFacts facts;
  EXPECT_EQ(ClientVerdict(dir / "a.tvx", ReadByteVector(dir / "t.pub"), &facts),
            CoreBundleVerdict::kSignatureNotOpened);
  const ToolRun dated = RunTool("tvx-bundle",
                                {"--time", Utc(tomorrow), dir / "exe", dir / "t.pem", dir / "b.tvx"});
  EXPECT_EQ(dated.status, 0) << dated.err;
  EXPECT_EQ(ClientVerdict(dir / "b.tvx", ReadByteVector(dir / "t.pub"), &facts), CoreBundleVerdict::kValid);

  // Ended yesterday: refused without --force, nothing written.
  const std::vector<std::string> window = {"--valid-from", "2020-01-01", "--valid-until",
                                           Utc(yesterday_end)};
  std::vector<std::string> args = window;
  args.insert(args.end(), {dir / "y.pem", dir / "y.pub"});
  const ToolRun over = RunTool("tvx-keygen", args);
  EXPECT_EQ(over.status, 3);
  EXPECT_EQ(over.err, "tvx-keygen: the validity window ended on " + Utc(yesterday_end) +
                          ": no bundle signed from now on would be accepted; not written "
                          "(--force makes it anyway)\n");
  EXPECT_FALSE(Exists(dir / "y.pem"));
  EXPECT_FALSE(Exists(dir / "y.pub"));
  args.insert(args.begin(), "--force");
  const ToolRun over_forced = RunTool("tvx-keygen", args);
  ASSERT_EQ(over_forced.status, 0) << over_forced.err;
  EXPECT_EQ(over_forced.err, "tvx-keygen: warning: the validity window ended on " +
                                 Utc(yesterday_end) + "; made anyway (--force)\n");
  const ToolRun now_late = RunTool("tvx-bundle", {dir / "exe", dir / "y.pem", dir / "c.tvx"});
  EXPECT_EQ(now_late.status, 3);
  EXPECT_NE(now_late.err.find(" is after the key's validity window (2020-01-01T00:00:00 to " +
                              Utc(yesterday_end) + ")"),
            std::string::npos)
      << now_late.err;
  EXPECT_FALSE(Exists(dir / "c.tvx"));
  const ToolRun backdated = RunTool("tvx-bundle",
                                    {"--time", Utc(yesterday_end), dir / "exe", dir / "y.pem", dir / "d.tvx"});
  EXPECT_EQ(backdated.status, 0) << backdated.err;
  EXPECT_EQ(ClientVerdict(dir / "d.tvx", ReadByteVector(dir / "y.pub"), &facts), CoreBundleVerdict::kValid);

  // A window that ends before it begins is a bad command line.
  const ToolRun empty = RunTool("tvx-keygen",
                                {"--valid-from", "2030-01-02", "--valid-until", "2030-01-01T23:59:59",
                                 dir / "e.pem", dir / "e.pub"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err.rfind("tvx-keygen: the validity window ends (2030-01-01T23:59:59) before it "
                            "starts (2030-01-02T00:00:00)\nusage: tvx-keygen",
                            0),
            0u)
      << empty.err;
  EXPECT_FALSE(Exists(dir / "e.pem"));
}

}  // namespace
}  // namespace tvxtest

// Signed bundles that unpack to more than a core may be: the unpacked core
// streams to a fresh file beside the core and is refused at the limit, the
// fresh file goes and the old core stays exactly as it was. Bundles are
// signed here with OpenSSL and the development key, so the signature holds
// and only the limit stands in the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core_bundle_fixture.h"
#include "net/core_bundle.h"
#include "net/core_limits.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::CapturedLog;
using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

const std::string kOldCore = "#!/bin/sh\necho old core\n";

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class CoreUnpackLimitTest : public ::testing::Test {
 protected:
  std::string Head() const {
    return "[T] Verifying core " + bundle_ + "...\n[T] Signature is VALID\n[T] \n[T] Trying to unzip core " + core_ +
           "\n";
  }
  std::string TooLarge(uint64_t limit) const {
    return Head() + "[T] - Error: Core larger than " + std::to_string(limit) + " bytes, unpacking stopped\n";
  }
  // The old core as it was, the bundle, the log and nothing else.
  void ExpectOldCoreOnly() {
    EXPECT_EQ(ReadBytes(core_), kOldCore);
    EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"Core_78.tvx", "TvxCore_78.exe", "log.txt"}));
  }

  tvxtest::TempDir dir_;
  std::string bundle_ = dir_ / "Core_78.tvx";
  std::string core_ = dir_ / "TvxCore_78.exe";
  CapturedLog log_{dir_ / "log.txt"};
};

struct LimitRow {
  const char* name;
  uint64_t core_size;
  uint64_t limit;
  bool installed;
};

// Sizes around the limit, and a bomb: 16 MiB of zeros in a few dozen bytes.
TEST_F(CoreUnpackLimitTest, ACoreIsInstalledUpToTheLimitAndRefusedPastIt) {
  const LimitRow rows[] = {
      {"one byte under", 99999, 100000, true},
      {"exactly the limit", 100000, 100000, true},
      {"one byte over", 100001, 100000, false},
      {"one byte over a 64 KiB piece", 65537, 65536, false},
      {"bomb", 16u << 20, 1u << 20, false},
  };
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string core = row.core_size > 1000000 ? std::string(row.core_size, '\0')
                                                      : tvxtest::ProgramBytes(row.core_size, 11);
    WriteBytes(bundle_, tvxtest::SignedBundle(tvxtest::Bzip2(core)));
    WriteBytes(core_, kOldCore);
    log_.Clear();
    const int result = UnzipCoreLimited(bundle_.c_str(), core_.c_str(), row.limit);
    if (row.installed) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ReadBytes(core_), core);
      EXPECT_EQ(log_.Text(), Head() + "[T] Decompressed " + core_ + " (" + std::to_string(row.core_size) +
                                 " bytes) successfully\n");
      EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"Core_78.tvx", "TvxCore_78.exe", "log.txt"}));
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(log_.Text(), TooLarge(row.limit));
      ExpectOldCoreOnly();
    }
  }
}

// The shipped limit: a signed bundle of a few hundred bytes that unpacks to
// 257 MiB is refused by UnzipCore itself.
TEST_F(CoreUnpackLimitTest, TheBuiltInLimitRefusesASignedBzip2Bomb) {
  const uint64_t size = kMaxCoreBytes + (1u << 20);
  const std::string bundle = tvxtest::SignedBundle(tvxtest::Bzip2(std::string(size, '\0')));
  ASSERT_LT(bundle.size(), 4096u);
  WriteBytes(bundle_, bundle);
  WriteBytes(core_, kOldCore);
  log_.Clear();
  EXPECT_EQ(UnzipCore(bundle_.c_str(), core_.c_str()), -1);
  EXPECT_EQ(log_.Text(), TooLarge(kMaxCoreBytes));
  ExpectOldCoreOnly();
}

}  // namespace

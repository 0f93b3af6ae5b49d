// A whole unit with a core whose bundle is smaller than one 10240-byte
// download piece, served in chunks of 1000 bytes: the real tvx5 downloads,
// verifies and unpacks it, runs it on the unit and has its result accepted
// by a real tvx-server. The core is a small stand-in that follows the core
// contract: it answers the unit at once with a well-formed, sealed result.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"

namespace {

using tvxtest::Deployment;
using tvxtest::InOrder;
using tvxtest::TempDir;
using tvxtest::Volunteer;
using tvxtest::WithoutStamps;

// The stand-in core, for /bin/sh. It reads the 184-byte version 2 unit,
// writes the 216-byte result the server checks (magic, version, the unit's
// digest, its particle and step counts, its name, the checksum over it all:
// 64-bit FNV-1a, worked out in two 32-bit halves so that no step overflows;
// then the HMAC-SHA-1 of those 192 bytes keyed by the unit's secret, made
// from sha1sum, and four zero bytes), and ends with 100; a -cleanup run
// removes the unit's files and ends with 101.
constexpr char kStandInCore[] = R"core(#!/bin/sh
# A stand-in core: answers its unit at once with a well-formed result.
dir=. suffix=00 cleanup=no
while [ $# -gt 0 ]; do
  case $1 in
    -dir) dir=$2; shift ;;
    -suffix) suffix=$2; shift ;;
    -cleanup) cleanup=yes ;;
  esac
  shift
done
unit=$dir/wudata_$suffix.dat result=$dir/wuresults_$suffix.dat
if [ $cleanup = yes ]; then
  rm -f "$unit" "$result" "$dir/wuinfo_$suffix.dat" "$dir/wucheckpoint_$suffix.dat" || exit 117
  exit 101
fi
[ -r "$unit" ] || exit 116
set -- $(od -An -v -tu1 "$unit")
[ $# -eq 184 ] && [ $5 -eq 2 ] || exit 111
echo "Stand-in core answering $unit" >> "$dir/logfile_$suffix.txt"
lo=2216829733 hi=3421674724
fnv() { for b; do
  lo=$((lo ^ b)); m=$((lo * 435))
  hi=$(((hi * 435 + (m >> 32) + (lo << 8)) & 4294967295)); lo=$((m & 4294967295))
done; }
le() { v=$1 n=$2; while [ $n -gt 0 ]; do bytes="$bytes $((v & 255))"; v=$((v >> 8)); n=$((n - 1)); done; }
fnv "$@"
bytes="84 86 88 82 2 0 0 0"
le $lo 4; le $hi 4
bytes="$bytes $9 ${10} ${11} ${12} ${13} ${14} ${15} ${16} ${13} ${14} ${15} ${16} 0 0 0 0"
i=0; while [ $i -lt 72 ]; do bytes="$bytes 0"; i=$((i + 1)); done
i=65; while [ $i -le 144 ]; do eval "bytes=\"\$bytes \${$i}\""; i=$((i + 1)); done
lo=2216829733 hi=3421674724
fnv $bytes
le $lo 4; le $hi 4
out() { format=; for b; do format="$format\\$(printf %03o $b)"; done; printf "$format"; }
unhex() { h=$1; while [ -n "$h" ]; do printf ' %d' $((0x$(printf %.2s "$h"))); h=${h#??}; done; }
ipad= opad= i=145
while [ $i -le 176 ]; do eval "k=\${$i}"; ipad="$ipad $((k ^ 54))"; opad="$opad $((k ^ 92))"; i=$((i + 1)); done
i=0; while [ $i -lt 32 ]; do ipad="$ipad 54"; opad="$opad 92"; i=$((i + 1)); done
inner=$( { out $ipad; out $bytes; } | sha1sum | cut -c1-40)
mac=$( { out $opad; out $(unhex $inner); } | sha1sum | cut -c1-40)
bytes="$bytes $(unhex $mac) 0 0 0 0"
out $bytes > "$result.tmp" && mv "$result.tmp" "$result" || exit 117
exit 100
)core";

constexpr size_t kPiece = 10240;

TEST(SmallCoreTest, AChunkedCoreBundleSmallerThanOnePieceRunsAUnitToAnAcceptedResult) {
  TempDir core_dir;
  const std::string core = core_dir / "stand-in-core";
  tvxtest::WriteBytes(core, kStandInCore);
  ASSERT_EQ(chmod(core.c_str(), 0755), 0);

  Deployment deployment;
  // The later --core replaces the reference core the deployment names.
  ASSERT_TRUE(deployment.Start({"--core", core, "--fault", "core * chunked 1000"}));
  Volunteer home;
  home.Write("client.cfg", tvxtest::ConfiguredSettings(6, deployment));

  std::string screen;
  ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
  const std::string log = WithoutStamps(home.Read("TVXlog.txt"));

  // The whole bundle came in one short piece.
  const std::regex downloaded(R"(\[T\] \+ ([0-9]+) bytes downloaded\n)");
  std::vector<size_t> totals;
  for (std::sregex_iterator it(log.begin(), log.end(), downloaded), end; it != end; ++it) {
    totals.push_back(std::stoul((*it)[1].str()));
  }
  ASSERT_EQ(totals.size(), 1u) << log;
  // A header, the compressed core and its signature record: more than the
  // 512 + 162 bytes around the core, less than one piece.
  EXPECT_GT(totals[0], 674u);
  EXPECT_LT(totals[0], kPiece);

  const std::string core_size = std::to_string(sizeof kStandInCore - 1);
  EXPECT_TRUE(InOrder(log, {
                               "[T] Core not found.\n",
                               "[T] + Downloading new core: TvxCore_78.exe\n",
                               "[T] Verifying core Core_78.tvx...\n[T] Signature is VALID\n",
                               "[T] Trying to unzip core TvxCore_78.exe\n"
                               "[T] Decompressed TvxCore_78.exe (" + core_size + " bytes) successfully\n",
                               "[T] + Core successfully engaged\n",
                               "[T] Core found.\n",
                               "[T] CoreStatus = 64 (100)\n[T] Sending work to server\n",
                               "[T] + Results successfully sent\n",
                               "[T] + -oneunit flag given and have now finished a unit. Exiting.\n",
                           }));
  EXPECT_EQ(log.find("Network Receive Timeout"), std::string::npos) << log;
  EXPECT_EQ(home.Read("TvxCore_78.exe"), kStandInCore);
  EXPECT_EQ(tvxtest::PermissionBits(home / "TvxCore_78.exe"), 0750u);
  EXPECT_FALSE(home.Has("Core_78.tvx"));
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":1", "\"results_accepted\":1"}));
  EXPECT_TRUE(deployment.Stop());
}

}  // namespace

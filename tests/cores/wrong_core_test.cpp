// The wrong-result core the validation tests give a dishonest volunteer:
// for the same unit it must return what the reference core returns, one
// bit off in the potential energy (and the total that follows from it),
// and sealed and signed just as well, so that a server can tell it apart
// only by comparing it with another user's result.
#include <openssl/hmac.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core_harness.h"

namespace {

using tvxtest::Bytes;
using tvxtest::kWrongResultCore;
using tvxtest::ReferenceResult;
using tvxtest::Unit;

// Where the two results may differ: the potential and total energies, the
// checksum and the MAC.
bool MayDiffer(size_t at) {
  return (at >= 40 && at < 56) || (at >= tvxcore::kResultChecksumOffset && at < tvxcore::kResultPaddingOffset);
}

TEST(WrongCore, ReturnsAWellSealedResultOneBitOffTheReferenceCores) {
  struct Row {
    const char* name;
    uint32_t version;
    uint32_t particles;
    uint32_t steps;
  };
  const Row rows[] = {
      {"small unit", tvxcore::kUnitVersion2, 32, 20},
      {"default size", tvxcore::kUnitVersion2, 108, 50},
      {"before secrets", tvxcore::kUnitVersion1, 32, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tvxcore::UnitRecord unit = Unit(row.name, row.particles, row.steps);
    unit.version = row.version;
    if (row.version == tvxcore::kUnitVersion1) std::memset(unit.secret, 0, sizeof unit.secret);
    const tvxcore::UnitBytes unit_bytes = tvxcore::EncodeUnit(unit);

    const Bytes honest = ReferenceResult(unit);
    const Bytes wrong = ReferenceResult(unit, kWrongResultCore);
    ASSERT_EQ(wrong.size(), honest.size());
    ASSERT_EQ(wrong.size(), tvxcore::ResultSizeFor(row.version));

    tvxcore::ResultRecord h{};
    tvxcore::ResultRecord w{};
    ASSERT_EQ(tvxcore::DecodeResult(honest.data(), honest.size(), &h), tvxcore::ResultProblem::kNone);
    ASSERT_EQ(tvxcore::DecodeResult(wrong.data(), wrong.size(), &w), tvxcore::ResultProblem::kNone);
    EXPECT_EQ(w.unit_digest, tvxcore::UnitDigest(unit_bytes.data(), unit_bytes.size()));
    EXPECT_EQ(w.unit_digest, h.unit_digest);

    // Signed with the unit's secret, as OpenSSL works it out.
    if (row.version == tvxcore::kUnitVersion2) {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int mac_size = 0;
      HMAC(EVP_sha1(), unit.secret, sizeof unit.secret, wrong.data(), tvxcore::kResultMacOffset, mac, &mac_size);
      ASSERT_EQ(mac_size, tvxcore::kResultMacSize);
      EXPECT_EQ(Bytes(mac, mac + mac_size),
                Bytes(wrong.begin() + tvxcore::kResultMacOffset, wrong.begin() + tvxcore::kResultPaddingOffset));
    }

    EXPECT_EQ(w.potential, std::nextafter(h.potential, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(w.total, w.kinetic + w.potential);
    for (size_t at = 0; at < honest.size(); ++at) {
      if (!MayDiffer(at)) {
        EXPECT_EQ(wrong[at], honest[at]) << "byte " << at;
      }
    }
  }
}

}  // namespace

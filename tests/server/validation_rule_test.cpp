// The validation rule on its own: a table of workunits and their results
// against the verdict, the header fields a result is credited by, and the
// digest results are compared by (the science bytes, whatever the
// instance's digest, checksum and MAC).
#include "server/validation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "cores/md/unit_format.h"

namespace tvxserver {
namespace {

// Only the digest and the state are set; the other fields of the kept result stay at their
// defaults. A result is pending unless the row says otherwise, as one is before a verdict has been
// reached on it.
KeptResult R(const std::string& digest, ResultState state = ResultState::kPending) {
  KeptResult r;
  r.digest = digest;
  r.state = state;
  return r;
}

// Each row gives a workunit with its kept results and compares the whole verdict: the state, the
// canonical digest, the target and one state per result, in the order the results were given.
TEST(ValidationRule, DecidesByTheFirstDigestToReachTheQuorum) {
  using RS = ResultState;
  using WS = WorkunitState;
  struct Row {
    const char* what;
    WS state;
    const char* canonical;
    uint32_t instances, quorum, max;
    uint64_t outstanding;
    std::vector<KeptResult> results;
    WS want;
    const char* want_canonical;
    uint32_t want_target;
    std::vector<RS> want_results;
  };
  // Where more instances are wanted, the target is those already issued plus the agreeing results
  // still missing. After "a" and "b" with a quorum of 2, one more is missing, so 2 + 1 = 3. With 3
  // issued and a maximum of 3, the same sum gives 4, which is past the maximum and makes the
  // workunit inconclusive.
  const Row rows[] = {
      {"one result waits", WS::kOpen, "", 2, 2, 5, 1, {R("a")}, WS::kOpen, "", 2, {RS::kPending}},
      {"two agree", WS::kOpen, "", 2, 2, 5, 0, {R("a"), R("a")}, WS::kValid, "a", 2,
       {RS::kValid, RS::kValid}},
      {"two disagree: a third is wanted", WS::kOpen, "", 2, 2, 5, 0, {R("a"), R("b")}, WS::kOpen,
       "", 3, {RS::kPending, RS::kPending}},
      {"the third settles it", WS::kOpen, "", 3, 2, 5, 0, {R("a"), R("b"), R("b")}, WS::kValid,
       "b", 2, {RS::kInvalid, RS::kValid, RS::kValid}},
      {"all instances back without a quorum", WS::kOpen, "", 3, 2, 3, 0,
       {R("a"), R("b"), R("c")}, WS::kInconclusive, "", 4,
       {RS::kPending, RS::kPending, RS::kPending}},
      {"the last instance is still out", WS::kOpen, "", 3, 2, 3, 1, {R("a"), R("b")}, WS::kOpen,
       "", 3, {RS::kPending, RS::kPending}},
      {"a late result that agrees", WS::kValid, "a", 3, 2, 5, 0,
       {R("a", RS::kValid), R("a", RS::kValid), R("a")}, WS::kValid, "a", 2,
       {RS::kValid, RS::kValid, RS::kValid}},
      {"a late result that does not", WS::kValid, "a", 3, 2, 5, 0,
       {R("a", RS::kValid), R("a", RS::kValid), R("z")}, WS::kValid, "a", 2,
       {RS::kValid, RS::kValid, RS::kInvalid}},
      {"an inconclusive workunit stays so", WS::kInconclusive, "", 3, 2, 3, 0,
       {R("a"), R("b"), R("c"), R("a")}, WS::kInconclusive, "", 2,
       {RS::kPending, RS::kPending, RS::kPending, RS::kPending}},
      {"a quorum of one", WS::kOpen, "", 1, 1, 1, 0, {R("x")}, WS::kValid, "x", 1, {RS::kValid}},
      {"results kept without a digest never agree", WS::kOpen, "", 2, 2, 5, 0, {R(""), R("")},
       WS::kOpen, "", 2, {RS::kPending, RS::kPending}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WorkunitRecord wu;
    wu.state = row.state;
    wu.canonical = row.canonical;
    wu.instances = row.instances;
    // The target starts at the quorum, so a row that wants a target equal to its quorum shows that
    // the verdict did not raise it.
    wu.target = row.quorum;
    const Verdict v = Decide(wu, row.results, ValidationRules{row.quorum, row.max}, row.outstanding);
    EXPECT_EQ(v.state, row.want);
    EXPECT_EQ(v.canonical, row.want_canonical);
    EXPECT_EQ(v.target, row.want_target);
    EXPECT_EQ(v.results, row.want_results);
  }
}

// 1000 steps of 108 particles earn 108. One step of 2 particles divides down to 0 and is lifted to
// 1. The third product, 409600000000, does not fit in 32 bits before it is divided.
TEST(ValidationRule, CreditIsStepsTimesParticlesOverAThousandAndAtLeastOne) {
  EXPECT_EQ(CreditFor(1000, 108), 108u);
  EXPECT_EQ(CreditFor(1, 2), 1u);
  EXPECT_EQ(CreditFor(100000000, 4096), 409600000u);
  EXPECT_EQ(CreditFor(0, 0), 1u);
}

TEST(ValidationRule, HeaderFieldsGiveTheNameAndTheTeam) {
  struct Row {
    std::string field;
    std::string name;
    uint32_t team;
  };
  // The same text is read both as a name and as a team. A name ends at the first NUL. A team needs
  // digits throughout and a value that fits in 32 bits: 4294967295 is kept, one more gives 0, and
  // so does a leading space.
  const Row rows[] = {
      {std::string("alice\0junk", 10), "alice", 0},
      {"4294967295", "4294967295", 4294967295u},
      {"4294967296", "4294967296", 0},
      {"0042", "0042", 42},
      {"12a", "12a", 0},
      {"", "", 0},
      {" 7", " 7", 0},
      {std::string(64, 'n'), std::string(63, 'n'), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // Zeroed first, so that a shorter text ends in a NUL. The row of 64 letters fills the field
    // with no NUL at all, and its name must come back as 63 letters.
    char field[64] = {};
    std::memcpy(field, row.field.data(), std::min<size_t>(row.field.size(), sizeof field));
    EXPECT_EQ(UserNameField(field, sizeof field), row.name);
    EXPECT_EQ(TeamField(field, sizeof field), row.team);
  }
}

// The record starts zeroed, so equal arguments give equal bytes and a difference in a digest can
// only come from an argument. The name must be short enough for the record's name field, as strcpy
// does not check.
std::string Result(const char* name, double kinetic, unsigned char secret_byte, uint64_t unit_digest) {
  tvxcore::ResultRecord r{};
  std::memcpy(r.magic, tvxcore::kResultMagic, 4);
  r.version = tvxcore::kResultVersion2;
  r.unit_digest = unit_digest;
  r.particles = 108;
  r.steps_total = r.steps_done = 1000;
  r.kinetic = kinetic;
  std::strcpy(r.name, name);
  unsigned char secret[tvxcore::kUnitSecretSize];
  std::memset(secret, secret_byte, sizeof secret);
  tvxcore::ResultBytes b = tvxcore::EncodeResult(r, secret);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Worked out by OpenSSL directly, so that the server's own hash is not compared with itself.
std::string OpensslSha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// The digest must ignore what differs between instances and still notice a change of 0.0000001 in
// the kinetic energy or of one letter in the name.
TEST(ValidationRule, ResultDigestCoversTheScienceBytesOnly) {
  const std::string one = Result("unit 7", 1.5, 0x11, 0xAAAA);
  // Another instance: its own unit digest, secret, checksum and MAC.
  const std::string other = Result("unit 7", 1.5, 0x22, 0xBBBB);
  // Without this the next comparison would prove nothing, as equal bytes have equal digests
  // anyway.
  ASSERT_NE(one, other);
  EXPECT_EQ(ResultDigest(one), ResultDigest(other));
  // The covered bytes are 16 to 183: the 16 before them and whatever follows them do not count.
  EXPECT_EQ(ResultDigest(one), OpensslSha256Hex(one.substr(16, 168)));
  EXPECT_NE(ResultDigest(one), ResultDigest(Result("unit 7", 1.5000001, 0x11, 0xAAAA)));
  EXPECT_NE(ResultDigest(one), ResultDigest(Result("unit 8", 1.5, 0x11, 0xAAAA)));
  EXPECT_EQ(Sha256Hex(one), OpensslSha256Hex(one));
  // A result cut short has no digest, and an empty digest never agrees with another in the verdict
  // table above.
  EXPECT_EQ(ResultDigest(one.substr(0, 100)), "");
}

}  // namespace
}  // namespace tvxserver

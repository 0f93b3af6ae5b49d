// Units and results of the reference molecular-dynamics core (see
// unit_source.h). The formats are the core's own header; nothing of the
// core is linked.
#include "server/unit_source.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crypto/hmac.h"
#include "lib/v3.h"

namespace tvxserver {
namespace {

// Zero-padded to 16 lowercase digits, so 0xab becomes 00000000000000ab. MakeUnit and ReadResult
// both format through here, which lets a result's digest match the recorded one as plain text; a
// change of format would orphan units already recorded.
std::string DigestText(uint64_t digest) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, digest);
  return text;
}

// The label keeps these MACs apart from every other use of the key (the
// tickets' messages are 16 bytes of numbers, never this).
constexpr char kSecretLabel[] = "tvx-server unit secret";

}  // namespace

bool UnitSecretFor(const std::string& key, uint64_t unit_id, UnitSecret& out) {
  // The final memcpy takes the secret out of two MACs laid end to end, so a longer secret would
  // read past blocks.
  static_assert(tvxcore::kUnitSecretSize <= 2 * kHmacSha1Size);
  // The label with its terminating zero (23 bytes), the unit number (8) and the block number (1):
  // 32 bytes in all. Changing this layout changes the secret derived for units already handed out,
  // and their results would no longer check.
  unsigned char message[sizeof kSecretLabel + 9];
  std::memcpy(message, kSecretLabel, sizeof kSecretLabel);
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first, whatever the host's byte order: i = 0 shifts by 56, i = 7 by 0.
    message[sizeof kSecretLabel + i] = static_cast<unsigned char>(unit_id >> (56 - 8 * i));
  }
  unsigned char blocks[2 * kHmacSha1Size];
  for (unsigned char block = 0; block < 2; ++block) {
    // Without the block number both MACs would be the same bytes.
    message[sizeof message - 1] = block;
    if (!HmacSha1(key.data(), key.size(), message, sizeof message, blocks + block * kHmacSha1Size)) {
      return false;
    }
  }
  std::memcpy(out, blocks, tvxcore::kUnitSecretSize);
  return true;
}

uint32_t UnitParticles() { return tvxcore::DefaultUnit().particles; }

std::optional<UnitScience> FreshScience(uint64_t workunit_id, uint32_t steps) {
  UnitScience science;
  science.workunit_id = workunit_id;
  science.steps = steps;
  if (v3RandomBytes(&science.seed, sizeof science.seed) != 0) return std::nullopt;
  return science;
}

std::optional<MadeUnit> MakeUnit(const std::string& key, uint64_t unit_id,
                                 const UnitScience& science) {
  tvxcore::UnitRecord unit = tvxcore::DefaultUnit();
  unit.version = tvxcore::kUnitVersion2;
  unit.steps = science.steps;
  unit.seed = science.seed;
  if (!UnitSecretFor(key, unit_id, unit.secret)) return std::nullopt;
  std::snprintf(unit.name, sizeof unit.name, "Tarvex MD unit %" PRIu64, science.workunit_id);
  const tvxcore::UnitBytes bytes = tvxcore::EncodeUnit(unit);
  MadeUnit made;
  made.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Taken over the encoded bytes, secret included, so instances of one workunit differ in digest
  // although they share seed and steps.
  made.digest = DigestText(tvxcore::UnitDigest(bytes.data(), bytes.size()));
  made.result_size = tvxcore::kResultSize;
  return made;
}

ResultSummary ReadResult(std::string_view payload) {
  ResultSummary summary;
  tvxcore::ResultRecord result{};
  switch (tvxcore::DecodeResult(payload.data(), payload.size(), &result)) {
    case tvxcore::ResultProblem::kNone:
      summary.unit_digest = DigestText(result.unit_digest);
      break;
    case tvxcore::ResultProblem::kSize:
      summary.fault = ResultFault::kSize;
      break;
    case tvxcore::ResultProblem::kChecksum:
      summary.fault = ResultFault::kDamaged;
      break;
    case tvxcore::ResultProblem::kMagic:
    case tvxcore::ResultProblem::kVersion:
    case tvxcore::ResultProblem::kName:
      summary.fault = ResultFault::kForeign;
      break;
  }
  return summary;
}

bool ResultSealedBy(const std::string& key, uint64_t unit_id, uint64_t unit_result_size,
                    std::string_view payload) {
  // The size recorded for the unit picks the rule, not the payload: a version 1 payload sent for a
  // newer unit still goes to the MAC check.
  if (unit_result_size == tvxcore::kResultSizeV1) return payload.size() == tvxcore::kResultSizeV1;
  UnitSecret secret;
  if (!UnitSecretFor(key, unit_id, secret)) return false;
  return tvxcore::ResultMacValid(payload.data(), payload.size(), secret);
}

}  // namespace tvxserver

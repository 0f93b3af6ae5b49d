// Units and results of the reference molecular-dynamics core (see
// unit_source.h). The formats are the core's own header; nothing of the
// core is linked.
#include "server/unit_source.h"

#include <cinttypes>
#include <cstdio>

#include "cores/md/unit_format.h"

namespace tvxserver {
namespace {

std::string DigestText(uint64_t digest) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, digest);
  return text;
}

}  // namespace

MadeUnit MakeUnit(uint64_t unit_id, uint32_t steps) {
  tvxcore::UnitRecord unit = tvxcore::DefaultUnit();
  unit.steps = steps;
  // The seed differs per unit, so do the trajectory and the digest.
  unit.seed = unit_id * 0x9E3779B97F4A7C15ull + 1;
  std::snprintf(unit.name, sizeof unit.name, "Tarvex MD unit %" PRIu64, unit_id);
  tvxcore::UnitBytes bytes = tvxcore::EncodeUnit(unit);
  MadeUnit made;
  made.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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

}  // namespace tvxserver

// The request bodies sent to the assignment servers.
#include <cstring>

#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "net/assignment.h"

namespace {

// The fields both request types carry.
AssignmentRequest CommonRequest(uint32_t type) {
  // Value-initialised, so the fields a user-ID request leaves unset hold defined values when they
  // are encoded.
  AssignmentRequest r{};
  r.type = type;
  SetTextField(r.version_text, kVersionText);
  r.fixed_a = kFixedA;
  r.fixed_b = kFixedB;
  // Unlike the work request, a team that does not fit is sent empty here.
  SetTextField(r.user_name, v3ConfigGet(&g_config, "settings", "username"));
  SetTextField(r.team, v3ConfigGet(&g_config, "settings", "team"));
  return r;
}

}  // namespace

void BuildUserIdRequest(uint8_t out[kAssignmentRequestSize]) {
  EncodeAssignmentRequest(CommonRequest(TypeCode(PacketType::kUserIdRequest)), out);
}

// GetAssignment passes a local copy in which it filled only perf_fraction and the two rates under
// the queue's lock; reading another queue field here means copying it there too.
void BuildAssignmentRequest(const WorkQueue& queue, uint32_t challenge,
                            uint8_t out[kAssignmentRequestSize]) {
  AssignmentRequest r = CommonRequest(TypeCode(PacketType::kAssignmentRequest));
  r.benchmark = g_options.benchmark_result;
  r.user_id = g_settings.user_id;
  const uint32_t memory = g_settings.indicated_memory_mib;
  if (memory != 0 && LogLevel(6)) LogPrintf("- Will indicate memory of %u MB\n", memory);
  // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
  r.memory_bytes = uint64_t{memory} * 1048576;
  r.client_type = g_settings.client_type;
  r.edition = static_cast<uint16_t>(g_options.edition);
  std::memcpy(&r.perf_fraction, &queue.perf_fraction, sizeof r.perf_fraction);
  // Bytes per second become units of 1024, rounded down, so a rate of 1023 is sent as 0.
  r.upload_kbps = queue.upload_rate >> 10;
  r.download_kbps = queue.download_rate >> 10;
  r.as_marker = kAssignmentMarker;
  r.challenge = challenge;
  // Whole MiB plus one: a limit of 5242879 bytes gives 5, and 5242880 gives 6.
  r.limit_mb = (g_settings.packet_limit >> 20) + 1;
  r.smp = static_cast<uint32_t>(g_settings.smp);
  EncodeAssignmentRequest(r, out);
}

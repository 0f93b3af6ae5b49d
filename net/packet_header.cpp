// The shared header of work requests and result uploads.
#include "net/packet_header.h"

#include <cstring>

#include "local/options.h"
#include "local/settings.h"

int FillPacketHeader(uint32_t type, uint32_t value, PacketHeader* header) {
  if (header == nullptr) return -1;
  header->client_version = kPacketClientVersion;
  header->machine_id = g_settings.machine_id;
  // The server recovers the user ID as this sum less the machine ID; the
  // addition wraps like the server's subtraction does.
  header->user_machine_sum = g_settings.user_id + g_settings.machine_id;

  // A name that does not fit with its terminator is not sent at all, rather
  // than cut: a cut name would credit the work to somebody else.
  std::memset(header->user_name, 0, sizeof header->user_name);
  SetTextField(header->user_name, v3ConfigGet(&g_config, "settings", "username"));
  SetTextField(header->team, "0");
  SetTextField(header->team, v3ConfigGet(&g_config, "settings", "team"));

  header->fixed_a = kFixedA;
  header->fixed_b = kFixedB;
  std::memset(header->zero_312, 0, sizeof header->zero_312);
  header->client_type = g_settings.client_type;
  header->edition = g_options.edition;
  header->smp = static_cast<uint32_t>(g_settings.smp);
  std::memset(header->zero_372, 0, sizeof header->zero_372);

  switch (type) {
    case TypeCode(PacketType::kWorkRequest):
      header->type = type;
      header->payload_length = 0;
      header->benchmark = g_options.benchmark_result;
      header->work_marker = kWorkMarker;
      header->limit_mb = (g_settings.packet_limit >> 20) + 1;
      return 0;
    case TypeCode(PacketType::kResultsToWorkServer):
    case TypeCode(PacketType::kResultsToCollectionServer):
      header->type = type;
      header->payload_length = value;
      return 0;
    default:
      return -1;
  }
}

// The work download.
#include "net/work_download.h"

#include <cstring>

#include "lib/v3.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/assignment.h"
#include "net/bandwidth.h"
#include "net/packet_header.h"
#include "net/server_exchange.h"
#include "wire/dotted_quad.h"
#include "wire/work_assignment.h"

// Takes one work unit from assignment to stored file: it gets an assignment, sends a request
// header to the work server named there, checks the reply, reads the payload and copies the result
// into the queue slot. Reply and payload arrive on one connection, so `kept` must live until the
// last doReadBytes. The queue lock is taken here only for short stretches, with no exchange or
// file write inside them. The file is written last, so when that write fails the slot has already
// been filled.
int GetWork(QueueEntry* entry, const char* data_path, SharedQueue* queue) {
  if (entry == nullptr || data_path == nullptr || queue == nullptr) return -1;
  if (LogLevel(3)) LogPrintf("+ Attempting to get work packet\n");

  AssignmentReply assignment{};
  if (GetAssignment(&assignment, queue) != 0) {
    if (LogLevel(3)) LogPrintf("+ Couldn't get work instructions.\n");
    return -1;
  }
  const uint32_t ws = assignment.work_server_ip;
  if (ws == 0) {
    if (LogLevel(3)) LogPrintf("Work Unit has an invalid address.\n");
    return -1;
  }

  PacketHeader header{};
  header.core_number = g_settings.client_type == 2 ? kCoreFamilyClientType2 : kCoreFamilyDefault;
  header.pending_results = CountResultsFor(ws);
  {
    QueueLock lock(queue);
    // Both times are cut to 32 bits before the unsigned subtraction: 1000 now and 400 then give
    // 600, while a last upload later than now gives a very large number, not a negative one.
    header.since_cs_upload =
        static_cast<uint32_t>(NowSeconds()) - static_cast<uint32_t>(queue->last_cs_upload.seconds);
  }
  header.ticket1 = assignment.ticket1;
  header.ticket2 = assignment.ticket2;
  header.ws_ip = ws;
  (void)FillPacketHeader(TypeCode(PacketType::kWorkRequest), 0, &header);

  // The reply is read into the same buffer that holds the request, which works only while both
  // packets have the same size.
  static_assert(kPacketHeaderSize == kWorkAssignmentSize);
  uint8_t packet[kWorkAssignmentSize];
  EncodePacketHeader(header, packet);
  const DottedQuad host = FormatDottedQuad(ws);
  ServerConnection kept;
  // Loaded once, because the same value is used again below as the port recorded for the unit; a
  // change by another thread in between cannot make the two differ.
  const uint16_t server_port = static_cast<uint16_t>(g_server_port.load());
  if (ServerExchange(host.text, server_port, packet, sizeof packet, packet, sizeof packet, true,
                     &kept) != 0) {
    if (LogLevel(3)) LogPrintf("+ Could not connect to Work Server\n");
    return -1;
  }

  WorkAssignment received;
  DecodeWorkAssignment(packet, &received);
  const uint32_t type = received.type;
  const uint32_t payload_length = received.payload_length;
  const int32_t deadline_seconds = received.deadline_seconds;
  // The type is settled before the length is looked at, because only a work assignment is followed
  // by a payload to read.
  if (type == TypeCode(PacketType::kNotAuthenticated)) {
    if (LogLevel(4)) LogPrintf("- Error: Server could not authenticate request.\n");
    (void)doReadBytes(&kept, nullptr, 0, false);
    return -1;
  }
  if (type != TypeCode(PacketType::kWorkAssignment)) {
    if (LogLevel(4)) LogPrintf("- Error: Bad packet type from server, expected work assignment\n");
    (void)doReadBytes(&kept, nullptr, 0, false);
    return -1;
  }
  // The length comes from the server and decides the allocation below; a payload exactly at the
  // limit still passes.
  if (payload_length > g_settings.packet_limit) {
    if (LogLevel(4)) LogPrintf("- Error: Work packet too large\n");
    (void)doReadBytes(&kept, nullptr, 0, false);
    return -1;
  }
  // A missing deadline does not fail the download; the unit is stored with has_deadline clear.
  if (deadline_seconds < 1 && LogLevel(3)) LogPrintf("- Deadline time not received.\n");
  if (LogLevel(8)) LogPrintf("- Receiving payload (expected size: %u)\n", payload_length);

  // Sized only now that the length has passed the limit; a unit too large
  // for this machine's memory is a failed download, not a crash.
  v3MemBlock payload(payload_length == 0 ? 1 : payload_length);
  // The clock starts after the reply has arrived, so the bandwidth figure covers the payload alone
  // and not the connecting or the server's thinking time.
  v3Time start{};
  (void)v3TimeNow(&start);
  // If the allocation failed, the read is skipped and the destructor of `kept` closes the
  // connection.
  if (!payload || doReadBytes(&kept, payload.get(), payload_length, false) != 0) {
    if (LogLevel(3)) LogPrintf("+ Could not get Work unit data from Work Server\n");
    return -1;
  }

  QueueEntry filled{};
  {
    QueueLock lock(queue);
    UpdateBandwidth(start, payload_length, kBandwidthDownload, queue);
    filled = *entry;
  }
  if (LogLevel(4)) LogPrintf("+ Received work.\n");

  const std::string_view url = TextFieldView(assignment.core_url);
  // Clearing first keeps the tail of a longer earlier URL from showing behind a shorter new one.
  std::memset(filled.core_url, 0, sizeof filled.core_url);
  std::memcpy(filled.core_url, url.data(), url.size());
  filled.core_url_flags = assignment.core_url_flags;
  (void)v3TimeNow(&filled.download_time);
  filled.assignment = received;
  if (deadline_seconds >= 1) {
    // The server sends a span, not a date: a unit downloaded at second 1000 with 86400 seconds
    // allowed is due at 87400 by the local clock.
    filled.deadline = v3Time{filled.download_time.seconds + deadline_seconds, 0};
    filled.has_deadline = 1;
  } else {
    filled.has_deadline = 0;
  }
  filled.packet_limit = g_settings.packet_limit;
  filled.failed_uploads = 0;

  // This is the address inside the received packet, not the assigned one tested earlier. When it
  // is zero the slot is still updated, with port and type as received, but no file is written and
  // the result is -1.
  const bool valid_address = filled.assignment.ws_ip != 0;
  if (valid_address) {
    if (filled.assignment.ws_port == 0) filled.assignment.ws_port = server_port;
    filled.assignment.type = TypeCode(PacketType::kStoredAssignment);
  }
  {
    // Only the fields the download owns are copied back: the caller's
    // status word and the rest stay as the other threads left them.
    QueueLock lock(queue);
    std::memcpy(entry->core_url, filled.core_url, sizeof entry->core_url);
    entry->core_url_flags = filled.core_url_flags;
    entry->download_time = filled.download_time;
    entry->assignment = filled.assignment;
    entry->deadline = filled.deadline;
    entry->has_deadline = filled.has_deadline;
    entry->packet_limit = filled.packet_limit;
    entry->failed_uploads = filled.failed_uploads;
  }
  if (!valid_address) {
    if (LogLevel(4)) LogPrintf("+ Work Unit has an invalid address\n");
    return -1;
  }
  return WriteWholeFile(payload.get(), payload_length, data_path);
}

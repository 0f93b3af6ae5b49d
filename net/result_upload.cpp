// The result upload and the acknowledgment table.
#include "net/result_upload.h"

#include "lib/v3.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/asknet.h"
#include "net/bandwidth.h"
#include "net/packet_header.h"
#include "net/server_exchange.h"
#include "wire/dotted_quad.h"
#include "wire/packets.h"

namespace {

// What each acknowledgment type means. 22: the server will never take this
// result; -1: a later attempt may succeed.
struct AckRow {
  AckType type;
  const char* message;
  const char* detail;  // second line, or none
  // Handed back unchanged by SendResults, so it must be one of the kResult values its callers test
  // for.
  int result;
};
constexpr AckRow kAckTable[] = {
    {AckType::kAccepted, "+ Results successfully sent\n",
     "Thank you for your contribution to Tarvex.\n", kResultAccepted},
    {AckType::kUnitProblem, "- Server reports problem with unit.\n", nullptr,
     kResultRefusedForGood},
    {AckType::kCoreVersionTooOld, "- Core version used on unit below what server demands.\n",
     nullptr, kResultRefusedForGood},
    {AckType::kWrongCoreType, "- Core type used on unit not what server demands.\n", nullptr,
     kResultRefusedForGood},
    {AckType::kAlreadyReceived, "- Server has already received unit.\n", nullptr,
     kResultRefusedForGood},
    {AckType::kDeadlinePassed, "- Server reports deadline for unit has passed.\n", nullptr,
     kResultRefusedForGood},
    {AckType::kSignatureMismatch, "- Server reports digital signature does not match.\n",
     "  (May be due to corruption during network transmission or a corrupted file.)\n",
     kResultRetryLater},
    {AckType::kZeroDataSize, "- Server reports packet it received specified a data size of 0.\n",
     "  (May be due to corruption during network transmission or a corrupted file.)\n",
     kResultRetryLater},
    {AckType::kIncompletePayload, "- Server reports packet it received an incomplete payload.\n",
     "  (May be due to packet loss during network transmission or a corrupted file.)\n",
     kResultRetryLater},
    {AckType::kUnknownUnit, "- Server does not have record of this unit. Will try again later.\n",
     nullptr, kResultRetryLater},
};

// Gives null for a type that has no row. SendResults turns that into kResultRetryLater, so an
// unexpected reply is never taken as a final refusal.
const AckRow* FindAck(uint32_t type) {
  for (const AckRow& row : kAckTable) {
    if (TypeCode(row.type) == type) return &row;
  }
  return nullptr;
}

}  // namespace

int SendResults(QueueEntry* entry, const char* result_path, SharedQueue* queue, uint32_t target_ip,
                uint32_t type) {
  if (entry == nullptr || result_path == nullptr || queue == nullptr) return kResultRetryLater;
  QueueEntry slot{};
  {
    // The slot is copied so that the file read and the network exchange below run without the
    // queue's mutex, yet work from one consistent set of values.
    QueueLock lock(queue);
    slot = *entry;
  }

  // An out-of-range limit is replaced by the largest one instead of failing the upload. This
  // changes the local value; the queue entry keeps what it had.
  uint32_t limit = slot.packet_limit;
  if (limit < kPacketLimitSmall || limit > kPacketLimitBig) {
    if (LogLevel(3)) {
      LogPrintf("- Read packet limit of %u... ", limit);
      LogPrintf("Set to %u.\n", kPacketLimitBig);
    }
    limit = kPacketLimitBig;
  }

  v3FileStat info{};
  if (v3FileInfo(&info, result_path) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Error: Could not get length of results file %s\n", result_path);
    return kResultFileUnusable;
  }
  // A file of exactly the limit passes. Checking before the allocation bounds the packet's size.
  // The logged length is clamped because a plain cast would wrap: 5 GiB would show as 1073741824
  // instead of 4294967295.
  if (info.size > limit) {
    if (LogLevel(3)) {
      LogPrintf("- Error: Length of %s (%u) exceeds packet limit set (%u)\n", result_path,
                static_cast<uint32_t>(info.size > UINT32_MAX ? UINT32_MAX : info.size), limit);
    }
    return kResultRetryLater;
  }

  // Header and result go out as one POST body, the result read straight in
  // behind the header.
  const uint64_t room = info.size;
  v3MemBlock packet(kPacketHeaderSize + room);
  LogRawPrintf("\n\n");
  if (LogLevel(3)) LogPrintf("+ Attempting to send results\n");
  if (!packet) {
    LogPrintf("- Could not allocate memory for packet.\n");
    return kResultRetryLater;
  }
  v3MemSet(packet.get(), kPacketHeaderSize + room, 0);

  if (LogLevel(9)) LogPrintf("- Reading file %s from core\n", result_path);
  uint64_t n = 0;
  // From here n is the payload length, in the header as well as in the request, so the two agree.
  // An empty file stops here as unusable.
  if (ReadWholeFile(packet.get() + kPacketHeaderSize, room, &n, result_path) != 0 || n == 0) {
    if (LogLevel(3)) LogPrintf("- Error: Could not read results file %s from disk\n", result_path);
    return kResultFileUnusable;
  }
  if (LogLevel(6)) LogPrintf("  (Read %u bytes from disk)\n", static_cast<uint32_t>(n));

  // Of the two wrappers below, the work server one can bring a zero address here; the collection
  // server one returns kResultRetryLater for it beforehand.
  if (target_ip == 0) {
    if (LogLevel(3)) LogPrintf("- Error: Results file corrupt\n");
    return kResultFileUnusable;
  }
  AskBeforeConnect();

  PacketHeader header{};
  header.core_number = slot.assignment.core_number;
  header.ws_ip = slot.assignment.ws_ip;
  header.cs_ip = slot.assignment.cs_ip;
  if (FillPacketHeader(type, static_cast<uint32_t>(n), &header) != 0) return kResultRetryLater;
  // Encoding comes last, into the space left in front of the result: a later change to header
  // would not reach the packet.
  EncodePacketHeader(header, packet.get());

  const DottedQuad host = FormatDottedQuad(target_ip);
  // The assignment's ws_port is used for either target, the collection server included.
  const uint16_t port = static_cast<uint16_t>(slot.assignment.ws_port);
  // Taken after the file is read and AskBeforeConnect has returned, so neither counts as transfer
  // time.
  v3Time start{};
  (void)v3TimeNow(&start);
  // The acknowledgment overwrites the start of the packet, so another attempt has to build it
  // again. Failure here also covers a bad HTTP status or a short reply, not just a refused
  // connection.
  if (ServerExchange(host.text, port, packet.get(), kPacketHeaderSize + n, packet.get(),
                     kResultAckSize, false, nullptr) != 0) {
    if (LogLevel(3)) {
      LogPrintf("+ Could not connect to Work Server (results)\n");
      LogPrintf("    (%s:%u)\n", host.text, static_cast<uint32_t>(port));
    }
    return kResultRetryLater;
  }
  {
    // This comes before the acknowledgment is looked at, so a refused upload counts towards the
    // average too. With the 512-byte header, a result of 1000000 bytes counts as 1001024.
    QueueLock lock(queue);
    // The count covers the header sent and the acknowledgment received.
    UpdateBandwidth(start, n + 2 * kPacketHeaderSize, kBandwidthUpload, queue);
  }

  const AckRow* row = FindAck(PacketTypeOf(packet.get()));
  if (row == nullptr) {
    if (LogLevel(3)) LogPrintf("- Unknown packet returned from server, expected ACK for results\n");
    return kResultRetryLater;
  }
  if (LogLevel(3)) {
    LogPrintf("%s", row->message);
    if (row->detail != nullptr) LogPrintf("%s", row->detail);
  }
  // The order of the tests matters: CountUnitDone runs just for an accepted unit that completed
  // well, and LogLevel comes last so that a quiet log cannot skip the counting. A failed save
  // leaves the returned result as it is.
  if (row->result == kResultAccepted && slot.completed_ok == 1 && CountUnitDone() != 0 && LogLevel(3)) {
    LogPrintf("- Error: Could not save the count of completed units to client.cfg\n");
  }
  return row->result;
}

int SendResultsToWorkServer(QueueEntry* entry, const char* result_path, SharedQueue* queue) {
  if (entry == nullptr) return kResultRetryLater;
  uint32_t ws_ip = 0;
  {
    // The lock must end with this block, because SendResults takes the same mutex itself.
    QueueLock lock(queue);
    ws_ip = entry->assignment.ws_ip;
  }
  return SendResults(entry, result_path, queue, ws_ip, TypeCode(PacketType::kResultsToWorkServer));
}

int SendResultsToCollectionServer(QueueEntry* entry, const char* result_path, SharedQueue* queue) {
  if (entry == nullptr || queue == nullptr) return kResultRetryLater;
  uint32_t cs_ip = 0;
  {
    QueueLock lock(queue);
    cs_ip = entry->assignment.cs_ip;
  }
  if (cs_ip == 0) {
    if (LogLevel(8)) LogPrintf("No collection server specified for work unit.\n");
    return kResultRetryLater;
  }
  const int r =
      SendResults(entry, result_path, queue, cs_ip, TypeCode(PacketType::kResultsToCollectionServer));
  // A refused or failed upload leaves the recorded time untouched. The lock is taken afresh since
  // none is held across SendResults.
  if (r == kResultAccepted) {
    QueueLock lock(queue);
    queue->last_cs_upload.seconds = NowSeconds();
  }
  return r;
}

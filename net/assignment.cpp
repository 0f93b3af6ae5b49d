// Asking the assignment servers for a work server.
#include "net/assignment.h"

#include <cstring>

#include "local/log.h"
#include "local/server_text.h"
#include "local/settings.h"
#include "net/server_exchange.h"
#include "wire/dotted_quad.h"

std::atomic<uint32_t> g_server_port{kInitialServerPort};

bool ReplyAuthentic(uint32_t challenge, uint32_t answer) { return AnswerMatches(challenge, answer); }

namespace {

// One assignment server asked once: true when it answered and its answer
// matched the challenge. *answered tells an unreachable server from a wrong
// answer, which the caller reports differently.
bool AskAssignmentServer(const char* host, uint16_t port, const uint8_t* request,
                         uint8_t* reply, uint32_t challenge, bool* answered) {
  *answered = ServerExchange(host, port, request, kAssignmentRequestSize, reply,
                             kAssignmentReplySize, false, nullptr) == 0;
  return *answered && ReplyAuthentic(challenge, WireLoadBE32(reply + offsetof(AssignmentReply, answer)));
}

}  // namespace

int GetAssignment(AssignmentReply* reply, SharedQueue* queue) {
  if (reply == nullptr || queue == nullptr) return -1;
  v3Time now{};
  (void)v3TimeNow(&now);
  // One challenge for both servers: the secondary must answer the same one.
  const uint32_t challenge = static_cast<uint32_t>(now.seconds);
  WorkQueue averages{};
  {
    QueueLock lock(queue);
    averages.perf_fraction = queue->perf_fraction;
    averages.upload_rate = queue->upload_rate;
    averages.download_rate = queue->download_rate;
  }
  uint8_t request[kAssignmentRequestSize];
  BuildAssignmentRequest(averages, challenge, request);
  if (LogLevel(3)) LogPrintf("- Connecting to assignment server\n");

  uint8_t wire[kAssignmentReplySize] = {};
  bool answered = false;
  if (AskAssignmentServer(g_settings.primary_host, g_settings.primary_port, request, wire,
                          challenge, &answered)) {
    g_server_port.store(g_settings.primary_port);
  } else {
    if (LogLevel(3)) {
      if (!answered) {
        LogPrintf("+ Could not connect to Assignment Server\n");
      } else {
        LogPrintf("+ Could not authenticate Assignment Server response\n");
      }
    }
    std::memset(wire, 0, sizeof wire);
    if (!AskAssignmentServer(g_settings.secondary_host, g_settings.secondary_port, request, wire,
                             challenge, &answered)) {
      if (LogLevel(3)) {
        if (!answered) {
          LogPrintf("+ Could not connect to Assignment Server 2\n");
        } else {
          LogPrintf("+ Could not authenticate Assignment Server 2 response\n");
        }
      }
      return -1;
    }
    g_server_port.store(g_settings.secondary_port);
  }

  DecodeAssignmentReply(wire, reply);
  if (LogLevel(3)) {
    LogPrintf("- Successful: assigned to (%s).\n", FormatDottedQuad(reply->work_server_ip).text);
    // The server's text, bounded by its field, NUL or not, and made plain.
    char news[sizeof reply->news + 1];
    ServerTextCopy(news, reply->news);
    LogPrintf("+ News From Tarvex: %s\n", news);
  }
  return 0;
}

// Obtaining a user ID from the assignment servers.
#include "lib/v3.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/asknet.h"
#include "net/assignment.h"
#include "net/backoff.h"
#include "net/server_exchange.h"

namespace {

// Obtains a user ID from the primary assignment server or, when that exchange fails, from the
// secondary, repeating the pair after a wait until one answers or the retries run out. The server
// that answered also sets the shared g_server_port, which GetWork reads for its work server.
// GetUserID keeps the ID in g_settings and hands it back as text.
constexpr uint32_t kUserIdRetries = 10;  // so at most 11 attempts

}  // namespace

int RequestUserID(uint64_t* user_id) {
  if (user_id == nullptr) return -1;
  if (LogLevel(6)) LogPrintf("- Getting ID from AS: \n");
  uint8_t request[kAssignmentRequestSize];
  BuildUserIdRequest(request);
  AskBeforeConnect();

  uint8_t reply[kUserIdReplySize] = {};
  if (ServerExchange(g_settings.primary_host, g_settings.primary_port, request, sizeof request,
                     reply, sizeof reply, false, nullptr) == 0) {
    g_server_port.store(g_settings.primary_port);
  } else {
    if (LogLevel(3)) LogPrintf("+ Could not connect to Primary Assignment Server for ID\n");
    if (ServerExchange(g_settings.secondary_host, g_settings.secondary_port, request,
                       sizeof request, reply, sizeof reply, false, nullptr) != 0) {
      if (LogLevel(3)) LogPrintf("+ Could not connect to Secondary Assignment Server for ID\n");
      return -1;
    }
    g_server_port.store(g_settings.secondary_port);
  }
  *user_id = DecodeUserIdReply(reply);
  return 0;
}

int GetUserID(char* text) {
  if (text == nullptr) return -1;
  BackoffWait(kBackoffFirstMs, kBackoffMaximumMs, kBackoffJitterMs);
  // The limit is tested after a failure, so requests run with retries 0 to 10, and the eleventh
  // failure returns at once without another wait.
  for (uint32_t retries = 0;; ++retries) {
    uint64_t id = 0;
    if (RequestUserID(&id) == 0) {
      g_settings.user_id = id;
      break;
    }
    if (retries == kUserIdRetries) return -1;
    if (LogLevel(3)) LogPrintf("\n+ Could not get ID from server. Retrying...\n");
    BackoffWait(0, 0, 0);
  }
  // The caller's buffer must have room for 100 characters.
  v3Snprintf(text, 100, "%Y", g_settings.user_id);
  return 0;
}

// The assignment servers: a user ID once, when the client has none, and
// before every work download the work server to ask, where cores come from
// and two tickets for that work server. The primary server is asked first,
// the secondary once when the primary fails; the port of the one that
// answered becomes the server port of the following work-server
// conversations.
#ifndef TVX_NET_ASSIGNMENT_H
#define TVX_NET_ASSIGNMENT_H

#include <atomic>
#include <cstdint>

#include "local/queue.h"
#include "wire/packets.h"

// The port of the assignment server that answered last (8080 until one has).
// Written by the work cycle (and at start-up), read by the work download.
extern std::atomic<uint32_t> g_server_port;
constexpr uint32_t kInitialServerPort = 8080;

// The assignment server's proof that a reply is its own.
bool ReplyAuthentic(uint32_t challenge, uint32_t answer);

// The 432-byte request bodies. The user-ID request carries only the fixed
// fields and the names; the assignment request also the machine's figures,
// the queue's averages and the challenge.
void BuildUserIdRequest(uint8_t out[kAssignmentRequestSize]);
void BuildAssignmentRequest(const WorkQueue& queue, uint32_t challenge,
                            uint8_t out[kAssignmentRequestSize]);

// 0 with *user_id set when one of the two servers answered, -1 otherwise.
int RequestUserID(uint64_t* user_id);
// Up to 11 attempts with back-off waits between them. 0 with the ID stored
// in g_settings.user_id and written into text (100 bytes) in upper-case
// hexadecimal; -1 when every attempt failed.
int GetUserID(char* text);
// 0 with an authentic reply decoded into host order, -1 otherwise. The
// queue is read for its averages; the caller holds no lock.
int GetAssignment(AssignmentReply* reply, SharedQueue* queue);

#endif  // TVX_NET_ASSIGNMENT_H

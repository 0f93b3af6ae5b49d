// What this run of the client is to do, as the command line decided it.
// main fills one ClientState and hands it by address to the start-up
// sequence and then to the work cycle thread, which only reads it.
#ifndef TVX_CLIENT_CLIENT_STATE_H
#define TVX_CLIENT_CLIENT_STATE_H

#include <cstdint>

enum class ClientMode : uint32_t {
  kWork = 100,       // the normal work cycle
  kConfigure = 101,  // the interactive configuration first
  kDelete = 102,     // delete one unit from the queue, then end
  kSend = 103,       // return result(s), then end
  kQueueInfo = 104,  // print the queue, then end
};

// ClientState::argument in mode kSend.
enum : uint32_t {
  kSendOne = 0,  // send the result in send_index
  kSendAll = 1,  // send every finished result
};

struct ClientState {
  ClientMode RunMode = ClientMode::kWork;
  // kDelete: the wu_index to delete; kSend: kSendOne or kSendAll.
  uint32_t argument = 0;
  // kSend with kSendOne: the wu_index whose result is to be sent.
  uint32_t send_index = 0;
};

#endif  // TVX_CLIENT_CLIENT_STATE_H

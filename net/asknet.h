// The volunteer's say over network use: with asknet on, the client waits for
// a "c" before the first conversation of a batch and says when the batch is
// over, so that a dial-up line need only be up in between.
#ifndef TVX_NET_ASKNET_H
#define TVX_NET_ASKNET_H

#include <atomic>

// Set once network use is allowed; cleared by ConnectionsClosed when asknet
// is on. Read by the autosend thread, written by the work cycle.
extern std::atomic<bool> g_connection_open;

void AskBeforeConnect();
void ConnectionsClosed();

#endif  // TVX_NET_ASKNET_H

// The orderly ways out of the client: the handling of SIGINT and SIGTERM,
// Shutdown (the client ends itself by sending itself SIGTERM) and KillCore.
//
// A signal may arrive while the interrupted code holds a lock (the log's
// stream, the queue mutex), so the handler only records the signal; a
// thread that waits for it runs the shutdown sequence.
#ifndef TVX_CLIENT_SHUTDOWN_H
#define TVX_CLIENT_SHUTDOWN_H

// The handler for SIGINT and SIGTERM: hands the signal to the waiting
// thread and returns.
void OnSignal(int signal);

// Starts the thread that waits for signals, then installs OnSignal for
// SIGINT and SIGTERM. Called at the start of start-up and again by the work
// cycle when it starts (a second call only installs the handlers again); 0,
// or -1 when the thread or either handler could not be set up.
int InstallSignalHandling();

// The sequence that follows a caught signal, run by the waiting thread:
// release the machine-ID guard, stop the core, write the shutdown line and
// end the process with status 0. Returns only for a SIGTERM that arrives
// while the client itself is stopping a core whose deadline passed.
void HandleStopSignal(int signal);

// Releases the guard and sends SIGTERM to the own process. With the handler
// in place the waiting thread then ends the process; without it (the end of
// a -configonly run) the default action of SIGTERM does.
void Shutdown();

// Sends SIGTERM to the running core; the result of the send, or 0 when no
// core runs.
int KillCore();

#endif  // TVX_CLIENT_SHUTDOWN_H

// Network set-up and host-name lookup. The system's IPv4 lookup keeps its
// result in storage shared by the whole process, so every call of it, and
// the copying out of its result, runs under the library's network mutex.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <mutex>

#include "lib/v3.h"

namespace {

// Touched by every thread that resolves a name; created on first use.
v3Mutex g_net_mutex;
std::atomic<bool> g_net_ready{false};
std::once_flag g_net_once;

// Run by v3ProcessExit: the network mutex goes with the process.
void FreeNetMutex() { v3MutexFree(&g_net_mutex); }

}  // namespace

int v3NetInit() {
  if (g_net_ready.load(std::memory_order_acquire)) return 0;
  std::call_once(g_net_once, [] {
    // Writing to a connection the peer has closed must give an error
    // result, not end the process.
    signal(SIGPIPE, SIG_IGN);
    v3ProcessSetExitCleanup(FreeNetMutex);
    g_net_ready.store(true, std::memory_order_release);
  });
  return 0;
}

uint64_t v3HostResolve(uint32_t* addresses, uint64_t capacity, const char* name) {
  if (addresses == nullptr || capacity == 0 || name == nullptr) return 0;
  v3NetInit();
  v3MutexGuard hold(&g_net_mutex);
  const hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
      host->h_addr_list == nullptr) {
    return 0;
  }
  uint64_t stored = 0;
  for (char** entry = host->h_addr_list; *entry != nullptr && stored < capacity; ++entry) {
    v3LoadBE32(&addresses[stored++], *entry);
  }
  return stored;
}

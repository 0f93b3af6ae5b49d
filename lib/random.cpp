// Random bytes from the kernel's cryptographic source, for secrets and
// seeds that must not be guessed (the units a server or tvx-mkunit writes).
#include <sys/random.h>

#include <cerrno>

#include "lib/v3.h"

int v3RandomBytes(void* out, uint64_t length) {
  auto* p = static_cast<unsigned char*>(out);
  uint64_t done = 0;
  // One call may return fewer bytes than asked for (large requests, a
  // signal): go on until all are there. A failure is reported, never
  // made up for with anything weaker.
  while (done < length) {
    const ssize_t got = getrandom(p + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<uint64_t>(got);
  }
  return 0;
}

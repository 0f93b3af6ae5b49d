// A network of the test's own: the calling thread moves into a fresh
// network namespace whose loopback interface is up, so that what it starts
// from then on (servers, clients, sockets) sees only that namespace. There
// a server may listen on the wildcard address without being reachable from
// anywhere else, and every 127.0.0.0/8 address is its own. The thread
// returns to the namespace it came from when the object goes.
//
// Making a network namespace needs root (CAP_SYS_ADMIN); without it,
// available() is false and Failure() says why, for the test to skip.
#ifndef TVX_TESTS_SUPPORT_NETWORK_NAMESPACE_H
#define TVX_TESTS_SUPPORT_NETWORK_NAMESPACE_H

#include <string>

namespace tvxtest {

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool available() const { return entered_ && failure_.empty(); }
  const std::string& Failure() const { return failure_; }

 private:
  int original_ = -1;  // the namespace the thread came from
  bool entered_ = false;
  std::string failure_;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_NETWORK_NAMESPACE_H

// The one-port server set of one_port_servers.h.
#include "support/one_port_servers.h"

#include "support/proxy.h"

namespace tvxtest {

std::string WithPort(const std::string& text, uint16_t port) {
  static constexpr char kMark[] = "@PORT@";
  std::string out = text;
  for (size_t at; (at = out.find(kMark)) != std::string::npos;) {
    out.replace(at, sizeof kMark - 1, std::to_string(port));
  }
  return out;
}

bool OnePortServers::Start(const std::vector<Process>& processes, std::string* error) {
  // A collision needs another program to take the very port on one of our
  // other addresses between the asking and the start: a few rounds suffice.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    StopAll();
    servers_.clear();
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *error = "no free port on 127.0.0.1";
      return false;
    }
    bool all = true;
    for (const Process& p : processes) {
      std::vector<std::string> args = {"--listen", p.address, "--primary", std::to_string(port_)};
      for (const std::string& a : p.args) args.push_back(WithPort(a, port_));
      servers_.push_back(std::make_unique<ServerProcess>());
      if (!servers_.back()->Start(args)) {
        *error = "tvx-server on " + p.address + ":" + std::to_string(port_) + " did not start (status " +
                 std::to_string(servers_.back()->refusal_status()) + "):\n" + servers_.back()->Output();
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  StopAll();
  servers_.clear();
  return false;
}

bool OnePortServers::StopAll() {
  bool clean = true;
  for (auto& server : servers_) {
    if (server->running()) clean = server->Stop() && clean;
  }
  return clean;
}

}  // namespace tvxtest

// tvx-server: the reference project server. One process is the primary and
// secondary assignment servers, the work server, the collection server and
// the core download host; its state lives in a directory and survives
// restarts. It stops cleanly on SIGINT and SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/durable_file.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/request_log.h"
#include "server/server_context.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "tvx-server: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tvxserver;
  // A client that vanishes mid-reply must cost us a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  ServerContext ctx;
  std::string error;
  switch (ParseOptions(argc, argv, &ctx.config, &error)) {
    case ParseOutcome::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("tvx-server %s\n", TVX_VERSION);
      return 0;
    case ParseOutcome::kError:
      return Fail(error + " (tvx-server --help lists the options)");
    case ParseOutcome::kRun:
      break;
  }
  const ServerConfig& config = ctx.config;

  RequestLog log;
  if (!log.Open(config.log_path)) return Fail("cannot open log " + config.log_path);
  if (!ctx.state.Open(config.state_dir, &error)) return Fail(error);
  for (const std::string& rule : config.fault_rules) {
    if (!ctx.faults.AddRule(rule, &error)) return Fail(error);
  }
  for (const std::string& file : config.fault_files) {
    if (!ctx.faults.LoadFile(file, &error)) return Fail(error);
  }
  const CoreSources cores{config.core_number,     config.core_path, config.key_path,
                          config.key_record_path, config.bundles,   config.bundle_dirs};
  std::vector<std::string> warnings;
  const bool cores_loaded = ctx.cores.Load(cores, ctx.Now(), &error, &warnings);
  if (!cores_loaded) return Fail(error);

  boost::asio::io_context io(static_cast<int>(config.threads));
  Listener listener(io, ctx, log);
  // Installed before the ports are announced: whoever reads that line may
  // signal us at once and must find a clean stop.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int signal) {
    if (ec) return;
    log.Line("signal " + std::to_string(signal) + ": stopping");
    listener.Stop();
    io.stop();
  });

  uint16_t primary = 0;
  uint16_t secondary = 0;
  if (!listener.Listen(config.listen_address, config.primary_port, PortRole::kPrimary, &primary,
                       &error) ||
      !listener.Listen(config.listen_address, config.secondary_port, PortRole::kSecondary,
                       &secondary, &error)) {
    return Fail(error);
  }

  if (!config.ports_file.empty()) {
    std::string path = config.ports_file;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string content = std::to_string(primary) + " " + std::to_string(secondary) + "\n";
    if (!WriteFileDurably(dir, name, content, &error)) return Fail(error);
  }

  // The first line of output names the ports, so that whoever started us
  // with port 0 can find them; the ports file is complete before it.
  std::printf("tvx-server listening on %s primary %u secondary %u\n",
              config.listen_address.c_str(), primary, secondary);
  std::fflush(stdout);
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "tvx-server: warning: %s\n", warning.c_str());
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < config.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  log.Line("stopped");
  return 0;
}

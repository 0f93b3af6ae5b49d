// tvx-server: the reference project server. One process is the primary and
// secondary assignment servers, the work server, the collection server and
// the core download host, or those of them its --role names; its state
// lives in a directory and survives restarts. An admin listener (loopback by default) serves the operator's
// views. It stops cleanly on SIGINT and SIGTERM and reopens its log file on
// SIGHUP.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/durable_file.h"
#include "server/export.h"
#include "server/health_poller.h"
#include "server/input_file.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/request_log.h"
#include "server/request_metrics.h"
#include "server/server_context.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "tvx-server: %s\n", message.c_str());
  return 1;
}

// SIGHUP asks for the log file to be opened afresh (after logrotate moved
// it). The handler runs on an I/O thread, not in signal context, and waits
// again for the next one.
void WaitForHangup(boost::asio::signal_set& hangups, tvxserver::RequestLog& log) {
  hangups.async_wait([&hangups, &log](boost::system::error_code ec, int) {
    if (ec) return;
    log.Reopen();
    WaitForHangup(hangups, log);
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tvxserver;
  // A client that vanishes mid-reply must cost us a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // A subcommand rather than a server run: it only reads the store.
  if (argc >= 2 && std::string(argv[1]) == "export") {
    return RunExport(argc - 1, argv + 1, stdout, stderr);
  }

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
  RegisterRequestMetrics(ctx.metrics);

  RequestLog log;
  if (!log.Open(config.log_path)) return Fail("cannot open log " + config.log_path);
  ctx.state.SetRules(ValidationRules{config.quorum, config.max_instances});
  if (!ctx.state.Open(StoreLocation{config.state_dir, config.db_url}, &error, &ctx.metrics)) {
    return Fail(error);
  }
  for (const std::string& rule : config.fault_rules) {
    if (!ctx.faults.AddRule(rule, &error)) return Fail(error);
  }
  for (const std::string& file : config.fault_files) {
    if (!ctx.faults.LoadFile(file, &error)) return Fail(error);
  }
  const CoreSources cores{config.core_number,     config.core_path, config.key_path,
                          config.key_record_path, config.bundles,   config.bundle_dirs};
  std::vector<std::string> warnings;
  if (HasRole(config.roles, ServerRole::kCore) && !ctx.cores.Load(cores, ctx.Now(), &error, &warnings)) {
    return Fail(error);
  }
  if (HasRole(config.roles, ServerRole::kWeb)) {
    if (!config.project_description_path.empty() &&
        !ReadInputFile(config.project_description_path, kMaxDescriptionBytes,
                       "project description", &ctx.web.description, &error)) {
      return Fail(error);
    }
    if (!config.download_dir.empty() && !ctx.web.downloads.Open(config.download_dir, &error)) {
      return Fail(error);
    }
  }
  // Only an assignment server sends clients elsewhere.
  if (HasRole(config.roles, ServerRole::kAssignment)) {
    ctx.work_servers.Configure(config.work_servers, ctx.metrics);
  }
  HealthPoller health(ctx.work_servers, std::chrono::seconds(config.health_interval));

  boost::asio::io_context io(static_cast<int>(config.threads));
  Listener listener(io, ctx, log);
  // Installed before the ports are announced: whoever reads that line may
  // signal us at once and must find a clean stop.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  boost::asio::signal_set hangups(io, SIGHUP);
  signals.async_wait([&](boost::system::error_code ec, int signal) {
    if (ec) return;
    log.Line("signal " + std::to_string(signal) + ": stopping");
    listener.Stop();
    boost::system::error_code ignored;
    hangups.cancel(ignored);
    io.stop();
  });
  WaitForHangup(hangups, log);

  uint16_t primary = 0;
  uint16_t secondary = 0;
  if (!listener.Listen(config.listen_address, config.primary_port, PortRole::kPrimary, &primary,
                       &error) ||
      !listener.Listen(config.listen_address, config.secondary_port, PortRole::kSecondary,
                       &secondary, &error)) {
    return Fail(error);
  }
  uint16_t admin = 0;
  const bool with_admin = config.admin_port >= 0;
  if (with_admin && !listener.Listen(config.admin_address, static_cast<uint16_t>(config.admin_port),
                                     PortRole::kAdmin, &admin, &error)) {
    return Fail(error);
  }
  const std::string admin_text = with_admin ? std::to_string(admin) : "off";

  if (!config.ports_file.empty()) {
    std::string path = config.ports_file;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string content =
        std::to_string(primary) + " " + std::to_string(secondary) + " " + admin_text + "\n";
    if (!WriteFileDurably(dir, name, content, &error)) return Fail(error);
  }

  // The first line of output names the ports, so that whoever started us
  // with port 0 can find them; the ports file is complete before it.
  std::printf("tvx-server listening on %s primary %u secondary %u admin %s\n",
              config.listen_address.c_str(), primary, secondary, admin_text.c_str());
  std::fflush(stdout);
  for (const std::string& warning : warnings) {
    std::fprintf(stderr, "tvx-server: warning: %s\n", warning.c_str());
  }

  // The work servers are reached on our primary port unless told otherwise.
  health.Start(primary);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < config.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  health.Stop();
  log.Line("stopped");
  return 0;
}

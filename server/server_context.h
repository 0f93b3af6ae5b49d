// What every request handler works with: the server's configuration, its
// durable state, the fault plan and the core bundles, plus the request and
// reply records that pass between the listener and the handlers.
#ifndef TVX_SERVER_SERVER_CONTEXT_H
#define TVX_SERVER_SERVER_CONTEXT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core_host.h"
#include "server/faults.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "server/public_address.h"
#include "server/request_kind.h"
#include "server/roles.h"
#include "server/state_store.h"
#include "server/web_pages.h"
#include "server/work_servers.h"

namespace tvxserver {

struct ServerConfig {
  std::string listen_address = "127.0.0.1";
  uint16_t primary_port = 8080;
  uint16_t secondary_port = 80;
  std::string state_dir;
  // --db: the database server's URL (it may hold a password: messages show
  // it only masked); empty: the state directory's embedded database.
  std::string db_url;
  std::string core_path;   // the reference core executable
  std::string key_path;    // PEM private key the bundles are signed with
  std::string key_record_path;  // its public key record; default: the key path with ".pub"
  std::vector<std::string> bundles;      // --bundle: "FILE" named Core_%x.tvx, or "HEX=FILE"
  std::vector<std::string> bundle_dirs;  // --bundles: every Core_*.tvx in each
  std::string ports_file;  // where the chosen ports are written, if given
  std::string log_path;    // request log; standard output when empty
  uint32_t core_number = 0x78;
  int32_t deadline_seconds = 3 * 86400;  // below 1: units without a deadline
  int64_t clock_offset = 0;              // added to the system clock (tests of deadlines)
  uint32_t unit_steps = 1000;            // steps of each generated unit
  uint32_t quorum = 2;                   // agreeing results that make a workunit valid
  uint32_t max_instances = 0;            // instances of one workunit in all; 0: quorum + 3
  std::string news = "Welcome to the Tarvex reference server.";
  uint64_t max_body = kLargestRequestBody;  // largest request body taken (413 beyond)
  unsigned threads = 8;
  std::vector<std::string> fault_rules;
  std::vector<std::string> fault_files;
  // What clients may hold (limits.h); a cap or rate of 0 is no limit.
  uint32_t connection_deadline = 60;   // seconds from accept to close
  uint32_t max_connections = 1000;     // open client connections in all
  uint32_t max_per_address = 64;       // open connections from one IPv4 address
  uint64_t memory_budget = 256u << 20;  // bytes of bodies and replies all sessions hold
  uint32_t user_id_rate = 30;          // user-ID requests a minute from one address
  uint32_t user_id_burst = 60;
  uint32_t work_rate = 600;            // work requests a minute from one address
  uint32_t work_burst = 300;
  // Fronts whose X-Forwarded-For names the client the rate limits count
  // (forwarded_for.h); host order.
  std::vector<uint32_t> trusted_fronts;
  std::string config_path;  // the configuration file read, if any
  // The admin listener (/status, /metrics, /health); -1: none.
  std::string admin_address = "127.0.0.1";
  int32_t admin_port = 8081;
  bool admin_public = false;  // a non-loopback admin address is allowed
  PublicAddress public_address;  // what replies name instead of where the client reached us
  std::string core_url;          // the core download location replies name, when not ours
  unsigned roles = kAllRoles;    // ServerRole bits: what the public listeners serve
  // The work servers assignments name; empty: this process, which then has
  // the work role.
  std::vector<WorkServerSpec> work_servers;
  // The collection server work assignments name (host order); not given:
  // our own advertised address.
  bool collection_server_given = false;
  uint32_t collection_server = 0;
  uint32_t health_interval = 5;  // seconds between health checks of the work servers
  // The web role: the project's description (a text file) and the
  // directory of client packages download.html lists.
  std::string project_description_path;
  std::string download_dir;
};

struct ServerContext {
  ServerConfig config;
  StateStore state;
  FaultPlan faults;
  CoreHost cores;
  Metrics metrics;
  Limits limits{metrics};
  WorkServerPool work_servers;  // configured at start from config.work_servers
  WebSite web;                  // set at start from the web role's options

  // The server's clock in Unix seconds (with the configured offset).
  int64_t Now() const;
};

struct RequestInfo {
  RequestKind kind = RequestKind::kOther;
  PortRole role = PortRole::kPrimary;
  uint32_t local_ip = 0;     // the address the client reached us at, host order
  uint16_t local_port = 0;   // the port the client reached us on
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string headers;  // further header lines, each ending in CR LF
  std::string note;  // what happened, for the request log
};

// A reply of one binary packet.
Reply PacketReply(const uint8_t* packet, size_t size, std::string note);
// A refusal at the HTTP level (no packet).
Reply HttpRefusal(unsigned status, std::string note);

// The handlers, one per request kind.
Reply HandleUserId(ServerContext& ctx, const RequestInfo& info, std::string_view body);
Reply HandleAssignment(ServerContext& ctx, const RequestInfo& info, std::string_view body);
Reply HandleWork(ServerContext& ctx, const RequestInfo& info, std::string_view body);
Reply HandleResult(ServerContext& ctx, const RequestInfo& info, std::string_view body);
Reply HandleCore(ServerContext& ctx, std::string_view target);
Reply HandleStatus(ServerContext& ctx);
Reply HandlePage(ServerContext& ctx, std::string_view target);

// Picks the handler for a request that passed the fault plan.
Reply Dispatch(ServerContext& ctx, const RequestInfo& info, std::string_view body,
               std::string_view target);

// Dotted form of a host-order IPv4 address.
std::string DottedAddress(uint32_t ip);

}  // namespace tvxserver

#endif  // TVX_SERVER_SERVER_CONTEXT_H

// The work servers and the rotation among them (see work_servers.h).
#include "server/work_servers.h"

#include <charconv>
#include <string>

#include "server/metrics.h"
#include "server/public_address.h"
#include "wire/dotted_quad.h"

namespace tvxserver {
namespace {

constexpr char kUpName[] = "tvx_work_server_up";
constexpr char kUpHelp[] = "Whether the work server's last health check passed (1) or failed (0).";
constexpr char kAssignedName[] = "tvx_assignments_total";
constexpr char kAssignedHelp[] = "Assignments that sent a client to the work server.";

bool ParseWeight(std::string_view text, unsigned* weight) {
  if (text.empty() || text.size() > 4 || text[0] == '0') return false;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (value < 1 || value > kMaxWorkServerWeight) return false;
  *weight = value;
  return true;
}

}  // namespace

bool ParseWorkServer(std::string_view text, WorkServerSpec* spec) {
  WorkServerSpec parsed;
  size_t comma = text.find(',');
  if (!ParseDottedQuad(text.substr(0, comma), &parsed.ip) ||
      UnadvertisableReason(parsed.ip) != nullptr) {
    return false;
  }
  bool weight_seen = false;
  bool health_seen = false;
  while (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    constexpr std::string_view kWeight = "weight=";
    constexpr std::string_view kHealth = "health=";
    if (item.substr(0, kWeight.size()) == kWeight && !weight_seen) {
      if (!ParseWeight(item.substr(kWeight.size()), &parsed.weight)) return false;
      weight_seen = true;
    } else if (item.substr(0, kHealth.size()) == kHealth && !health_seen) {
      // The health address is where we ask, not where clients are sent:
      // any address but a wildcard, and always with its port.
      PublicAddress health;
      if (!ParsePublicAddress(item.substr(kHealth.size()), &health) || health.port == 0 ||
          health.ip == 0) {
        return false;
      }
      parsed.health_ip = health.ip;
      parsed.health_port = health.port;
      health_seen = true;
    } else {
      return false;
    }
  }
  if (!health_seen) parsed.health_ip = parsed.ip;
  *spec = parsed;
  return true;
}

void WorkServerPool::Configure(const std::vector<WorkServerSpec>& servers, Metrics& metrics) {
  servers_.clear();
  servers_.reserve(servers.size());
  for (const WorkServerSpec& spec : servers) {
    Server& s = servers_.emplace_back();
    s.spec = spec;
    const std::string label = FormatDottedQuad(spec.ip).text;
    s.up = &metrics.GaugeFor(kUpName, kUpHelp, {{"server", label}});
    s.up->Set(1);
    s.assigned = &metrics.CounterFor(kAssignedName, kAssignedHelp, {{"server", label}});
  }
}

void WorkServerPool::SetHealthy(size_t i, bool healthy) {
  if (i >= servers_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Server& changed = servers_[i];
  changed.up->Set(healthy ? 1 : 0);
  if (changed.healthy == healthy) return;
  changed.healthy = healthy;
  for (Server& s : servers_) s.current = 0;
}

std::optional<uint32_t> WorkServerPool::Pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every healthy server gains its weight; the one ahead is named and
  // falls back by the total. Over total picks each is named weight times.
  int64_t total = 0;
  Server* best = nullptr;
  for (Server& s : servers_) {
    if (!s.healthy) continue;
    s.current += s.spec.weight;
    total += s.spec.weight;
    if (best == nullptr || s.current > best->current) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  best->current -= total;
  best->assigned->Add();
  return best->spec.ip;
}

}  // namespace tvxserver

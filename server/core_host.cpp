// The core download host (see core_host.h).
#include "server/core_host.h"

#include <cstdio>

#include "server/server_context.h"

namespace tvxserver {

// Builds core bundles ahead of time and keeps them in a map keyed by request path, from which
// HandleCore answers downloads. The map has no lock and Find returns views into its strings, so
// all building must be over before requests are served.
bool CoreHost::Build(uint32_t core_number, const std::string& core_path,
                     const std::string& key_path, const std::string& key_record_path,
                     std::string* error) {
  std::string bundle;
  if (!MakeCoreBundle(core_path, key_path, key_record_path, &bundle, error)) return false;
  char name[32];
  // The number is written in lowercase hex without padding: core 120 is served as
  // /cores/Core_78.tvx.
  std::snprintf(name, sizeof name, "/Core_%x.tvx", core_number);
  bundles_[std::string(kCorePath) + name] = std::move(bundle);
  return true;
}

std::optional<std::string_view> CoreHost::Find(std::string_view target) const {
  // The whole target must match exactly, including case.
  auto it = bundles_.find(std::string(target));
  if (it == bundles_.end()) return std::nullopt;
  return std::string_view(it->second);
}

Reply HandleCore(ServerContext& ctx, std::string_view target) {
  std::optional<std::string_view> bundle = ctx.cores.Find(target);
  if (!bundle) return HttpRefusal(404, "no such core bundle");
  Reply reply;
  reply.body.assign(bundle->data(), bundle->size());
  reply.note = "core bundle of " + std::to_string(bundle->size()) + " bytes";
  return reply;
}

}  // namespace tvxserver

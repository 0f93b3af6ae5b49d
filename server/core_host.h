// The core download host: the signed core bundles "Core_%x.tvx", built once
// at start from the reference core executable and the signing key, kept in
// memory and served to every GET of /cores/Core_%x.tvx.
#ifndef TVX_SERVER_CORE_HOST_H
#define TVX_SERVER_CORE_HOST_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tvxserver {

// Where the bundles live on the download host; assignment replies point
// core_url here.
constexpr char kCorePath[] = "/cores";

class CoreHost {
 public:
  // Reads the executable, signs it into a bundle and keeps it under
  // "Core_%x.tvx" for the core number. False with a reason on failure.
  bool Build(uint32_t core_number, const std::string& core_path, const std::string& key_path,
             const std::string& key_record_path, std::string* error);

  // The bundle a request target names, if it is one of ours.
  std::optional<std::string_view> Find(std::string_view target) const;

 private:
  std::map<std::string, std::string> bundles_;  // request path -> bundle bytes; fixed after start
};

// The bundle for one executable, signed with the key (whose public record
// the signature names): the one seam between the server and the bundle
// tool's signing code.
bool MakeCoreBundle(const std::string& executable_path, const std::string& key_path,
                    const std::string& key_record_path, std::string* bundle, std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_CORE_HOST_H

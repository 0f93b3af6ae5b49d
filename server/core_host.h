// The core download host: the signed core bundles "Core_%x.tvx", each
// either made elsewhere with tvx-bundle and named on the command line
// (--bundle, --bundles) or signed at start from the reference core
// executable and a private key (--core, --key; for demos and tests). Every
// bundle is checked at start the way the client checks it, kept in memory
// and served to every GET of /cores/Core_%x.tvx byte for byte as read.
#ifndef TVX_SERVER_CORE_HOST_H
#define TVX_SERVER_CORE_HOST_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// Where the bundles live on the download host; assignment replies point
// core_url here.
constexpr char kCorePath[] = "/cores";

// What the operator named as the server's cores.
struct CoreSources {
  uint32_t core_number = 0x78;  // the core the units name, and the signed-at-start bundle's
  std::string core_path;        // executable to sign at start; empty: none
  std::string key_path;         // its private key
  std::string key_record_path;  // the project's public key record; empty: none given
  std::vector<std::string> bundles;      // "FILE" named Core_%x.tvx, or "HEX=FILE"
  std::vector<std::string> bundle_dirs;  // every Core_*.tvx in each
};

class CoreHost {
 public:
  // Takes every source: signs the executable when one is named, reads the
  // bundle files, checks each bundle against the key record at the
  // server's clock (`now_unix`) and keeps it. False with a one-line reason
  // naming the file when a bundle would be refused by the client, two
  // sources give the same core number, or bundles come without a key
  // record. Things worth the operator's attention go to *warnings.
  bool Load(const CoreSources& sources, int64_t now_unix, std::string* error,
            std::vector<std::string>* warnings);

  // The bundle a request target names, if it is one of ours.
  std::optional<std::string_view> Find(std::string_view target) const;

 private:
  // Checks and keeps one bundle under its core number.
  bool Add(uint32_t core_number, std::string bundle, const std::string& origin,
           const std::string& key_record, int64_t now, std::string* error,
           std::vector<std::string>* warnings);

  std::map<std::string, std::string> bundles_;  // request path -> bundle bytes; fixed after start
  std::map<uint32_t, std::string> origins_;     // core number -> where its bundle came from
  uint64_t kept_bytes_ = 0;
};

// The file name the client asks for: "Core_%x.tvx".
std::string CoreBundleName(uint32_t core_number);

// The core number of a bundle file's name (its last path component), when
// that name is exactly CoreBundleName of a number.
std::optional<uint32_t> CoreNumberOfName(std::string_view path);

// The bundle for one executable, signed with the key (whose public record
// the signature names): the one seam between the server and the bundle
// tool's signing code.
bool MakeCoreBundle(const std::string& executable_path, const std::string& key_path,
                    const std::string& key_record_path, std::string* bundle, std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_CORE_HOST_H

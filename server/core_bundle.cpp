// The seam between the core host and the bundle tool's signing code.
#include "server/core_host.h"

namespace tvxserver {

bool MakeCoreBundle(const std::string& executable, const std::string& key_path,
                    std::string* bundle, std::string* error) {
  // The signing code of the bundle tool is not part of this build yet.
  (void)executable;
  (void)key_path;
  (void)bundle;
  *error = "core bundles cannot be signed in this build";
  return false;
}

}  // namespace tvxserver

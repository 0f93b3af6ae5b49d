// The seam between the core host and the bundle tool's signing code: the
// server signs its cores exactly as tvx-bundle does.
#include "server/core_host.h"
#include "server/durable_file.h"
#include "tools/bundle_writer.h"

namespace tvxserver {
namespace {

// Loads a core executable, a PEM private key and a key record, passes them to the bundle tool and
// returns the signed bytes as a string. The first step that fails ends the work with its reason in
// *error, and *bundle is written only after signing has succeeded.
constexpr size_t kExecutableLimit = 64u << 20;
// Applies to the key and to its record separately; a file of exactly 65536 bytes is still
// accepted.
constexpr size_t kKeyFileLimit = 64u << 10;

bool ReadInput(const std::string& path, size_t limit, const char* what, std::string* content,
               std::string* error) {
  if (ReadSmallFile(path, limit, content)) return true;
  *error = std::string("cannot read ") + what + " " + path + " (missing, unreadable or too large)";
  return false;
}

}  // namespace

bool MakeCoreBundle(const std::string& executable_path, const std::string& key_path,
                    const std::string& key_record_path, std::string* bundle, std::string* error) {
  std::string executable;
  std::string pem;
  std::string record;
  // The chain stops at the first unreadable input, so the message names that file and the later
  // ones are not opened.
  if (!ReadInput(executable_path, kExecutableLimit, "core executable", &executable, error) ||
      !ReadInput(key_path, kKeyFileLimit, "signing key", &pem, error) ||
      !ReadInput(key_record_path, kKeyFileLimit, "key record", &record, error)) {
    return false;
  }
  tvxtools::BundleRequest request;
  request.executable.assign(executable.begin(), executable.end());
  request.private_key_pem = std::move(pem);
  request.key_record.assign(record.begin(), record.end());
  tvxtools::Bytes signed_bundle;
  if (!tvxtools::MakeCoreBundle(request, &signed_bundle, error)) return false;
  bundle->assign(signed_bundle.begin(), signed_bundle.end());
  return true;
}

}  // namespace tvxserver

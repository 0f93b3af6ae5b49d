// The seam between the core host and the bundle tool's signing code: the
// server signs its cores exactly as tvx-bundle does.
#include "server/core_host.h"
#include "server/input_file.h"
#include "tools/bundle_writer.h"

namespace tvxserver {
namespace {

constexpr uint64_t kExecutableLimit = 64u << 20;
constexpr uint64_t kKeyFileLimit = 64u << 10;

}  // namespace

bool MakeCoreBundle(const std::string& executable_path, const std::string& key_path,
                    const std::string& key_record_path, std::string* bundle, std::string* error) {
  std::string executable;
  std::string pem;
  std::string record;
  if (!ReadInputFile(executable_path, kExecutableLimit, "core executable", &executable, error) ||
      !ReadInputFile(key_path, kKeyFileLimit, "signing key", &pem, error) ||
      !ReadInputFile(key_record_path, kKeyFileLimit, "key record", &record, error)) {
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

// Checking a core bundle's signature with the built-in key: the check
// itself is crypto/core_bundle_check.h, shared with the server, which runs
// it on the bundles it serves; this says in the client's log why a
// downloaded bundle was refused.
#include "crypto/core_bundle_check.h"
#include "lib/v3.h"
#include "local/log.h"
#include "net/core_bundle.h"
#include "net/core_key.h"

namespace {

struct VerdictMessage {
  CoreBundleVerdict verdict;
  const char* message;
};

constexpr VerdictMessage kVerdictMessages[] = {
    {CoreBundleVerdict::kValid, "Signature is VALID\n"},
    {CoreBundleVerdict::kShortHeader, "Could not read compressed core for verification.\n"},
    {CoreBundleVerdict::kBadMagic, "Bad file format for downloaded core bundle.\n"},
    {CoreBundleVerdict::kHashFailed, "Hash error whilst verifying compressed core.\n"},
    {CoreBundleVerdict::kShortSignature, "Error reading signature from downloaded core file.\n"},
    {CoreBundleVerdict::kNoMemory, "Memory problems.\n"},
    {CoreBundleVerdict::kBadSignatureRecord, "Invalid signature in downloaded core file.\n"},
    {CoreBundleVerdict::kBadKey, "Fatal: Could not load public key.\n"},
    {CoreBundleVerdict::kSignatureNotOpened,
     "Unable to decode signature from downloaded core file.\n"},
    {CoreBundleVerdict::kDigestMismatch, "Signature is _NOT_ valid on given file.\n"},
};

}  // namespace

int VerifyCoreBundle(const char* bundle_path) {
  v3File bundle{};
  if (v3FileOpen(&bundle, bundle_path, V3_FILE_READ, V3_LOCK_SHARED) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("Error opening compressed core file\n");
    return kCoreBundleFailed;
  }
  v3FileGuard closer(&bundle);
  CoreBundleReader reader{};
  const CoreBundleVerdict verdict =
      CoreBundleFileReader(&bundle, &reader)
          ? CheckCoreBundleSignature(reader, kCoreKeyRecord, kCoreKeyRecordSize, nullptr)
          : CoreBundleVerdict::kShortHeader;
  for (const VerdictMessage& row : kVerdictMessages) {
    if (row.verdict == verdict && LogLevel(3)) LogPrintf("%s", row.message);
  }
  return verdict == CoreBundleVerdict::kValid ? kCoreBundleOk : kCoreBundleFailed;
}

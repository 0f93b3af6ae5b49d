// Judging a bundle before it is served (see bundle_check.h).
#include "server/bundle_check.h"

#include <cinttypes>
#include <cstdio>

#include "crypto/core_bundle_check.h"
#include "crypto/signature.h"
#include "net/core_limits.h"
#include "tools/signing.h"
#include "wire/key_records.h"

namespace tvxserver {
namespace {

// The one key length the client's built-in record holds.
constexpr uint32_t kClientKeyBits = 1024;
constexpr uint64_t kClientKeyRecordSize = v3KeyRecordSize(kClientKeyBits);
static_assert(kClientKeyRecordSize == 176);

// Clocks of the signing machine and the server may differ by this much
// before a signing time "in the future" is worth a word.
constexpr int64_t kClockSkewSeconds = 3600;

// 2000-01-01 00:00:00 UTC in Unix seconds.
constexpr int64_t kEpoch2000 = 946684800;

const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string Date(int64_t seconds) { return tvxtools::FormatUtcDate(seconds); }

// Counts what the payload unpacks to against the client's limit and
// throws it away: the server needs only to know that the client can unpack
// it.
struct CountingSink {
  uint64_t limit;
  uint64_t size = 0;
  bool too_large = false;

  static bool Write(void* context, const void*, uint64_t length) {
    auto* self = static_cast<CountingSink*>(context);
    if (length > self->limit - self->size) {
      self->too_large = true;
      return false;
    }
    self->size += length;
    return true;
  }
};

// Why the client's signature check refused the bundle, in words for the
// operator; the facts say which of the possible reasons it was.
std::string SignatureRefusal(CoreBundleVerdict verdict, const CoreBundleFacts& facts) {
  char text[320];
  switch (verdict) {
    case CoreBundleVerdict::kValid:
      return {};
    case CoreBundleVerdict::kShortHeader:
      return "shorter than the 512-byte bundle header";
    case CoreBundleVerdict::kBadMagic:
      return "not a core bundle (wrong magic number)";
    case CoreBundleVerdict::kHashFailed:
      return "its payload could not be hashed";
    case CoreBundleVerdict::kShortSignature:
      return "cut short: the header names more payload and signature bytes than the file holds";
    case CoreBundleVerdict::kNoMemory:
      return "no memory for its signature record";
    case CoreBundleVerdict::kBadSignatureRecord:
      return "its signature record is damaged";
    case CoreBundleVerdict::kBadKey:
      return "the key record does not load";
    case CoreBundleVerdict::kSignatureNotOpened:
      if (facts.other_key && facts.signer_key_id != facts.key_id) {
        std::snprintf(text, sizeof text,
                      "signed with another key (key id %016" PRIx64
                      ") than the key record's (key id %016" PRIx64 ")",
                      facts.signer_key_id, facts.key_id);
        return text;
      }
      // The record names this key's id, but its copy of the key's window
      // start or length is not the key record's: the signature was never
      // tried, and calling it another key's would send the operator after
      // the wrong file.
      if (facts.other_key) {
        return "its signature record names the key record's key id but another validity "
               "window or key length (a damaged signature record, or another key with the "
               "same id)";
      }
      if (facts.signature_opened && facts.signing_time < facts.key_valid_from) {
        std::snprintf(text, sizeof text,
                      "signed at %s, before the key's validity window (%s to %s): clients "
                      "refuse it",
                      Date(facts.signing_time).c_str(), Date(facts.key_valid_from).c_str(),
                      Date(facts.key_valid_until).c_str());
        return text;
      }
      if (facts.signature_opened && facts.signing_time > facts.key_valid_until) {
        std::snprintf(text, sizeof text,
                      "signed at %s, after the key's validity window (%s to %s): clients "
                      "refuse it",
                      Date(facts.signing_time).c_str(), Date(facts.key_valid_from).c_str(),
                      Date(facts.key_valid_until).c_str());
        return text;
      }
      return "its signature does not open with the key record (damaged signature)";
    case CoreBundleVerdict::kDigestMismatch:
      return "its signature does not cover its payload (damaged payload or signature, or a "
             "wrong algorithm or marker byte)";
  }
  return "refused by the signature check";
}

std::string UnpackRefusal(CoreBundleUnpack unpacked, const CountingSink& sink) {
  switch (unpacked) {
    case CoreBundleUnpack::kDone:
      return {};
    case CoreBundleUnpack::kInitFailed:
      return "no memory to unpack it";
    case CoreBundleUnpack::kStepFailed:
      if (sink.too_large) {
        return "it unpacks to more than the client's limit of " + std::to_string(sink.limit) +
               " bytes";
      }
      return "its payload does not unpack the way the client unpacks it (a damaged stream, or "
             "bytes after the stream in a later read)";
    case CoreBundleUnpack::kEndFailed:
      return "its compressed stream does not end";
  }
  return "refused by the unpacking check";
}

void AddWindowWarnings(const CoreBundleFacts& facts, int64_t now,
                       std::vector<std::string>* warnings) {
  char text[320];
  if (now > facts.key_valid_until) {
    std::snprintf(text, sizeof text,
                  "the key's validity window ended on %s: clients still accept this bundle, but "
                  "no new bundle can be signed with the key",
                  Date(facts.key_valid_until).c_str());
    warnings->push_back(text);
  } else if (facts.key_valid_until - now < kKeyEndsSoonSeconds) {
    std::snprintf(text, sizeof text,
                  "the key's validity window ends on %s, in %" PRId64
                  " days: bundles signed after that are refused",
                  Date(facts.key_valid_until).c_str(), (facts.key_valid_until - now) / 86400);
    warnings->push_back(text);
  }
  if (facts.signing_time > now + kClockSkewSeconds) {
    std::snprintf(text, sizeof text, "signed at %s, later than this server's clock (%s)",
                  Date(facts.signing_time).c_str(), Date(now).c_str());
    warnings->push_back(text);
  }
}

}  // namespace

int64_t SecondsSince2000(int64_t unix_seconds) { return unix_seconds - kEpoch2000; }

bool CheckKeyRecord(std::string_view record, std::string* reason) {
  v3KeyOwner key;
  uint64_t consumed = 0;
  if (v3KeyLoad(&key.record, &consumed, Bytes(record), record.size()) != kV3SignatureOk) {
    *reason = "not a public key record";
    return false;
  }
  // The client carries exactly one record of this size; a key of another
  // length could check bundles that no client can.
  if (record.size() != kClientKeyRecordSize || consumed != record.size() ||
      key.record.bits != kClientKeyBits) {
    *reason = "not a " + std::to_string(kClientKeyRecordSize) + "-byte record of a 1024-bit key";
    return false;
  }
  return true;
}

std::string JudgeBundle(std::string_view bundle, std::string_view key_record, int64_t now,
                        std::vector<std::string>* warnings) {
  // The client stops a download beyond its limit.
  if (bundle.size() > kMaxBundleBytes) {
    return "larger than the client's download limit of " + std::to_string(kMaxBundleBytes) +
           " bytes";
  }
  CoreBundleMemory signed_bytes(Bytes(bundle), bundle.size());
  CoreBundleFacts facts;
  const CoreBundleVerdict verdict =
      CheckCoreBundleSignature(signed_bytes.reader(), Bytes(key_record), key_record.size(), &facts);
  if (verdict != CoreBundleVerdict::kValid) return SignatureRefusal(verdict, facts);

  CoreBundleMemory payload(Bytes(bundle), bundle.size(), kCoreBundleHeaderSize);
  CountingSink sink{kMaxCoreBytes};
  const v3DecompressSink counter{CountingSink::Write, &sink};
  const CoreBundleUnpack unpacked = UnpackCoreBundlePayload(payload.reader(), &counter);
  if (unpacked != CoreBundleUnpack::kDone) return UnpackRefusal(unpacked, sink);

  AddWindowWarnings(facts, now, warnings);
  return {};
}

}  // namespace tvxserver

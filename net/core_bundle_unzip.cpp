// Unpacking a verified core bundle into the core executable. The core is
// streamed as it is decompressed into a fresh file beside the core file,
// which replaces the core file in one crash-safe step once the whole core
// is there: neither a failed unpack nor a crash part-way leaves an empty or
// half-written core where a working one stood, and the core is never held
// whole in memory. A core larger than the build's limit is refused: a
// bundle of a few hundred bytes can unpack to gigabytes.
#include "crypto/compress.h"
#include "crypto/core_bundle_check.h"
#include "lib/v3.h"
#include "local/log.h"
#include "net/core_bundle.h"
#include "net/core_limits.h"

namespace {

// A core is a program the client starts: owner may run it, group may read
// and run it, others nothing.
constexpr uint32_t kCoreFileBits = 0750;

// Where the decompressed core goes: the fresh file, counted against the
// limit. Records why it refused, for the one message that says so.
struct CoreSink {
  v3FileReplacement* file;
  uint64_t limit;
  uint64_t size = 0;
  bool too_large = false;
  bool write_failed = false;
  uint64_t failed_piece = 0;

  static bool Write(void* context, const void* bytes, uint64_t length) {
    auto* self = static_cast<CoreSink*>(context);
    if (length > self->limit - self->size) {
      self->too_large = true;
      return false;
    }
    if (v3FileReplaceWrite(self->file, bytes, length) != kV3FileOk) {
      self->write_failed = true;
      self->failed_piece = length;
      return false;
    }
    self->size += length;
    return true;
  }
};

// The fresh file beside the core, removed unless it took the core's place.
class FreshCore {
 public:
  FreshCore() = default;
  ~FreshCore() { v3FileReplaceAbort(&file_); }
  FreshCore(const FreshCore&) = delete;
  FreshCore& operator=(const FreshCore&) = delete;
  v3FileReplacement* get() { return &file_; }

 private:
  v3FileReplacement file_{};
};

// The message for a step that failed: the sink's reason when it refused.
void ReportStep(const CoreSink& sink, const char* codec_message) {
  if (!LogLevel(3)) return;
  if (sink.too_large) {
    LogPrintf("- Error: Core larger than %llu bytes, unpacking stopped\n",
              static_cast<unsigned long long>(sink.limit));
  } else if (sink.write_failed) {
    LogPrintf("Error writing %u bytes to output file\n", static_cast<unsigned>(sink.failed_piece));
  } else {
    LogPrintf("%s", codec_message);
  }
}

}  // namespace

int UnzipCore(const char* bundle_path, const char* core_path) {
  return UnzipCoreLimited(bundle_path, core_path, kMaxCoreBytes);
}

int UnzipCoreLimited(const char* bundle_path, const char* core_path, uint64_t max_core_bytes) {
  if (LogLevel(3)) LogPrintf("Verifying core %s...\n", bundle_path);
  if (VerifyCoreBundle(bundle_path) != kCoreBundleOk) {
    if (LogLevel(3)) LogPrintf("Failed to verify core\n");
    return kCoreBundleFailed;
  }
  if (LogLevel(3)) LogPrintf("\n");
  if (LogLevel(3)) LogPrintf("Trying to unzip core %s\n", core_path);

  v3File bundle{};
  v3FileGuard closer(&bundle);
  if (v3FileOpen(&bundle, bundle_path, V3_FILE_READ, V3_LOCK_NONE) != kV3FileOk ||
      v3FileSeek(&bundle, kCoreBundleHeaderSize) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Couldn't open file %s \n", bundle_path);
    return kCoreBundleFailed;
  }

  // The core file itself is not touched until the whole core is unpacked,
  // but a core that could not be written there (a path the file layer
  // cannot take, a missing or read-only directory, a directory in the way)
  // is refused now, before the work of unpacking. The core then streams to
  // a fresh file beside it.
  FreshCore fresh;
  if (v3FileReplaceCheck(core_path) != kV3FileOk ||
      v3FileReplaceBegin(fresh.get(), core_path, kCoreFileBits) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("- Couldn't open file %s \n", core_path);
    return kCoreBundleFailed;
  }

  CoreSink sink{fresh.get(), max_core_bytes};
  const v3DecompressSink to_file{CoreSink::Write, &sink};
  CoreBundleReader reader{};
  const CoreBundleUnpack unpacked = CoreBundleFileReader(&bundle, &reader)
                                        ? UnpackCoreBundlePayload(reader, &to_file)
                                        : CoreBundleUnpack::kStepFailed;
  switch (unpacked) {
    case CoreBundleUnpack::kDone:
      break;
    case CoreBundleUnpack::kInitFailed:
      if (LogLevel(3)) LogPrintf("UnzipCore: Couldn't v3DecompressInit\n");
      return kCoreBundleFailed;
    case CoreBundleUnpack::kStepFailed:
      ReportStep(sink, "UnzipCore: Couldn't v3Decompress\n");
      return kCoreBundleFailed;
    case CoreBundleUnpack::kEndFailed:
      ReportStep(sink, "UnzipCore: Couldn't v3DecompressEnd\n");
      return kCoreBundleFailed;
  }
  (void)v3FileClose(&bundle);

  if (v3FileReplaceCommit(fresh.get()) != kV3FileOk) {
    if (LogLevel(3)) LogPrintf("Error writing %u bytes to output file\n", static_cast<unsigned>(sink.size));
    return kCoreBundleFailed;
  }
  if (LogLevel(3)) {
    LogPrintf("Decompressed %s (%u bytes) successfully\n", core_path, static_cast<unsigned>(sink.size));
  }
  return kCoreBundleOk;
}
